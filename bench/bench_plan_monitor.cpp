// The plan monitor's handling of one live bar, through a worker's evaluation step on a real hub
// and database file, beside its baselines.
//
// The figures that matter:
//   - BM_PlanWorkerBar/200: forming bars through a worker of 200 plans whose states stay
//     unchanged (their marks wait for the flush, so nothing is written), 64 bars per hand-over
//     to the worker's task: us_per_bar (wall time) within 1.5x of BM_PlanObserveAdvanceLoop/200's,
//     one `MarketSeries::observe` plus 200 `PlanState::advance` calls (copy, advance, compare) in a
//     plain loop;
//   - BM_PlanCrossingToAnnounced/50: a bar crossing one plan's entry with 50 plans on the scope,
//     to the committed and announced signal: p95_ms at most 20 on the WAL file, beside
//     BM_PlanCommitEvaluationAlone, the store's commit of the same change alone.

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_timing.hpp"
#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/json.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/plan_monitor/market_window.hpp"
#include "nuvor_desktop/plan_monitor/monitor.hpp"
#include "nuvor_desktop/sync_bus.hpp"
#include "plan_monitor/worker.hpp"
#include "testkit/fake_adapter.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace rt = kx_datahub::rt;
using kx_model::Bar;
using kx_storage::PlanRecord;
using nuvor_desktop::PlanMonitor;

constexpr std::int64_t kMinute = 60'000;

kx_rules::TradePlan monitor_plan(int i, double entry) {
    const std::string text = fmt::format(
        R"({{"id":"plan{}","name":"plan{}","enabled":true,"scope":{{"symbol":"CRYPTO:BINANCE:BTCUSDT",)"
        R"("timeframe":"1m","adjustment":"NONE"}},"side":"LONG","evaluationMode":"ON_TICK",)"
        R"("exitMode":"SAMPLED_PRICE","triggerPolicy":{{"repeat":"ONCE"}},"logic":{{"type":"GT",)"
        R"("left":{{"ref":"price:last"}},"right":{{"value":{}}},"toleranceAbs":0.0,"tolerancePct":0.0}},)"
        R"("initialQty":1.0,"scaleIns":[],"stopLoss":{{"value":1.0}},"takeProfits":[],"sound":"default"}})",
        i, i, entry);
    return *kx_model::json::from_text<kx_rules::TradePlan>(text);
}

// A monitor on a database file in a temporary folder over a hub with a scripted crypto source,
// and one worker's run state over `plans` plans on its scope (entries at `entry(i)`).
struct WorkerBench {
    testkit::TempDir dir;
    std::shared_ptr<kx_storage::SqliteStore> store =
        *kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite");
    rt::Runtime runtime{rt::RuntimeOptions{2, 2}};
    std::shared_ptr<kx_datahub::UnifiedDataHub> hub;
    std::shared_ptr<PlanMonitor> monitor;
    std::vector<kx_storage::HistoryItem> announced;
    nuvor_desktop::MonitoringCursor cursor;
    std::unique_ptr<nuvor_desktop::plan_monitor::Run> run;
    kx_model::SymbolId btc = *kx_model::SymbolId::from_str("CRYPTO:BINANCE:BTCUSDT");
    std::int64_t forming = 0;

    template <class Entry>
    WorkerBench(int plans, Entry entry) {
        auto crypto = std::make_shared<testkit::FakeAdapter>("crypto-fake");
        auto caps = crypto->capabilities();
        caps.markets = {kx_model::Market::Crypto};
        caps.enabled_by_default = true;
        crypto->set_capabilities(caps);
        kx_datahub::AdapterRegistry registry;
        registry.register_adapter(crypto, {{kx_model::Market::Crypto, "BINANCE"}});
        hub = kx_datahub::UnifiedDataHub::create(std::move(registry), store, runtime.executor());
        monitor = PlanMonitor::create(
            store, hub, std::make_shared<nuvor_desktop::StarSyncBus>(),
            [this](const kx_storage::HistoryItem& item) { announced.push_back(item); }, {});
        for (int i = 0; i < plans; ++i)
            (void)store->save_plan(monitor_plan(i, entry(i)), std::nullopt, false);
        const std::int64_t now = hub->clock()->now_utc_ms();
        forming = now / kMinute * kMinute;
        nuvor_desktop::MarketWindow w;
        for (std::int64_t k = 500; k >= 1; --k)
            w.bars.push_back(Bar{forming - k * kMinute, 99, 99.5, 98.5, 99, 10});
        w.symbol = btc;
        w.timeframe = kx_model::Timeframe::M1;
        w.hub = hub;
        cursor.window = std::move(w);
        run = std::make_unique<nuvor_desktop::plan_monitor::Run>(
            nuvor_desktop::plan_monitor::Run{monitor, monitor_plan(0, 1).scope, cursor});
        run->plans = *store->plans();
        for (const auto& r : run->plans)
            cursor.arming[r.revision] = 0;
        (void)rt::block_on(runtime, nuvor_desktop::plan_monitor::rebuild_series(*run));
    }

    kx_model::InternalMarketEvent forming_bar(double close) const {
        return kx_model::InternalMarketEvent::BarUpdated{
            btc, kx_model::Timeframe::M1,
            Bar{forming, 99, std::max(99.0, close), std::min(99.0, close), close, 10}};
    }

    // The bars with these closes, one after another on the worker's side, as its task takes them.
    void bars(std::vector<double> closes) {
        auto done = rt::block_on(runtime, evaluate_all(this, std::move(closes)));
        if (!done)
            throw std::runtime_error(done.error());
    }
    void bar(double close) { bars({close}); }

    static rt::Task<nuvor_desktop::MonitorResult> evaluate_all(WorkerBench* self,
                                                               std::vector<double> closes) {
        for (double close : closes) {
            bool finished = false;
            auto evaluating = nuvor_desktop::plan_monitor::evaluate_event(
                *self->run, self->forming_bar(close), false, finished);
            auto done = co_await std::move(evaluating);
            if (!done)
                co_return done;
        }
        co_return nuvor_desktop::MonitorResult{};
    }
};

// Bars per timed batch: the worker takes them inside its task, so one hand-over to the runtime
// serves a batch, as a live feed's burst is served.
constexpr int kBatch = 64;

std::vector<double> alternating_closes() {
    std::vector<double> closes;
    for (int i = 0; i < kBatch; ++i)
        closes.push_back(i % 2 ? 99.25 : 99.75);
    return closes;
}

void per_bar(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.counters["us_per_bar"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBatch / 1e6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PlanWorkerBar(benchmark::State& state) {
    WorkerBench bench(static_cast<int>(state.range(0)), [](int) { return 1e9; });
    const auto closes = alternating_closes();
    for (auto _ : state)
        bench.bars(closes);
    const auto stored = bench.store->signal_history(std::nullopt, 10);
    if (!stored || !stored->empty() || !bench.announced.empty())
        state.SkipWithError("a bar with unchanged states wrote to the store");
    per_bar(state);
}
BENCHMARK(BM_PlanWorkerBar)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PlanObserveAdvanceLoop(benchmark::State& state) {
    WorkerBench bench(static_cast<int>(state.range(0)), [](int) { return 1e9; });
    const auto& plans = bench.run->plans;
    std::vector<kx_rules::PlanState> states(plans.size());
    const auto closes = alternating_closes();
    for (auto _ : state) {
        for (double close : closes) {
            auto samples = bench.run->series->observe(
                Bar{bench.forming, 99, std::max(99.0, close), std::min(99.0, close), close, 10}, false);
            for (std::size_t i = 0; i < plans.size(); ++i) {
                kx_rules::PlanState next = states[i];
                auto signals = next.advance(plans[i].plan, *samples, 1);
                benchmark::DoNotOptimize(signals);
                benchmark::DoNotOptimize(next == states[i]);
            }
        }
    }
    per_bar(state);
}
BENCHMARK(BM_PlanObserveAdvanceLoop)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PlanCrossingToAnnounced(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    // Plan i enters above 100 + i: the k-th bar crosses exactly one more entry.
    WorkerBench bench(n, [](int i) { return 100.0 + i; });
    int k = 0;
    nuvor_bench::timed_p95(state, [&] { bench.bar(100.5 + k++); });
    if (bench.announced.size() != static_cast<std::size_t>(k))
        state.SkipWithError("not every crossing was announced");
}
BENCHMARK(BM_PlanCrossingToAnnounced)->Arg(50)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_PlanCommitEvaluationAlone(benchmark::State& state) {
    WorkerBench bench(1, [](int) { return 100.0; });
    PlanRecord record = bench.run->plans.front();
    kx_rules::PlanState entered;
    entered.stage = kx_rules::Stage::Managing;
    entered.open_qty = 1;
    entered.total_entered_qty = 1;
    entered.avg_entry_price = 100.5;
    kx_rules::Signal signal;
    signal.plan_id = record.plan.id;
    signal.name = record.plan.name;
    signal.scope = record.plan.scope;
    signal.price = 100.5;
    nuvor_bench::timed_p95(state, [&] {
        auto stored = bench.store->commit_evaluation(record, entered, {signal},
                                                     kx_storage::EvaluationMarks{1, bench.forming});
        if (!stored || !*stored)
            throw std::runtime_error("commit refused");
        ++record.progress;
        record.state = entered;
    });
}
BENCHMARK(BM_PlanCommitEvaluationAlone)->Iterations(200)->Unit(benchmark::kMillisecond);

} // namespace
