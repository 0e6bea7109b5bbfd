// Strict JSON layer against nlohmann-json on the same documents, in the same run.
//
// The figure that matters: reading a 100,000-bar array of objects into std::vector<Bar>
// (BM_JsonReadBars) against nlohmann's parse alone of the same text (BM_NlohmannParseBars).

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "kx_model/bar.hpp"
#include "kx_model/json.hpp"

namespace {

namespace json = kx_model::json;
using kx_model::Bar;

const std::string& bars_text() {
    static const std::string text = [] {
        std::vector<Bar> bars;
        bars.reserve(100000);
        double price = 187.31;
        for (int i = 0; i < 100000; ++i) {
            // Prices on a cent grid with a drift; volumes mostly integral, some fractional.
            const double step = ((i * 7919) % 201 - 100) / 100.0;
            Bar b;
            b.time = 1700000000000 + static_cast<std::int64_t>(i) * 60000;
            b.open = price;
            price = std::max(1.0, std::round((price + step) * 100.0) / 100.0);
            b.close = price;
            b.high = std::max(b.open, b.close) + 0.05 * (i % 4);
            b.low = std::min(b.open, b.close) - 0.03 * (i % 3);
            b.volume = (i % 5 == 0) ? 1234.5 + i : 10000.0 + (i * 37) % 90000;
            bars.push_back(b);
        }
        return json::to_text(bars);
    }();
    return text;
}

void BM_JsonReadBars(benchmark::State& state) {
    const std::string& text = bars_text();
    for (auto _ : state) {
        auto bars = json::from_text<std::vector<Bar>>(text);
        if (!bars || bars->size() != 100000)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(bars);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonReadBars)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseBars(benchmark::State& state) {
    const std::string& text = bars_text();
    for (auto _ : state) {
        auto doc = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseBars)->Unit(benchmark::kMillisecond);

// The same bars through parsed values: text to Value, then Value to bars.
void BM_JsonParseValueThenReadBars(benchmark::State& state) {
    const std::string& text = bars_text();
    for (auto _ : state) {
        auto v = json::parse(text);
        auto bars = json::from_value<std::vector<Bar>>(*v);
        benchmark::DoNotOptimize(bars);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseValueThenReadBars)->Unit(benchmark::kMillisecond);

void BM_JsonWriteBars(benchmark::State& state) {
    const auto bars = *json::from_text<std::vector<Bar>>(bars_text());
    for (auto _ : state) {
        std::string out = json::to_text(bars);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_JsonWriteBars)->Unit(benchmark::kMillisecond);

void BM_NlohmannDumpBars(benchmark::State& state) {
    const auto doc = nlohmann::json::parse(bars_text());
    for (auto _ : state) {
        std::string out = doc.dump();
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_NlohmannDumpBars)->Unit(benchmark::kMillisecond);

} // namespace
