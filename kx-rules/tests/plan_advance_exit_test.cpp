// Managing a position in the plan state machine: exits, scale-ins and the end of the cycle, fed
// through a real market series.

#include <gtest/gtest.h>

#include "series_test_support.hpp"

namespace {

using namespace rules_test;
using Size = TakeProfitSizeMode;

// A long plan entered with 10 at 100 on the close of bar 0.
PlanRun entered(TradePlan plan, const std::vector<DrawingObject>& drawings = {}) {
    // The build leaves bar 0 forming at 100 and the feed closes it with the same values, so the
    // sample is closed but not changed. That only enters plans in ON_BAR_CLOSE mode; an ON_TICK
    // plan would get no signal here and has to build its own run. The check for one signal also
    // shows that no exit or scale-in fires on the entry sample itself.
    PlanRun run(std::move(plan), {flat(0, 100)}, drawings);
    EXPECT_EQ(run.feed(flat(0, 100), true).size(), 1u);
    EXPECT_EQ(run.state.avg_entry_price, 100.0);
    return run;
}

std::vector<SignalKind> kinds(const std::vector<Signal>& signals) {
    std::vector<SignalKind> out;
    for (const Signal& g : signals)
        out.push_back(g.kind);
    return out;
}

TEST(PlanAdvanceExit, LiteralStopLossInBothModes) {
    struct Case {
        ExitMode mode;
        Bar next;
        std::optional<double> fill; // none: no exit
    };
    // All four bars follow an entry at 100 with the stop-loss at 95. TOUCH looks at the low, so 94
    // triggers and 95.5 does not. SAMPLED_PRICE looks at the close, so the same low of 94 is
    // ignored while the close is 96.
    const Case cases[] = {
        {ExitMode::Touch, bar(1, 97, 98, 94, 96), 95.0},          // touched: at the level
        {ExitMode::SampledPrice, bar(1, 97, 98, 94, 96), {}},     // the close stays above
        {ExitMode::SampledPrice, bar(1, 97, 98, 94, 94.5), 94.5}, // at the sampled price
        {ExitMode::Touch, bar(1, 97, 98, 95.5, 96), {}},
    };
    for (const Case& c : cases) {
        auto plan = plan_of();
        plan.exit_mode = c.mode;
        plan.stop_loss = num(95);
        auto run = entered(plan);
        const auto signals = run.feed(c.next, false);
        if (!c.fill) {
            EXPECT_TRUE(signals.empty());
            EXPECT_EQ(run.state.stage, Stage::Managing);
            EXPECT_EQ(run.state.holding_low, c.next.low) << "the extremes widen without a signal";
            EXPECT_EQ(run.state.checkpoint->first, flat(0, 100)) << "and the checkpoint stays";
            continue;
        }
        ASSERT_EQ(signals.size(), 1u);
        const Signal& g = signals[0];
        EXPECT_EQ(g.kind, SignalKind::StopLoss);
        EXPECT_EQ(g.leg_id, "SL");
        // The threshold is the level that was crossed, 95 in both modes. The price actually
        // obtained is in the fill, which is 94.5 for the sampled case.
        EXPECT_EQ(g.exit_threshold, 95.0);
        EXPECT_EQ(g.exit_mode, c.mode);
        EXPECT_EQ(g.qty, 10.0);
        EXPECT_EQ(g.position_qty_after, 0.0);
        // For 10 at an entry of 100 this is -50 at a fill of 95 and -55 at 94.5.
        EXPECT_DOUBLE_EQ(*g.realized_pnl_delta, (*c.fill - 100.0) * 10);
        EXPECT_EQ(run.state.fills.back().price, *c.fill);
        EXPECT_EQ(run.state.open_qty, 0.0);
        EXPECT_EQ(run.state.stage, Stage::Completed);
    }
}

TEST(PlanAdvanceExit, ReferenceLevelsInSampledPriceMode) {
    // Stop-loss and take-profit as drawing lines at 105 and 95, both reached at the close 100.
    const std::vector<DrawingObject> lines{drawing("sl", DrawingKind::HLine, {{0, 105}}),
                                           drawing("tp", DrawingKind::HLine, {{0, 95}})};
    // The levels are the wrong way round for a long plan, with the stop-loss above the target, so
    // that a single close of 100 reaches both without any gap.
    auto plan = plan_of(leaf(Comparison::Gt, opref("price:last"), num(50)), EvaluationMode::OnBarClose,
                        ExitMode::SampledPrice);
    plan.stop_loss = opref("drawing:sl:main");
    plan.take_profits = {take_profit("T1", opref("drawing:tp:main"), Size::Remaining, 0)};
    auto both = entered(plan, lines);
    // The sample is the one that made the entry, and both lines already have values in it.
    EXPECT_TRUE(both.state.managing_inputs_ready(both.plan, *both.last));
    auto signals = both.feed(flat(1, 100), false);
    // The stop-loss wins when both are reached and closes everything, so the take-profit gives no
    // signal.
    ASSERT_EQ(kinds(signals), std::vector{SignalKind::StopLoss});
    EXPECT_EQ(both.state.fills.back().price, 105.0) << "at the stop-loss's level, not the close";
    EXPECT_EQ(signals[0].references, std::vector<ValueRef>{vr("drawing:sl:main")});
    EXPECT_EQ(signals[0].values, (std::map<std::string, double>{{"drawing:sl:main", 105.0}}));

    plan.take_profits.clear();
    auto alone = entered(plan, lines);
    signals = alone.feed(flat(1, 100), false);
    ASSERT_EQ(kinds(signals), std::vector{SignalKind::StopLoss});
    EXPECT_EQ(alone.state.fills.back().price, 100.0) << "a stop-loss hit alone exits at the sampled price";
    EXPECT_EQ(signals[0].exit_threshold, 105.0);
}

TEST(PlanAdvanceExit, TakeProfitsNearestFirstAndSized) {
    auto plan = plan_of(leaf(Comparison::Gt, opref("price:last"), num(50)), EvaluationMode::OnBarClose,
                        ExitMode::SampledPrice, TriggerPolicy::once_per_bar());
    // The stop-loss is never reached. It is there so that something is left to manage after both
    // targets are resolved; without it the cycle would end with 5 still open.
    plan.stop_loss = num(80);
    // Listed far first on purpose: the order of the signals must follow the levels and not the
    // list.
    plan.take_profits = {take_profit("far", num(110), Size::Shares, 3),
                         take_profit("near", num(105), Size::Shares, 2)};
    auto run = entered(plan);
    const auto signals = run.feed(flat(1, 111), false);
    ASSERT_EQ(signals.size(), 2u);
    EXPECT_EQ(signals[0].leg_id, "near");
    EXPECT_EQ(signals[1].leg_id, "far");
    EXPECT_EQ(signals[1].position_qty_after, 5.0);
    EXPECT_EQ(run.state.fills.back().price, 111.0) << "SAMPLED_PRICE fills at the close";
    // Both legs fill at the close of 111, a gain of 11 a share: 2 shares make 22 and 3 make 33.
    // The levels 105 and 110 play no part in the price.
    EXPECT_EQ(run.state.realized_pnl, 22.0 + 33.0);
    EXPECT_EQ(run.state.stage, Stage::Managing) << "the stop-loss keeps managing the rest";
}

TEST(PlanAdvanceExit, PercentIsAShareOfTheTotalEntered) {
    // Entry 10, scale-in 10 above 104; then SHARES 8 at 106 and PERCENT 50 at 108.
    struct Case {
        double first_shares;
        double percent_qty;
    };
    // Half of the 20 entered is 10. After 8 are sold, 12 remain and the full 10 can go; after 12
    // are sold, only 8 remain and the quantity is cut to that. A share of the remainder would give
    // 6 and 4 instead.
    for (const Case& c : {Case{8, 10}, Case{12, 8}}) {
        auto plan = plan_of();
        plan.exit_mode = ExitMode::SampledPrice;
        plan.scale_ins = {ScaleInLeg{"A1", leaf(Comparison::Gt, opref("price:last"), num(104)), 10, {}, {}}};
        plan.take_profits = {take_profit("T1", num(106), Size::Shares, c.first_shares),
                             take_profit("T2", num(108), Size::Percent, 50)};
        auto run = entered(plan);
        // The three closes are chosen to set off one leg each: 105 passes the scale-in at 104 but
        // not the target at 106, 107 passes T1 but not T2, and 109 passes T2.
        ASSERT_EQ(run.feed(flat(1, 105), true).size(), 1u);
        EXPECT_EQ(run.state.total_entered_qty, 20.0);
        ASSERT_EQ(run.feed(flat(2, 107), true).size(), 1u);
        const auto signals = run.feed(flat(3, 109), true);
        ASSERT_EQ(signals.size(), 1u);
        EXPECT_EQ(signals[0].qty, c.percent_qty);
    }
}

TEST(PlanAdvanceExit, TakeProfitOfSizeZeroIsResolvedWithoutAFill) {
    auto plan = plan_of();
    plan.stop_loss = num(80);
    plan.take_profits = {take_profit("T0", num(105), Size::Percent, 0)};
    auto run = entered(plan);
    EXPECT_TRUE(run.feed(flat(1, 106), false).empty());
    // The leg is recorded as resolved although nothing was sold, so later samples do not consider
    // it again.
    EXPECT_EQ(run.state.resolved_take_profits, std::set<std::string>{"T0"});
    EXPECT_EQ(run.state.fills.size(), 1u);
    EXPECT_EQ(run.state.open_qty, 10.0);
}

TEST(PlanAdvanceExit, ProfitRoundsHalfAwayFromZero) {
    auto plan = plan_of();
    plan.initial_qty = 3;
    plan.stop_loss = num(80);
    // A gain of 1.125 on 3 shares is 3.375, which binary floating point holds exactly. The tie is
    // therefore real and not the product of an inexact number. The fill keeps the price of 101.125
    // and only the profit is rounded.
    plan.take_profits = {take_profit("T1", num(101.125), Size::Remaining, 0)};
    auto run = entered(plan);
    const auto signals = run.feed(bar(1, 101, 101.5, 101, 101.2), false);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].realized_pnl_delta, 3.38);
    EXPECT_EQ(run.state.realized_pnl, 3.38);
    EXPECT_EQ(run.state.fills.back().price, 101.125);
    EXPECT_EQ(run.state.stage, Stage::Completed) << "nothing open ends the cycle";
}

TEST(PlanAdvanceExit, ScaleInAveragesTheEntry) {
    auto plan = plan_of();
    plan.stop_loss = num(80);
    plan.scale_ins = {ScaleInLeg{"A1", leaf(Comparison::Gt, opref("price:last"), num(108)), 10, {}, {}}};
    auto run = entered(plan);
    EXPECT_TRUE(run.feed(bar(1, 109, 111, 109, 110), false).empty()) << "ON_BAR_CLOSE waits for the close";
    // The same values again, now closed, which is the sample an ON_BAR_CLOSE scale-in waits for.
    const auto signals = run.feed(bar(1, 109, 111, 109, 110), true);
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].kind, SignalKind::ScaleIn);
    EXPECT_EQ(signals[0].exit_threshold, 110.0) << "108 lies below the bar";
    EXPECT_EQ(run.state.open_qty, 20.0);
    // (10 * 100 + 10 * 110) / 20 = 105. The fill price of 110 is used and not the 108 of the
    // condition.
    EXPECT_EQ(run.state.avg_entry_price, 105.0);
    EXPECT_EQ(signals[0].avg_entry_after, 105.0);
    EXPECT_EQ(run.state.triggered_scale_ins, std::set<std::string>{"A1"});
}

// The gap rule: literal stop-loss 95 and take-profit 110 (SHARES 4), TOUCH, both reached.
TEST(PlanAdvanceExit, BothReachedInTouchModeAreDecidedByTheOpen) {
    struct Case {
        const char* name;
        Bar next;
        // The open can settle the order only if the bar began after the position was taken. On the
        // entry bar it belongs to the time before the entry, so the two cases on bar 0 stay
        // undecided even with an open beyond a level.
        bool new_bar;
        std::vector<std::pair<std::string, double>> fills; // leg and price after the entry
        double pnl;
    };
    // An open of 93 is already past the stop, so all 10 go at 93 and lose 70. An open of 112 means
    // the target came first: 4 go at 110 for +40, then the other 6 at 95 for -30. With an open of
    // 100 either level could have been hit first, so no fill price is made up and the profit stays
    // 0.
    const Case cases[] = {
        {"open between", bar(1, 100, 111, 94, 100), true, {}, 0},
        {"open below the stop", bar(1, 93, 111, 92, 100), true, {{"SL", 93}}, -70},
        {"open above the target", bar(1, 112, 113, 94, 100), true, {{"T1", 110}, {"SL", 95}}, 40 - 30},
        {"no new bar", bar(0, 93, 111, 92, 100), false, {}, 0},
        {"no new bar, above", bar(0, 112, 113, 94, 100), false, {}, 0},
    };
    for (const Case& c : cases) {
        auto plan = plan_of(leaf(Comparison::Gt, opref("price:last"), num(50)), EvaluationMode::OnTick);
        plan.stop_loss = num(95);
        plan.take_profits = {take_profit("T1", num(110), Size::Shares, 4)};
        // Built at 99 so that the move to 100 is a changed sample. ON_TICK would ignore a repeat
        // of the same bar, which is why entered() is not used here.
        PlanRun run(plan, {flat(0, 99)});
        ASSERT_EQ(run.feed(flat(0, 100), false).size(), 1u) << c.name;
        const auto signals = run.feed(c.next, false);
        EXPECT_EQ(run.last->new_bar, c.new_bar) << c.name;
        std::vector<std::pair<std::string, double>> fills;
        // Starts at 1 because the first fill is the entry.
        for (std::size_t i = 1; i < run.state.fills.size(); ++i)
            fills.emplace_back(run.state.fills[i].leg_id, run.state.fills[i].price);
        EXPECT_EQ(fills, c.fills) << c.name;
        EXPECT_EQ(run.state.realized_pnl, c.pnl) << c.name;
        EXPECT_EQ(run.state.open_qty, 0.0) << c.name;
        EXPECT_EQ(run.state.stage, Stage::Completed) << c.name;
        if (c.fills.empty()) {
            // The position is given up without a fill: the quantity of 10 is reported and the plan
            // ends, but there is neither a level nor a price to book.
            ASSERT_EQ(kinds(signals), std::vector{SignalKind::ExitIndeterminate}) << c.name;
            EXPECT_EQ(signals[0].leg_id, "EXIT");
            EXPECT_EQ(signals[0].qty, 10.0);
            EXPECT_FALSE(signals[0].exit_threshold);
        } else {
            // In both decided cases the stop-loss comes last, and its signal names the level of 95
            // even where the fill was the open of 93.
            EXPECT_EQ(signals.back().exit_threshold, 95.0) << c.name;
        }
    }
}

// A short plan entered with 10 at 100: stop-loss 105, targets 90 and 95 (SHARES 4 each), TOUCH.
TEST(PlanAdvanceExit, ShortPlanMirrorsTheLevels) {
    struct Case {
        const char* name;
        Bar next;
        std::vector<std::pair<std::string, double>> fills;
        double pnl;
    };
    // The profit counts downwards from 100. T95 brings 5 * 4 = 20 and T90 10 * 4 = 40, and in the
    // last case the 2 left over lose 10 at 105. An open of 107 is past the stop, so all 10 go
    // there for -70, although the low of 94 also reached T95. Targets passed by the open fill at
    // their own levels and not at 88.
    const Case cases[] = {
        {"stop touched", bar(1, 101, 106, 100, 104), {{"SL", 105}}, -50},
        {"targets, nearest first", bar(1, 99, 99, 89, 92), {{"T95", 95}, {"T90", 90}}, 20 + 40},
        {"gap above the stop", bar(1, 107, 108, 94, 100), {{"SL", 107}}, -70},
        {"gap below the targets",
         bar(1, 88, 106, 87, 100),
         {{"T95", 95}, {"T90", 90}, {"SL", 105}},
         20 + 40 - 10},
    };
    for (const Case& c : cases) {
        // The entry condition only has to hold at 100, so any limit above that would do for a
        // short plan entered by entered().
        auto plan = plan_of(leaf(Comparison::Lt, opref("price:last"), num(150)), EvaluationMode::OnBarClose,
                            ExitMode::Touch, TriggerPolicy::once(), Side::Short);
        plan.stop_loss = num(105);
        plan.take_profits = {take_profit("T90", num(90), Size::Shares, 4),
                             take_profit("T95", num(95), Size::Shares, 4)};
        auto run = entered(plan);
        const auto signals = run.feed(c.next, false);
        std::vector<std::pair<std::string, double>> fills;
        for (std::size_t i = 1; i < run.state.fills.size(); ++i)
            fills.emplace_back(run.state.fills[i].leg_id, run.state.fills[i].price);
        EXPECT_EQ(fills, c.fills) << c.name;
        EXPECT_EQ(run.state.realized_pnl, c.pnl) << c.name;
        EXPECT_EQ(signals.size(), c.fills.size()) << c.name;
    }
}

TEST(PlanAdvanceExit, CycleEndsWhenNothingIsLeftToManage) {
    auto plan = plan_of(leaf(Comparison::Gt, opref("price:last"), num(50)), EvaluationMode::OnBarClose,
                        ExitMode::Touch, TriggerPolicy::once_per_bar());
    // With no stop-loss and no scale-in, this is the only leg. Once it is resolved the plan has
    // nothing to do, and ONCE_PER_BAR sends it back to waiting instead of completing it.
    plan.take_profits = {take_profit("T1", num(105), Size::Percent, 50)};
    auto run = entered(plan);
    ASSERT_EQ(run.feed(flat(1, 106), false).size(), 1u);
    EXPECT_EQ(run.state.stage, Stage::Waiting);
    EXPECT_EQ(run.state.open_qty, 5.0) << "half of the position stays open";
}

TEST(PlanAdvanceExit, TinyQuantityAveragesAtTheFillPriceAndReadsBack) {
    auto plan = plan_of();
    // Both quantities are positive and so pass validation, but they are too small to survive the
    // rounding of the open quantity.
    plan.initial_qty = 1e-300;
    plan.scale_ins = {ScaleInLeg{"A1", leaf(Comparison::Gt, opref("price:last"), num(50)), 1e-12, {}, {}}};
    ASSERT_FALSE(plan.validate());
    auto run = entered(plan);
    // The position counts as 0 while the plan is still managing, because the scale-in has not yet
    // been triggered.
    EXPECT_EQ(run.state.open_qty, 0.0);
    const auto signals = run.feed(flat(1, 102), true);
    ASSERT_EQ(signals.size(), 1u);
    // Before and after the scale-in the rounded quantity is 0, so a weighted average would divide
    // by zero. The fill price of 102 is taken instead.
    EXPECT_EQ(run.state.avg_entry_price, 102.0);
    EXPECT_EQ(signals[0].avg_entry_after, 102.0);
    EXPECT_EQ(run.state.stage, Stage::Completed) << "nothing open ends the cycle";
    EXPECT_TRUE(run.state.numbers_finite());
    EXPECT_TRUE(signals[0].numbers_finite());
    // JSON has no form for NaN or infinity, so a state holding either could not come back equal
    // from its text.
    EXPECT_EQ(kx_model::json::from_text<PlanState>(kx_model::json::to_text(run.state)), run.state);
    EXPECT_EQ(kx_model::json::from_text<Signal>(kx_model::json::to_text(signals[0])), signals[0]);
}

TEST(PlanAdvanceExit, ManagingInputsReadiness) {
    auto plan = plan_of();
    plan.stop_loss = num(90);
    plan.take_profits = {take_profit("T1", num(110), Size::Remaining, 0)};
    PlanRun literal(plan, {flat(0, 100)});
    // Literal levels need no market data, so the inputs are ready on the first sample. The state
    // is still a new one, as nothing has been entered in this test.
    EXPECT_TRUE(
        literal.state.managing_inputs_ready(literal.plan, *literal.series.observe(flat(1, 100), false)));

    plan.stop_loss = opref("drawing:missing:main");
    PlanRun missing(plan, {flat(0, 100)});
    const auto sample = *missing.series.observe(flat(1, 100), false);
    // The series builds without the drawing and simply lacks its value. A stop-loss that cannot be
    // read makes the inputs not ready, even though the take-profit is a literal.
    EXPECT_FALSE(missing.state.managing_inputs_ready(missing.plan, sample));

    plan.stop_loss = num(90);
    // An average over 3 bars has no value after two, so the level is absent for now and would
    // appear with a third bar.
    plan.take_profits[0].level = opref("indicator:sma_3_close:value");
    PlanRun warming(plan, {flat(0, 100)});
    const auto early = *warming.series.observe(flat(1, 100), false);
    EXPECT_FALSE(warming.state.managing_inputs_ready(warming.plan, early));
    // Set by hand to stand for a leg dealt with earlier. The sample is the same as above, so the
    // changed answer comes from the state alone.
    warming.state.resolved_take_profits.insert("T1");
    EXPECT_TRUE(warming.state.managing_inputs_ready(warming.plan, early)) << "resolved legs are not needed";
}

} // namespace
