// Drawing evaluation: the levels of a trend line, a channel and a seven-level Fibonacci
// retracement at one bar, each beside a plain loop that computes the same levels into a fixed
// array (no map, no names): the price of the named, allocated result.
#include <array>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "kx_math/drawings.hpp"

namespace {

using kx_model::DrawingKind;
using kx_model::DrawingObject;

DrawingObject drawing(DrawingKind kind, std::vector<double> prices) {
    DrawingObject d;
    d.id = "bench";
    d.symbol_id = kx_model::SymbolId::from_str("US:NASDAQ:AAPL").value();
    d.kind = kind;
    for (double p : prices)
        d.anchors.push_back({0, p, std::nullopt});
    d.style.color = "#000000";
    return d;
}

const std::vector<double> kIndices{10.0, 20.0, 15.0};

// Targets inside every window, varied so the work is not hoisted out of the loop.
double target(std::size_t i) {
    return 10.0 + static_cast<double>(i % 11);
}

void run(benchmark::State& state, const DrawingObject& d) {
    std::size_t i = 0;
    for (auto _ : state) {
        auto levels = kx_math::drawings::evaluate_drawing_prices(d, kIndices, target(i++), 1.0);
        benchmark::DoNotOptimize(levels);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_EvaluateTrendLine(benchmark::State& state) {
    run(state, drawing(DrawingKind::TrendLine, {100, 110}));
}
void BM_EvaluateChannel(benchmark::State& state) {
    run(state, drawing(DrawingKind::Channel, {100, 110, 120}));
}
void BM_EvaluateFib7(benchmark::State& state) {
    run(state, drawing(DrawingKind::Fib, {100, 200}));
}

// Baselines: the same arithmetic into a fixed array.
template <std::size_t N, class F>
void run_plain(benchmark::State& state, F levels) {
    std::size_t i = 0;
    std::array<double, N> out{};
    for (auto _ : state) {
        levels(target(i++), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_PlainTrendLine(benchmark::State& state) {
    const double p0 = 100, p1 = 110, i0 = 10, i1 = 20;
    run_plain<1>(state, [&](double x, std::array<double, 1>& out) {
        const double t = (x - i0) / (i1 - i0);
        out[0] = t >= -1e-9 && t <= 1.000000001 ? p0 + (p1 - p0) * t : NAN;
    });
}

void BM_PlainChannel(benchmark::State& state) {
    const double p0 = 100, p1 = 110, p2 = 120, i0 = 10, i1 = 20, i2 = 15;
    run_plain<3>(state, [&](double x, std::array<double, 3>& out) {
        const double t = (x - i0) / (i1 - i0);
        const double base = p0 + t * (p1 - p0);
        const double offset = p2 - (p0 + (i2 - i0) / (i1 - i0) * (p1 - p0));
        out[0] = std::max(base, base + offset);
        out[1] = std::min(base, base + offset);
        out[2] = base + offset / 2;
    });
}

void BM_PlainFib7(benchmark::State& state) {
    static constexpr double ratios[] = {0, 0.236, 0.382, 0.5, 0.618, 0.786, 1};
    const double p0 = 100, p1 = 200, i0 = 10, i1 = 20;
    run_plain<7>(state, [&](double x, std::array<double, 7>& out) {
        const bool inside = x >= i0 - 1e-9 && x <= i1 + 1e-9;
        for (std::size_t k = 0; k < 7; ++k)
            out[k] = inside ? p1 + (p0 - p1) * ratios[k] : NAN;
    });
}

} // namespace

BENCHMARK(BM_EvaluateTrendLine);
BENCHMARK(BM_PlainTrendLine);
BENCHMARK(BM_EvaluateChannel);
BENCHMARK(BM_PlainChannel);
BENCHMARK(BM_EvaluateFib7);
BENCHMARK(BM_PlainFib7);
