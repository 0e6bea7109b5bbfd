// Live US bars through the hub on the Yahoo adapter's public-endpoint seam: chart polls from
// the loopback HTTP server, prices from the loopback streamer, a real database. A streamed
// price moves the forming bar between polls, an overnight price shows up in the next history
// fetch, and letting go of the chart ends the stream, the tick forwarding, the relay and the
// hybrid engine, the streamer seeing the Close; a price dated far ahead moves nothing. The
// adapter's live tasks wait on a clock the test drives (it never moves, so no second poll
// comes); the hub's clock runs by itself.

#include "kx_adapters/yahoo/adapter.hpp"

#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_storage/sqlite_store.hpp"

#include "testkit/fake_clock.hpp"
#include "testkit/http_server.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/yahoo_streamer.hpp"

#include "hub_chart_util.hpp"
#include "wait_util.hpp"
#include "yahoo_test_util.hpp"

#include <gtest/gtest.h>

namespace {

namespace y = kx_adapters::yahoo;
namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using adapters_test::eventually;
using kx_model::AdjustmentMode;
using kx_model::Bar;
using kx_model::InternalMarketEvent;
using kx_model::Timeframe;
using testkit::PricingMessage;
using yahoo_test::ny;
using namespace std::chrono_literals;

constexpr std::int64_t kYear3000 = 32'503'680'000'000; // 3000-01-01 00:00 UTC

PricingMessage priced(float price, std::int64_t time, std::uint32_t market_hours) {
    PricingMessage m;
    m.id = "AAPL";
    m.price = price;
    m.time = time;
    m.market_hours = market_hours;
    return m;
}

// The bar events of the chart: (bar, closed), in order.
std::vector<std::pair<Bar, bool>> bars_of(adapters_test::ChartEvents& chart) {
    std::vector<std::pair<Bar, bool>> out;
    for (const auto& e : chart.seen()) {
        if (auto* u = e.get_if<InternalMarketEvent::BarUpdated>())
            out.emplace_back(u->bar, false);
        else if (auto* c = e.get_if<InternalMarketEvent::BarClosed>())
            out.emplace_back(c->bar, true);
    }
    return out;
}

TEST(YahooLiveThroughHub, StreamedPricesMoveTheFormingBarKeepOvernightPricesAndEndWithTheChart) {
    testkit::TempDir dir;
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    testkit::HttpServer server;
    testkit::YahooStreamer streamer;
    const std::int64_t now = ny(2024, 6, 12, 12, 2); // a Wednesday; the 12:00 bar is forming
    auto hub_clock = std::make_shared<testkit::FakeClock>(now);
    auto live_clock = std::make_shared<testkit::FakeClock>(now, false);
    server.set_handler([](const testkit::RecordedRequest& r) {
        if (r.target.find("interval=1d") != std::string::npos)
            return testkit::HttpReply::json(
                yahoo_test::chart_doc("1d", {yahoo_test::row(ny(2024, 6, 11, 9, 30), 9, 10, 8, 9.5, 1000),
                                             yahoo_test::row(ny(2024, 6, 12, 9, 30), 9.5, 11, 9, 10, 1000)}));
        return yahoo_test::grid_chart(r);
    });
    auto store = kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite").value();
    dh::AdapterRegistry registry;
    registry.register_adapter(
        y::YahooUsAdapter::create(y::YahooEndpoints{server.base_url(), streamer.url()}, live_clock).value(),
        {{kx_model::Market::Us, "NASDAQ"}});
    auto hub = dh::UnifiedDataHub::create(std::move(registry), store, runtime.executor(), hub_clock);
    // Switched on with its preset address: the public-endpoint seam, so the price stream runs.
    ASSERT_TRUE(hub->update_provider_config(
        dh::ProviderConfigChange{std::string(y::kProviderId), true, std::nullopt, false, std::nullopt}));
    const auto aapl = yahoo_test::us("AAPL");
    auto source = hub->price_source(aapl, AdjustmentMode::None);
    ASSERT_TRUE(source) << source.error().message();
    auto adapter = std::dynamic_pointer_cast<y::YahooUsAdapter>(*source);
    ASSERT_TRUE(adapter && adapter->uses_public_endpoint());

    auto chart = std::make_shared<adapters_test::ChartEvents>();
    auto [tx, rx] = rt::channel<InternalMarketEvent>(dh::Subscriber::chart_capacity);
    auto sub = rt::block_on(runtime, hub->subscribe_after_snapshot(aapl, Timeframe::M5, AdjustmentMode::None,
                                                                   std::move(tx), std::nullopt));
    ASSERT_TRUE(sub) << sub.error().message();
    rt::spawn_detached(runtime.executor(), adapters_test::read_chart(std::move(rx), chart));

    // The first poll gives the forming bar; the streamer got the subscription.
    ASSERT_TRUE(eventually([&] { return !bars_of(*chart).empty(); }));
    EXPECT_EQ(bars_of(*chart).front().first.time, ny(2024, 6, 12, 12, 0));
    ASSERT_TRUE(streamer.wait_for_subscriptions(1));
    EXPECT_EQ(streamer.subscriptions().front(), R"({"subscribe":["AAPL"]})");

    // A price dated in the year 3000 is dropped before the engine sees it, and counted; the
    // next streamed price moves the forming bar. The live clock never moved, so no poll came in
    // between.
    streamer.push(priced(99.5f, kYear3000, 1));
    streamer.push(priced(12.5f, ny(2024, 6, 12, 12, 2, 30), 1));
    ASSERT_TRUE(eventually([&] { return bars_of(*chart).back().first.close == 12.5; }));
    const auto moved = bars_of(*chart).back();
    EXPECT_EQ(moved.first.time, ny(2024, 6, 12, 12, 0));
    EXPECT_EQ(moved.first.high, 12.5);
    EXPECT_FALSE(moved.second);
    EXPECT_EQ(live_clock->now_utc_ms(), now);
    EXPECT_EQ(adapter->future_ticks_dropped(), 1u);
    for (const auto& [bar, closed] : bars_of(*chart))
        EXPECT_TRUE(bar.time < kYear3000 && !(closed && bar.time == moved.first.time)) << bar.time;

    // Last night's price (the feed marks it overnight) is too old for the forming bar but is
    // kept for the history: the next fetch of the chart holds it as the 21:00 bar.
    const std::size_t events = bars_of(*chart).size();
    streamer.push(priced(12.75f, ny(2024, 6, 11, 21, 0, 5), 3));
    ASSERT_TRUE(eventually([&] { return !adapter->overnight_bars(aapl).empty(); }));
    auto fetched =
        rt::block_on(runtime, hub->fetch_bars(aapl, Timeframe::M5, 100, AdjustmentMode::None, true));
    ASSERT_TRUE(fetched) << fetched.error().message();
    const auto night = std::find_if(fetched->bars.begin(), fetched->bars.end(),
                                    [&](const Bar& b) { return b.time == ny(2024, 6, 11, 21, 0); });
    ASSERT_NE(night, fetched->bars.end());
    EXPECT_EQ(night->close, 12.75);
    EXPECT_EQ(bars_of(*chart).size(), events) << "an older bucket reached the chart";

    // The chart lets go: its pump, the upstream and the adapter's four tasks end; the stream
    // task closes its connection with the handshake.
    sub->cancel();
    ASSERT_TRUE(eventually([&] { return chart->has_ended(); }));
    ASSERT_TRUE(eventually([&] { return hub->active_upstream_count() == 0; }));
    EXPECT_TRUE(streamer.wait_for_closes(1));
    EXPECT_EQ(streamer.connections(), 1u);
}

} // namespace
