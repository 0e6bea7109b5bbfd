// Live Binance candles through the hub's shared upstream, on the loopback Binance fake and a
// real database: the exact subscribe text, bar events reaching a chart subscriber, and a lost
// connection (a reset, or the venue's own Close) told once on the upstream and followed by a
// new subscription. The stream waits on a clock the test drives; the hub's clock runs by
// itself.

#include "kx_adapters/crypto/binance_adapter.hpp"

#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_storage/sqlite_store.hpp"

#include "testkit/binance_fake.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/temp_dir.hpp"

#include "hub_chart_util.hpp"
#include "wait_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

namespace {

namespace b = kx_adapters::binance;
namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using kx_model::AdjustmentMode;
using kx_model::Bar;
using kx_model::InternalMarketEvent;
using kx_model::Timeframe;
using testkit::BinanceFake;
using testkit::WsPush;
using namespace std::chrono_literals;

constexpr std::int64_t kMin = 60'000;
// Taking off the remainder of 800,000 ms leaves 1,699,999,200,000, a whole hour. That makes it a
// valid open time for a one-minute bar as well.
constexpr std::int64_t kOpen = 1'700'000'000'000 - 1'700'000'000'000 % 3'600'000;
// Half a minute into the bar that opens at kOpen: that bar is still forming, and the one at kOpen
// - kMin is the newest closed one.
constexpr std::int64_t kNow = kOpen + 30'000;
// Compared as a whole string, so member order, spacing and the id all count. A new connection has
// to send this same text, id 1 included, to be counted again.
constexpr char kSubscribe[] = R"({"id":1,"method":"SUBSCRIBE","params":["btcusdt@kline_1m"]})";

using adapters_test::eventually;

// The high follows a close above 51, so closes such as 60 or 70 still give a consistent bar. The
// low is fixed at 49, so pass closes of 49 or more.
Bar minute(std::int64_t t, double close) {
    return Bar{t, 50, std::max(51.0, close), 49, close, 2};
}

// Turns an event into text that can be compared whole, for example "closed 1699999200000 61". The
// close is cut to an integer, so two closes that differ only in their fraction would look the
// same; the tests use whole numbers.
std::string tag(const InternalMarketEvent& e) {
    if (e.is<InternalMarketEvent::StreamInterrupted>())
        return "interrupted";
    if (auto* u = e.get_if<InternalMarketEvent::BarUpdated>())
        return "updated " + std::to_string(u->bar.time) + " " + std::to_string(int(u->bar.close));
    if (auto* c = e.get_if<InternalMarketEvent::BarClosed>())
        return "closed " + std::to_string(c->bar.time) + " " + std::to_string(int(c->bar.close));
    return "other";
}

// The chart's events as texts, in order.
std::vector<std::string> tags(adapters_test::ChartEvents& chart) {
    std::vector<std::string> out;
    for (const auto& e : chart.seen())
        out.push_back(tag(e));
    return out;
}

// Reads the chart's record anew on each call, so it can serve as the condition of a polling wait.
bool has(adapters_test::ChartEvents& chart, const std::string& e) {
    const auto all = tags(chart);
    return std::find(all.begin(), all.end(), e) != all.end();
}

// Builds a hub over the fake venue for each test. Members are destroyed in reverse order of
// declaration, so the fixture lets go of the hub before the store, the fake, the runtime and the
// directory that it works with.
class BinanceLiveThroughHub : public ::testing::Test {
protected:
    void SetUp() override {
        // Two closed minutes just before kOpen. The later one equals the bar that the tests pass
        // as the end of their snapshot, so the live bar at kOpen follows it without a gap.
        fake.set_klines("BTCUSDT", "1m", {minute(kOpen - 2 * kMin, 50), minute(kOpen - kMin, 50)});
        store = kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite").value();
        b::BinanceOptions o;
        o.streams.endpoints.binance_spot_rest = fake.rest_url();
        o.streams.endpoints.binance_spot_stream = fake.stream_url();
        // The stream gets a clock apart from the hub's, so a test can hold a reconnect wait while
        // the hub's own pauses go on.
        o.streams.clock = stream_clock;
        dh::AdapterRegistry registry;
        registry.register_adapter(b::BinanceAdapter::make(std::move(o)),
                                  {{kx_model::Market::Crypto, "BINANCE"}});
        hub = dh::UnifiedDataHub::create(std::move(registry), store, runtime.executor(), hub_clock);
        ASSERT_TRUE(hub->update_provider_config(
            dh::ProviderConfigChange{"binance", true, std::nullopt, false, std::nullopt}));
    }

    // Counts over all connections the fake has seen, not just the current one. Callers therefore
    // take a baseline first and compare against it.
    std::size_t subscribes() {
        const auto all = fake.ws().received();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), kSubscribe));
    }
    // A receiver on the fan-out of the series' one upstream.
    rt::BroadcastReceiver<InternalMarketEvent> upstream() {
        // Call this only while a chart is subscribed: at() throws when the series has no upstream
        // entry. The lock is held for the lookup and the subscription, since the hub's own threads
        // use the same map.
        auto map = hub->live().upstreams();
        std::lock_guard lock(map->mu);
        return map->entries.at(dh::UpstreamKey{"binance", btc, Timeframe::M1}).sender.subscribe();
    }

    testkit::TempDir dir;
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    BinanceFake fake;
    std::shared_ptr<testkit::FakeClock> hub_clock = std::make_shared<testkit::FakeClock>(kNow);
    // Sleeps on this clock last until the test calls advance().
    std::shared_ptr<testkit::FakeClock> stream_clock = std::make_shared<testkit::FakeClock>(kNow, false);
    std::shared_ptr<kx_storage::SqliteStore> store;
    std::shared_ptr<dh::UnifiedDataHub> hub;
    kx_model::SymbolId btc = kx_model::SymbolId::make(kx_model::Market::Crypto, "BINANCE", "BTCUSDT").value();
};

TEST_F(BinanceLiveThroughHub, BarsReachTheChartAndALostConnectionInterruptsOnceThenSubscribesAgain) {
    const struct {
        const char* name;
        WsPush::Kind loss;
    } cases[] = {{"reset", WsPush::Kind::Reset}, {"the venue's Close", WsPush::Kind::Close}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.ws().set_script({});
        // Replaces the frames the previous case left behind. The last argument says whether the
        // minute is closed: the same bar arrives first as forming at 60, then as final at 61.
        fake.set_stream({WsPush::text(BinanceFake::kline_frame("BTCUSDT", "1m", minute(kOpen, 60), false)),
                         WsPush::text(BinanceFake::kline_frame("BTCUSDT", "1m", minute(kOpen, 61), true))});
        // Zero in the first case and two in the second, because the first case subscribes twice.
        const std::size_t subscribed = subscribes();
        // Shared with the detached reader, which keeps its own reference and so does not depend on
        // this scope.
        auto chart = std::make_shared<adapters_test::ChartEvents>();
        auto [tx, rx] = rt::channel<InternalMarketEvent>(dh::Subscriber::chart_capacity);
        auto sub =
            rt::block_on(runtime, hub->subscribe_after_snapshot(btc, Timeframe::M1, AdjustmentMode::None,
                                                                std::move(tx), minute(kOpen - kMin, 50)));
        ASSERT_TRUE(sub) << sub.error().message();
        rt::spawn_detached(runtime.executor(), adapters_test::read_chart(std::move(rx), chart));

        ASSERT_TRUE(eventually([&] { return subscribes() == subscribed + 1; }));
        ASSERT_TRUE(eventually([&] { return has(*chart, "closed " + std::to_string(kOpen) + " 61"); }));
        EXPECT_EQ(hub->active_upstream_count(), 1u);

        // The next connection pushes the following minute.
        fake.set_stream(
            {WsPush::text(BinanceFake::kline_frame("BTCUSDT", "1m", minute(kOpen + kMin, 62), false))});
        // Taken before the connection is lost, so that the interruption lands in this receiver.
        auto fan_out = upstream();
        // Drops the sleeps recorded so far, so the count below covers only what follows the loss.
        stream_clock->clear_sleeps();
        fake.ws().push(WsPush::of(c.loss));
        // Told once, then the loop waits its first delay on the stream's clock.
        ASSERT_TRUE(eventually([&] {
            // Both conditions are needed: one 500 ms delay was asked for, and its sleeper is
            // already waiting. Advancing earlier could move the clock before the sleep began, and
            // the sleep would then never end.
            const auto sleeps = stream_clock->sleeps();
            return std::count(sleeps.begin(), sleeps.end(), std::chrono::nanoseconds(500ms)) == 1 &&
                   stream_clock->sleeper_count() == 1;
        }));
        EXPECT_EQ(subscribes(), subscribed + 1) << "subscribed again before the wait";
        stream_clock->advance(500ms);
        ASSERT_TRUE(eventually([&] { return subscribes() == subscribed + 2; }));
        ASSERT_TRUE(
            eventually([&] { return has(*chart, "updated " + std::to_string(kOpen + kMin) + " 62"); }));
        // Drained only after the new connection's bar has arrived, so a second interruption told
        // during the reconnect would be counted too. An entry that holds no event adds nothing.
        int interruptions = 0;
        while (auto e = fan_out.try_recv())
            interruptions += *e && (*e)->is<InternalMarketEvent::StreamInterrupted>() ? 1 : 0;
        EXPECT_EQ(interruptions, 1);

        // The chart lets go: the upstream closes and its stream with it.
        sub->cancel();
        // Waits for the whole teardown, so the next case starts with no upstream and no open
        // connection and has to subscribe afresh.
        ASSERT_TRUE(eventually([&] { return chart->has_ended(); }));
        ASSERT_TRUE(eventually([&] { return hub->active_upstream_count() == 0; }));
        ASSERT_TRUE(eventually([&] { return fake.ws().open_connections() == 0; }));
    }
}

// A kline dated in the year 3000 between real ones is neither stored nor shown, and is counted
// in the provider's telemetry; the klines after it still reach the chart and the store.
TEST_F(BinanceLiveThroughHub, AKlineFromTheFarFutureIsDroppedAndTheNextOnesStillArrive) {
    constexpr std::int64_t kYear3000 = 32'503'680'000'000; // 3000-01-01 00:00 UTC
    // The far-future kline is marked closed, as is the real one at 61 that does get stored, so
    // being unfinished cannot explain its absence from the store.
    fake.set_stream(
        {WsPush::text(BinanceFake::kline_frame("BTCUSDT", "1m", minute(kOpen, 60), false)),
         WsPush::text(BinanceFake::kline_frame("BTCUSDT", "1m", minute(kYear3000, 70), true)),
         WsPush::text(BinanceFake::kline_frame("BTCUSDT", "1m", minute(kOpen, 61), true)),
         WsPush::text(BinanceFake::kline_frame("BTCUSDT", "1m", minute(kOpen + kMin, 62), false))});
    auto chart = std::make_shared<adapters_test::ChartEvents>();
    auto [tx, rx] = rt::channel<InternalMarketEvent>(dh::Subscriber::chart_capacity);
    auto sub = rt::block_on(runtime, hub->subscribe_after_snapshot(btc, Timeframe::M1, AdjustmentMode::None,
                                                                   std::move(tx), minute(kOpen - kMin, 50)));
    ASSERT_TRUE(sub) << sub.error().message();
    rt::spawn_detached(runtime.executor(), adapters_test::read_chart(std::move(rx), chart));

    // The last frame sent is awaited first. Once it shows, the earlier frames have been through
    // the stream, and the checks for something absent are not made too soon.
    ASSERT_TRUE(eventually([&] { return has(*chart, "updated " + std::to_string(kOpen + kMin) + " 62"); }));
    EXPECT_TRUE(has(*chart, "closed " + std::to_string(kOpen) + " 61"));
    for (const std::string& seen : tags(*chart))
        EXPECT_EQ(seen.find(std::to_string(kYear3000)), std::string::npos) << seen;
    EXPECT_EQ(hub->telemetry_of("binance").future_times_dropped, 1u);
    // The range is one millisecond wide, so only a bar opening at exactly that time can match.
    auto far = store->load_closed_bars("binance", btc, Timeframe::M1, kYear3000, kYear3000 + 1);
    ASSERT_TRUE(far);
    EXPECT_TRUE(far->empty());
    auto kept = store->load_closed_bars("binance", btc, Timeframe::M1, kOpen, kOpen + 1);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 1u);
    // The final close of 61 is what was kept, not the forming 60 that came before it.
    EXPECT_EQ(kept->front().close, 61);
}

} // namespace
