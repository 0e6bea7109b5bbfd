/*
 * Times a hand-written indicator loop against the engine's version of the same indicator over one
 * shared series of a million bars. Each run_ function prepares the two sides as closures and hands
 * them to paired, which alternates them and reports nanoseconds per bar and their ratio as
 * counters. The plain loops are templates over a sink, so one loop body can fill either bare
 * arrays or a list of points. The column pair also compares the values of both sides, since a
 * ratio means little if they compute different things. The macro at the end registers the three
 * pairs for one indicator.
 */
#pragma once

// The pairing of indicator benchmarks: the bar series, the sinks a plain loop writes into, the
// alternating runs of a plain loop and the engine, and the three pairs each built-in is measured
// in (see bench_indicators.cpp).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "kx_math/indicators/builtins.hpp"
#include "kx_math/indicators/registry.hpp"

namespace benchpairs {

using kx_model::Bar;
using kx_model::Market;
using namespace kx_math;

// Also the divisor in ns_per_bar, so whatever is timed there has to walk the whole series once.
constexpr std::size_t kBars = 1000000;
// Measured rounds of each pair, after one warm-up round.
constexpr int kRounds = 11;

// Built once, on the first call, and shared by the benchmarks. The fixed seed gives each run of
// the program the same prices, so timings can be compared between runs.
inline const std::vector<Bar>& bars() {
    static const std::vector<Bar> v = [] {
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::vector<Bar> out;
        out.reserve(kBars);
        double price = 100.0;
        std::int64_t t = 1577836800000; // 2020-01-01, one-minute bars
        for (std::size_t i = 0; i < kBars; ++i) {
            // A random walk: u - 0.5 lies between -0.5 and 0.5, so the close moves by at most 0.1
            // % per bar.
            price *= 1.0 + (u(rng) - 0.5) * 0.002;
            const double o = price * (1.0 + (u(rng) - 0.5) * 0.001);
            // Starting from the larger of open and close, and the low from the smaller, keeps low
            // <= open, close <= high in each bar.
            const double h = std::max(o, price) * (1.0 + u(rng) * 0.001);
            const double l = std::min(o, price) * (1.0 - u(rng) * 0.001);
            out.push_back({t, o, h, l, price, std::floor(u(rng) * 1000.0)});
            t += 60000;
        }
        return out;
    }();
    return v;
}

// Where a plain loop writes its values, taken by value so that the loop holds it in registers:
// one array per output, or the same list of IndicatorPoint records that `init` returns.
struct ColumnSink {
    // Room for four outputs, so an indicator measured through this sink may not have more. Unused
    // entries stay null.
    double* cols[4] = {};
    void row(std::size_t, std::int64_t, std::uint8_t) {}
    void put(std::size_t i, std::size_t k, double v) { cols[k][i] = v; }
};

// Appends one point per bar, so a loop must call row for bar i, in order, before any put for i. It
// holds a plain pointer to the caller's list, and copies of the sink therefore write to the same
// points.
struct PointSink {
    std::vector<IndicatorPoint>* points;
    void row(std::size_t, std::int64_t time, std::uint8_t count) { points->emplace_back(time, count); }
    void put(std::size_t i, std::size_t k, double v) { (*points)[i].values[k] = v; }
};

// Sorts its own copy and leaves the caller's samples in order. The list must not be empty. Eleven
// samples give the sixth smallest; an even count gives the mean of the middle two, so 1, 2, 4, 10
// gives 3.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) * 0.5;
}

template <class F>
double ns_per_bar(F& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(kBars);
}

// Runs the plain loop and the engine alternately and reports both and their ratio.
template <class P, class E>
void paired(benchmark::State& state, P plain, E engine) {
    std::vector<double> plain_ns, engine_ns, ratios;
    for (auto _ : state) {
        // One untimed run of each side first, so that first-touch page faults on the output arrays
        // and cold caches don't fall into the first round.
        plain();
        engine();
        for (int r = 0; r < kRounds; ++r) {
            double a = 0.0, b = 0.0;
            // Swapping the order each round spreads any advantage of running second over both
            // sides; with eleven rounds the plain loop goes first six times and the engine five.
            if (r % 2 == 0) {
                a = ns_per_bar(plain);
                b = ns_per_bar(engine);
            } else {
                b = ns_per_bar(engine);
                a = ns_per_bar(plain);
            }
            plain_ns.push_back(a);
            engine_ns.push_back(b);
            // Taken within one round, where both sides saw similar machine conditions. 2 ns plain
            // and 3 ns engine give 1.5, so above 1 the engine is slower. The reported ratio is the
            // median of these and need not equal engine_ns / plain_ns.
            ratios.push_back(b / a);
        }
    }
    state.counters["plain_ns"] = median(plain_ns);
    state.counters["engine_ns"] = median(engine_ns);
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
}

// Moves the indicator out of the registry's result, so the caller owns it. The result is
// dereferenced unchecked: the spec must be one the registry accepts.
inline std::unique_ptr<StreamingIndicator> make(const IndicatorSpec& spec, Market market) {
    return std::move(*IndicatorRegistry::with_context(spec, market, std::nullopt));
}

using PlainLoop = void (*)(std::span<const Bar>, ColumnSink);
using PlainPointsLoop = void (*)(std::span<const Bar>, PointSink);

// The column path of an indicator into arrays allocated once.
inline void run_columns_of(benchmark::State& state, PlainLoop loop, std::unique_ptr<StreamingIndicator> ind) {
    // Arrays, sink and views are set up before the timing and reused by each run, so allocation is
    // not measured. The views and sink point into these vectors, which must not be resized
    // afterwards.
    const std::span<const Bar> b = bars();
    const std::size_t outputs = ind->output_count();
    std::vector<std::vector<double>> plain_cols(outputs, std::vector<double>(b.size()));
    std::vector<std::vector<double>> engine_cols(outputs, std::vector<double>(b.size()));
    ColumnSink sink;
    std::vector<std::span<double>> views;
    for (std::size_t k = 0; k < outputs; ++k) {
        sink.cols[k] = plain_cols[k].data();
        views.emplace_back(engine_cols[k]);
    }
    paired(
        state,
        [&] {
            // The sink is passed by value, but its pointers lead to the same arrays. ClobberMemory
            // makes the compiler treat the stored values as read, so it can't discard them.
            loop(b, sink);
            benchmark::ClobberMemory();
        },
        [&] {
            ind->init_columns(b, views);
            benchmark::ClobberMemory();
        });
    // How far the plain loop's values are from the engine's (relative; NaN against NaN agrees).
    double worst = 0.0;
    for (std::size_t k = 0; k < outputs; ++k) {
        for (std::size_t i = 0; i < b.size(); ++i) {
            const double x = plain_cols[k][i], y = engine_cols[k][i];
            // NaN on one side only means the two disagree on where values begin; infinity then
            // survives each later max and shows up in the counter.
            if (std::isnan(x) != std::isnan(y)) {
                worst = INFINITY;
            } else if (!std::isnan(x)) {
                // Relative to the engine's value: 100.001 against 100 gives 0.00001. The floor of
                // 1e-12 avoids dividing by zero.
                worst = std::max(worst, std::abs(x - y) / std::max(std::abs(y), 1e-12));
            }
        }
    }
    state.counters["plain_diff"] = worst;
}

inline void run_columns(benchmark::State& state, PlainLoop loop, const IndicatorSpec& spec, Market market) {
    run_columns_of(state, loop, make(spec, market));
}

// A session's columns, allocated by each run, beside the plain loop writing into columns
// allocated the same way.
inline void run_session(benchmark::State& state, PlainLoop loop, const IndicatorSpec& spec, Market market) {
    StreamingIndicatorSession session(make(spec, market));
    const std::span<const Bar> b = bars();
    const std::size_t outputs = session.output_count();
    paired(
        state,
        [&] {
            // Allocated and freed inside the timed closure on purpose, because the session's call
            // also returns columns of its own each time.
            std::vector<std::vector<double>> cols(outputs);
            ColumnSink sink;
            for (std::size_t k = 0; k < outputs; ++k) {
                cols[k].resize(b.size());
                sink.cols[k] = cols[k].data();
            }
            loop(b, sink);
            benchmark::DoNotOptimize(cols.front().data());
        },
        [&] {
            auto cols = session.init_columns_from_bars(b, true);
            benchmark::DoNotOptimize(cols.front().data());
        });
}

// init's list of points beside the plain loop filling the same list.
inline void run_points(benchmark::State& state, PlainPointsLoop loop, const IndicatorSpec& spec,
                       Market market) {
    auto ind = make(spec, market);
    const std::span<const Bar> b = bars();
    paired(
        state,
        [&] {
            std::vector<IndicatorPoint> points;
            // Reserving up front keeps regrowth of the list out of the plain loop's time.
            points.reserve(b.size());
            loop(b, PointSink{&points});
            benchmark::DoNotOptimize(points.data());
        },
        [&] {
            auto points = ind->init(b);
            benchmark::DoNotOptimize(points.data());
        });
}

// FN is a loop template, instantiated once per sink type. The spec comes last as variadic
// arguments because the preprocessor splits a braced spec at its commas and __VA_ARGS__ joins it
// again. Iterations(1) is enough, since paired repeats the work itself. The final line has no
// semicolon; the place of use supplies it.
#define PAIRED_BENCH(NAME, FN, MARKET, ...)                                                                  \
    void BM_Columns_##NAME(benchmark::State& s) {                                                            \
        run_columns(s, FN<ColumnSink>, __VA_ARGS__, MARKET);                                                 \
    }                                                                                                        \
    void BM_Session_##NAME(benchmark::State& s) {                                                            \
        run_session(s, FN<ColumnSink>, __VA_ARGS__, MARKET);                                                 \
    }                                                                                                        \
    void BM_Points_##NAME(benchmark::State& s) {                                                             \
        run_points(s, FN<PointSink>, __VA_ARGS__, MARKET);                                                   \
    }                                                                                                        \
    BENCHMARK(BM_Columns_##NAME)->Name("Columns/" #NAME)->Iterations(1)->Unit(benchmark::kMillisecond);      \
    BENCHMARK(BM_Session_##NAME)->Name("Session/" #NAME)->Iterations(1)->Unit(benchmark::kMillisecond);      \
    BENCHMARK(BM_Points_##NAME)->Name("Points/" #NAME)->Iterations(1)->Unit(benchmark::kMillisecond)

} // namespace benchpairs
