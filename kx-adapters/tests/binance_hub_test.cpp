// Crypto charts through the hub's bar fetch over the Binance adapter, the loopback Binance
// fake and a real database: the paging plans' request logs, a failing window, a resampled
// custom timeframe, a restart served from the cache, and rate limits that keep the key out of
// every text.

#include "kx_adapters/crypto/binance_adapter.hpp"

#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_storage/sqlite_store.hpp"

#include "testkit/binance_fake.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/temp_dir.hpp"

#include <gtest/gtest.h>

#include <set>

namespace binance_hub_test {

namespace {

namespace b = kx_adapters::binance;
namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using kx_model::AdjustmentMode;
using kx_model::Bar;
using kx_model::Timeframe;
using testkit::BinanceFake;

constexpr std::int64_t kMin = 60'000;
// 2023-11-14 22:00 UTC, plus 30 s: the 22:00 minute is forming.
constexpr std::int64_t kOpen = 1'700'000'000'000 - 1'700'000'000'000 % 3'600'000;
constexpr std::int64_t kNow = kOpen + 30'000;
// Long and distinctive, so finding it in a request target or a message can only mean that the key
// was put there.
constexpr char kSecret[] = "sk-live-0123456789abcdef";

// Builds count bars ending at last, oldest first: minutes(kOpen, kMin, 3) opens at kOpen - 2 *
// kMin, kOpen - kMin and kOpen. The subtraction on the unsigned count cannot wrap, because i stays
// below count.
std::vector<Bar> minutes(std::int64_t last, std::int64_t step, std::size_t count) {
    std::vector<Bar> out;
    for (std::size_t i = 0; i < count; ++i) {
        // Prices cycle through 50 to 66, so neighbouring bars differ and a shifted or repeated
        // page would change the result.
        const double p = 50 + static_cast<double>(i % 17);
        out.push_back({last - static_cast<std::int64_t>(count - 1 - i) * step, p, p + 1, p - 1, p + 0.5, 2});
    }
    return out;
}

// Unlike a SetUp, start() is called by each test once the fake is prepared, and may be called
// again to act as a restart. The directory, fake and clock outlive each hub; the hub and the store
// handle are replaced.
class BinanceThroughHub : public ::testing::Test {
protected:
    void start(std::optional<std::string> key = std::nullopt) {
        // The old hub is let go before the database file is opened again. The file itself stays in
        // dir, which is how bars survive a restart.
        hub.reset();
        store = kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite").value();
        b::BinanceOptions o;
        o.streams.endpoints.binance_spot_rest = fake.rest_url();
        // These tests read over REST only, so the stream address points away from the fake.
        o.streams.endpoints.binance_spot_stream = "ws://127.0.0.1:1/ws";
        o.streams.clock = clock;
        dh::AdapterRegistry registry;
        registry.register_adapter(b::BinanceAdapter::make(std::move(o)),
                                  {{kx_model::Market::Crypto, "BINANCE"}});
        hub = dh::UnifiedDataHub::create(std::move(registry), store, runtime.executor(), clock);
        ASSERT_TRUE(
            hub->update_provider_config(dh::ProviderConfigChange{"binance", true, key, false, std::nullopt}));
    }
    dh::HubResult<dh::history::FetchBarsOutcome> fetch(Timeframe tf, std::uint32_t limit) {
        return rt::block_on(runtime, hub->fetch_bars(btc, tf, limit, AdjustmentMode::None, false));
    }
    // Describes each request from index from onwards as "interval limit endTime", with "-" where
    // no end was sent, for example "5m 300 -". It is a multiset because concurrent windows arrive
    // in no fixed order, while a repeated request must still show up as an extra entry.
    std::multiset<std::string> log(std::size_t from = 0) const {
        std::multiset<std::string> out;
        const auto all = fake.requests();
        for (std::size_t i = from; i < all.size(); ++i)
            out.insert(BinanceFake::query(all[i].target, "interval").value_or("") + " " +
                       BinanceFake::query(all[i].target, "limit").value_or("") + " " +
                       BinanceFake::query(all[i].target, "endTime").value_or("-"));
        return out;
    }

    testkit::TempDir dir;
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    BinanceFake fake;
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(kNow);
    std::shared_ptr<kx_storage::SqliteStore> store;
    std::shared_ptr<dh::UnifiedDataHub> hub;
    kx_model::SymbolId btc = kx_model::SymbolId::make(kx_model::Market::Crypto, "BINANCE", "BTCUSDT").value();
};

TEST_F(BinanceThroughHub, BackwardAndConcurrentPlansThenTheCacheAfterARestart) {
    fake.set_klines("BTCUSDT", "1m", minutes(kOpen, kMin, 6000));
    fake.set_klines("BTCUSDT", "5m", minutes(kOpen, 5 * kMin, 1000));
    start();
    auto small = fetch(Timeframe::M5, 300);
    ASSERT_TRUE(small) << small.error().message();
    ASSERT_EQ(small->bars.size(), 300u);
    EXPECT_EQ(small->bars.back().time, kOpen);
    EXPECT_EQ(small->cache_id, "binance");
    // 300 bars fit in one request, which asks for the newest klines and so carries no end time.
    EXPECT_EQ(log(), std::multiset<std::string>{"5m 300 -"});

    const std::size_t before = fake.requests().size();
    // 2500 bars are split by the limit of 1000 klines a request into 1000, 1000 and 500.
    auto big = fetch(Timeframe::M1, 2500);
    ASSERT_TRUE(big) << big.error().message();
    ASSERT_EQ(big->bars.size(), 2500u);
    EXPECT_EQ(big->bars.back().time, kOpen);
    // Three windows in one wave, ending at now, now - 1000 minutes and now - 2000 minutes (the
    // hub's short gathering pauses move the test clock by a few ms before the fetch).
    std::int64_t now = 0;
    // The newest window has the largest end time, so that value stands for the moment of the fetch
    // and the other two windows are checked relative to it. The "0" fallback keeps stoll from
    // throwing on a request without an end time.
    for (std::size_t i = before; i < fake.requests().size(); ++i)
        now = std::max<std::int64_t>(
            now, std::stoll(BinanceFake::query(fake.requests()[i].target, "endTime").value_or("0")));
    EXPECT_GE(now, kNow);
    EXPECT_LT(now, kNow + 1000);
    EXPECT_EQ(log(before), (std::multiset<std::string>{"1m 1000 " + std::to_string(now),
                                                       "1m 1000 " + std::to_string(now - 1000 * kMin),
                                                       "1m 500 " + std::to_string(now - 2000 * kMin)}));

    const std::size_t loaded = fake.requests().size();
    // Neither pass may add a request. The second one runs on a new hub over the same file, so its
    // bars can only come from what the first hub stored. The clock is shared by both hubs, so the
    // restart does not jump in time.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "same hub" : "after a restart");
        if (pass == 1)
            start();
        auto again = fetch(Timeframe::M1, 2500);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_TRUE(again->from_cache);
        EXPECT_EQ(again->bars, big->bars);
        EXPECT_EQ(fake.requests().size(), loaded);
    }
}

TEST_F(BinanceThroughHub, AFailedWindowFailsTheLoad) {
    fake.set_klines("BTCUSDT", "1m", minutes(kOpen, kMin, 6000));
    // Only the last of the three windows asks for 500 klines, so the two windows of 1000 are
    // answered normally: an empty optional leaves the reply to the fake. The load must still fail
    // as a whole instead of returning 2000 bars.
    fake.set_override([](const testkit::RecordedRequest& r) -> std::optional<testkit::HttpReply> {
        if (BinanceFake::query(r.target, "limit") == "500")
            return testkit::HttpReply::json("{}", 500);
        return std::nullopt;
    });
    start();
    auto failed = fetch(Timeframe::M1, 2500);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "upstream network error: Market API returned HTTP 500 Internal Server Error");
}

TEST_F(BinanceThroughHub, ACustomNinetyMinuteChartIsResampled) {
    fake.set_klines("BTCUSDT", "30m", minutes(kOpen, 30 * kMin, 1000));
    start();
    // Each bar is built from three 30-minute klines.
    const auto tf = Timeframe::custom(90, kx_model::CustomTimeframeUnit::Minute);
    auto bars = fetch(tf, 100);
    ASSERT_TRUE(bars) << bars.error().message();
    ASSERT_FALSE(bars->bars.empty());
    EXPECT_LE(bars->bars.size(), 100u);
    // Bars open at whole multiples of 90 minutes since the epoch, not at the first kline received.
    // kOpen lies 60 minutes past such a multiple, so the 22:00 kline belongs to the bar that opens
    // at 21:00.
    for (const auto& bar : bars->bars)
        EXPECT_EQ(bar.time % (90 * kMin), 0);
    for (const auto& r : fake.requests())
        EXPECT_EQ(BinanceFake::query(r.target, "interval"), "30m");
}

// The look-ahead prefetch of a crypto chart reads three pages of the adapter's page size for
// the timeframe, each ending where the next older one starts: 1000 one-minute bars, or 499
// ten-minute bars built from five-minute klines (one request of 1000 klines each, where a
// page of 1000 ten-minute bars would need two).
TEST_F(BinanceThroughHub, PrefetchReadsThreePagesOfTheAdaptersPageSizeForTheTimeframe) {
    // Both series reach back past the third page: from before, the pages cover 3000 one-minute
    // klines, or 2994 five-minute ones, out of 6000.
    fake.set_klines("BTCUSDT", "1m", minutes(kOpen, kMin, 6000));
    fake.set_klines("BTCUSDT", "5m", minutes(kOpen, 5 * kMin, 6000));
    start();
    const std::int64_t before = kOpen - 100 * kMin;
    // The expected end times, newest page first. Each lies 1 ms before a page boundary, which
    // leaves out the bar that opens on the boundary; the one-minute pages end at before - 1,
    // before - 60,000,001 and before - 120,000,001.
    const auto ends = [&](std::int64_t page_ms) {
        std::vector<std::string> out;
        for (int i = 0; i < 3; ++i)
            out.push_back(std::to_string(before - i * page_ms - 1));
        return out;
    };
    // 499 ten-minute bars take 998 five-minute klines, which stays within one request of 1000.
    const struct {
        Timeframe tf;
        std::string interval;
        std::int64_t page_ms; // the page size times the bar length
    } cases[] = {
        {Timeframe::M1, "1m 1000", 1000 * kMin},
        {Timeframe::custom(10, kx_model::CustomTimeframeUnit::Minute), "5m 1000", 499 * 10 * kMin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tf.as_str());
        const std::size_t from = fake.requests().size();
        rt::block_on(runtime, hub->prefetch_history(btc, c.tf, before, 5000, 5, AdjustmentMode::None));
        std::multiset<std::string> expected;
        for (const auto& end : ends(c.page_ms))
            expected.insert(c.interval + " " + end);
        EXPECT_EQ(log(from), expected);
    }
}

// The bucket holds every request for the time asked for, a day at most; the chart's error and
// the provider's status say so when more was asked.
TEST_F(BinanceThroughHub, ATeapotWithRetryAfterIsARateLimitAndTheKeyStaysInItsHeader) {
    // The first wait is used as given. The second is far over a day, so the block is cut to 24
    // hours and the message says so.
    const struct {
        const char* asked;
        std::chrono::seconds block;
        const char* message;
    } cases[] = {
        {"120", std::chrono::seconds(120), "rate limited by provider 'binance'"},
        {"999999999999", std::chrono::hours(24),
         "rate limited by provider 'binance' (it asked to wait more than a day; its requests wait one day)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        fake.set_override([&c](const testkit::RecordedRequest&) -> std::optional<testkit::HttpReply> {
            auto reply = testkit::HttpReply::json(R"({"code":-1003,"msg":"banned"})", 418);
            reply.headers.emplace_back("Retry-After", c.asked);
            return reply;
        });
        // A new hub and adapter for each case, so the block set by the previous case does not keep
        // this fetch from reaching the fake.
        start(kSecret);
        const std::size_t before = fake.requests().size();
        auto limited = fetch(Timeframe::M1, 100);
        ASSERT_FALSE(limited);
        EXPECT_EQ(limited.error().kind(), dh::DataHubError::Kind::RateLimited);
        EXPECT_EQ(limited.error().message(), c.message);
        const auto retry = hub->retry_after(btc);
        ASSERT_TRUE(retry);
        // The time left shrinks as the clock moves on after the reply, so a margin of 5 s is
        // allowed: more than 115 s and at most 120 s in the first case.
        EXPECT_GT(*retry, c.block - std::chrono::seconds(5));
        EXPECT_LE(*retry, c.block);
        const auto statuses = hub->list_provider_statuses();
        ASSERT_EQ(statuses.size(), 1u);
        // The status shows the same text as the chart's error, so the key check on that message
        // below covers both.
        EXPECT_EQ(statuses[0].last_error, c.message);
        // One request exactly: the 418 is not retried. Stopping here on a mismatch also ensures
        // that the request read next belongs to this case.
        ASSERT_EQ(fake.requests().size(), before + 1);
        const auto sent = fake.requests().back();
        EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + kSecret);
        EXPECT_EQ(sent.target.find(kSecret), std::string::npos);
        EXPECT_EQ(limited.error().message().find(kSecret), std::string::npos);
    }
}

} // namespace

} // namespace binance_hub_test
