// Bars the hub delivers after the fact: a replayed closed bar's signal is stored as recovered and
// announced once with the batch.

#include "plan_monitor_support.hpp"

namespace nuvor_desktop {
namespace {

using namespace plantest;

// Marks the stored plan as evaluated up to `bar_time`, as a run before a crash did.
void evaluated_up_to(MonitorEnv& env, const std::string& id, std::int64_t bar_time) {
    const auto r = env.record(id);
    ASSERT_TRUE(
        env.store->commit_evaluation(r, r.state, {}, kx_storage::EvaluationMarks{kNow - 600'000, bar_time}));
}

TEST(PlanReplay, ARecoveredBarsSignalIsStoredAsRecoveredAndAnnouncedWithItsBatch) {
    MonitorEnv env;
    std::vector<kx_model::Bar> bars;
    for (int i = 100; i >= 1; --i)
        bars.push_back(bar(kCurrentBar - i * kMinute, 99.0, i == 2 ? 101.0 : 99.0));
    env.crypto->set_bars(bars);
    env.save({.id = "p1"});
    evaluated_up_to(env, "p1", kCurrentBar - 5 * kMinute);
    env.start();
    env.push_closed(bar(kCurrentBar, 99.0, 99.0));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(env.mu);
        return !env.recovered.empty();
    }));
    const auto stored = env.history();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0].signal.recovered);
    EXPECT_EQ(env.record("p1").state.stage, kx_rules::Stage::Managing);
    std::lock_guard lock(env.mu);
    EXPECT_EQ(env.recovered, (std::vector<std::vector<kx_storage::HistoryItem>>{stored}));
    EXPECT_TRUE(env.announced.empty());
}

} // namespace
} // namespace nuvor_desktop
