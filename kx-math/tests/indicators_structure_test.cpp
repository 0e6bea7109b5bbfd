// Fair-value gaps and swing structure: hand-made bar tables for the gap tests, the three
// mitigation modes, the zone limit and the swing tie rule.

#include "kx_math/indicators/registry.hpp"
#include "kx_math/indicators/structure.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "indicators_test_bars.hpp"

using namespace kx_math;
using kx_model::Bar;

namespace {

constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

// A bar of (high, low) with a close between them unless given.
Bar hlbar(std::int64_t i, double high, double low, double close = kNone) {
    const double c = std::isnan(close) ? (high + low) * 0.5 : close;
    return {i * 60000, c, high, low, c, 1.0};
}

FvgIndicator make_fvg(FvgMitigationMode mode, double min_gap_pct = 0.0) {
    return FvgIndicator(spec::Fvg{min_gap_pct, mode, false, true, 12});
}

void expect_level(double got, double want, const std::string& what) {
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << what << " got " << got;
    } else {
        EXPECT_DOUBLE_EQ(got, want) << what;
    }
}

// Commits every bar, checking each against update_live first; returns the last point.
IndicatorPoint run_checked(StreamingIndicator& ind, const std::vector<Bar>& bars) {
    IndicatorPoint last;
    for (const Bar& b : bars) {
        const IndicatorPoint live = ind.update_live(b);
        last = ind.commit_bar(b);
        EXPECT_TRUE(kx_test::same_bits(live, last)) << "bar at " << b.time;
    }
    return last;
}

} // namespace

TEST(IndicatorStructure, FvgOpensZonesFromThreeBarGaps) {
    struct Case {
        const char* name;
        std::vector<Bar> bars;
        double min_gap_pct;
        double bull;
        double bear;
    };
    const std::vector<Case> cases = {
        {"bullish gap", {hlbar(0, 10, 9), hlbar(1, 11, 10), hlbar(2, 13, 12)}, 0.0, 11.0, kNone},
        {"just above 0.4 %",
         {hlbar(0, 100, 99), hlbar(1, 101, 100), hlbar(2, 102, 100.5)},
         0.4,
         100.25,
         kNone},
        {"just below 0.5 %",
         {hlbar(0, 100, 99), hlbar(1, 101, 100), hlbar(2, 102, 100.5)},
         0.5,
         kNone,
         kNone},
        // A minimum above 10 acts as 10: a gap of about 9 % stays closed, one of 20 % opens.
        {"minimum above 10", {hlbar(0, 100, 99), hlbar(1, 101, 100), hlbar(2, 110, 109)}, 50.0, kNone, kNone},
        {"minimum above 10, large gap",
         {hlbar(0, 100, 99), hlbar(1, 101, 100), hlbar(2, 130, 122)},
         50.0,
         111.0,
         kNone},
        {"bearish gap", {hlbar(0, 13, 12), hlbar(1, 12, 11), hlbar(2, 10, 9)}, 0.0, kNone, 11.0},
        // The bullish gap fails the size test, and the bearish test is not made.
        {"failed bullish gap",
         {hlbar(0, 100, 99), hlbar(1, 101, 100), hlbar(2, 102, 100.1)},
         1.0,
         kNone,
         kNone},
        {"midline not above 0", {hlbar(0, -3, -4), hlbar(1, -2, -3), hlbar(2, 1, -1)}, 0.0, kNone, kNone},
        {"middle bar missing", {hlbar(0, 10, 9), hlbar(2, 13, 12)}, 0.0, kNone, kNone},
        {"first bar not finite", {hlbar(0, kNone, 9), hlbar(1, 11, 10), hlbar(2, 13, 12)}, 0.0, kNone, kNone},
    };
    for (const auto& c : cases) {
        FvgIndicator ind = make_fvg(FvgMitigationMode::Fill, c.min_gap_pct);
        const IndicatorPoint p = run_checked(ind, c.bars);
        expect_level(p.values[0], c.bull, std::string(c.name) + " bull");
        expect_level(p.values[1], c.bear, std::string(c.name) + " bear");
    }
}

TEST(IndicatorStructure, FvgMitigationModes) {
    // A bullish zone 10 .. 12 and, on its own series, a bearish zone 10 .. 12; both mid 11. The
    // middle bars are wide, so that the bar under test opens no gap of its own.
    const std::vector<Bar> bull_base = {hlbar(0, 10, 9), hlbar(1, 20, 10), hlbar(2, 13, 12)};
    const std::vector<Bar> bear_base = {hlbar(0, 13, 12), hlbar(1, 12, 5), hlbar(2, 10, 9)};
    struct Case {
        FvgMitigationMode mode;
        bool bullish;
        Bar bar; // high, low, close
        bool kept;
    };
    const std::vector<Case> cases = {
        {FvgMitigationMode::Fill, true, hlbar(3, 20, 10.5, 15), true},
        {FvgMitigationMode::Fill, true, hlbar(3, 20, 10, 15), false},
        {FvgMitigationMode::Touch, true, hlbar(3, 20, 12.5, 15), true},
        {FvgMitigationMode::Touch, true, hlbar(3, 20, 10.5, 15), false},
        {FvgMitigationMode::Touch, true, hlbar(3, 20, 12, 15), false},
        {FvgMitigationMode::Close, true, hlbar(3, 20, 9, 10.01), true},
        {FvgMitigationMode::Close, true, hlbar(3, 20, 9, 10), false},
        {FvgMitigationMode::Fill, false, hlbar(3, 11.9, 5, 8), true},
        {FvgMitigationMode::Fill, false, hlbar(3, 12, 5, 8), false},
        {FvgMitigationMode::Touch, false, hlbar(3, 9.9, 5, 8), true},
        {FvgMitigationMode::Touch, false, hlbar(3, 10, 5, 8), false},
        {FvgMitigationMode::Close, false, hlbar(3, 15, 5, 11.9), true},
        {FvgMitigationMode::Close, false, hlbar(3, 15, 5, 12), false},
        // A bar without a finite close mitigates nothing.
        {FvgMitigationMode::Fill, true, {3 * 60000, 1, 30, 1, kNone, 1}, true},
        {FvgMitigationMode::Touch, false, {3 * 60000, 1, 30, 1, kNone, 1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(as_str(c.mode)) + (c.bullish ? " bullish" : " bearish") + " bar " +
                     std::to_string(c.bar.high) + " " + std::to_string(c.bar.low) + " " +
                     std::to_string(c.bar.close));
        FvgIndicator ind = make_fvg(c.mode);
        run_checked(ind, c.bullish ? bull_base : bear_base);
        const auto zones = [&] { return c.bullish ? ind.bull_zones() : ind.bear_zones(); };
        ASSERT_EQ(zones().size(), 1u);
        const IndicatorPoint p = run_checked(ind, {c.bar});
        EXPECT_EQ(zones().size(), c.kept ? 1u : 0u);
        expect_level(p.values[c.bullish ? 0 : 1], c.kept ? 11.0 : kNone, "level");
        expect_level(p.values[c.bullish ? 1 : 0], kNone, "other side");
    }
}

TEST(IndicatorStructure, FvgKeepsTheNewest256Zones) {
    FvgIndicator ind = make_fvg(FvgMitigationMode::Fill);
    // A staircase of bars 2 apart and 1 high: every bar from the third opens a bullish zone.
    std::vector<Bar> bars;
    for (int i = 0; i < 259; ++i) {
        bars.push_back(hlbar(i, 2.0 * i + 101, 2.0 * i + 100));
    }
    const IndicatorPoint last = run_checked(ind, bars);
    ASSERT_EQ(ind.bull_zones().size(), kMaxFvgZones);
    // 257 zones opened; the first (over bar 0's high, 101) is gone.
    EXPECT_DOUBLE_EQ(ind.bull_zones().front().bottom, 103.0);
    EXPECT_DOUBLE_EQ(last.values[0], ind.bull_zones().back().mid);
    // A checkpoint holds the same zones and goes on as the original does.
    auto copy = ind.checkpoint();
    const Bar next = hlbar(259, 2.0 * 259 + 101, 2.0 * 259 + 100);
    EXPECT_TRUE(kx_test::same_bits(copy->commit_bar(next), ind.commit_bar(next)));
    EXPECT_EQ(ind.bull_zones().size(), kMaxFvgZones);
    // A new zone is not tested against the bar that opened it, and later bars remove it.
    ind.reset();
    EXPECT_TRUE(ind.bull_zones().empty());
    EXPECT_TRUE(std::isnan(ind.commit_bar(hlbar(0, 10, 9)).values[0]));
}

TEST(IndicatorStructure, FvgNonFiniteBarStillMovesTheSlots) {
    FvgIndicator ind = make_fvg(FvgMitigationMode::Fill);
    // The NaN-close bar becomes the previous bar: the gap from bar 0 to bar 2 is still found.
    const IndicatorPoint p =
        run_checked(ind, {hlbar(0, 10, 9), {60000, 10, 11, 10, kNone, 1}, hlbar(2, 13, 12)});
    EXPECT_DOUBLE_EQ(p.values[0], 11.0);
    // A NaN bar in the first slot blocks the test two bars later.
    FvgIndicator blocked = make_fvg(FvgMitigationMode::Fill);
    const IndicatorPoint q =
        run_checked(blocked, {{0, kNone, kNone, kNone, kNone, kNone}, hlbar(1, 11, 10), hlbar(2, 13, 12)});
    EXPECT_TRUE(std::isnan(q.values[0]));
}

TEST(IndicatorStructure, SmcSwingsAndTheTieRule) {
    struct Case {
        const char* name;
        std::uint64_t length;
        std::vector<double> highs;
        std::vector<double> bull; // after each bar
    };
    const std::vector<Case> cases = {
        {"swing high", 2, {1, 2, 5, 3, 2}, {kNone, kNone, kNone, kNone, 5}},
        {"equal highs: the later one", 2, {1, 1, 5, 5, 3, 2}, {kNone, kNone, kNone, kNone, kNone, 5}},
        {"current bar not below", 2, {1, 2, 5, 3, 5}, {kNone, kNone, kNone, kNone, kNone}},
        {"held until the next", 2, {1, 2, 5, 3, 2, 1, 4, 1, 0}, {kNone, kNone, kNone, kNone, 5, 5, 5, 5, 4}},
        // swingLength 1 acts as 2.
        {"length 1 acts as 2", 1, {1, 5, 3, 2, 1}, {kNone, kNone, kNone, kNone, kNone}},
        {"length 1, confirmed", 1, {1, 2, 5, 3, 2}, {kNone, kNone, kNone, kNone, 5}},
        {"NaN high blocks", 2, {1, kNone, 5, 3, 2}, {kNone, kNone, kNone, kNone, kNone}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmcIndicator ind(spec::Smc{c.length, true, true, SmcObMitigationMode::Wick, 6, true});
        for (std::size_t i = 0; i < c.highs.size(); ++i) {
            const IndicatorPoint live = ind.update_live(hlbar(static_cast<std::int64_t>(i), c.highs[i], 0.5));
            const IndicatorPoint p = ind.commit_bar(hlbar(static_cast<std::int64_t>(i), c.highs[i], 0.5));
            EXPECT_TRUE(kx_test::same_bits(live, p));
            expect_level(p.values[0], c.bull[i], "bull at " + std::to_string(i));
        }
    }
}

TEST(IndicatorStructure, SmcSwingLowsMirrorHighsAndLengthIsCapped) {
    // Lows 5, 4, 1, 1, 3, 4: the second 1 is the swing low, confirmed on the sixth bar.
    SmcIndicator ind(spec::Smc{2, true, true, SmcObMitigationMode::Wick, 6, true});
    const std::vector<double> lows = {5, 4, 1, 1, 3, 4};
    double bear = kNone;
    for (std::size_t i = 0; i < lows.size(); ++i) {
        const auto p = ind.commit_bar(hlbar(static_cast<std::int64_t>(i), 10, lows[i]));
        bear = p.values[1];
        if (i < 5) {
            EXPECT_TRUE(std::isnan(bear)) << i;
        }
        EXPECT_TRUE(std::isnan(p.values[0])) << i; // flat highs confirm nothing
    }
    EXPECT_DOUBLE_EQ(bear, 1.0);
    // 80 acts as 50: the first confirmation comes on bar 101 for the pivot at bar 51.
    SmcIndicator wide(spec::Smc{80, true, true, SmcObMitigationMode::Wick, 6, true});
    for (int i = 0; i < 101; ++i) {
        const double high = i == 50 ? 10.0 : 1.0;
        const auto p = wide.commit_bar(hlbar(i, high, 0.5));
        EXPECT_EQ(std::isnan(p.values[0]), i < 100) << i;
    }
}
