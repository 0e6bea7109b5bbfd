// Daily links of both Eastmoney adapters: weekday gaps proven week by week against the
// provider's weekly volumes (a Friday holiday, a two-week suspension, a week whose weekly bar
// says 0), when the adapters ask for weekly bars, and the hub keeping cached daily history
// across the holidays so that a chart opens a second time without a request.

#include "kx_adapters/eastmoney/cn_adapter.hpp"
#include "kx_adapters/eastmoney/daily_links.hpp"
#include "kx_adapters/eastmoney/us_adapter.hpp"

#include "kx_datahub/aggregator.hpp"
#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_storage/sqlite_store.hpp"

#include "testkit/eastmoney_fake.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/temp_dir.hpp"

#include "eastmoney_test_util.hpp"

#include <gtest/gtest.h>

namespace eastmoney_daily_links_test {
namespace {

namespace em = kx_adapters::eastmoney;
namespace cn = kx_adapters::eastmoney_cn;
namespace us = kx_adapters::eastmoney_us;
namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using em::DailyLink;
using kx_model::Bar;
using kx_model::Market;
using kx_model::Timeframe;
using testkit::EastmoneyFake;

// 09:30 local of a date in the market.
std::int64_t open_of(Market m, unsigned month, unsigned day) {
    // The offset follows the date: New York's 09:30 is 14:30 UTC before 10 March and 13:30 UTC
    // after it, so stamps across that Sunday are not whole days apart.
    return m == Market::Us ? em_test::ny(2024, month, day, 9, 30) : em_test::sh(2024, month, day, 9, 30);
}

// Daily bars of 1000 each on (month, day) dates.
std::vector<Bar> days(Market m, std::initializer_list<std::pair<unsigned, unsigned>> dates) {
    // With 1000 per bar, a week's daily total is its number of bars times 1000, which the weekly
    // volumes in these tests are set against.
    std::vector<Bar> out;
    for (const auto& [month, day] : dates)
        out.push_back(Bar{open_of(m, month, day), 1, 1, 1, 1, 1000});
    return out;
}

// Weekly bars, each dated a day of its week.
std::vector<Bar> weeks(Market m, std::initializer_list<std::tuple<unsigned, unsigned, double>> dated) {
    // The volume is what counts here; the prices are filler. The stamps stay on the dates given
    // and are not moved to a weekly bucket.
    std::vector<Bar> out;
    for (const auto& [month, day, volume] : dated)
        out.push_back(Bar{open_of(m, month, day), 1, 1, 1, 1, volume});
    return out;
}

TEST(DailyLinks, WeekdayGapsAreOnlyPairsWithAWeekdayBetween) {
    // Both markets run through the same dates, so New York's change of clocks on 10 March must
    // make no difference to the result.
    for (const Market m : {Market::Cn, Market::Us}) {
        SCOPED_TRACE(m == Market::Us ? "US" : "CN");
        EXPECT_TRUE(em::weekday_gaps(days(m, {{3, 8}, {3, 11}}), m).empty()); // Friday, Monday
        // One bar has no neighbour to form a pair with.
        EXPECT_TRUE(em::weekday_gaps(days(m, {{3, 8}}), m).empty());
        // Exactly a day apart is never a gap, whatever the dates.
        const std::vector<Bar> day_apart{Bar{open_of(m, 3, 8), 1, 1, 1, 1, 1},
                                         Bar{open_of(m, 3, 8) + 86'400'000, 1, 1, 1, 1, 1}};
        EXPECT_TRUE(em::weekday_gaps(day_apart, m).empty());
        // The 13th and 14th are neighbours and give nothing. From the 14th to the 18th a Friday is
        // missing, from the 18th to the 22nd three weekdays, and from 22 March to 8 April two
        // whole weeks.
        EXPECT_EQ(em::weekday_gaps(days(m, {{3, 13}, {3, 14}, {3, 18}, {3, 22}, {4, 8}}), m),
                  (std::vector<DailyLink>{{open_of(m, 3, 14), open_of(m, 3, 18)},
                                          {open_of(m, 3, 18), open_of(m, 3, 22)},
                                          {open_of(m, 3, 22), open_of(m, 4, 8)}}));
        // Intraday bars give the links of their days.
        const std::vector<Bar> minutes{Bar{open_of(m, 3, 14) + 60'000, 1, 1, 1, 1, 1},
                                       Bar{open_of(m, 3, 18) + 120'000, 1, 1, 1, 1, 1}};
        // The bars are stamped 09:31 and 09:32, but the link runs between the 09:30 opens of their
        // days. Daily and minute history can therefore share what has been proven.
        EXPECT_EQ(em::weekday_gaps(minutes, m),
                  (std::vector<DailyLink>{{open_of(m, 3, 14), open_of(m, 3, 18)}}));
    }
}

TEST(DailyLinks, WeeklyVolumesProveAGapWeekByWeek) {
    // Four bars in the week of the 11th and five in the week of the 18th, so 4000 and 5000, with
    // Friday the 15th as the one gap.
    const std::vector<std::pair<unsigned, unsigned>> holiday = {{3, 11}, {3, 12}, {3, 13}, {3, 14}, {3, 18},
                                                                {3, 19}, {3, 20}, {3, 21}, {3, 22}};
    // A gap holds when every week it touches has a daily total less than 0.5 away from the weekly
    // volume: 4000.4 passes against 4000 and 4000.5 does not. A week with neither daily nor weekly
    // bars agrees as well, which is how the two-week suspension is proven, while a weekly bar of
    // 800 inside the gap shows that days are missing.
    const struct Case {
        const char* name;
        std::vector<std::pair<unsigned, unsigned>> daily;
        std::vector<std::tuple<unsigned, unsigned, double>> weekly;
        bool proven;
    } cases[] = {
        {"Friday holiday, both weeks match", holiday, {{3, 14, 4000}, {3, 22, 5000}}, true},
        {"within 0.5", holiday, {{3, 14, 4000.4}, {3, 22, 5000}}, true},
        {"off by 0.5", holiday, {{3, 14, 4000.5}, {3, 22, 5000}}, false},
        {"daily bars stop on the Monday the weekly bar has more of",
         {{3, 11}, {3, 12}, {3, 13}, {3, 14}, {3, 18}},
         {{3, 14, 4000}, {3, 22, 5000}},
         false},
        {"a zero weekly volume in a week with daily bars", holiday, {{3, 14, 0}, {3, 22, 5000}}, false},
        {"no weekly bar for the last week", holiday, {{3, 14, 4000}}, false},
        // Across New York's change to daylight time (10 March).
        {"a two-week suspension with neither daily nor weekly bars",
         {{3, 4}, {3, 5}, {3, 6}, {3, 7}, {3, 8}, {3, 25}},
         {{3, 8, 5000}, {3, 25, 1000}},
         true},
        {"a week inside the gap that has a weekly bar",
         {{3, 4}, {3, 5}, {3, 6}, {3, 7}, {3, 8}, {3, 25}},
         {{3, 8, 5000}, {3, 13, 800}, {3, 25, 1000}},
         false},
    };
    for (const Market m : {Market::Cn, Market::Us}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(fmt::format("{}: {}", m == Market::Us ? "US" : "CN", c.name));
            std::vector<Bar> daily;
            for (const auto& [month, day] : c.daily)
                daily.push_back(Bar{open_of(m, month, day), 1, 1, 1, 1, 1000});
            std::vector<Bar> weekly;
            // Weekly bars are matched by the start of their bucket, so a date in the table merely
            // picks its week; 14 March stands for the whole week of the 11th.
            for (const auto& [month, day, volume] : c.weekly)
                weekly.push_back(Bar{kx_datahub::equity_bucket(open_of(m, month, day), Timeframe::W1, m), 1,
                                     1, 1, 1, volume});
            const auto gaps = em::weekday_gaps(daily, m);
            // Each case is laid out to have a single gap, which makes the number of proven links a
            // plain yes or no.
            ASSERT_EQ(gaps.size(), 1u);
            const auto proven = em::matching_daily_links(daily, weekly, gaps, m);
            EXPECT_EQ(proven.size(), c.proven ? 1u : 0u);
        }
    }
}

// Three calls with the same cache: the first request fails, the second proves the gap, and the
// third has nothing left to ask.
TEST(DailyLinks, VerificationAsksOnceForUnknownGapsAndForgivesAFailedRequest) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    const auto symbol = em_test::us("NASDAQ", "AAPL");
    auto cache = std::make_shared<em::DailyLinkCache>();
    const auto daily = days(Market::Us, {{3, 13}, {3, 14}, {3, 18}});
    // Links are named by the opens of the two days around the gap, the last bar before it and the
    // first one after.
    const DailyLink link{open_of(Market::Us, 3, 14), open_of(Market::Us, 3, 18)};
    std::vector<std::pair<std::string, std::uint32_t>> asked;
    bool fail = true;
    // The captures of a coroutine lambda live in the closure, not in the coroutine, so fetch has
    // to outlast each block_on below. asked and fail are captured by reference, which lets the
    // test read the requests and change the answer between calls.
    const em::KlineFetch fetch = [&](std::string end, std::uint32_t limit,
                                     std::uint32_t klt) -> rt::Task<dh::HubResult<std::vector<Bar>>> {
        // EXPECT and not ASSERT, because ASSERT expands to a plain return, which a coroutine may
        // not contain.
        EXPECT_EQ(klt, 102u);
        asked.emplace_back(end, limit);
        if (fail)
            co_return dh::hub_error(
                dh::DataHubError::network("Market API returned HTTP 503 Service Unavailable"));
        // The weekly volumes agree with the bars above: the 13th and 14th make 2000, the 18th
        // makes 1000.
        co_return weeks(Market::Us, {{3, 11, 2000}, {3, 18, 1000}});
    };
    // The error is not handed back to the caller. Verification is an extra, and bars already
    // loaded must not be lost to it.
    rt::block_on(runtime, em::verify_daily_links(cache, symbol, daily, Market::Us, fetch));
    // A failed request leaves the gap unknown and does not mark it as disproved, so a later call
    // may ask again.
    EXPECT_FALSE(cache->contains(symbol, link.first, link.second));
    // Two weeks: the request ends a week after the second began and asks for four.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (std::pair<std::string, std::uint32_t>{"20240325", 4}));
    fail = false;
    rt::block_on(runtime, em::verify_daily_links(cache, symbol, daily, Market::Us, fetch));
    EXPECT_TRUE(cache->contains(symbol, link.first, link.second));
    // The exchange is part of the key: the same code on another exchange has proven nothing.
    EXPECT_FALSE(cache->contains(em_test::us("NYSE", "AAPL"), link.first, link.second));
    // The count stays at two because the one gap is in the cache now, and a call without unknown
    // gaps sends nothing.
    rt::block_on(runtime, em::verify_daily_links(cache, symbol, daily, Market::Us, fetch));
    EXPECT_EQ(asked.size(), 2u) << "every gap was known";
}

// ---- through the adapters and the hub ----

class DailyLinksThroughAdapters : public ::testing::Test {
protected:
    // The Shanghai and New York symbols share one calendar, daily under klt 101 and weekly under
    // 102, so the same dates can be checked for both adapters.
    void SetUp() override {
        const auto calendar = em_test::link_calendar();
        for (const char* secid : {"1.600519", "105.AAPL"}) {
            fake.set_klines(secid, 101, 0, calendar.daily);
            fake.set_klines(secid, 102, 0, calendar.weekly);
        }
    }
    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(runtime, std::move(task));
    }
    // One fake plays all three hosts. with_config without arguments keeps those addresses and
    // gives an adapter that may send requests.
    std::shared_ptr<dh::ProviderAdapter> adapter(Market m) {
        if (m == Market::Cn)
            return cn::EastMoneyCnAdapter::create({fake.base_url(), fake.base_url(), fake.base_url()}, clock)
                .value()
                ->with_config(std::nullopt, std::nullopt)
                .value();
        return us::EastMoneyUsAdapter::create({{fake.base_url(), fake.base_url(), fake.base_url()}}, clock)
            .value()
            ->with_config(std::nullopt, std::nullopt)
            .value();
    }
    // The parsed queries of the kline requests from index from onwards that asked for klt. Tests
    // take from out of sent(), which counts the same log, so earlier requests are left out.
    // Despite the name, passing 101 selects the daily ones.
    std::vector<std::map<std::string, std::string>> weekly_since(std::size_t from,
                                                                 const char* klt = "102") const {
        std::vector<std::map<std::string, std::string>> out;
        const auto reqs = fake.requests(EastmoneyFake::kKlinePath);
        for (std::size_t i = from; i < reqs.size(); ++i) {
            auto q = EastmoneyFake::query_of(reqs[i]);
            if (q.at("klt") == klt)
                out.push_back(std::move(q));
        }
        return out;
    }
    std::size_t sent() const { return fake.requests(EastmoneyFake::kKlinePath).size(); }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    EastmoneyFake fake;
    // Noon on a Friday in New York and midnight at the start of Saturday in Shanghai, a single
    // instant that serves both markets.
    std::shared_ptr<testkit::FakeClock> clock =
        std::make_shared<testkit::FakeClock>(em_test::ny(2024, 4, 26, 12, 0));
};

TEST_F(DailyLinksThroughAdapters, ADailyHistoryProvesItsHolidayAndSuspensionButNotTheZeroWeek) {
    for (const Market m : {Market::Cn, Market::Us}) {
        SCOPED_TRACE(m == Market::Us ? "US" : "CN");
        const auto symbol = m == Market::Us ? em_test::us("NASDAQ", "AAPL") : em_test::moutai();
        auto a = adapter(m);
        // The fake is shared by both rounds of the loop, so the second must not count the requests
        // of the first.
        const std::size_t before = sent();
        auto got = run(
            a->fetch_observed_bars(dh::BarRequest{symbol, Timeframe::D1, 100, std::nullopt, std::nullopt}));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->bars.size(), 28u);
        const auto weekly = weekly_since(before);
        // One request covers all gaps together instead of one per gap.
        ASSERT_EQ(weekly.size(), 1u);
        EXPECT_EQ(weekly[0].at("fqt"), "0");
        EXPECT_EQ(weekly[0].at("end"), "20240429"); // a week after the last gap's week began
        // The gaps reach from the week of 11 March to the week of 22 April. That is seven weeks,
        // and two more are asked for.
        EXPECT_EQ(weekly[0].at("lmt"), "9");
        EXPECT_TRUE(a->verified_daily_link(symbol, open_of(m, 3, 14), open_of(m, 3, 18)));
        // No daily and no weekly bars lie in the weeks of 25 March and 1 April, so both sides
        // agree that nothing was traded.
        EXPECT_TRUE(a->verified_daily_link(symbol, open_of(m, 3, 22), open_of(m, 4, 8)));
        // The week of 15 April has daily bars with volume but a weekly volume of 0. That
        // disagreement leaves the missing Friday unproven.
        EXPECT_FALSE(a->verified_daily_link(symbol, open_of(m, 4, 18), open_of(m, 4, 22)));
        EXPECT_FALSE(
            a->verified_daily_link(em_test::us("NYSE", "IBM"), open_of(m, 3, 14), open_of(m, 3, 18)));
        // A reconfigured adapter starts without links.
        auto fresh = a->with_config(std::nullopt, std::nullopt).value();
        EXPECT_FALSE(fresh->verified_daily_link(symbol, open_of(m, 3, 14), open_of(m, 3, 18)));
    }
}

// The zero week has to go first: its gap cannot be proven, so it would stay unknown and cause a
// weekly request with each load.
TEST_F(DailyLinksThroughAdapters, NoWeeklyRequestOnceEveryGapIsKnown) {
    const auto calendar = em_test::link_calendar();
    std::vector<std::string> before_zero_week;
    // Rows begin with their date, so comparing strings compares dates. A row of 15 April itself is
    // longer than the bound and sorts after it, which leaves it out.
    for (const auto& r : calendar.daily)
        if (r < "2024-04-15")
            before_zero_week.push_back(r);
    // Replaces the daily rows from SetUp; the weekly ones stay as they are.
    fake.set_klines("105.AAPL", 101, 0, before_zero_week);
    auto a = adapter(Market::Us);
    const auto aapl = em_test::us("NASDAQ", "AAPL");
    const dh::BarRequest daily{aapl, Timeframe::D1, 100, std::nullopt, std::nullopt};
    // The first load also fetches the weekly bars and fills the adapter's links, so counting
    // starts after it.
    ASSERT_TRUE(run(a->fetch_observed_bars(daily)));
    const std::size_t verified = sent();
    ASSERT_TRUE(run(a->fetch_observed_bars(daily)));
    EXPECT_EQ(sent(), verified + 1) << "only the daily request";
    EXPECT_TRUE(weekly_since(verified).empty());
}

TEST_F(DailyLinksThroughAdapters, MinuteBarsAcrossAHolidayAreVerifiedThroughTheirDays) {
    // Two minutes on each side of the Friday holiday, stamped in Shanghai time.
    fake.set_klines("105.AAPL", 1, 0,
                    {"2024-03-14 21:31,1,1,1,1,1,1", "2024-03-14 21:32,1,1,1,1,1,1",
                     "2024-03-18 21:31,1,1,1,1,1,1", "2024-03-18 21:32,1,1,1,1,1,1"});
    fake.set_klines("1.600519", 1, 0,
                    {"2024-03-14 09:31,1,1,1,1,1,1", "2024-03-14 09:32,1,1,1,1,1,1",
                     "2024-03-18 09:31,1,1,1,1,1,1", "2024-03-18 09:32,1,1,1,1,1,1"});
    // 21:31 in Shanghai is 09:31 in New York on these dates, since daylight time has begun there,
    // so both markets have the same local minutes.
    for (const Market m : {Market::Cn, Market::Us}) {
        SCOPED_TRACE(m == Market::Us ? "US" : "CN");
        const auto symbol = m == Market::Us ? em_test::us("NASDAQ", "AAPL") : em_test::moutai();
        auto a = adapter(m);
        const std::size_t before = sent();
        auto got = run(
            a->fetch_observed_bars(dh::BarRequest{symbol, Timeframe::M1, 10, std::nullopt, std::nullopt}));
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_EQ(got->bars.size(), 4u);
        // Minute bars give the days around the gap but not the daily volumes of the weeks, so
        // daily bars are fetched first and then compared with the weekly ones.
        const auto daily = weekly_since(before, "101");
        ASSERT_EQ(daily.size(), 1u);
        EXPECT_EQ(daily[0].at("end"), "20240325"); // the later day a week on
        EXPECT_EQ(daily[0].at("lmt"), "24");       // its four days and twenty more
        EXPECT_EQ(weekly_since(before).size(), 1u);
        // Asked by the opens of the days, although the bars that led to it were minutes.
        EXPECT_TRUE(a->verified_daily_link(symbol, open_of(m, 3, 14), open_of(m, 3, 18)));
        // Known now: the next minute history asks for no daily bars.
        const std::size_t again = sent();
        ASSERT_TRUE(run(
            a->fetch_observed_bars(dh::BarRequest{symbol, Timeframe::M1, 10, std::nullopt, std::nullopt})));
        // The minute request itself, with no daily or weekly one after it.
        EXPECT_EQ(sent(), again + 1);
    }
}

TEST_F(DailyLinksThroughAdapters, ThroughTheHubADailyChartAcrossHolidaysOpensAgainFromTheCache) {
    // Up to the week before the zero week: every gap is provable.
    const auto calendar = em_test::link_calendar();
    std::vector<std::string> before_zero_week;
    for (const auto& r : calendar.daily)
        if (r < "2024-04-15")
            before_zero_week.push_back(r);
    for (const char* secid : {"1.600519", "105.AAPL"})
        fake.set_klines(secid, 101, 0, before_zero_week);
    // Declared before the store and the hub, so the directory is removed after both have gone and
    // the database file is no longer in use.
    testkit::TempDir dir;
    auto store = kx_storage::SqliteStore::open_file(dir.path() / "nuvor.sqlite").value();
    dh::AdapterRegistry registry;
    // The adapters go in as created. The hub configures them itself in the loop below.
    registry.register_adapter(
        cn::EastMoneyCnAdapter::create({fake.base_url(), fake.base_url(), fake.base_url()}, clock).value(),
        {{Market::Cn, "SSE"}});
    registry.register_adapter(
        us::EastMoneyUsAdapter::create({{fake.base_url(), fake.base_url(), fake.base_url()}}, clock).value(),
        {{Market::Us, "NASDAQ"}});
    auto hub = dh::UnifiedDataHub::create(std::move(registry), store, runtime.executor(), clock);
    // Needed before the first load: the Shanghai adapter, for one, refuses kline requests until it
    // has been configured.
    for (const char* id : {"cn-equities", "us-eastmoney"})
        ASSERT_TRUE(hub->update_provider_config(
            dh::ProviderConfigChange{id, true, std::nullopt, false, std::nullopt}));

    for (const Market m : {Market::Cn, Market::Us}) {
        SCOPED_TRACE(m == Market::Us ? "US" : "CN");
        const auto symbol = m == Market::Us ? em_test::us("NASDAQ", "AAPL") : em_test::moutai();
        // Within a day of the newest bar, so that no catching up is due.
        clock->set_utc_ms(open_of(m, 4, 12) + 3 * 3'600'000);
        // 19 is the whole history left in the fake: five bars from 4 March, four from the 11th,
        // five from the 18th and five from 8 April. It therefore spans both the holiday and the
        // suspension.
        auto first = run(hub->fetch_bars(symbol, Timeframe::D1, 19, kx_model::AdjustmentMode::None, false));
        ASSERT_TRUE(first) << first.error().message();
        ASSERT_EQ(first->bars.size(), 19u);
        EXPECT_EQ(first->bars.front().time, open_of(m, 3, 4));
        // Taken after the first load, which includes its weekly request, so anything the second
        // load sends shows up as a difference.
        const std::size_t loaded = sent();
        // An unproven weekday gap in the cached bars could be days that were not loaded. The links
        // proven during the first load are what let the hub accept the cache as complete.
        auto second = run(hub->fetch_bars(symbol, Timeframe::D1, 19, kx_model::AdjustmentMode::None, false));
        ASSERT_TRUE(second) << second.error().message();
        EXPECT_TRUE(second->from_cache);
        // Equal bars show that what was stored is the full answer, with nothing cut off at the
        // gaps.
        EXPECT_EQ(second->bars, first->bars);
        EXPECT_EQ(sent(), loaded) << "the cached history was fetched again";
    }
}

} // namespace
} // namespace eastmoney_daily_links_test
