// A worker's stream over a real hub fed by the scripted adapter: the closed bar that crosses a
// plan's entry is committed with its signal and announced once; a commit that finds the row
// moved on stores and announces nothing.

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
    MonitorEnv env;
    env.script_history();
    env.save({.id = "witness"});
    env.save({.id = "moved"}); // newer: evaluated first
    env.start();
    // The stored row moves on behind the worker's back (as another writer's commit would).
    ASSERT_TRUE(env.store->commit_evaluation(env.record("moved"), kx_rules::PlanState{}, {}, std::nullopt));
    env.push_closed(bar(kCurrentBar, 99.0, 101.0));
    ASSERT_TRUE(eventually([&] { return env.announced_count() >= 1; }));
    const auto stored = env.history();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].signal.plan_id, "witness");
    EXPECT_EQ(env.announced.size(), 1u);
    EXPECT_EQ(env.record("moved").state.stage, Stage::Waiting);
}

} // namespace
} // namespace nuvor_desktop
