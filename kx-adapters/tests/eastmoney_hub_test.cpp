// China A-share charts through the hub's bar fetch over the Eastmoney adapter, a loopback
// Eastmoney service and a real database: daily to one-minute history, the provider's own
// forward- and back-adjusted series under their own cache keys, and the service's failures.

#include "kx_adapters/eastmoney/cn_adapter.hpp"

#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_storage/sqlite_store.hpp"

#include "testkit/eastmoney_fake.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/temp_dir.hpp"

#include "eastmoney_test_util.hpp"

#include <gtest/gtest.h>

namespace cn = kx_adapters::eastmoney_cn;
namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using em_test::moutai;
using em_test::sh;
using kx_model::AdjustmentMode;
using kx_model::Timeframe;
using testkit::EastmoneyFake;
using namespace date::literals;

namespace {

// Shift of the adjusted series against the unadjusted one, in cents.
constexpr long kQfqShift = -100;
// The signs are opposite, so forward prices lie 1.00 below the unadjusted ones and back-adjusted
// prices 1.00 above. A series answered in the wrong basis is off by at least 1.00 and fails the
// price checks.
constexpr long kHfqShift = 100;

// SetUp fills the service and starts a configured hub before each test body. Tests that check
// traffic note kline_count() before a load and read the log from there with klines_since(), so
// requests of earlier loads do not mix in.
class EastmoneyThroughHub : public ::testing::Test {
protected:
    void SetUp() override {
        // Daily history to 2024-06-12 in three bases; minutes of 06-11 and of 06-12 up to 10:02.
        const auto first = 2023_y / 6 / 1;
        const auto last = 2024_y / 6 / 12;
        // The arguments are the secid, the klt code, the fqt basis and the rows. Code 101 is the
        // daily series; fqt 0, 1 and 2 are unadjusted, forward-adjusted and back-adjusted.
        fake.set_klines("1.600519", 101, 0, em_test::weekday_rows(first, last));
        fake.set_klines("1.600519", 101, 1, em_test::weekday_rows(first, last, 1000, kQfqShift));
        fake.set_klines("1.600519", 101, 2, em_test::weekday_rows(first, last, 1000, kHfqShift));
        for (const long fqt : {0, 1, 2}) {
            const long shift = fqt == 0 ? 0 : fqt == 1 ? kQfqShift : kHfqShift;
            std::vector<std::string> m1, m5, m60;
            for (const auto* day : {"2024-06-11", "2024-06-12"}) {
                auto bars = em_test::minute_bars(std::string(day) == "2024-06-11" ? 1500 : 1510);
                // The clock stands at 10:02:30, so 10:02 is the last finished minute. The cut
                // comes before the merge below, so the 5 and 60 minute rows of this day are built
                // from the same 32 minutes.
                if (std::string(day) == "2024-06-12")
                    bars.resize(32); // 09:31 to 10:02
                for (const auto& [n, out] : {std::pair{1, &m1}, std::pair{5, &m5}, std::pair{60, &m60}}) {
                    const auto rows = em_test::minute_rows(day, em_test::merge(bars, n), shift);
                    out->insert(out->end(), rows.begin(), rows.end());
                }
            }
            // One-minute rows are served in the unadjusted basis alone. An adjusted minute chart
            // must therefore be worked out from these rows and the 5 minute rows, which come in
            // every basis.
            if (fqt == 0)
                fake.set_klines("1.600519", 1, 0, m1);
            fake.set_klines("1.600519", 5, static_cast<std::uint32_t>(fqt), m5);
            fake.set_klines("1.600519", 60, static_cast<std::uint32_t>(fqt), m60);
        }
        start();
    }

    // A new adapter and a new hub over the database file, as at program start.
    void start(bool configure = true, const char* file = "nuvor.sqlite") {
        // The old hub is released before its store is replaced. On the first call, from SetUp,
        // there is no hub yet and the reset does nothing.
        hub.reset();
        store = kx_storage::SqliteStore::open_file(dir / file).value();
        dh::AdapterRegistry registry;
        // All three base addresses point at the one loopback service, so its request log sees the
        // whole traffic. Adapter and hub also share the fake clock: moving it ages the state of
        // both at once.
        registry.register_adapter(
            cn::EastMoneyCnAdapter::create({fake.base_url(), fake.base_url(), fake.base_url()}, clock)
                .value(),
            {{kx_model::Market::Cn, "SSE"}});
        hub = dh::UnifiedDataHub::create(std::move(registry), store, runtime.executor(), clock);
        // With configure false the provider keeps the state a new database gives it. That needs a
        // file of its own, because SetUp has already switched the provider on in the default one.
        if (configure) {
            ASSERT_TRUE(hub->update_provider_config(
                dh::ProviderConfigChange{"cn-equities", true, std::nullopt, false, std::nullopt}));
        }
    }

    // Blocks until the fetch is done, so a test can look at the bars and at the request log
    // directly after the call.
    dh::HubResult<dh::history::FetchBarsOutcome> load(Timeframe tf, std::uint32_t limit,
                                                      AdjustmentMode mode = AdjustmentMode::None) {
        return rt::block_on(runtime, hub->fetch_bars(moutai(), tf, limit, mode, false));
    }
    // The decoded queries of the kline requests since `from`.
    std::vector<std::map<std::string, std::string>> klines_since(std::size_t from) const {
        // The log is kept in order of arrival, so skipping the first `from` entries leaves what
        // was sent after the count was taken. If nothing was sent the result is empty, and callers
        // must check for that before looping.
        std::vector<std::map<std::string, std::string>> out;
        const auto reqs = fake.requests(EastmoneyFake::kKlinePath);
        for (std::size_t i = from; i < reqs.size(); ++i)
            out.push_back(EastmoneyFake::query_of(reqs[i]));
        return out;
    }
    std::size_t kline_count() const { return fake.requests(EastmoneyFake::kKlinePath).size(); }

    // Members are destroyed in reverse order: the hub and the store go first, then the clock, the
    // service and the runtime, and the directory with the database file last. Keep new members in
    // an order that preserves this.
    testkit::TempDir dir;
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    EastmoneyFake fake;
    std::shared_ptr<testkit::FakeClock> clock =
        std::make_shared<testkit::FakeClock>(sh(2024, 6, 12, 10, 2, 30));
    std::shared_ptr<kx_storage::SqliteStore> store;
    std::shared_ptr<dh::UnifiedDataHub> hub;
};

TEST_F(EastmoneyThroughHub, DailyAndIntradayChartsInShanghaiTime) {
    const auto daily = load(Timeframe::D1, 100);
    ASSERT_TRUE(daily) << daily.error().message();
    ASSERT_EQ(daily->bars.size(), 100u);
    // The running day already has its bar, stamped with the 09:30 open although the clock shows
    // 10:02:30.
    EXPECT_EQ(daily->bars.back().time, sh(2024, 6, 12, 9, 30));
    // The unadjusted key holds the provider and its address, with no basis and no day. The
    // adjusted keys tested below add both.
    EXPECT_EQ(daily->cache_id, "cn-equities@" + fake.base_url());
    const auto first = klines_since(0).at(0);
    EXPECT_EQ(first.at("klt"), "101");
    EXPECT_EQ(first.at("fqt"), "0");
    // The request asks for 16 rows more than the 100 bars wanted.
    EXPECT_EQ(first.at("lmt"), "116");

    // The row stamped 10:02 is the minute that opened at 10:01, hence the last M1 time.
    // Three-minute buckets counted from 09:30 put the opens 10:00 and 10:01 into the unfinished
    // 10:00 bar. H2 is built from hourly rows and still stands in its first bucket.
    const struct {
        Timeframe tf;
        const char* klt;
        std::int64_t last;
    } charts[] = {{Timeframe::M1, "1", sh(2024, 6, 12, 10, 1)},
                  {Timeframe::M3, "1", sh(2024, 6, 12, 10, 0)},
                  {Timeframe::H2, "60", sh(2024, 6, 12, 9, 30)}};
    for (const auto& c : charts) {
        SCOPED_TRACE(c.tf.as_str());
        const std::size_t before = kline_count();
        const auto got = load(c.tf, 50);
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_FALSE(got->bars.empty());
        EXPECT_EQ(got->bars.back().time, c.last);
        const auto sent = klines_since(before);
        // Without this check a chart that sent no request would pass the loop below unchecked.
        ASSERT_FALSE(sent.empty());
        for (const auto& q : sent) {
            EXPECT_EQ(q.at("klt"), c.klt);
            EXPECT_EQ(q.at("fqt"), "0");
        }
    }
    // The 3m bars merge three minutes each.
    const auto three = load(Timeframe::M3, 5);
    ASSERT_TRUE(three);
    // 180000 ms are three minutes. 09:30 in Shanghai is 01:30 UTC, a whole number of such steps,
    // so both remainders are 0 and a bar starting one minute off would show.
    EXPECT_EQ(three->bars.front().time % 180000, sh(2024, 6, 12, 9, 30) % 180000);
}

TEST_F(EastmoneyThroughHub, ServiceFailuresReachTheChartWithTheirTexts) {
    // The failure is queued right before the load that should meet it. The status line has to
    // arrive in the chart's message, classed as a network error.
    fake.fail_next(EastmoneyFake::kKlinePath, EastmoneyFake::unavailable());
    const auto busy = load(Timeframe::D1, 100);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(),
              "upstream network error: Market API returned HTTP 503 Service Unavailable");

    fake.fail_next(EastmoneyFake::kKlinePath, EastmoneyFake::html());
    const auto html = load(Timeframe::W1, 10);
    ASSERT_FALSE(html);
    // An HTML page under a good reply is a parse error instead: the text stops being valid market
    // data at its very first character.
    EXPECT_EQ(html.error().message(), "upstream parse error: Invalid market data (Syntax at 1:1)");

    // Until the provider is switched on the chart names that, not the service.
    start(false, "fresh.sqlite");
    const auto off = load(Timeframe::D1, 10);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error(), dh::DataHubError::provider_disabled("cn-equities"));
}

TEST_F(EastmoneyThroughHub, AdjustedDailyChartsUseTheProvidersBasisUnderKeysOfTheShanghaiDay) {
    for (const auto& [mode, fqt, shift] :
         {std::tuple{AdjustmentMode::Qfq, "1", kQfqShift}, std::tuple{AdjustmentMode::Hfq, "2", kHfqShift}}) {
        SCOPED_TRACE(fqt);
        const std::size_t before = kline_count();
        const auto got = load(Timeframe::D1, 50, mode);
        ASSERT_TRUE(got) << got.error().message();
        // The adjusted key carries the fqt code and the Shanghai date, so bars cached on one day
        // are not taken for those of another day, when the provider's adjustment may have changed.
        EXPECT_EQ(got->cache_id, fmt::format("cn-equities@{}|fqt={}|2024-06-12", fake.base_url(), fqt));
        const auto raw = load(Timeframe::D1, 50);
        // Both loads end on the same day, so their last opens differ by exactly the shift: -1.00
        // for Qfq and +1.00 for Hfq.
        EXPECT_DOUBLE_EQ(got->bars.back().open, raw->bars.back().open + static_cast<double>(shift) / 100);
        for (const auto& q : klines_since(before)) {
            // Basis 0 is allowed because the unadjusted load above is in the same stretch of the
            // log. Daily requests for a single row are left out of the check, so their basis is
            // not tested here.
            if (q.at("klt") == "101" && q.at("lmt") != "1") {
                EXPECT_TRUE(q.at("fqt") == fqt || q.at("fqt") == "0") << q.at("fqt");
            }
        }
    }
    const auto source = hub->price_source(moutai(), AdjustmentMode::Qfq).value();
    EXPECT_TRUE(source->basis_current());
    // Midnight of 06-13 in Shanghai is 16:00 UTC on 06-12. The basis expires although the UTC date
    // has not changed, which shows that the Shanghai day decides. The source made earlier stays
    // bound to its day, while a newly asked id names the new one.
    clock->set_utc_ms(sh(2024, 6, 13, 0, 0));
    EXPECT_FALSE(source->basis_current());
    EXPECT_EQ(hub->price_source_id(moutai(), AdjustmentMode::Qfq).value(),
              fmt::format("cn-equities@{}|fqt=1|2024-06-13", fake.base_url()));
}

TEST_F(EastmoneyThroughHub, AnAdjustedMinuteChartScalesEachDayOnceAMinute) {
    auto source = hub->price_source(moutai(), AdjustmentMode::Qfq).value();
    // The limit of 300 is above the 272 minutes the service holds, so the reply covers both days
    // and a scale is needed for each.
    const dh::BarRequest request{moutai(), Timeframe::M1, 300, std::nullopt, std::nullopt};
    const std::size_t before = kline_count();
    const auto got = rt::block_on(runtime, source->fetch_bars(request));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 272u);                            // 240 minutes of 06-11 and 32 of 06-12
    std::map<std::string, std::multiset<std::string>> fives; // end date -> fqts
    std::size_t minutes = 0;
    for (const auto& q : klines_since(before)) {
        if (q.at("klt") == "5") {
            // 48 five-minute bars are the 240 minutes of a full trading day.
            EXPECT_EQ(q.at("lmt"), "48");
            // A multiset keeps repeats: asking twice for the same day and basis would give {"0",
            // "0", "1"} and fail the comparison below. The expected pair is one unadjusted and one
            // forward request per day, from which that day's scale is made.
            fives[q.at("end")].insert(q.at("fqt"));
        } else if (q.at("klt") == "1") {
            EXPECT_EQ(q.at("fqt"), "0");
            ++minutes;
        }
    }
    EXPECT_EQ(minutes, 1u);
    EXPECT_EQ(fives, (std::map<std::string, std::multiset<std::string>>{{"20240611", {"0", "1"}},
                                                                        {"20240612", {"0", "1"}}}));
    // Every adjusted minute is the raw one shifted as the provider's five-minute bars are.
    const auto raw =
        rt::block_on(runtime, hub->price_source(moutai(), AdjustmentMode::None).value()->fetch_bars(request));
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->size(), got->size());
    for (std::size_t i = 0; i < got->size(); ++i) {
        // 1.0 is the forward shift of 100 cents. The tolerance absorbs floating-point error and is
        // far below one cent.
        EXPECT_NEAR((*got)[i].open, (*raw)[i].open - 1.0, 1e-9) << i;
        EXPECT_NEAR((*got)[i].low, (*raw)[i].low - 1.0, 1e-9) << i;
    }
    // Within 59 s the day scales are reused; after that they are asked for again.
    const std::size_t loaded = kline_count();
    clock->set_utc_ms(sh(2024, 6, 12, 10, 2, 30) + 59'000);
    ASSERT_TRUE(rt::block_on(runtime, source->fetch_bars(request)));
    // One new request: the minute rows are fetched again, the scales are not.
    EXPECT_EQ(kline_count(), loaded + 1);
    clock->set_utc_ms(sh(2024, 6, 12, 10, 2, 30) + 61'000);
    ASSERT_TRUE(rt::block_on(runtime, source->fetch_bars(request)));
    // Counted from `loaded`: one minute request at 59 s, another at 61 s, and four scale requests,
    // two days in two bases. Both times are measured from the first load, so the reuse at 59 s did
    // not extend the life of the scales.
    EXPECT_EQ(kline_count(), loaded + 2 + 4);
}

} // namespace
