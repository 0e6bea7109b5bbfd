// The oscillator and volume built-ins on small hand-made series: where their first values
// come, their limits, and bars they must skip without a trace. The long generated series
// are in indicators_golden_test.cpp, the live = commit property in indicators_builtins_test.cpp.

#include "kx_math/indicators/registry.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "indicators_test_bars.hpp"

// A named namespace: the test sources are compiled together in batches.
namespace oscillator_test {

using namespace kx_math;
using kx_model::Bar;
using kx_test::flat;
using kx_test::kNaN;

std::unique_ptr<StreamingIndicator> make(const IndicatorSpec& s) {
    auto r = IndicatorRegistry::with_context(s, kx_model::Market::Us, std::nullopt);
    EXPECT_TRUE(r) << s.spec_hash();
    return std::move(*r);
}

// One flat bar a minute per price.
std::vector<Bar> prices(const std::vector<double>& xs) {
    std::vector<Bar> out;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        out.push_back(flat(static_cast<std::int64_t>(i) * 60000, xs[i]));
    }
    return out;
}

// The index of the first point whose slot is not NaN, or the number of points.
std::size_t first_value(const std::vector<IndicatorPoint>& pts, std::size_t slot) {
    std::size_t i = 0;
    while (i < pts.size() && std::isnan(pts[i].values[slot])) {
        ++i;
    }
    return i;
}

// A wandering series of n prices.
std::vector<double> wander(std::size_t n) {
    std::vector<double> xs;
    for (std::size_t i = 0; i < n; ++i) {
        xs.push_back(100.0 + 5.0 * std::sin(static_cast<double>(i) * 0.7) + static_cast<double>(i % 3));
    }
    return xs;
}

// The same series with unusable bars spliced in: a NaN close, an infinite close and an
// all-NaN bar. Returns the bars and, per original price, its index in the result.
std::pair<std::vector<Bar>, std::vector<std::size_t>> with_gaps(const std::vector<double>& xs) {
    std::vector<Bar> bars;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const auto t = static_cast<std::int64_t>(bars.size()) * 60000;
        if (i % 7 == 3) {
            bars.push_back(flat(t, kNaN));
            bars.push_back(kx_test::bar(t + 60000, 1.0, 1.0, 1.0, std::numeric_limits<double>::infinity()));
        }
        index.push_back(bars.size());
        bars.push_back(flat(static_cast<std::int64_t>(bars.size()) * 60000, xs[i]));
    }
    return {bars, index};
}

TEST(IndicatorOscillators, MacdFirstValuesAndHistogram) {
    // The 26th usable price gives the first difference, the 34th the first signal; unusable
    // bars in between are not counted.
    const auto xs = wander(60);
    const auto [bars, index] = with_gaps(xs);
    const auto pts = make(spec::Macd{})->init(bars);
    EXPECT_EQ(first_value(pts, 0), index[25]);
    EXPECT_EQ(first_value(pts, 1), index[33]);
    EXPECT_EQ(first_value(pts, 2), index[33]);
    for (const auto& p : pts) {
        if (std::isfinite(p.values[1])) {
            EXPECT_EQ(p.values[2], p.values[0] - p.values[1]); // the plain difference
        }
    }
    // The unusable bars are NaN everywhere and change nothing: every usable bar has the
    // value it has in the series without them.
    const auto clean = make(spec::Macd{})->init(prices(xs));
    for (std::size_t i = 0; i < xs.size(); ++i) {
        for (std::size_t k = 0; k < 3; ++k) {
            const double want = clean[i].values[k];
            const double got = pts[index[i]].values[k];
            EXPECT_TRUE(std::isnan(want) ? std::isnan(got) : got == want) << "price " << i << " slot " << k;
        }
    }
    for (std::size_t i = 0; i < bars.size(); ++i) {
        if (!std::isfinite(bars[i].close)) {
            EXPECT_TRUE(std::isnan(pts[i].values[0]) && std::isnan(pts[i].values[1]) &&
                        std::isnan(pts[i].values[2]));
        }
    }
}

TEST(IndicatorOscillators, MacdParameters) {
    // Zero periods are raised to 1; the stored indicator spec shows the normalised values. With every period
    // 1 both lines are the price: dif and hist are 0 from the first bar.
    auto ones = make(spec::Macd{0, 0, 0, PriceSource::Close});
    EXPECT_EQ(ones->spec_hash(), "macd_1_1_1");
    const auto p = ones->init(prices({3.0, 5.0}));
    EXPECT_EQ(p[0].values[0], 0.0);
    EXPECT_EQ(p[1].values[1], 0.0);
    EXPECT_EQ(p[1].values[2], 0.0);
    // A fast period above the slow one is kept, not swapped: dif changes sign.
    const auto xs = wander(40);
    const auto usual = make(spec::Macd{3, 8, 2, PriceSource::Close})->init(prices(xs));
    const auto swapped = make(spec::Macd{8, 3, 2, PriceSource::Close})->init(prices(xs));
    EXPECT_EQ(swapped.back().values[0], -usual.back().values[0]);
    // Signal 1 repeats the difference.
    const auto sig1 = make(spec::Macd{3, 8, 1, PriceSource::Close})->init(prices(xs));
    EXPECT_EQ(first_value(sig1, 1), 7u);
    EXPECT_NEAR(sig1.back().values[1], sig1.back().values[0], 1e-12);
}

TEST(IndicatorOscillators, RsiFirstValueAndLimits) {
    struct Case {
        const char* name;
        std::uint64_t period;
        std::vector<double> xs;
        double last;
    };
    std::vector<double> rising, falling, flat15;
    for (int i = 0; i < 20; ++i) {
        rising.push_back(10.0 + i);
        falling.push_back(50.0 - i);
        flat15.push_back(7.0);
    }
    const std::vector<Case> cases = {
        {"only rises", 14, rising, 100.0},
        {"only falls", 14, falling, 0.0},
        {"flat", 14, flat15, 50.0},
        {"period 1 rise", 1, {1.0, 2.0}, 100.0},
        {"period 1 fall", 1, {2.0, 1.0}, 0.0},
        {"period 1 no change", 1, {2.0, 2.0}, 50.0},
        {"period 0 reads as 1", 0, {2.0, 1.0, 3.0}, 100.0},
        // Changes +2, -1: averages 1 and 0.5, 100 − 100 / 3.
        {"seeded mean", 2, {1.0, 3.0, 2.0}, 100.0 - 100.0 / 3.0},
        // Then −1.5: Wilder's smoothing gives averages 0.5 and 1, 100 − 100 / 1.5.
        {"smoothed", 2, {1.0, 3.0, 2.0, 0.5}, 100.0 - 100.0 / 1.5},
    };
    for (const auto& c : cases) {
        const auto pts = make(spec::Rsi{c.period, PriceSource::Close})->init(prices(c.xs));
        EXPECT_EQ(first_value(pts, 0), std::max<std::uint64_t>(c.period, 1)) << c.name;
        EXPECT_DOUBLE_EQ(pts.back().values[0], c.last) << c.name;
    }
    // Period 14: the 15th usable price gives the first value, unusable bars not counted.
    const auto [bars, index] = with_gaps(wander(30));
    const auto pts = make(spec::Rsi{})->init(bars);
    EXPECT_EQ(first_value(pts, 0), index[14]);
    for (std::size_t i = index[14]; i < bars.size(); ++i) {
        EXPECT_EQ(std::isfinite(pts[i].values[0]), std::isfinite(bars[i].close)) << i;
        if (std::isfinite(pts[i].values[0])) {
            EXPECT_GE(pts[i].values[0], 0.0);
            EXPECT_LE(pts[i].values[0], 100.0);
        }
    }
    EXPECT_EQ(make(spec::Rsi{0, PriceSource::Open})->spec_hash(), "rsi_1_open");
}

TEST(IndicatorOscillators, ObvFollowsTheCloseDirection) {
    using kx_test::bar;
    const std::vector<Bar> bars = {
        bar(0, 1, 1, 1, 10, 100),   // the first usable bar: 0
        bar(1, 1, 1, 1, 11, 40),    // higher close adds
        bar(2, 1, 1, 1, kNaN, 999), // unusable close: NaN, nothing changes
        bar(3, 1, 1, 1, 9, kNaN),   // unusable volume: NaN, nothing changes
        bar(4, 1, 1, 1, 10, 15),    // lower than 11: subtracts
        bar(5, 1, 1, 1, 10, 70),    // equal: unchanged
        bar(6, 1, 1, 1, 12, -5),    // a negative volume counts as 0
        bar(7, 1, 1, 1, 11, 2),     // lower than 12
    };
    const auto pts = make(spec::Obv{})->init(bars);
    const std::vector<double> want = {0, 40, kNaN, kNaN, 25, 25, 25, 23};
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_TRUE(std::isnan(want[i]) ? std::isnan(pts[i].values[0]) : pts[i].values[0] == want[i]) << i;
    }
    // A bar without a previous usable one gives 0 whatever its volume.
    EXPECT_EQ(make(spec::Obv{})->update_live(bar(0, 1, 1, 1, 5, 1e6)).values[0], 0.0);
    EXPECT_EQ(make(spec::Obv{})->spec_hash(), "obv");
}

TEST(IndicatorOscillators, VolumeAndItsAverage) {
    using kx_test::bar;
    const std::vector<Bar> bars = {
        bar(0, 1, 1, 1, 1, 30),   bar(1, 1, 1, 1, 1, -5), bar(2, kNaN, kNaN, kNaN, kNaN, 60),
        bar(3, 1, 1, 1, 1, kNaN), bar(4, 1, 1, 1, 1, 90),
    };
    const auto pts = make(spec::Vol{3})->init(bars);
    // Volume is read whatever the prices; the average of 3 comes with the third usable volume.
    const std::vector<double> volume = {30, 0, 60, kNaN, 90};
    const std::vector<double> ma = {kNaN, kNaN, 30, kNaN, 50};
    for (std::size_t i = 0; i < bars.size(); ++i) {
        EXPECT_TRUE(std::isnan(volume[i]) ? std::isnan(pts[i].values[0]) : pts[i].values[0] == volume[i])
            << i;
        EXPECT_TRUE(std::isnan(ma[i]) ? std::isnan(pts[i].values[1]) : pts[i].values[1] == ma[i]) << i;
    }
    auto vol0 = make(spec::Vol{0});
    EXPECT_EQ(vol0->spec_hash(), "vol_1");
    EXPECT_EQ(vol0->update_live(bar(0, 1, 1, 1, 1, 7)).values[1], 7.0);
}

TEST(IndicatorOscillators, KdjRangeAndSmoothing) {
    using kx_test::bar;
    struct Case {
        const char* name;
        std::vector<Bar> bars;
        double k;
        double d;
    };
    const double rsv_mid = 100.0 * 2.0 / 4.0; // close 12 in the range 10 ... 14
    const std::vector<Case> cases = {
        // A flat window and a bar whose high equals its low: no range, rsv 50, K and D stay.
        {"no range", {flat(0, 5), flat(1, 5), flat(2, 5)}, 50.0, 50.0},
        // The window's extremes and the bar's own make the range.
        {"inside",
         {bar(0, 11, 14, 11, 12), bar(1, 11, 12, 10, 11), bar(2, 12, 13, 11, 12)},
         (2.0 * 50.0 + rsv_mid) / 3.0,
         (2.0 * 50.0 + (2.0 * 50.0 + rsv_mid) / 3.0) / 3.0},
        // A close outside the bar's own range is clamped to 0 or 100.
        {"above",
         {bar(0, 1, 4, 1, 2), bar(1, 1, 3, 1, 2), bar(2, 2, 3, 2, 9)},
         200.0 / 3.0,
         (100.0 + 200.0 / 3.0) / 3.0},
        {"below",
         {bar(0, 1, 4, 1, 2), bar(1, 1, 3, 1, 2), bar(2, 2, 3, 2, -9)},
         100.0 / 3.0,
         (100.0 + 100.0 / 3.0) / 3.0},
    };
    for (const auto& c : cases) {
        auto ind = make(spec::Kdj{3, 3, 3});
        const auto pts = ind->init(c.bars);
        EXPECT_TRUE(std::isnan(pts[1].values[0])) << c.name;
        EXPECT_DOUBLE_EQ(pts.back().values[0], c.k) << c.name;
        EXPECT_DOUBLE_EQ(pts.back().values[1], c.d) << c.name;
        EXPECT_DOUBLE_EQ(pts.back().values[2], 3.0 * c.k - 2.0 * c.d) << c.name;
    }
    // With 9, 3, 3 the ninth usable bar gives the first value; unusable ones are skipped.
    const auto [bars, index] = with_gaps(wander(20));
    const auto pts = make(spec::Kdj{})->init(bars);
    EXPECT_EQ(first_value(pts, 0), index[8]);
    EXPECT_EQ(make(spec::Kdj{0, 0, 0})->spec_hash(), "kdj_1_1_1");
}

TEST(IndicatorOscillators, AdxFirstValuesAndDirectionalMoves) {
    // Period 14: the directional indicators with the 15th usable bar, ADX with the 28th.
    std::vector<double> xs = wander(40);
    std::vector<Bar> bars;
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const auto t = static_cast<std::int64_t>(bars.size());
        if (i % 5 == 2) {
            bars.push_back(kx_test::bar(t, 1, kNaN, 1, 1)); // unusable high
            bars.push_back(kx_test::bar(t + 1, 1, 2, 1, kNaN));
        }
        const double x = xs[i];
        bars.push_back(kx_test::bar(static_cast<std::int64_t>(bars.size()), x, x + 1.0, x - 1.0, x));
    }
    std::vector<std::size_t> usable;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        if (std::isfinite(bars[i].high) && std::isfinite(bars[i].close)) {
            usable.push_back(i);
        }
    }
    const auto pts = make(spec::Adx{})->init(bars);
    EXPECT_EQ(first_value(pts, 1), usable[14]);
    EXPECT_EQ(first_value(pts, 2), usable[14]);
    EXPECT_EQ(first_value(pts, 0), usable[27]);

    // Period 1 shows each bar's own move. Equal up- and down-moves give no direction.
    using kx_test::bar;
    auto adx1 = make(spec::Adx{1});
    (void)adx1->commit_bar(bar(0, 10, 11, 9, 10));
    const auto wider = adx1->update_live(bar(1, 10, 12, 8, 10)); // up 1, down 1
    EXPECT_EQ(wider.values[1], 0.0);
    EXPECT_EQ(wider.values[2], 0.0);
    EXPECT_EQ(wider.values[0], 0.0);
    const auto up = adx1->update_live(bar(1, 10, 13, 10, 12)); // up 2, down −1; true range 3
    EXPECT_DOUBLE_EQ(up.values[1], 100.0 * 2.0 / 3.0);
    EXPECT_EQ(up.values[2], 0.0);
    EXPECT_EQ(up.values[0], 100.0);
    // A bar without any range after a flat one: both indicators 0, no direction.
    auto flat_adx = make(spec::Adx{1});
    (void)flat_adx->commit_bar(flat(0, 5));
    const auto none = flat_adx->update_live(flat(1, 5));
    EXPECT_EQ(none.values[0], 0.0);
    EXPECT_EQ(none.values[1], 0.0);
    EXPECT_EQ(none.values[2], 0.0);
}

} // namespace oscillator_test
