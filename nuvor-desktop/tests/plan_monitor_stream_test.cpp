// A worker's stream over a real hub fed by the scripted adapter: the closed bar that crosses a
// plan's entry is committed with its signal and announced once; a commit that finds the row
// moved on stores and announces nothing; the last plan completing ends its worker.

#include "plan_monitor_support.hpp"

namespace nuvor_desktop {
namespace {

using namespace plantest;
using kx_rules::Stage;

TEST(PlanStream, AClosedBarCrossingAFixedEntryStoresOneSignalAndAnnouncesItOnce) {
    MonitorEnv env;
    env.script_history();
    env.save({.id = "p1"});
    env.start();
    env.push_updated(bar(kCurrentBar, 99.0, 100.5)); // forming: an ON_BAR_CLOSE plan waits
    env.push_closed(bar(kCurrentBar, 99.0, 101.0));
    ASSERT_TRUE(eventually([&] { return env.announced_count() >= 1; }));
    const auto stored = env.history();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].signal.plan_id, "p1");
    EXPECT_EQ(stored[0].signal.kind, kx_rules::SignalKind::Entry);
    EXPECT_FALSE(stored[0].signal.recovered);
    EXPECT_EQ(env.announced, stored);
    const auto record = env.record("p1");
    EXPECT_EQ(record.state.stage, Stage::Managing);
    EXPECT_EQ(record.progress, 1);
    EXPECT_EQ(record.evaluated_bar, kCurrentBar);
    EXPECT_EQ(env.monitor->active_plan_count(), 1u);
    EXPECT_TRUE(env.recovered.empty());
}

TEST(PlanStream, ACommitOnARowThatMovedOnStoresAndAnnouncesNothing) {
    struct Case {
        const char* what;
        // Moves the stored row on behind the worker's back.
        std::function<void(MonitorEnv&)> move_on;
    };
    const Case cases[] = {
        {"another writer's commit moved its progress",
         [](MonitorEnv& env) {
             ASSERT_TRUE(
                 env.store->commit_evaluation(env.record("moved"), kx_rules::PlanState{}, {}, std::nullopt));
         }},
        {"the plan was saved anew under a new revision",
         [](MonitorEnv& env) {
             const auto old = env.record("moved");
             ASSERT_TRUE(env.store->save_plan(old.plan, static_cast<std::uint64_t>(old.revision), false));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MonitorEnv env;
        env.script_history();
        env.save({.id = "witness"});
        env.save({.id = "moved"}); // newer: evaluated first
        env.start();
        c.move_on(env);
        env.push_closed(bar(kCurrentBar, 99.0, 101.0));
        ASSERT_TRUE(eventually([&] { return env.announced_count() >= 1; }));
        const auto stored = env.history();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].signal.plan_id, "witness");
        EXPECT_EQ(env.announced.size(), 1u);
        EXPECT_EQ(env.record("moved").state.stage, Stage::Waiting);
    }
}

// A plan that completes at its entry lowers the count of active plans; as the scope's last plan
// it ends the run, and the worker, finding itself without plans in the store, is removed.
TEST(PlanStream, TheLastPlanCompletingEndsItsWorker) {
    MonitorEnv env;
    env.script_history();
    env.save({.id = "p1", .stop_loss = std::nullopt});
    env.start();
    ASSERT_EQ(env.monitor->active_plan_count(), 1u);
    env.push_closed(bar(kCurrentBar, 99.0, 101.0));
    ASSERT_TRUE(eventually([&] { return PlanMonitorPeer::keys(*env.monitor).empty(); }));
    EXPECT_EQ(env.monitor->active_plan_count(), 0u);
    EXPECT_EQ(env.record("p1").state.stage, Stage::Completed);
    EXPECT_EQ(env.announced_count(), 1u);
    EXPECT_EQ(env.monitor->status(plan({.symbol = "CRYPTO:BINANCE:BTCUSDT"}).scope), std::nullopt);
}

} // namespace
} // namespace nuvor_desktop
