// The entry side of the plan state machine, fed through a real market series.

#include <gtest/gtest.h>

#include "series_test_support.hpp"

namespace {

using namespace rules_test;

// The fixed price is the literal 100 the close is compared with. In both cases the condition holds
// at a close of 101, so only the bar's range decides between 100 and 101 as the fill.
TEST(PlanAdvanceEntry, FixedEntryPriceFillsOnlyInsideTheBarRange) {
    struct Case {
        Bar closing;
        double fill;
    };
    const Case cases[] = {
        {bar(0, 100, 102, 99, 101), 100.0},    // the fixed price lies in the bar
        {bar(0, 101, 102, 100.5, 101), 101.0}, // outside the range widened by 1e-9: the close
    };
    for (const Case& c : cases) {
        auto plan = plan_of(leaf(Comparison::Gt, opref("bar:close"), num(100)));
        // A quantity with more decimals than the position keeps. The signal and the fill carry
        // 1.00004 unchanged, while the open quantity is rounded to 1.
        plan.initial_qty = 1.00004;
        PlanRun run(plan, {flat(0, 99.5)});
        EXPECT_TRUE(run.feed(bar(0, 100, 102, 99, 101), false).empty()) << "a forming bar does nothing";
        // The forming close of 101 already meets the condition, yet the state must still equal a
        // new one, checkpoint included.
        EXPECT_EQ(run.state, PlanState{});
        const auto signals = run.feed(c.closing, true);
        ASSERT_EQ(signals.size(), 1u);
        const Signal& g = signals[0];
        EXPECT_EQ(g.kind, SignalKind::Entry);
        EXPECT_EQ(g.leg_id, "E1");
        // On an entry signal this field holds the fill price, while price below holds the bar's
        // close. The two differ in the first case, 100 against 101.
        EXPECT_EQ(g.exit_threshold, c.fill);
        EXPECT_EQ(g.price, 101.0);
        EXPECT_EQ(g.qty, 1.00004);
        EXPECT_EQ(g.position_qty_after, 1.0);
        EXPECT_EQ(g.references, std::vector<ValueRef>{vr("bar:close")});
        EXPECT_EQ(g.values, (std::map<std::string, double>{{"bar:close", 101.0}}));
        EXPECT_EQ(g.condition, plan.logic);
        EXPECT_EQ(run.state.open_qty, 1.0);
        EXPECT_EQ(run.state.avg_entry_price, c.fill);
        ASSERT_EQ(run.state.fills.size(), 1u);
        EXPECT_EQ(run.state.fills[0],
                  (PlanPositionFill{"E1", SignalKind::Entry, c.fill, 1.00004, kNow, at(0)}));
        EXPECT_EQ(run.state.stage, Stage::Completed) << "no legs and ONCE";
        EXPECT_EQ(run.state.checkpoint, (kx_model::BarCheckpoint{c.closing, true}));
    }
}

TEST(PlanAdvanceEntry, OnTickCountsOnlyChangedSamples) {
    // The forming bar at 101 was observed while the series was built; closing it unchanged is a
    // sample whose `changed` is false.
    for (const auto mode : {EvaluationMode::OnTick, EvaluationMode::OnBarClose}) {
        PlanRun run(plan_of(leaf(Comparison::Gt, opref("price:last"), num(50)), mode), {flat(0, 101)});
        // The same closing sample goes to both modes. ON_BAR_CLOSE counts it because it is closed;
        // ON_TICK skips it because nothing changed.
        const auto unchanged = run.feed(flat(0, 101), true);
        EXPECT_FALSE(run.last->changed);
        EXPECT_EQ(unchanged.size(), mode == EvaluationMode::OnBarClose ? 1u : 0u);
    }
    PlanRun tick(plan_of(leaf(Comparison::Gt, opref("price:last"), num(50)), EvaluationMode::OnTick),
                 {flat(0, 101)});
    EXPECT_EQ(tick.feed(bar(0, 101, 102, 101, 102), false).size(), 1u) << "a changed forming update counts";
}

TEST(PlanAdvanceEntry, TriggerPolicyGatesTheNextEntry) {
    struct Case {
        const char* name;
        TriggerPolicy policy;
        // After the entry at kNow on bar 1: a later sample of bar 1, then bar 2 at now + gap.
        std::int64_t gap_ms;
        // Only ONCE ends the plan after its entry. The other policies return it to waiting, as the
        // plan has no legs to manage.
        Stage after_entry;
        bool same_bar, next_bar;
    };
    // The cool-down is given in seconds and compared in milliseconds, and the limit is inclusive:
    // 59,999 ms is too early for 60 s and 60,000 ms is enough. ONCE_PER_BAR looks at the bar and
    // not the clock, so 1 ms is enough once bar 2 has begun.
    const Case cases[] = {
        {"once", TriggerPolicy::once(), 3'600'000, Stage::Completed, false, false},
        {"once per bar", TriggerPolicy::once_per_bar(), 1, Stage::Waiting, false, true},
        {"cooldown, 1 ms short", TriggerPolicy::cooldown(60), 59'999, Stage::Waiting, false, false},
        {"cooldown, elapsed", TriggerPolicy::cooldown(60), 60'000, Stage::Waiting, false, true},
    };
    for (const Case& c : cases) {
        PlanRun run(plan_of(leaf(Comparison::Gt, opref("price:last"), num(50)), EvaluationMode::OnTick,
                            ExitMode::Touch, c.policy),
                    {flat(0, 100)});
        ASSERT_EQ(run.feed(flat(1, 100), false).size(), 1u) << c.name;
        EXPECT_EQ(run.state.stage, c.after_entry) << c.name;
        EXPECT_EQ(run.state.fills.size(), 1u);
        if (c.after_entry == Stage::Completed) {
            const PlanState before = run.state;
            run.now += c.gap_ms;
            EXPECT_TRUE(run.feed(flat(2, 101), false).empty()) << c.name;
            EXPECT_EQ(run.state, before) << "a completed plan is left as it was";
            continue;
        }
        // The clock has not moved since the entry, so this sample is blocked by the same bar under
        // one policy and by a wait of 0 ms under the other.
        EXPECT_EQ(run.feed(flat(1, 101), false).size(), c.same_bar ? 1u : 0u) << c.name;
        run.now += c.gap_ms;
        const auto next = run.feed(flat(2, 102), false);
        EXPECT_EQ(next.size(), c.next_bar ? 1u : 0u) << c.name;
        if (c.next_bar) {
            // Both records move to the new entry, since the next decision of either policy is
            // measured from them.
            EXPECT_EQ(run.state.last_entry_ms, run.now);
            EXPECT_EQ(run.state.last_entry_bar, at(2));
            EXPECT_EQ(run.state.fills.size(), 1u) << "a new cycle replaces the fills";
        }
    }
}

TEST(PlanAdvanceEntry, DisabledPlansAndInsaneBarsChangeNothing) {
    auto plan = plan_of();
    plan.stop_loss = num(90);
    PlanRun run(plan);
    ASSERT_EQ(run.feed(flat(0, 100), true).size(), 1u);
    const PlanState managing = run.state;

    run.plan.enabled = false;
    // The low of 80 is well below the stop-loss at 90, so an enabled plan would have something to
    // act on here.
    EXPECT_TRUE(run.feed(bar(1, 100, 120, 80, 85), false).empty());
    EXPECT_EQ(run.state, managing) << "not even the holding extremes move";

    run.plan.enabled = true;
    // The series would refuse a bar with such a volume by itself. A good sample is taken first and
    // its volume overwritten, so that the check inside advance is the one reached.
    auto sample = *run.series.observe(bar(1, 100, 121, 99, 100), false);
    for (double volume : {-1.0, std::numeric_limits<double>::infinity()}) {
        sample.bar.volume = volume;
        EXPECT_TRUE(run.state.advance(run.plan, sample, kNow).empty());
        EXPECT_EQ(run.state, managing);
    }
    // This matches the series, which accepts a NaN volume too. The high of 121 arriving in the
    // state shows that the sample was evaluated.
    sample.bar.volume = kNaN;
    run.state.advance(run.plan, sample, kNow);
    EXPECT_EQ(run.state.holding_high, 121.0) << "a NaN volume is evaluated";
}

TEST(PlanAdvanceEntry, CheckpointRefusesOlderFinalAndRebuiltRepeats) {
    // A SEQUENCE entry: above 101, then above 102.
    const auto logic =
        Condition::group(Logic::Sequence, {leaf(Comparison::Gt, opref("price:last"), num(101)),
                                           leaf(Comparison::Gt, opref("price:last"), num(102))});
    PlanRun run(plan_of(logic, EvaluationMode::OnTick, ExitMode::Touch, TriggerPolicy::once_per_bar()),
                {flat(0, 100), flat(1, 100), flat(2, 100)});
    const Bar first_step = bar(2, 100, 101.5, 100, 101.5);
    EXPECT_TRUE(run.feed(first_step, false).empty());
    // The key "0" is the path of the root condition. A close of 101.5 passes the first step and
    // not the second, so next points at step 1.
    EXPECT_EQ(run.state.steps.at("0").next, 1u);
    EXPECT_EQ(run.state.checkpoint, (kx_model::BarCheckpoint{first_step, false})) << "progress moves it";
    const PlanState progressed = run.state;

    // A rebuilt series whose first observation is that same forming bar: refused.
    run.rebuild({flat(0, 100), flat(1, 100)});
    EXPECT_TRUE(run.feed(first_step, false).empty());
    EXPECT_TRUE(run.last->first_after_build);
    // Equality of the whole state matters here, since a repeat could change the steps or the
    // checkpoint without giving a signal.
    EXPECT_EQ(run.state, progressed);

    // An older bar than the checkpoint: refused.
    run.rebuild({flat(0, 100)});
    // The price of 103 would meet the waiting second step, so only the age of the bar can hold the
    // entry back.
    EXPECT_TRUE(run.feed(bar(1, 100, 103, 100, 103), false).empty());
    EXPECT_EQ(run.state, progressed);

    // The sequence completes on a changed update of the checkpoint bar, which is then closed.
    run.rebuild({flat(0, 100), flat(1, 100), first_step});
    // The rebuild has already observed first_step, and this update differs from the checkpoint, so
    // it is let through. At 103 it passes the second step and enters.
    ASSERT_EQ(run.feed(bar(2, 100, 103, 100, 103), true).size(), 1u);
    const PlanState entered = run.state;
    EXPECT_EQ(entered.checkpoint->second, true);

    // Anything at a bar time that was acted on closed is refused, also after a rebuild.
    run.rebuild({flat(0, 100), flat(1, 100)});
    EXPECT_TRUE(run.feed(bar(2, 100, 104, 100, 104), false).empty());
    EXPECT_EQ(run.state, entered);
}

TEST(PlanAdvanceEntry, RebuiltSeriesDoesNotActTwiceOnTheSameFormingBar) {
    // No cool-down and no legs: the plan would enter at every counted sample.
    PlanRun run(plan_of(leaf(Comparison::Gt, opref("price:last"), num(50)), EvaluationMode::OnTick,
                        ExitMode::Touch, TriggerPolicy::cooldown(0)),
                {flat(0, 100)});
    // With a cool-down of 0 the policy blocks nothing, so the refusal after the rebuild has to
    // come from the checkpoint kept in the state.
    const Bar forming = bar(1, 100, 101, 100, 101);
    ASSERT_EQ(run.feed(forming, false).size(), 1u);
    const PlanState entered = run.state;

    run.rebuild({flat(0, 100)});
    EXPECT_TRUE(run.feed(forming, false).empty());
    // The new series knows nothing of the earlier run and reports the bar as changed.
    // first_after_build is what tells the state to compare it with its checkpoint.
    EXPECT_TRUE(run.last->changed && run.last->first_after_build);
    EXPECT_EQ(run.state, entered);

    EXPECT_EQ(run.feed(bar(1, 100, 102, 100, 102), false).size(), 1u) << "a changed update is acted on";
}

TEST(PlanAdvanceEntry, PlanWithoutLegsEndsItsCycleOnEntry) {
    for (const auto& [policy, stage] : {std::pair{TriggerPolicy::once(), Stage::Completed},
                                        std::pair{TriggerPolicy::once_per_bar(), Stage::Waiting}}) {
        PlanRun run(plan_of(leaf(Comparison::Gt, opref("price:last"), num(50)), EvaluationMode::OnBarClose,
                            ExitMode::Touch, policy));
        ASSERT_EQ(run.feed(flat(0, 100), true).size(), 1u);
        EXPECT_EQ(run.state.stage, stage);
        EXPECT_EQ(run.state.fills.size(), 1u);
        // Ending the cycle does not close the position: the 10 entered stay on record although the
        // plan no longer manages them.
        EXPECT_EQ(run.state.open_qty, 10.0);
    }
}

} // namespace
