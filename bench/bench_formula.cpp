// The formula language beside its baselines, in the same run:
//   Formula/MA20         MA(C, 20) as a formula over 1,000,000 bars beside the built-in SMA(20)
//                        over the same bars, both through init_columns ("plain_ns" is the
//                        built-in, "engine_ns" the formula, "ratio" formula / built-in);
//   Formula/12outputs    a formula of twelve moving averages beside the built-in SMA(20), with
//                        the formula's time per bar and per output ("engine_ns_per_output");
//   Formula/Compile512   compiling a 512-op formula of 32768 bytes beside tokenizing the same
//                        source, in microseconds per call ("tokenize_us", "compile_us").
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_indicator_pairs.hpp"
#include "kx_math/formula/compile.hpp"
#include "kx_math/formula/runtime.hpp"
#include "kx_math/formula/tokens.hpp"

namespace {

using namespace benchpairs;
namespace formula = kx_math::formula;

std::unique_ptr<StreamingIndicator> formula_indicator(std::string_view source) {
    auto compiled = formula::compile_formula(source);
    if (!compiled) {
        std::abort();
    }
    auto shared = std::make_shared<const formula::CompiledFormula>(std::move(*compiled));
    return std::make_unique<formula::FormulaStreamingIndicator>(
        spec::Custom{"bench", shared->formula_hash, {}, 0, shared}, shared);
}

// The formula's columns beside the built-in SMA(20)'s, each into arrays allocated once.
void formula_beside_sma(benchmark::State& state, std::string_view source) {
    const std::span<const Bar> b = bars();
    auto sma = make(spec::Sma{20, PriceSource::Close}, Market::Crypto);
    auto mine = formula_indicator(source);
    std::vector<double> sma_col(b.size());
    const std::vector<std::span<double>> sma_views = {std::span<double>(sma_col)};
    std::vector<std::vector<double>> cols(mine->output_count(), std::vector<double>(b.size()));
    std::vector<std::span<double>> views;
    for (auto& c : cols) {
        views.emplace_back(c);
    }
    paired(
        state,
        [&] {
            sma->init_columns(b, sma_views);
            benchmark::ClobberMemory();
        },
        [&] {
            mine->init_columns(b, views);
            benchmark::ClobberMemory();
        });
    state.counters["engine_ns_per_output"] =
        state.counters["engine_ns"].value / static_cast<double>(mine->output_count());
    // MA(C, 20) gives the built-in's values; report the largest relative difference.
    double worst = 0.0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const double x = sma_col[i], y = cols[0][i];
        if (std::isnan(x) != std::isnan(y)) {
            worst = INFINITY;
        } else if (!std::isnan(x)) {
            worst = std::max(worst, std::abs(x - y) / std::max(std::abs(x), 1e-12));
        }
    }
    state.counters["diff_output0"] = worst;
}

void BM_Formula_MA20(benchmark::State& state) {
    formula_beside_sma(state, "X : MA(C, 20)");
}

void BM_Formula_12outputs(benchmark::State& state) {
    std::string source;
    for (int i = 0; i < 12; ++i) {
        source += fmt::format("M{} : MA(C, {});\n", i, 20 + 5 * i);
    }
    formula_beside_sma(state, source);
}

// 128 terms of three ops each, joined by 127 additions (511 ops), and one constant output:
// 512 ops, padded with a comment to the full 32768 bytes.
std::string largest_formula() {
    static constexpr std::string_view kTerms[] = {"MA(C, 20)",  "EMA(H, 12)", "STD(L, 10)", "HHV(H, 5)",
                                                  "RSI(C, 14)", "WMA(O, 9)",  "LLV(L, 30)", "SUM(V, 7)"};
    std::string s = "X : ";
    for (int i = 0; i < 128; ++i) {
        s += i == 0 ? "" : " +\n  ";
        s += kTerms[i % 8];
    }
    s += ";\nY : 1;\n// ";
    s.resize(formula::kMaxSourceBytes, 'x');
    return s;
}

void BM_Formula_Compile512(benchmark::State& state) {
    const std::string source = largest_formula();
    {
        auto check = formula::compile_formula(source);
        if (!check || check->ops.size() != formula::kMaxOps) {
            state.SkipWithError("the formula does not compile to 512 ops");
            return;
        }
    }
    std::vector<double> tokenize_us, compile_us;
    const auto time_us = [](auto&& f) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    };
    for (auto _ : state) {
        for (int r = 0; r < 51; ++r) {
            tokenize_us.push_back(time_us([&] { benchmark::DoNotOptimize(formula::tokenize(source)); }));
            compile_us.push_back(
                time_us([&] { benchmark::DoNotOptimize(formula::compile_formula(source)); }));
        }
    }
    state.counters["tokenize_us"] = median(tokenize_us);
    state.counters["compile_us"] = median(compile_us);
    state.counters["ratio"] = median(compile_us) / median(tokenize_us);
}

} // namespace

BENCHMARK(BM_Formula_MA20)->Name("Formula/MA20")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Formula_12outputs)->Name("Formula/12outputs")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Formula_Compile512)->Name("Formula/Compile512")->Iterations(1)->Unit(benchmark::kMillisecond);
