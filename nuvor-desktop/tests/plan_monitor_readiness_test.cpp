// Whether a waiting plan's evaluation leaves a mark: only once its entry has every input. The
// answer changes as an indicator warms up, bar by bar.

#include "plan_monitor_support.hpp"

namespace nuvor_desktop {
namespace {

using namespace plantest;

TEST(PlanReadiness, AnEntryOnAWarmingIndicatorIsMarkedFromItsFirstBarWithAValue) {
    MonitorEnv env;
    env.script_history(2);
    env.save({.id = "witness", .entry = 1'000.0});
    env.save({.id = "warming", .entry_ref = "indicator:sma_5_close:value"});
    env.start();
    std::vector<bool> marked;
    for (int i = 0; i < 6; ++i) {
        const std::int64_t t = kCurrentBar + i * kMinute;
        env.clock->set_utc_ms(t + kMinute - 1'000);
        env.push_closed(bar(t, 99.0, 99.0));
        // The witness has every input: its mark says the bar's marks are written.
        ASSERT_TRUE(eventually([&] { return env.record("witness").evaluated_bar == t; })) << i;
        marked.push_back(env.record("warming").evaluated_bar == t);
    }
    EXPECT_EQ(marked, (std::vector<bool>{false, false, true, true, true, true}));
    EXPECT_TRUE(env.history().empty());
}

} // namespace
} // namespace nuvor_desktop
