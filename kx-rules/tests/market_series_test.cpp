/*
 * Checks how a MarketSeries turns bars into samples. build_series loads a history, then observe
 * takes one bar at a time and returns either nothing, when the bar is refused, or a sample holding
 * the current snapshot, the previous close and tick snapshots, the price range and flags such as
 * changed and new_bar. Bars must arrive in time order, and a bar observed as closed can no longer
 * change. Indicator sessions and drawing lines feed the same snapshots, keyed by reference, and a
 * value that cannot be computed yet is absent from them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kx_rules/trade_plan.hpp"
#include "series_test_support.hpp"

namespace {

using namespace rules_test;

const auto kBarRefs = refs({"price:last", "bar:open", "bar:high", "bar:low", "bar:close", "bar:volume"});

TEST(MarketSeries, InvalidBarsAreIgnoredAndChangeNothing) {
    struct Case {
        const char* name;
        Bar bar;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Every bar here is at time 2, after the last bar of the history, so none can be refused for
    // being old. In the first, the low of 10.5 is above the open of 10; in the second, the high of
    // 10.5 is below the close of 11.
    const Case cases[] = {
        {"low above open", bar(2, 10, 12, 10.5, 11)},   {"high below close", bar(2, 10, 10.5, 9, 11)},
        {"infinite close", bar(2, 10, 12, 9, inf)},     {"NaN open", bar(2, kNaN, 12, 9, 11)},
        {"negative volume", bar(2, 10, 12, 9, 11, -1)}, {"infinite volume", bar(2, 10, 12, 9, 11, inf)},
    };
    for (const Case& c : cases) {
        // A new series per case keeps one case from hiding a state change made by another.
        auto s = build_series(kBarRefs, {flat(0, 10), flat(1, 10)});
        const auto before_current = s.current();
        const auto before_times = s.times();
        EXPECT_FALSE(s.observe(c.bar, true)) << c.name;
        EXPECT_EQ(s.current(), before_current) << c.name;
        EXPECT_EQ(s.times(), before_times) << c.name;
        EXPECT_EQ(s.last_bar()->first, flat(1, 10)) << c.name;
    }
}

// NaN is not equal to itself, so a bar with a NaN volume never compares equal to its own repeat.
// Each repeat therefore counts as changed, unlike the repeated forming bar in the next test, which
// is refused.
TEST(MarketSeries, NanVolumeIsAcceptedAndItsRepeatsYieldSamples) {
    auto s = build_series(kBarRefs, {});
    const Bar b = bar(0, 100, 101, 99, 100, kNaN);
    auto first = s.observe(b, false);
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::isnan(*value_of(first->current, "bar:volume")));
    EXPECT_EQ(value_of(first->current, "bar:close"), 100.0);
    for (int i = 0; i < 2; ++i) {
        auto again = s.observe(b, false);
        ASSERT_TRUE(again) << "repeat " << i;
        EXPECT_TRUE(again->changed);
        EXPECT_FALSE(again->new_bar);
    }
}

TEST(MarketSeries, OrderAndRepeatRules) {
    auto s = build_series(kBarRefs, {});
    const Bar forming = bar(5, 100, 102, 99, 101);
    ASSERT_TRUE(s.observe(forming, false));
    EXPECT_FALSE(s.observe(forming, false)) << "a repeated forming update";

    // Closing is news even when no value moved, so a sample comes back with closed set and changed
    // clear. Code that counts only changed samples will pass over it.
    auto closing = s.observe(forming, true);
    ASSERT_TRUE(closing) << "the same values, now closed";
    EXPECT_TRUE(closing->closed);
    EXPECT_FALSE(closing->changed);
    EXPECT_FALSE(closing->new_bar);
    EXPECT_EQ(closing->current, s.previous_close()) << "a closed bar's snapshot is both";
    EXPECT_EQ(s.current(), s.previous_close());

    EXPECT_FALSE(s.observe(bar(5, 100, 103, 99, 102), false)) << "a closed bar is final";
    EXPECT_FALSE(s.observe(bar(5, 100, 103, 99, 102), true));
    EXPECT_FALSE(s.observe(flat(4, 100), false)) << "an older bar";
    // The refused bars must leave no trace in the times either: neither a second entry for 5 nor
    // one for 4.
    EXPECT_EQ(s.times(), std::vector<std::int64_t>{at(5)});

    auto next = s.observe(flat(6, 102), false);
    ASSERT_TRUE(next);
    // Both previous snapshots are the same one here, because the last observation was also the
    // close.
    EXPECT_EQ(next->previous_close, closing->current);
    EXPECT_EQ(next->previous_tick, closing->current);
}

TEST(MarketSeries, NewBarAfterAnUnclosedBarTakesItsLastValuesAsTheClose) {
    auto s = build_series(kBarRefs, {});
    ASSERT_TRUE(s.observe(bar(0, 100, 101, 99, 100), true));
    ASSERT_TRUE(s.observe(bar(1, 100, 103, 98, 102), false));
    // Taken before the next bar arrives, since that bar makes this snapshot the previous close
    // although bar 1 was never reported as closed.
    const auto unclosed = s.current();
    auto next = s.observe(bar(2, 104, 106, 103, 105), false);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->previous_close, unclosed);
    EXPECT_EQ(value_of(next->previous_close, "bar:close"), 102.0);
    EXPECT_TRUE(next->new_bar);
    EXPECT_TRUE(next->changed);
    // A new bar counts with its whole range, 103 to 106. The gap up from the last close of 102 is
    // not part of it.
    EXPECT_EQ(next->range_low, 103.0);
    EXPECT_EQ(next->range_high, 106.0);
}

TEST(MarketSeries, RangeOfAnUpdateCoversTheMoveSinceTheLastObservation) {
    struct Case {
        Bar update;
        // The range starts as the span between the last close and the new one, and a side is
        // pushed out to the bar's extreme only if that extreme is new. For the first case the
        // closes 100 and 101 give 100 to 101, and the new low pulls it to 98 to 101. In the third,
        // neither extreme is new, so it stays 99.5 to 100.
        double low, high;
    };
    // The last observation: open 100, high 102, low 99, close 100.
    const Case cases[] = {
        {bar(1, 100, 102, 98, 101), 98, 101},  // new low; the high did not rise
        {bar(1, 100, 103, 99, 101), 100, 103}, // new high
        {bar(1, 100, 102, 99, 99.5), 99.5, 100},
    };
    for (const Case& c : cases) {
        auto s = build_series(kBarRefs, {});
        auto first = s.observe(bar(1, 100, 102, 99, 100), false);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->range_low, 100.0) << "the first observation's range is its close";
        EXPECT_EQ(first->range_high, 100.0);
        auto u = s.observe(c.update, false);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->range_low, c.low);
        EXPECT_EQ(u->range_high, c.high);
        EXPECT_TRUE(u->changed);
        EXPECT_FALSE(u->new_bar);
    }
}

// The history ends at 6 with its last bar still forming, so the current average covers 2, 3 and 6,
// while the previous close covers 1, 2 and 3 and gives 2.
TEST(MarketSeries, ConstructionObservesTheLastTwoBarsAndLeavesTheNewestForming) {
    const auto r = refs({"price:last", "indicator:sma_3_close:value"});
    auto s = build_series(r, {flat(0, 1), flat(1, 2), flat(2, 3), flat(3, 6)});
    EXPECT_EQ(s.times(), (std::vector<std::int64_t>{at(0), at(1), at(2), at(3)}));
    ASSERT_TRUE(s.last_bar());
    EXPECT_FALSE(s.last_bar()->second);
    EXPECT_EQ(value_of(s.current(), "price:last"), 6.0);
    EXPECT_EQ(value_of(s.current(), "indicator:sma_3_close:value"), (2.0 + 3.0 + 6.0) / 3.0);
    EXPECT_EQ(value_of(s.previous_close(), "price:last"), 3.0);
    EXPECT_EQ(value_of(s.previous_close(), "indicator:sma_3_close:value"), 2.0);

    // An update of the forming bar replaces its value in the average: 9 takes the place of 6 and
    // is not added as a fourth bar.
    auto next = s.observe(flat(3, 9), false);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->first_after_build);
    EXPECT_EQ(value_of(next->current, "indicator:sma_3_close:value"), (2.0 + 3.0 + 9.0) / 3.0);
    // The flag marks just the first observation after building; the plan state uses it to
    // recognise a bar it has already acted on.
    EXPECT_FALSE(s.observe(flat(4, 9), false)->first_after_build);

    auto single = build_series(r, {flat(0, 5)});
    EXPECT_FALSE(single.last_bar()->second) << "a single bar is observed forming";
    EXPECT_EQ(value_of(single.current(), "price:last"), 5.0);
    // With one bar there is no earlier close, so the snapshot exists but is empty.
    EXPECT_TRUE(single.previous_close()->empty());

    auto none = build_series(r, {});
    EXPECT_FALSE(none.last_bar());
    EXPECT_TRUE(none.current()->empty());
    auto live = none.observe(flat(0, 5), false);
    ASSERT_TRUE(live);
    EXPECT_TRUE(live->first_after_build);
}

TEST(MarketSeries, OneSessionPerSpecHashAcrossThePlansOfAScope) {
    TradePlan a;
    a.logic = leaf(Comparison::Gt, opref("indicator:boll_3_2_close:upper"), num(1));
    TradePlan b;
    b.logic =
        leaf(Comparison::Lt, opref("indicator:boll_3_2_close:lower"), opref("indicator:sma_3_close:value"));
    const std::vector<TradePlan> plans{a, b};
    const auto all = union_references(plans);
    // price:last is in the union although neither plan names it.
    EXPECT_EQ(all, refs({"price:last", "indicator:boll_3_2_close:upper", "indicator:boll_3_2_close:lower",
                         "indicator:sma_3_close:value"}));

    auto s = build_series(all, {flat(0, 1)});
    // Three indicator references need only two sessions, since the upper and lower bands share one
    // spec hash. The single market reference is price:last.
    ASSERT_EQ(s.indicators().size(), 2u);
    EXPECT_EQ(s.indicators().at("boll_3_2_close").outputs.size(), 2u);
    EXPECT_EQ(s.market_refs().size(), 1u);
    // One bar: the bands are still warming up (NaN), so they are absent, not placeholders.
    EXPECT_FALSE(value_of(s.current(), "indicator:boll_3_2_close:upper"));
    EXPECT_FALSE(value_of(s.current(), "indicator:boll_3_2_close:lower"));

    // Bar 0 was left forming by the build, so it is closed here before bars 1 and 2 follow.
    s.observe(flat(0, 1), true);
    s.observe(flat(1, 2), true);
    auto third = s.observe(flat(2, 3), true);
    ASSERT_TRUE(third);
    const auto upper = value_of(third->current, "indicator:boll_3_2_close:upper");
    const auto lower = value_of(third->current, "indicator:boll_3_2_close:lower");
    ASSERT_TRUE(upper && lower) << "one session fed once per bar gives both outputs";
    // The bands lie at equal distances from the average of the closes 1, 2 and 3. That average is
    // 2, so the two add up to 4 whatever their width.
    EXPECT_NEAR(*upper + *lower, 4.0, 1e-9);
    EXPECT_GT(*upper, *lower);
}

TEST(MarketSeries, UnresolvableIndicatorReferenceFailsWithTheRegistryText) {
    const std::pair<const char*, const char*> cases[] = {
        {"indicator:sma_20_close:upper", "unknown output key 'upper' for indicator 'sma_20_close'"},
        {"indicator:nope_1:value", "invalid indicator spec hash 'nope_1'"},
        {"indicator:sma_0:value", "invalid indicator parameter 'period': must be in 1..=2000, got 0"},
    };
    for (const auto& [ref, text] : cases) {
        // One bad reference fails the whole construction, although price:last beside it would
        // resolve. The error text is passed on word for word.
        auto s = MarketSeries::with_vwap_seed(refs({"price:last", ref}), {}, kx_model::Timeframe::M1, {}, {},
                                              {}, kx_model::Market::Us, std::nullopt);
        ASSERT_FALSE(s) << ref;
        EXPECT_EQ(s.error(), text);
    }
    // VWAP resolves and takes the seed path.
    auto vwap = build_series(refs({"indicator:vwap_day:value"}), {flat(0, 5), flat(1, 6)});
    EXPECT_EQ(vwap.indicators().size(), 1u);
}

// Unlike an indicator reference, a drawing reference that finds no line does not fail the build.
// Its value stays absent and the other drawings keep working.
TEST(MarketSeries, DrawingReferencesFindTheirLineOrStayAbsent) {
    const auto r = refs({"drawing:h1:main", "drawing:v1:main", "drawing:gone:main", "drawing:h2:main"});
    const std::vector<DrawingObject> drawings{
        drawing("h1", DrawingKind::HLine, {{0, 100}}),
        drawing("h1", DrawingKind::HLine, {{0, 200}}), // a second drawing of the same id gives no line
        drawing("v1", DrawingKind::VLine, {{0, 100}}), // not a line kind
        drawing("h2", DrawingKind::HRay, {{0, 90}}),
    };
    auto s = build_series(r, {flat(0, 1), flat(1, 1)}, drawings);
    // Four drawings and four references leave two lines: the first h1, which keeps its 100, and
    // h2.
    EXPECT_EQ(s.lines().size(), 2u);
    EXPECT_EQ(value_of(s.current(), "drawing:h1:main"), 100.0);
    EXPECT_EQ(value_of(s.current(), "drawing:h2:main"), 90.0);
    EXPECT_FALSE(value_of(s.current(), "drawing:v1:main"));
    EXPECT_FALSE(value_of(s.current(), "drawing:gone:main"));
}

TEST(MarketSeries, DrawingScaleIsBaselineOverAdjBaselineWhenBothAreUsable) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        // The drawn level of 100 is multiplied by baseline / adj: 2 / 4 gives 50 and 3 / 1.5 gives
        // 200. If either number is missing, or is not a usable positive finite one, the scale is 1
        // and the level stays 100. An adj of 1e-13 counts as zero.
        std::optional<double> baseline, adj;
        double level;
    };
    const Case cases[] = {
        {2.0, 4.0, 50.0},  {std::nullopt, 4.0, 100.0}, {2.0, std::nullopt, 100.0},
        {2.0, 0.0, 100.0}, {kNaN, 4.0, 100.0},         {2.0, 1e-13, 100.0},
        {2.0, inf, 100.0}, {-2.0, 4.0, 100.0},         {3.0, 1.5, 200.0},
    };
    for (const Case& c : cases) {
        auto s = build_series(refs({"drawing:h:main"}), {flat(0, 1)},
                              {drawing("h", DrawingKind::HLine, {{0, 100}}, c.adj)}, c.baseline);
        EXPECT_EQ(value_of(s.current(), "drawing:h:main"), c.level)
            << (c.baseline ? *c.baseline : -1) << " / " << (c.adj ? *c.adj : -1);
    }
}

TEST(MarketSeries, TrimmingKeepsTheNewestFiveThousandAndDrawingLevels) {
    // 9,998 earlier times and two bars: 10,000 times after construction.
    std::vector<std::int64_t> earlier;
    for (std::int64_t i = 0; i < 9998; ++i)
        earlier.push_back(at(i));
    // Through (100, 100) and (200, 110): 0.1 a bar.
    auto s = build_series(refs({"drawing:x:main"}), {flat(9998, 1), flat(9999, 1)},
                          {drawing("x", DrawingKind::ExtendedLine, {{100, 100}, {200, 110}})}, {}, earlier);
    EXPECT_EQ(s.times().size(), 10000u);
    // The newest bar has index 9,999, which is 9,899 bars past the first anchor: 100 + 989.9.
    EXPECT_NEAR(*value_of(s.current(), "drawing:x:main"), 1089.9, 1e-9);

    auto trimmed = s.observe(flat(10000, 1), false);
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(s.times().size(), series::kTrimmedTimes);
    // The 10,001st time sets off the trim. Keeping 5,000 drops the oldest 5,001, and the offset
    // records how many went, so position 4,999 still stands for bar 10,000.
    EXPECT_EQ(s.index_offset(), 5001u);
    EXPECT_EQ(s.times().front(), at(5001));
    EXPECT_NEAR(*value_of(trimmed->current, "drawing:x:main"), 1090.0, 1e-9);

    auto after = s.observe(flat(10001, 1), false);
    ASSERT_TRUE(after);
    EXPECT_NEAR(*value_of(after->current, "drawing:x:main"), 1090.1, 1e-9);
    // Anchor indexes count from the first bar ever seen and are not shifted by a trim. Shifting
    // them without the offset would move the line.
    EXPECT_EQ(s.lines()[0].anchor_indexes, (std::vector<double>{100.0, 200.0}));
}

TEST(MarketSeries, FutureAnchorIsPlacedAgainUntilItsBarArrives) {
    // Anchors at bars 2 (100) and 7 (105); the history ends at bar 4.
    auto s =
        build_series(refs({"drawing:r:main"}), {flat(0, 1), flat(1, 1), flat(2, 1), flat(3, 1), flat(4, 1)},
                     {drawing("r", DrawingKind::Ray, {{2, 100}, {7, 105}})});
    // Time 7 is projected to index 7, so the slope is 5 over 5 bars, and index 4 lies two bars
    // past the first anchor.
    EXPECT_NEAR(*value_of(s.current(), "drawing:r:main"), 102.0, 1e-9);
    EXPECT_EQ(s.lines()[0].anchor_fixed, (std::vector<bool>{true, false}));

    // Bar 5 never comes: bar 6 is the sixth bar, so time 7 lies at index 6 now, not 7.
    auto gap = s.observe(flat(6, 1), false);
    ASSERT_TRUE(gap);
    EXPECT_EQ(s.lines()[0].anchor_indexes[1], 6.0);
    // With the second anchor at index 6 the slope is 5 / 4 = 1.25. Bar 6 has index 5, three bars
    // past the first anchor, hence 103.75.
    EXPECT_NEAR(*value_of(gap->current, "drawing:r:main"), 100.0 + 3 * 1.25, 1e-9);
    EXPECT_FALSE(s.lines()[0].anchor_fixed[1]);

    ASSERT_TRUE(s.observe(flat(7, 1), false));
    EXPECT_EQ(s.lines()[0].anchor_fixed, (std::vector<bool>{true, true}));
    auto later = s.observe(flat(9, 1), false);
    ASSERT_TRUE(later);
    EXPECT_EQ(s.lines()[0].anchor_indexes[1], 6.0) << "a fixed anchor never moves";
    // Time 9 is the eighth bar, index 7, although time 8 never came. Lines advance by bar count
    // and not by clock time: 100 + 5 * 1.25 = 106.25.
    EXPECT_NEAR(*value_of(later->current, "drawing:r:main"), 100.0 + 5 * 1.25, 1e-9);
}

} // namespace
