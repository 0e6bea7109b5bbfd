// Indicator columns of a chart: compute_chart_indicators over a session of 50,000 minutes with
// five indicators, from the request to the KXI1 bytes (specs read, session copied, indicators
// run on the blocking pool, re-lock, install, encoding), beside the plain init_from_bars of the
// same five indicators over the same bars, and beside the column pass plus the KXI1 encoding
// alone (the work the command cannot avoid); and the copy a request takes under the session
// lock. Each reports its 95th percentile.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_chart_fixture.hpp"
#include "bench_timing.hpp"

#include "kx_datahub/rt/runtime.hpp"
#include "kx_math/indicators/registry.hpp"
#include "kx_math/indicators/snapshot.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/chart_indicator_commands.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using kx_model::Bar;
namespace chart = nuvor_desktop::chart;
namespace rt = kx_datahub::rt;

using nuvor_bench::timed_p95;

constexpr std::size_t kBars = 50'000;
constexpr std::string_view kKey = "main:bench";
constexpr std::string_view kFive = R"([{"kind":"SMA","params":{"period":20}},
    {"kind":"EMA","params":{"period":20}},{"kind":"WMA","params":{"period":20}},
    {"kind":"BOLL","params":{"period":20,"stdDev":2}},{"kind":"VWAP","params":{}}])";

std::vector<Bar> minutes() {
    return nuvor_bench::random_walk_minutes(kBars, 23);
}

std::vector<kx_math::IndicatorSpecRequest> five_requests() {
    return *kx_model::json::from_value<std::vector<kx_math::IndicatorSpecRequest>>(
        *kx_model::json::parse(kFive));
}

std::vector<kx_math::IndicatorSpec> five_specs() {
    std::vector<kx_math::IndicatorSpec> out;
    for (const auto& r : five_requests())
        out.push_back(*kx_math::IndicatorSpec::from_request(r));
    return out;
}

std::unique_ptr<kx_math::StreamingIndicator> make(const kx_math::IndicatorSpec& s) {
    return std::move(*kx_math::IndicatorRegistry::with_vwap_seed(s, kx_model::Market::Us, std::nullopt));
}

// An AppState over a database in a temporary folder with one chart of 50,000 minutes.
struct LoadedChart {
    testkit::TempDir dir;
    rt::Runtime runtime{{2, 2}};
    std::shared_ptr<nuvor_desktop::AppState> state;
    std::vector<Bar> bars = minutes();

    LoadedChart() {
        state = nuvor_desktop::AppState::with_sqlite(
            runtime.executor(), *kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite"));
        const auto token = state->chart_sessions.begin_load(kKey, state->next_id);
        chart::PreparedHistory h;
        h.symbol = *kx_model::SymbolId::from_str("US:NASDAQ:AAPL");
        h.timeframe = kx_model::Timeframe::M1;
        h.bars = bars;
        h.raw_bars = bars;
        h.meta.set_source("bench");
        (void)state->chart_sessions.install_history(kKey, token, std::move(h));
    }
};

void BM_ComputeChartIndicators_50000_5(benchmark::State& state) {
    LoadedChart chart_state;
    const auto requests = five_requests();
    timed_p95(state, [&] {
        auto bytes = rt::block_on(chart_state.runtime, nuvor_desktop::compute_chart_indicators(
                                                           chart_state.state, std::string(kKey), requests));
        if (!bytes || bytes->size() < 8 * 7 * kBars)
            state.SkipWithError("the computation failed");
        benchmark::DoNotOptimize(bytes);
    });
}

// The first hold of the session lock: the copy of the bars a request computes over.
void BM_IndicatorSnapshotCopy_50000(benchmark::State& state) {
    LoadedChart chart_state;
    timed_p95(state, [&] {
        auto snapshot = chart::take_indicator_snapshot(chart_state.state->chart_sessions, kKey);
        if (!snapshot || snapshot->bars.size() != kBars)
            state.SkipWithError("no snapshot");
        benchmark::DoNotOptimize(snapshot);
    });
}

void BM_PlainInitFromBars_50000_5(benchmark::State& state) {
    const auto bars = minutes();
    const auto specs = five_specs();
    timed_p95(state, [&] {
        for (const auto& s : specs) {
            kx_math::StreamingIndicatorSession session(make(s));
            auto points = session.init_from_bars(bars, false);
            benchmark::DoNotOptimize(points);
        }
    });
}

void BM_ColumnsAndKxi1_50000_5(benchmark::State& state) {
    const auto bars = minutes();
    const auto specs = five_specs();
    timed_p95(state, [&] {
        std::vector<kx_math::IndicatorSeriesColumn> columns;
        for (const auto& s : specs) {
            kx_math::StreamingIndicatorSession session(make(s));
            auto values = session.init_columns_from_bars(bars, false);
            for (std::size_t k = 0; k < values.size(); ++k)
                columns.push_back(
                    {{session.spec_hash(), std::string(session.output_key_at(k)), ""}, std::move(values[k])});
        }
        auto bytes = kx_math::encode_indicator_snapshot(bars.size(), columns, 0);
        benchmark::DoNotOptimize(bytes);
    });
}

} // namespace

BENCHMARK(BM_ComputeChartIndicators_50000_5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndicatorSnapshotCopy_50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainInitFromBars_50000_5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColumnsAndKxi1_50000_5)->Unit(benchmark::kMillisecond);
