// The plan monitor's signal callback, which runs on a worker's task between evaluations: it emits
// "plan-signal", starts the push dispatch and queues the follow-up (journal, notification, its
// outcome) and returns.
//
// The figure that matters: BM_SignalCallback's p95_us at most 50, beside BM_EmptySignalCallback,
// a callback that does nothing, called the same way. The follow-ups run on the blocking pool
// meanwhile and are waited for after the timing.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "../nuvor-desktop/tests/recording_platform.hpp"
#include "bench_timing.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/json.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/plan_monitor/signal_follow_ups.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace rt = kx_datahub::rt;
using kx_storage::HistoryItem;

HistoryItem bench_signal(std::int64_t id) {
    HistoryItem item;
    item.id = id;
    item.signal.plan_id = "plan" + std::to_string(id % 8);
    item.signal.name = "Breakout";
    item.signal.scope.symbol = *kx_model::SymbolId::from_str("CRYPTO:BINANCE:BTCUSDT");
    item.signal.scope.timeframe = kx_model::Timeframe::M1;
    item.signal.kind = kx_rules::SignalKind::Entry;
    item.signal.price = 101.25;
    item.signal.qty = 1;
    item.signal.position_qty_after = 1;
    item.signal.avg_entry_after = 101.25;
    item.signal.at_ms = 1'700'000'000'000 + id;
    return item;
}

// Calls `callback` once per iteration with a new signal and reports the 95th percentile in µs.
void time_callback(benchmark::State& state, const std::function<void(const HistoryItem&)>& callback) {
    std::vector<double> samples;
    std::int64_t id = 0;
    for (auto _ : state) {
        const HistoryItem item = bench_signal(++id);
        const auto t0 = std::chrono::steady_clock::now();
        callback(item);
        samples.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["p95_us"] = nuvor_bench::p95(std::move(samples));
}

void BM_SignalCallback(benchmark::State& state) {
    testkit::TempDir dir;
    auto store = *kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite");
    rt::Runtime runtime{rt::RuntimeOptions{2, 2}};
    nuvor_desktop::test_support::RecordingPlatform app;
    auto announcement =
        std::make_shared<nuvor_desktop::plan_commands::SignalAnnouncement>(app, store, runtime.executor());
    time_callback(state, [&](const HistoryItem& item) { announcement->announce(item); });
    // Every follow-up ends with "plan-history-recovered".
    const auto done = [&] {
        std::size_t n = 0;
        for (const auto& e : app.events())
            n += e.rfind("plan-history-recovered", 0) == 0;
        return n;
    };
    while (done() < state.iterations())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
BENCHMARK(BM_SignalCallback)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EmptySignalCallback(benchmark::State& state) {
    std::function<void(const HistoryItem&)> empty = [](const HistoryItem& item) {
        benchmark::DoNotOptimize(&item);
    };
    time_callback(state, empty);
}
BENCHMARK(BM_EmptySignalCallback)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
