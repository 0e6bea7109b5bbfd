// Custom indicators on the interface thread and in a chart: list_indicators with 50 saved
// formulas of about 100 operations each (read from the store and compiled on every call) beside
// the built-in catalog alone; and compute_chart_indicators over 5,000 minutes with a saved
// MA(C, 20) beside the built-in SMA(20) through the same command. Each reports its 95th
// percentile.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_chart_fixture.hpp"
#include "bench_timing.hpp"

#include "kx_datahub/rt/runtime.hpp"
#include "kx_math/formula/compile.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/chart_indicator_commands.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace chart = nuvor_desktop::chart;
namespace rt = kx_datahub::rt;
using nuvor_bench::timed_p95;

// begin_load, install_history and the command in run() take this same key; a different one in any
// of them would ask about a pane that holds no bars.
constexpr std::string_view kKey = "main:bench";

// A formula of about 100 operations: three outputs over sums of moving averages.
std::string hundred_op_formula(int salt) {
    std::string out;
    for (int o = 0; o < 3; ++o) {
        out += fmt::format("O{} : ", o);
        // Salt moves the periods by 0 to 6 and 3 * t + o runs from 0 to 32 without repeating, so
        // the 33 averages of one formula have different periods. With salt 0 they run from 2 to
        // 34: O0 has 2, 5, up to 32, and O1 has 3, 6, up to 33.
        for (int t = 0; t < 11; ++t)
            out += fmt::format("{}MA(C, {})", t ? " + " : "", 2 + salt % 7 + 3 * t + o);
        out += ";\n";
    }
    return out;
}

struct SavedFormulas {
    testkit::TempDir dir;
    std::shared_ptr<kx_storage::SqliteStore> store =
        *kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite");

    SavedFormulas() {
        // The ids run from cf_bench_0 to cf_bench_49, and the list benchmark looks for the last of
        // them. The texts repeat every seven formulas, since the salt enters modulo 7, but each is
        // stored as a row of its own.
        for (int i = 0; i < 50; ++i)
            (void)store->upsert_custom_indicator({fmt::format("cf_bench_{}", i), fmt::format("Bench {}", i),
                                                  "", "MAIN", hundred_op_formula(i), "",
                                                  1'700'000'000'000 + i});
    }
};

void BM_ListIndicators_Builtins(benchmark::State& state) {
    timed_p95(state, [&] {
        auto json = nuvor_desktop::indicator_catalog_json(nullptr);
        benchmark::DoNotOptimize(json);
    });
}

void BM_ListIndicators_50Saved100Ops(benchmark::State& state) {
    SavedFormulas saved;
    // Salt changes only the periods, so formula 0 has the same shape as the other 49 and its count
    // is reported for all of them. It is compiled before the timed part.
    state.counters["ops"] =
        static_cast<double>(kx_math::formula::compile_formula(hundred_op_formula(0))->ops.size());
    timed_p95(state, [&] {
        auto json = nuvor_desktop::indicator_catalog_json(saved.store.get());
        // The last row saved has to appear in the output, or the run would be timing a shorter
        // list than its name says. The search runs inside the timed callable and is part of the
        // measured time.
        if (json.find("cf_bench_49") == std::string::npos)
            state.SkipWithError("a saved formula is missing");
        benchmark::DoNotOptimize(json);
    });
}

// One chart of 5,000 minutes over a database that holds the MA(C, 20) formula.
struct FormulaChart {
    // Members are destroyed in reverse order, so the database outlives the runtime and the state
    // that use it. It already holds the fifty bench formulas; with cf_ma20 added below there are
    // 51.
    SavedFormulas saved;
    rt::Runtime runtime{{2, 2}};
    std::shared_ptr<nuvor_desktop::AppState> state;

    FormulaChart() {
        (void)saved.store->upsert_custom_indicator({"cf_ma20", "MA 20", "", "MAIN", "M : MA(C, 20);", "", 0});
        state = nuvor_desktop::AppState::with_sqlite(runtime.executor(), saved.store);
        const auto token = state->chart_sessions.begin_load(kKey, state->next_id);
        chart::PreparedHistory h;
        h.symbol = *kx_model::SymbolId::from_str("US:NASDAQ:AAPL");
        h.timeframe = kx_model::Timeframe::M1;
        // The fixed seed yields the same 5,000 bars each time, so the built-in and the custom run
        // compute over equal input.
        h.bars = nuvor_bench::random_walk_minutes(5000, 29);
        h.raw_bars = h.bars;
        h.meta.set_source("bench");
        (void)state->chart_sessions.install_history(kKey, token, std::move(h));
    }

    void run(benchmark::State& bench, std::string_view specs) {
        // The JSON is parsed once, outside the timed part. Both results are dereferenced
        // unchecked, so specs has to be a valid list of requests, as the literals passed below
        // are.
        const auto requests = *kx_model::json::from_value<std::vector<kx_math::IndicatorSpecRequest>>(
            *kx_model::json::parse(specs));
        timed_p95(bench, [&] {
            auto bytes = rt::block_on(
                runtime, nuvor_desktop::compute_chart_indicators(state, std::string(kKey), requests));
            // One output column is 5,000 values of 8 bytes, 40,000 bytes, so a shorter reply
            // cannot hold the column that either spec asks for.
            if (!bytes || bytes->size() < 8 * 5000)
                bench.SkipWithError("the computation failed");
            benchmark::DoNotOptimize(bytes);
        });
    }
};

void BM_ComputeChartIndicators_5000_Sma20(benchmark::State& state) {
    FormulaChart chart_state;
    chart_state.run(state, R"([{"kind":"SMA","params":{"period":20}}])");
}

void BM_ComputeChartIndicators_5000_CustomMa20(benchmark::State& state) {
    FormulaChart chart_state;
    // The part after CUSTOM: is the id the formula was saved under. No params are given because
    // the period 20 is written in the formula's own text.
    chart_state.run(state, R"([{"kind":"CUSTOM:cf_ma20"}])");
}

} // namespace

BENCHMARK(BM_ListIndicators_Builtins)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListIndicators_50Saved100Ops)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputeChartIndicators_5000_Sma20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ComputeChartIndicators_5000_CustomMa20)->Unit(benchmark::kMillisecond);
