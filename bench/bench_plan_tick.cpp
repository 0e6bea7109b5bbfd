// One live tick of a scope's plans, beside the bare entry evaluation of the same plans.
//
// The figures that matter:
//   - BM_PlanScopeTick/100: one `MarketSeries::observe` of a forming update, then for each of 100
//     plans a copy of its state, `PlanState::advance` and the comparison with the stored state:
//     at most 20 us per plan (items per second), beside BM_PlanBareEntryEvaluate/100, the bare
//     `Condition::evaluate` of the same entry conditions on a prebuilt snapshot;
//   - BM_PlanScopeTick/1000: at most 20 ms a tick.
// Each plan: a 3-leaf entry on the price, an SMA and a drawing line (never met, so every tick
// evaluates it), a stop-loss and two take-profits; the plans share 5 SMA sessions and 10 lines.

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <benchmark/benchmark.h>

#include "kx_rules/market_series.hpp"
#include "kx_rules/plan_state.hpp"
#include "kx_rules/trade_plan.hpp"

namespace {

using namespace kx_rules;
using kx_model::Bar;

constexpr std::int64_t kTickMinute = 60'000;
constexpr std::int64_t kTickStart = 1'699'999'980'000;

ValueRef tick_ref(const std::string& text) {
    return *ValueRef::from_str(text);
}
Condition tick_gt(ValueRef l, ValueRef r) {
    return Condition::test(Comparison::Gt, Operand::reference(std::move(l)),
                           Operand::reference(std::move(r)));
}

struct TickScope {
    std::vector<TradePlan> plans;
    std::vector<PlanState> states;
    std::unique_ptr<MarketSeries> series;
    std::int64_t forming_time = 0;
};

TickScope make_tick_scope(int count) {
    TickScope s;
    std::vector<kx_model::DrawingObject> lines;
    for (int d = 0; d < 10; ++d) {
        kx_model::DrawingObject o;
        o.id = "line" + std::to_string(d);
        o.kind = kx_model::DrawingKind::ExtendedLine;
        o.anchors = {{kTickStart, 90.0 + d, {}}, {kTickStart + 400 * kTickMinute, 95.0 + d, {}}};
        lines.push_back(o);
    }
    for (int i = 0; i < count; ++i) {
        TradePlan p;
        p.id = "plan" + std::to_string(i);
        p.name = p.id;
        p.enabled = true;
        p.scope.symbol = *kx_model::SymbolId::from_str("US:NASDAQ:AAPL");
        p.scope.timeframe = kx_model::Timeframe::M1;
        p.evaluation_mode = EvaluationMode::OnTick;
        p.trigger_policy = TriggerPolicy::once_per_bar();
        const ValueRef sma = tick_ref("indicator:sma_" + std::to_string(10 + i % 5) + "_close:value");
        const ValueRef line = tick_ref("drawing:line" + std::to_string(i % 10) + ":main");
        p.logic = Condition::group(
            Logic::And, {Condition::test(Comparison::Gt, Operand::reference(tick_ref("price:last")),
                                         Operand::number(1000 + i)),
                         tick_gt(tick_ref("price:last"), sma), tick_gt(tick_ref("price:last"), line)});
        p.stop_loss = Operand::number(50);
        p.take_profits = {{"T1", Operand::number(150), TakeProfitSizeMode::Percent, 50, {}},
                          {"T2", Operand::reference(line), TakeProfitSizeMode::Remaining, 0, {}}};
        s.plans.push_back(std::move(p));
    }
    s.states.resize(s.plans.size());
    std::vector<Bar> bars;
    for (std::int64_t k = 0; k < 500; ++k) {
        const double c = 100.0 + (k % 7) * 0.5;
        bars.push_back({kTickStart + k * kTickMinute, c, c + 1, c - 1, c, 1000});
    }
    s.forming_time = bars.back().time;
    auto built = MarketSeries::with_vwap_seed(union_references(s.plans), lines, kx_model::Timeframe::M1, {},
                                              bars, {}, kx_model::Market::Us, std::nullopt);
    s.series = std::make_unique<MarketSeries>(std::move(*built));
    return s;
}

void BM_PlanScopeTick(benchmark::State& state) {
    TickScope s = make_tick_scope(static_cast<int>(state.range(0)));
    std::int64_t now = kTickStart;
    int k = 0;
    for (auto _ : state) {
        const double c = 100.0 + (++k % 2) * 0.01;
        auto sample = s.series->observe({s.forming_time, 100, 150, 60, c, 1000.0 + k}, false);
        for (std::size_t i = 0; i < s.plans.size(); ++i) {
            PlanState copy = s.states[i];
            auto signals = copy.advance(s.plans[i], *sample, ++now);
            benchmark::DoNotOptimize(signals);
            if (!(copy == s.states[i]))
                s.states[i] = std::move(copy);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlanScopeTick)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_PlanBareEntryEvaluate(benchmark::State& state) {
    TickScope s = make_tick_scope(static_cast<int>(state.range(0)));
    const ValueSnapshot current = *s.series->current();
    const ValueSnapshot previous = *s.series->previous_close();
    SequenceSteps steps;
    for (auto _ : state) {
        for (const TradePlan& p : s.plans) {
            auto met = p.logic.evaluate(current, previous, steps, "0", 99, 101);
            benchmark::DoNotOptimize(met);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlanBareEntryEvaluate)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace
