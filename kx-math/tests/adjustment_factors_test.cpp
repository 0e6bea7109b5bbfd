/*
 * Checks how dividends and splits turn into price and volume factors per bar, and how those
 * factors reach adjusted bars and single summary values. The cases share three bars and build
 * their corporate actions with one helper, then compare one expected factor per bar. Under Qfq the
 * newest bar keeps factor 1 and earlier bars are scaled; under Hfq the first bar keeps 1 and later
 * bars are scaled. Later tests cover bad closes, the price floor, short lists and the summary
 * functions, which rest on the same factors.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kx_math/adjustment.hpp"

namespace {

using kx_math::apply_adjustment;
using kx_math::compute_adjustment_factors;
using kx_math::compute_total_symbol_qfq_factor;
using kx_math::compute_window_qfq_factor;
using kx_math::latest_adjustment_factor;
using kx_model::AdjustmentMode;
using kx_model::Bar;
using kx_model::CorporateAction;
using ::testing::DoubleEq;
using ::testing::ElementsAre;
using ::testing::Pointwise;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// 24 * 60 * 60 * 1000, so bar times and ex-dates count milliseconds.
constexpr std::int64_t kDay = 86400000;
constexpr std::int64_t t0 = 1700000000000;
constexpr std::int64_t t1 = t0 + kDay;
constexpr std::int64_t t2 = t0 + 2 * kDay;

// The defaults of 1 for 1 make a pure dividend; passing 0 as the dividend makes a pure split. The
// symbol is dereferenced without a check, so it has to stay one that SymbolId::make accepts.
CorporateAction action(std::int64_t ex_date, double dividend, double num = 1, double den = 1) {
    return {*kx_model::SymbolId::make(kx_model::Market::Us, "NYSE", "KO"), ex_date, dividend, num, den};
}

// Three daily bars closing at 10, 20 and 20.
const std::vector<Bar> kBars{{t0, 9, 11, 8, 10, 100}, {t1, 19, 21, 18, 20, 200}, {t2, 20, 22, 19, 20, 300}};

// Pointwise passes pairs of actual and expected. The tolerance grows with the expected value above
// 1 and is a flat 1e-12 below it: an expected 3 allows 3e-12, an expected 0.3 allows 1e-12. A NaN
// fails, because its comparison is false.
MATCHER(NearlyEq, "") {
    const double a = std::get<0>(arg);
    const double b = std::get<1>(arg);
    return std::abs(a - b) <= 1e-12 * std::max(1.0, std::abs(b));
}

// The two expected vectors hold one factor for each bar of kBars, in bar order.
struct FactorCase {
    const char* what;
    std::vector<CorporateAction> actions;
    AdjustmentMode mode;
    std::vector<double> price;
    std::vector<double> volume;
};

// A dividend is measured against the close before its ex-date: 1 on a close of 10 gives (10 - 1) /
// 10 = 0.9. A 2-for-1 split gives price 0.5 and volume 2. Hfq expects the reciprocals, placed on
// the bars from the ex-date on.
TEST(AdjustmentFactors, ExamplesOnThreeBars) {
    // Order matters within one bar. Dividend then 3-for-1 split: (10 - 1) / 3 = 3, so 0.3. Split
    // 2-for-1 then dividend: 10 / 2 - 1 = 4, so 0.4. Actions with different dates on one bar go by
    // date, not by input order: the dividend dated earlier but listed second still gives 0.3,
    // where input order would give about 0.233.
    const std::vector<FactorCase> cases{
        {"dividend qfq", {action(t1, 1)}, AdjustmentMode::Qfq, {0.9, 1, 1}, {1, 1, 1}},
        {"dividend hfq", {action(t1, 1)}, AdjustmentMode::Hfq, {1, 1 / 0.9, 1 / 0.9}, {1, 1, 1}},
        {"split between bars qfq",
         {action(t1 + kDay / 2, 0, 2, 1)},
         AdjustmentMode::Qfq,
         {0.5, 0.5, 1},
         {2, 2, 1}},
        {"split between bars hfq",
         {action(t1 + kDay / 2, 0, 2, 1)},
         AdjustmentMode::Hfq,
         {1, 1, 2},
         {1, 1, 0.5}},
        {"split on the bar's own time", {action(t2, 0, 2, 1)}, AdjustmentMode::Qfq, {0.5, 0.5, 1}, {2, 2, 1}},
        {"dividend then split on one date",
         {action(t1, 1), action(t1, 0, 3, 1)},
         AdjustmentMode::Qfq,
         {0.3, 1, 1},
         {3, 1, 1}},
        {"dates differ but land on one bar",
         {action(t1 - 1000, 0, 3, 1), action(t1 - 2000, 1)},
         AdjustmentMode::Hfq,
         {1, 1 / 0.3, 1 / 0.3},
         {1, 1.0 / 3, 1.0 / 3}},
        {"same date, input order kept",
         {action(t1, 0, 2, 1), action(t1, 1)},
         AdjustmentMode::Qfq,
         {0.4, 1, 1},
         {2, 1, 1}},
        {"actions on different bars multiply",
         {action(t2, 0, 2, 1), action(t1, 1)},
         AdjustmentMode::Qfq,
         {0.45, 0.5, 1},
         {2, 2, 1}},
        {"dividend floor at one percent", {action(t1, 50)}, AdjustmentMode::Qfq, {0.01, 1, 1}, {1, 1, 1}},
        {"negative dividend counts as none", {action(t1, -5)}, AdjustmentMode::Qfq, {1, 1, 1}, {1, 1, 1}},
        {"ex-date on the first bar", {action(t0, 1, 2, 1)}, AdjustmentMode::Qfq, {1, 1, 1}, {1, 1, 1}},
        {"ex-date before the first bar",
         {action(t0 - kDay, 1, 2, 1)},
         AdjustmentMode::Hfq,
         {1, 1, 1},
         {1, 1, 1}},
        {"ex-date after the last bar", {action(t2 + 1, 1, 2, 1)}, AdjustmentMode::Qfq, {1, 1, 1}, {1, 1, 1}},
        {"nan dividend skips the whole action",
         {action(t1, kNaN, 2, 1)},
         AdjustmentMode::Qfq,
         {1, 1, 1},
         {1, 1, 1}},
        {"infinite split skips the whole action",
         {action(t1, 1, kInf, 1)},
         AdjustmentMode::Qfq,
         {1, 1, 1},
         {1, 1, 1}},
        {"zero numerator is no split, dividend applies",
         {action(t1, 1, 0, 1)},
         AdjustmentMode::Qfq,
         {0.9, 1, 1},
         {1, 1, 1}},
        {"tiny denominator is no split",
         {action(t1, 1, 2, 1e-13)},
         AdjustmentMode::Qfq,
         {0.9, 1, 1},
         {1, 1, 1}},
        {"mode none", {action(t1, 1, 2, 1)}, AdjustmentMode::None, {1, 1, 1}, {1, 1, 1}},
        {"no actions", {}, AdjustmentMode::Hfq, {1, 1, 1}, {1, 1, 1}},
    };
    for (const FactorCase& c : cases) {
        SCOPED_TRACE(c.what);
        const auto f = compute_adjustment_factors(kBars, c.actions, c.mode);
        // Pointwise also fails when the lengths differ, so this checks that there is one factor
        // per bar.
        EXPECT_THAT(f.price, Pointwise(NearlyEq(), c.price));
        EXPECT_THAT(f.volume, Pointwise(NearlyEq(), c.volume));
    }
}

TEST(AdjustmentFactors, UnusablePreviousClosesSkipTheAction) {
    // 1e-13 is positive and finite, yet still too small to count as a close.
    for (double close : {0.0, -3.0, 1e-13, kNaN, kInf}) {
        std::vector<Bar> bars = kBars;
        // The action goes ex on t1, so the close of bar 0 is the one it is measured against.
        bars[0].close = close;
        const auto f =
            compute_adjustment_factors(bars, std::vector{action(t1, 1, 2, 1)}, AdjustmentMode::Qfq);
        // The action also carries a 2-for-1 split, so factors of 1 show that the split is dropped
        // together with the dividend.
        EXPECT_THAT(f.price, ElementsAre(1, 1, 1)) << close;
        EXPECT_THAT(f.volume, ElementsAre(1, 1, 1)) << close;
    }
}

TEST(AdjustmentFactors, PriceFactorIsRaisedToItsFloor) {
    // A 10^15-for-1 split on a close of 10 scales by 1e-15, below the floor of 1e-12.
    const auto f =
        compute_adjustment_factors(kBars, std::vector{action(t1, 0, 1e15, 1)}, AdjustmentMode::Qfq);
    EXPECT_THAT(f.price, ElementsAre(DoubleEq(1e-12), 1, 1));
    // The floor applies to the price factor alone; the volume factor keeps the full ratio, so here
    // the two are no longer reciprocals.
    EXPECT_THAT(f.volume, ElementsAre(DoubleEq(1e15), 1, 1));
}

TEST(AdjustmentFactors, EmptyAndSingleBarLists) {
    const std::vector<CorporateAction> actions{action(t1, 1, 2, 1)};
    // No bars gives empty vectors, not a single factor of 1.
    const auto none = compute_adjustment_factors({}, actions, AdjustmentMode::Qfq);
    EXPECT_TRUE(none.price.empty());
    EXPECT_TRUE(none.volume.empty());
    // Ex-dates before, on and after the only bar all leave it at 1.
    for (std::int64_t ex : {t0 - 1, t0, t0 + 1}) {
        const std::vector<Bar> one{kBars[0]};
        const auto f = compute_adjustment_factors(one, std::vector{action(ex, 1, 2, 1)}, AdjustmentMode::Hfq);
        EXPECT_THAT(f.price, ElementsAre(1));
        EXPECT_THAT(f.volume, ElementsAre(1));
    }
}

TEST(ApplyAdjustment, ScalesPricesAndVolumesKeepsTimes) {
    const std::vector<CorporateAction> split{action(t1 + kDay / 2, 0, 2, 1)};
    const auto qfq = apply_adjustment(kBars, split, AdjustmentMode::Qfq);
    ASSERT_EQ(qfq.size(), 3u);
    // Prices are halved and the volume goes from 100 to 200, with the time untouched. Exact
    // equality works because 0.5 and 2 are exact in binary; a factor such as 0.9 would need a
    // tolerance.
    EXPECT_EQ(qfq[0], (Bar{t0, 4.5, 5.5, 4, 5, 200}));
    EXPECT_EQ(qfq[1], (Bar{t1, 9.5, 10.5, 9, 10, 400}));
    EXPECT_EQ(qfq[2], kBars[2]);
    const auto hfq = apply_adjustment(kBars, split, AdjustmentMode::Hfq);
    EXPECT_EQ(hfq[0], kBars[0]);
    // Hfq doubles the prices of the bar after the split and halves its volume, from 300 to 150.
    EXPECT_EQ(hfq[2], (Bar{t2, 40, 44, 38, 40, 150}));

    // Mode None, no actions and no bars each return the input as it was.
    EXPECT_EQ(apply_adjustment(kBars, split, AdjustmentMode::None), kBars);
    EXPECT_EQ(apply_adjustment(kBars, {}, AdjustmentMode::Qfq), kBars);
    EXPECT_TRUE(apply_adjustment({}, split, AdjustmentMode::Qfq).empty());
}

TEST(SummaryFactors, LatestWindowAndTotal) {
    const std::vector<CorporateAction> split{action(t1 + kDay / 2, 0, 2, 1)};
    const std::vector<CorporateAction> both{action(t1, 1), action(t2, 0, 2, 1)};

    // The pair is the price factor and the volume factor of the last bar. That is (2, 0.5) after
    // the split under Hfq, and (1, 1) under Qfq, where the last bar is the reference.
    EXPECT_EQ(latest_adjustment_factor(kBars, split, AdjustmentMode::Hfq), std::make_pair(2.0, 0.5));
    EXPECT_EQ(latest_adjustment_factor(kBars, split, AdjustmentMode::Qfq), std::make_pair(1.0, 1.0));
    EXPECT_EQ(latest_adjustment_factor(kBars, split, AdjustmentMode::None), std::make_pair(1.0, 1.0));
    EXPECT_EQ(latest_adjustment_factor({}, split, AdjustmentMode::Hfq), std::make_pair(1.0, 1.0));
    EXPECT_EQ(latest_adjustment_factor(kBars, {}, AdjustmentMode::Hfq), std::make_pair(1.0, 1.0));

    // The window factor is that of the first bar: 0.9 for the dividend at t1 times 0.5 for the
    // split at t2.
    EXPECT_DOUBLE_EQ(compute_window_qfq_factor(kBars, both), 0.45);
    EXPECT_EQ(compute_window_qfq_factor({}, both), 1.0);
    EXPECT_EQ(compute_window_qfq_factor(kBars, {}), 1.0);
    // Only actions outside the window: the factor of the first bar is 1.
    EXPECT_EQ(compute_window_qfq_factor(kBars, std::vector{action(t0 - kDay, 1, 2, 1)}), 1.0);

    // Splits at or before the first bar count by their ratio; their dividends do not.
    const std::vector<CorporateAction> old_split{action(t0 - kDay, 5, 2, 1)};
    // The dividend of 5 is ignored and the 2-for-1 ratio alone gives 1 / 2.
    EXPECT_EQ(compute_total_symbol_qfq_factor({}, old_split), 0.5);
    // Without bars there is no window, so a split counts whatever its date.
    EXPECT_EQ(compute_total_symbol_qfq_factor({}, std::vector{action(t2, 0, 2, 1)}), 0.5);
    // The split on the first bar's own time counts as before the window and gives 0.5; the
    // dividend inside the window gives 0.9.
    EXPECT_DOUBLE_EQ(compute_total_symbol_qfq_factor(kBars, std::vector{action(t0, 0, 2, 1), action(t1, 1)}),
                     0.9 * 0.5);
    // The 4-for-1 split before the window gives 0.25 and the 2-for-1 split inside it gives 0.5, so
    // the total is 0.125.
    EXPECT_DOUBLE_EQ(
        compute_total_symbol_qfq_factor(kBars, std::vector{action(t0 - kDay, 0, 4, 1), action(t2, 0, 2, 1)}),
        0.5 * 0.25);
    EXPECT_EQ(compute_total_symbol_qfq_factor(kBars, {}), 1.0);
    // A split whose numerator is NaN or zero is left out, so it cannot turn the whole product into
    // NaN or zero.
    EXPECT_EQ(compute_total_symbol_qfq_factor({}, std::vector{action(t0, 0, kNaN, 1)}), 1.0);
    EXPECT_EQ(compute_total_symbol_qfq_factor({}, std::vector{action(t0, 0, 0, 1)}), 1.0);
    // A result that collapses below the floor becomes 1.
    EXPECT_EQ(compute_total_symbol_qfq_factor({}, std::vector{action(t0, 0, 1e13, 1e-11)}), 1.0);
}

} // namespace
