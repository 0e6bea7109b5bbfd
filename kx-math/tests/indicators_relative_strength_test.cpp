// Relative strength against a benchmark series: the time match, the live tail, the moving
// average, and how a series is built from bars.

#include "kx_math/indicators/registry.hpp"
#include "kx_math/indicators/relative_strength.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "indicators_test_bars.hpp"

using namespace kx_math;
using kx_model::Bar;

namespace {

constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();

std::vector<Bar> priced(std::initializer_list<std::pair<std::int64_t, double>> xs) {
    std::vector<Bar> out;
    for (const auto& [t, x] : xs) {
        out.push_back(kx_test::flat(t, x));
    }
    return out;
}

std::unique_ptr<StreamingIndicator> rs(std::uint64_t ma_period, BenchmarkSeries benchmark) {
    return std::move(
        *IndicatorRegistry::with_context(spec::Rs{default_rs_benchmark(), ma_period, PriceSource::Close},
                                         kx_model::Market::Us, std::nullopt, std::move(benchmark)));
}

std::shared_ptr<BenchmarkLiveTail> tail_at(std::int64_t t, double v) {
    auto cell = std::make_shared<BenchmarkLiveTail>();
    cell->value = std::pair{t, v};
    return cell;
}

} // namespace

TEST(IndicatorRelativeStrength, TimeMatchAndLiveTail) {
    const auto points = BenchmarkSeries::from_bars(priced({{100, 4.0}, {300, 8.0}}), PriceSource::Close);
    struct Case {
        const char* name;
        std::shared_ptr<BenchmarkLiveTail> tail;
        std::int64_t time;
        double want; // for a price of 16
    };
    const std::vector<Case> cases = {
        {"between points: the earlier one", nullptr, 250, 4.0},
        {"at a point", nullptr, 300, 2.0},
        {"before every point", nullptr, 50, kNoValue},
        {"after the last, no age limit", nullptr, 1'000'000, 2.0},
        {"newer tail", tail_at(400, 2.0), 450, 8.0},
        {"tail newer than the bar", tail_at(400, 2.0), 350, 2.0},
        {"tail older than the last point", tail_at(200, 2.0), 450, 2.0},
        {"tail of zero", tail_at(400, 0.0), 450, 2.0},
        {"tail of NaN", tail_at(400, kNoValue), 450, 2.0},
        {"empty tail cell", std::make_shared<BenchmarkLiveTail>(), 450, 2.0},
    };
    for (const auto& c : cases) {
        auto ind = rs(0, BenchmarkSeries::with_live_tail(points, c.tail));
        const IndicatorPoint p = ind->commit_bar(kx_test::flat(c.time, 16.0));
        if (std::isnan(c.want)) {
            EXPECT_TRUE(std::isnan(p.values[0])) << c.name;
        } else {
            EXPECT_DOUBLE_EQ(p.values[0], c.want) << c.name;
        }
        EXPECT_TRUE(std::isnan(p.values[1])) << c.name << ": maPeriod 0 has no average";
    }
    // Only a tail: it serves bars at or after its time.
    auto only_tail = rs(0, BenchmarkSeries::with_live_tail(BenchmarkSeries::empty(), tail_at(400, 2.0)));
    EXPECT_TRUE(std::isnan(only_tail->commit_bar(kx_test::flat(399, 16.0)).values[0]));
    EXPECT_DOUBLE_EQ(only_tail->commit_bar(kx_test::flat(400, 16.0)).values[0], 8.0);
    // No benchmark at all: NaN for every bar, never a made-up value.
    auto none = rs(3, BenchmarkSeries::empty());
    for (const auto& p : none->init(kx_test::random_bars(7, 50, 0, 60000))) {
        EXPECT_TRUE(std::isnan(p.values[0]) && std::isnan(p.values[1]));
    }
}

TEST(IndicatorRelativeStrength, MovingAverageOfTheRatio) {
    const auto bench = BenchmarkSeries::from_bars(priced({{0, 2.0}}), PriceSource::Close);
    auto ind = rs(3, bench);
    // Ratios 1, 2, NaN (bar without a price, skipped by the average), 3, 4.
    std::vector<Bar> bars = priced({{1, 2.0}, {2, 4.0}, {3, 6.0}, {4, 6.0}, {5, 8.0}});
    bars[2].close = kNoValue;
    const auto pts = ind->init(bars);
    const std::vector<double> ma = {kNoValue, kNoValue, kNoValue, 2.0, 3.0};
    for (std::size_t i = 0; i < pts.size(); ++i) {
        if (std::isnan(ma[i])) {
            EXPECT_TRUE(std::isnan(pts[i].values[1])) << i;
        } else {
            EXPECT_DOUBLE_EQ(pts[i].values[1], ma[i]) << i;
        }
    }
    // reset empties the window and keeps the benchmark.
    ind->reset();
    EXPECT_DOUBLE_EQ(ind->commit_bar(kx_test::flat(9, 4.0)).values[0], 2.0);
    EXPECT_TRUE(std::isnan(ind->commit_bar(kx_test::flat(10, 4.0)).values[1]));
}

TEST(IndicatorRelativeStrength, SeriesFromBars) {
    struct Case {
        const char* name;
        std::vector<Bar> bars;
        std::vector<BenchmarkPoint> want;
    };
    const std::vector<Case> cases = {
        {"unsorted, first of equal times kept",
         priced({{2, 10.0}, {1, 20.0}, {2, 30.0}}),
         {{1, 20.0}, {2, 10.0}}},
        {"consecutive equal times keep the last", priced({{1, 10.0}, {1, 20.0}}), {{1, 20.0}}},
        {"prices not above 0 or not finite skipped",
         priced({{1, 0.0}, {2, -1.0}, {3, kNoValue}, {4, 5.0}}),
         {{4, 5.0}}},
        {"in order", priced({{1, 1.0}, {2, 2.0}, {5, 3.0}}), {{1, 1.0}, {2, 2.0}, {5, 3.0}}},
    };
    for (const auto& c : cases) {
        const auto series = BenchmarkSeries::from_bars(c.bars, PriceSource::Close);
        EXPECT_EQ(std::vector<BenchmarkPoint>(series.points().begin(), series.points().end()), c.want)
            << c.name;
        EXPECT_EQ(series.live_tail(), nullptr);
    }
}

// Live updates equal commits bit for bit while the chart session moves the tail, and a
// checkpoint reads the same cell.
TEST(IndicatorRelativeStrength, LiveEqualsCommitWithAMovingTail) {
    const auto bars = kx_test::random_bars(11, 400, 1709856000000, 60000);
    const auto bench_bars = kx_test::random_bars(12, 300, 1709856000000 - 30000, 60000);
    auto cell = std::make_shared<BenchmarkLiveTail>();
    const auto series =
        BenchmarkSeries::with_live_tail(BenchmarkSeries::from_bars(bench_bars, PriceSource::Close), cell);
    auto ind = rs(5, series);
    std::size_t finite_values = 0;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        {
            std::lock_guard lock(cell->mu);
            cell->value = std::pair{bars[i].time - 1000, 50.0 + static_cast<double>(i % 7)};
        }
        const IndicatorPoint live = ind->update_live(bars[i]);
        auto copy = ind->checkpoint();
        const IndicatorPoint committed = ind->commit_bar(bars[i]);
        ASSERT_TRUE(kx_test::same_bits(live, committed)) << i;
        ASSERT_TRUE(kx_test::same_bits(copy->update_live(bars[i]), live)) << i;
        finite_values += std::isfinite(committed.values[1]) ? 1 : 0;
    }
    EXPECT_GT(finite_values, 300u);
    // The copy shares the cell: a new tail price shows in both.
    auto copy = ind->checkpoint();
    const Bar late = kx_test::flat(bars.back().time + 60000, 100.0);
    {
        std::lock_guard lock(cell->mu);
        cell->value = std::pair{late.time, 25.0};
    }
    EXPECT_DOUBLE_EQ(ind->update_live(late).values[0], 4.0);
    EXPECT_DOUBLE_EQ(copy->update_live(late).values[0], 4.0);
}

// One indicator asked about times in any order finds the same benchmark points as a fresh search.
TEST(IndicatorRelativeStrength, SearchFromTheLastPointAgreesWithAFreshSearch) {
    const auto bench = kx_test::random_bars(21, 300, 1'000'000, 60'000);
    const auto series = BenchmarkSeries::from_bars(bench, PriceSource::Close);
    auto ind = rs(0, series);
    std::mt19937_64 rng(5);
    std::uniform_int_distribution<std::int64_t> at(0, 2'000'000 + 300 * 60'000);
    for (int i = 0; i < 2000; ++i) {
        // Mostly forward in small steps, now and then anywhere.
        const std::int64_t t = i % 7 == 0 ? at(rng) : 1'000'000 + (i % 300) * 60'000 + (i % 3) * 20'000;
        const IndicatorPoint p = ind->commit_bar(kx_test::flat(t, 50.0));
        const double b = series.value_at(t);
        if (std::isnan(b)) {
            ASSERT_TRUE(std::isnan(p.values[0])) << t;
        } else {
            ASSERT_EQ(p.values[0], 50.0 / b) << t;
        }
    }
}

// The column path gives the commits' values bit for bit, and leaves the indicator where the
// commits do, over long runs it may take several windows at a time: bars before the
// benchmark's first point, stretches the benchmark does not cover (its last value holds),
// a missing price and a ratio out of range after many whole windows, a bar out of time
// order, and a live tail newer than the last point.
TEST(IndicatorRelativeStrength, ColumnInitMatchesCommitsBitForBit) {
    struct Layout {
        const char* name;
        bool (*covered)(std::size_t i, std::size_t p); // bar i has a benchmark point beside it
        double (*price)(std::size_t i, std::size_t p);
        bool tail;
    };
    const auto every = [](std::size_t, std::size_t) { return true; };
    const auto walk = [](std::size_t i, std::size_t) {
        return 100.0 + 0.37 * std::sin(static_cast<double>(i)) + 1e-3 * static_cast<double>(i % 7);
    };
    const std::vector<Layout> layouts = {
        {"dense", every, walk, false},
        {"benchmark from the third window", [](std::size_t i, std::size_t p) { return i > 2 * p; }, walk,
         false},
        {"stretches without benchmark points",
         [](std::size_t i, std::size_t p) { return i / (3 * p) % 2 == 0; }, walk, false},
        {"a gap and an overflow after whole windows", every,
         [](std::size_t i, std::size_t p) {
             return i == 9 * p + 3    ? kNoValue
                    : i == 13 * p + 1 ? 1e308
                                      : 50.0 + 0.01 * static_cast<double>(i % 11);
         },
         false},
        {"a live tail", every, walk, true},
    };
    for (const std::size_t p : {2, 3, 20}) {
        for (const Layout& layout : layouts) {
            for (const std::size_t n : {4 * p, 9 * p + 2, 17 * p + 1, 40 * p + 7}) {
                SCOPED_TRACE(std::string(layout.name) + " p=" + std::to_string(p) +
                             " n=" + std::to_string(n));
                // One-minute bars; the benchmark's points half a minute before every third bar.
                std::vector<Bar> bars, bench;
                for (std::size_t i = 0; i < n + 2 * p; ++i) {
                    const std::int64_t t = static_cast<std::int64_t>(i) * 60000;
                    bars.push_back(kx_test::flat(t, layout.price(i, p)));
                    if (i % 3 == 0 && layout.covered(i, p)) {
                        bench.push_back(kx_test::flat(t - 30000, 0.5 + 1e-4 * static_cast<double>(i % 13)));
                    }
                }
                // Out of order: the benchmark is searched afresh.
                std::swap(bars[5 * p].time, bars[5 * p + 1].time);
                auto series = BenchmarkSeries::from_bars(bench, PriceSource::Close);
                if (layout.tail) {
                    series =
                        BenchmarkSeries::with_live_tail(series, tail_at(bench.back().time + 60000, 0.75));
                }
                ASSERT_EQ(kx_test::columns_then_commits(*rs(p, series), bars, n, rs(p, series)->init(bars)),
                          "");
            }
        }
    }
}
