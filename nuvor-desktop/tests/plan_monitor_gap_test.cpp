// Closed bars the provider cannot supply after the fact: the hub's repair of the bars missed
// since the window's last bar fails, the run records the span for every plan, warms its window
// anew, and the bar that ended the span is observed but not evaluated.

#include "plan_monitor_support.hpp"

namespace nuvor_desktop {
namespace {

using namespace plantest;
using kx_rules::Stage;
using kx_storage::CoverageEvent;

// The plan's "INCOMPLETE" and "INDETERMINATE" spans that end at `at` (the heartbeat writes spans
// of its own, up to the clock).
std::vector<CoverageEvent> spans_to(MonitorEnv& env, const std::string& id, std::int64_t at) {
    auto events = env.store->coverage(id);
    EXPECT_TRUE(events) << events.error().message();
    std::vector<CoverageEvent> out;
    for (auto& e : events.value_or(std::vector<CoverageEvent>{}))
        if ((e.phase == "INCOMPLETE" || e.phase == "INDETERMINATE") && e.at == at)
            out.push_back(std::move(e));
    return out;
}

TEST(PlanGap, MissedBarsTheProviderLacksAreRecordedPerPlanAndTheGapsBarIsNotEvaluated) {
    MonitorEnv env;
    env.script_history(); // the window ends at the bar before the current one
    const std::int64_t last = kCurrentBar - kMinute;
    env.save({.id = "closing"});
    env.save({.id = "ticking", .mode = "ON_TICK"});
    env.save({.id = "managing", .entry = 200.0});
    {
        auto r = env.record("managing");
        kx_rules::PlanState holding;
        holding.stage = Stage::Managing;
        holding.open_qty = 1.0;
        holding.total_entered_qty = 1.0;
        holding.avg_entry_price = 99.0;
        ASSERT_TRUE(env.store->commit_evaluation(r, holding, {}, std::nullopt));
    }
    env.start();

    // The current bar and the next closed while the feed was away, and the provider has neither;
    // the live feed comes back with the bar after them, which crosses the entries.
    const std::int64_t at = kCurrentBar + 2 * kMinute;
    env.clock->set_utc_ms(at + kMinute - 1'000);
    env.push_closed(bar(at, 99.0, 101.0));
    // The spans are written plan by plan in the run's order, newest revision first: "closing" last.
    ASSERT_TRUE(eventually([&] { return spans_to(env, "closing", at).size() == 1; }));
    const CoverageEvent incomplete{at, last, "INCOMPLETE"};
    const CoverageEvent indeterminate{at, last, "INDETERMINATE"};
    EXPECT_EQ(spans_to(env, "closing", at), std::vector<CoverageEvent>{incomplete});
    EXPECT_THAT(spans_to(env, "ticking", at), ::testing::UnorderedElementsAre(incomplete, indeterminate));
    EXPECT_THAT(spans_to(env, "managing", at), ::testing::UnorderedElementsAre(incomplete, indeterminate));
    // The window is warmed anew: its fetch gathers for a moment of the clock.
    const int fetched = env.crypto->fetch_count();
    ASSERT_TRUE(eventually([&] {
        env.clock->advance(20ms);
        return env.crypto->fetch_count() > fetched;
    }));

    // The next closed bar crosses as well, and is the first one the plans evaluate after the gap.
    env.clock->set_utc_ms(at + 2 * kMinute - 1'000);
    env.push_closed(bar(at + kMinute, 99.0, 101.0));
    ASSERT_TRUE(eventually([&] { return env.record("closing").evaluated_bar == at + kMinute; }));
    std::set<std::pair<std::string, std::int64_t>> entries;
    for (const auto& item : env.history()) {
        EXPECT_FALSE(item.signal.recovered) << item.signal.plan_id;
        entries.emplace(item.signal.plan_id, item.signal.bar_time);
    }
    EXPECT_EQ(entries, (std::set<std::pair<std::string, std::int64_t>>{{"closing", at + kMinute},
                                                                       {"ticking", at + kMinute}}));
    EXPECT_EQ(env.record("managing").state.stage, Stage::Managing);
}

} // namespace
} // namespace nuvor_desktop
