// The plan list as the interface asks for it beside the store reads it cannot do without, in the
// same run, on one database file with 500 plans over 50 symbols, each plan reading one drawing
// and every symbol holding four drawings.
//
//   BM_ListTradePlans / BM_PlanStoreListAndDrawings: every row of list_trade_plans (feed status,
//     missing drawings and feed times from a monitor, the drawings of each symbol read once) and
//     its JSON reply, against the store's plan list plus one load_drawings per symbol called
//     directly (target: at most 2x). BM_ListTradePlanRows: the rows without the reply.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/drawing_object.hpp"
#include "kx_model/json.hpp"
#include "kx_rules/trade_plan.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/plan_commands.hpp"
#include "nuvor_desktop/plan_monitor/monitor.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace json = kx_model::json;
namespace rt = kx_datahub::rt;

constexpr int kPlans = 500;
constexpr int kSymbols = 50;
constexpr int kDrawingsPerSymbol = 4;

std::string symbol_of(int i) {
    return fmt::format("US:NASDAQ:S{:03}", i % kSymbols);
}

kx_rules::TradePlan list_plan(int i) {
    const std::string text = fmt::format(
        R"({{"id":"plan-{}","name":"Plan {}","enabled":{},"scope":{{"symbol":"{}","timeframe":"1h",)"
        R"("adjustment":"NONE"}},"side":"LONG","evaluationMode":"ON_BAR_CLOSE","exitMode":"SAMPLED_PRICE",)"
        R"("triggerPolicy":{{"repeat":"ONCE"}},"logic":{{"type":"GT","left":{{"ref":"price:last"}},)"
        R"("right":{{"ref":"drawing:d-{}-{}:main"}},"toleranceAbs":0.0,"tolerancePct":0.0}},"initialQty":1.0,)"
        R"("stopLoss":{{"value":90.0}},"takeProfits":[{{"id":"tp","level":{{"value":120.0}},"sizeMode":"REMAINING",)"
        R"("sizeValue":0.0}}],"thesis":"Breakout over the line","tags":["swing","breakout"]}})",
        i, i, i % 3 != 0 ? "true" : "false", symbol_of(i), i % kSymbols, i % (kDrawingsPerSymbol + 1));
    return json::from_text<kx_rules::TradePlan>(text).value();
}

kx_model::DrawingObject list_drawing(int symbol, int n) {
    return json::from_text<kx_model::DrawingObject>(
               fmt::format(
                   R"({{"id":"d-{}-{}","symbolId":"US:NASDAQ:S{:03}","kind":"TrendLine","anchors":[)"
                   R"({{"utcMs":1717421400000,"price":187.25}},{{"utcMs":1717680600000,"price":194.5}}],)"
                   R"("scaleMode":"LINEAR","visibleTimeframes":[],"style":{{"color":"#38bdf8",)"
                   R"("lineWidth":1.0}},"locked":false,"hidden":false,"revision":1}})",
                   symbol, n, symbol))
        .value();
}

// The store with the plans and drawings, and a monitor over it with no workers.
struct PlanListFixture {
    testkit::TempDir dir;
    std::shared_ptr<kx_storage::SqliteStore> store =
        kx_storage::SqliteStore::open_file(dir / "plans.sqlite").value();
    rt::Runtime runtime{rt::RuntimeOptions{1, 1}};
    std::shared_ptr<nuvor_desktop::PlanMonitor> monitor;
    std::vector<kx_model::SymbolId> symbols;

    PlanListFixture() {
        for (int s = 0; s < kSymbols; ++s) {
            symbols.push_back(*kx_model::SymbolId::from_str(symbol_of(s)));
            for (int n = 0; n < kDrawingsPerSymbol; ++n)
                if (!store->save_drawing(list_drawing(s, n), std::nullopt, false))
                    throw std::runtime_error("the drawing was not stored");
        }
        for (int i = 0; i < kPlans; ++i)
            (void)store->save_plan(list_plan(i), std::nullopt, false).value();
        auto hub =
            kx_datahub::UnifiedDataHub::create(kx_datahub::AdapterRegistry{}, store, runtime.executor());
        monitor = nuvor_desktop::PlanMonitor::create(
            store, std::move(hub), nullptr, [](const kx_storage::HistoryItem&) {},
            [](const std::vector<kx_storage::HistoryItem>&) {});
    }
};

PlanListFixture& fixture() {
    static PlanListFixture f;
    return f;
}

void BM_ListTradePlans(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto rows = nuvor_desktop::list_plan_views(*f.store, *f.monitor);
        if (!rows || rows->size() != kPlans) {
            state.SkipWithError("the plans were not listed");
            break;
        }
        std::string reply = json::to_text(*rows);
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_ListTradePlans)->Unit(benchmark::kMillisecond);

// The rows alone, without their JSON reply: what the command adds to the store's reads.
void BM_ListTradePlanRows(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto rows = nuvor_desktop::list_plan_views(*f.store, *f.monitor);
        if (!rows || rows->size() != kPlans) {
            state.SkipWithError("the plans were not listed");
            break;
        }
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_ListTradePlanRows)->Unit(benchmark::kMillisecond);

void BM_PlanStoreListAndDrawings(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto plans = f.store->plans();
        if (!plans || plans->size() != kPlans) {
            state.SkipWithError("the plans were not read");
            break;
        }
        benchmark::DoNotOptimize(plans);
        for (const auto& symbol : f.symbols) {
            auto drawings = f.store->load_drawings(symbol);
            benchmark::DoNotOptimize(drawings);
        }
    }
}
BENCHMARK(BM_PlanStoreListAndDrawings)->Unit(benchmark::kMillisecond);

} // namespace
