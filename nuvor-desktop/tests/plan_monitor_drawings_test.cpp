// A worker follows the drawings of its symbol: a committed change of them is read at once, a
// change on another symbol is not.

#include "kx_model/sync_bus_event.hpp"
#include "plan_monitor_support.hpp"

namespace nuvor_desktop {
namespace {

using namespace plantest;

kx_model::DrawingObject horizontal_line(const std::string& symbol, double price) {
    const std::string text = fmt::format(
        R"({{"id":"h1","symbolId":"{}","kind":"HLine","anchors":[{{"utcMs":{},"price":{}}}],"scaleMode":"LINEAR",)"
        R"("visibleTimeframes":[],"style":{{"color":"#000000","lineWidth":1.0}},"locked":false,"hidden":false,)"
        R"("revision":0}})",
        symbol, kCurrentBar - 10 * kMinute, price);
    auto d = kx_model::json::from_text<kx_model::DrawingObject>(text);
    EXPECT_TRUE(d) << text;
    return *d;
}

void commit_on(MonitorEnv& env, const std::string& symbol, const kx_model::DrawingObject& d) {
    env.bus->publish(kx_model::SyncBusEvent::DrawingCommitted{
        "main", *kx_model::SymbolId::from_str(symbol),
        kx_model::DrawingSyncAction{kx_model::DrawingSyncAction::Upsert{d}}, 0});
}

TEST(PlanDrawings, ACommitOnTheRunsSymbolRebuildsTheLinesOneOnAnotherSymbolDoesNot) {
    MonitorEnv env;
    env.script_history();
    ASSERT_TRUE(env.store->upsert_drawing(horizontal_line("CRYPTO:BINANCE:BTCUSDT", 200.0)));
    env.save({.id = "p1", .entry_ref = "drawing:h1:main"});
    env.start();
    // The line moves down in the store, but the commit names another symbol: the run keeps 200.
    auto lowered = horizontal_line("CRYPTO:BINANCE:BTCUSDT", 100.0);
    const std::uint64_t stored_revision = env.store->load_drawings(env.btc)->at(0).revision;
    lowered.revision = stored_revision + 1;
    const auto saved = env.store->save_drawing(lowered, stored_revision, false);
    ASSERT_TRUE(saved) << saved.error().message();
    commit_on(env, "CRYPTO:BINANCE:ETHUSDT", lowered);
    env.push_closed(bar(kCurrentBar, 99.0, 150.0));
    ASSERT_TRUE(eventually([&] { return env.record("p1").evaluated_bar == kCurrentBar; }));
    EXPECT_EQ(env.announced_count(), 0u);
    // The commit on the run's own symbol: the next bar at 150 is above the line at 100.
    commit_on(env, "CRYPTO:BINANCE:BTCUSDT", lowered);
    env.push_closed(bar(kCurrentBar + kMinute, 150.0, 150.0));
    ASSERT_TRUE(eventually([&] { return env.announced_count() >= 1; }));
    EXPECT_EQ(env.history().size(), 1u);
}

// A run that falls behind on the symbols of committed drawings cannot tell whether its own was
// among them: it reloads its drawings as if it were.
TEST(PlanDrawings, ARunThatFellBehindOnTheDrawingCommitsRebuildsTheLines) {
    MonitorEnv env;
    env.script_history();
    ASSERT_TRUE(env.store->upsert_drawing(horizontal_line("CRYPTO:BINANCE:BTCUSDT", 200.0)));
    env.save({.id = "line", .entry_ref = "drawing:h1:main"});
    env.save({.id = "fixed"}); // enters at 100: its announcement holds the run
    env.start();
    {
        // The run waits in the announcement while the line moves down in the store and more
        // commits on another symbol arrive than its channel keeps.
        std::unique_lock hold(env.mu);
        env.push_closed(bar(kCurrentBar, 99.0, 150.0));
        ASSERT_TRUE(eventually([&] { return env.history().size() == 1; }));
        auto lowered = horizontal_line("CRYPTO:BINANCE:BTCUSDT", 100.0);
        const std::uint64_t stored_revision = env.store->load_drawings(env.btc)->at(0).revision;
        lowered.revision = stored_revision + 1;
        ASSERT_TRUE(env.store->save_drawing(lowered, stored_revision, false));
        for (std::size_t i = 0; i <= StarSyncBus::kCommittedSymbolCapacity; ++i)
            commit_on(env, "CRYPTO:BINANCE:ETHUSDT", lowered);
    }
    env.push_closed(bar(kCurrentBar + kMinute, 150.0, 150.0));
    ASSERT_TRUE(eventually([&] { return env.announced_count() >= 2; }));
    const auto stored = env.history();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].signal.plan_id, "line");
    EXPECT_EQ(stored[0].signal.bar_time, kCurrentBar + kMinute);
}

} // namespace
} // namespace nuvor_desktop
