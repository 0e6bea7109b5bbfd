// Trade-plan rules on their hot paths, each beside its baseline in the same run.
//
// The figures that matter:
//   - reading a 3 KB plan from text (BM_RulesReadPlan) against parsing the same text into a
//     json::Value (BM_RulesParsePlanValue), and writing it (BM_RulesWritePlan) against writing
//     that value (BM_RulesWritePlanValue): each within 2x;
//   - evaluating an 8-leaf AND/OR tree over a 16-entry snapshot (BM_RulesEvaluateTree): at most
//     0.5 us, beside 16 plain look-ups of the same keys in the same map (BM_RulesSnapshotLookups).

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kx_model/json.hpp"
#include "kx_rules/trade_plan.hpp"

namespace {

namespace json = kx_model::json;
using namespace kx_rules;

// The full plan of the rules' JSON files, with further scale-in and take-profit legs up to 3 KB.
const std::string& plan_text() {
    static const std::string text = [] {
        std::ifstream in(std::string(NUVOR_TESTDATA_DIR) + "/rules/plan_full.json", std::ios::binary);
        const std::string golden{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        TradePlan plan = json::from_text<TradePlan>(golden).value();
        for (int i = 2; json::to_text(plan).size() < 3072; ++i) {
            ScaleInLeg leg = plan.scale_ins.front();
            leg.id = "add-" + std::to_string(i);
            leg.qty = 1.0 + i * 0.25;
            plan.scale_ins.push_back(leg);
            TakeProfitLeg tp = plan.take_profits.front();
            tp.id = "tp-" + std::to_string(i + 1);
            tp.size_value = 5.0 + i;
            plan.take_profits.push_back(tp);
        }
        return json::to_text(plan);
    }();
    return text;
}

void BM_RulesReadPlan(benchmark::State& state) {
    const std::string& text = plan_text();
    for (auto _ : state) {
        auto plan = json::from_text<TradePlan>(text);
        if (!plan)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(plan);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RulesReadPlan);

void BM_RulesParsePlanValue(benchmark::State& state) {
    const std::string& text = plan_text();
    for (auto _ : state) {
        auto v = json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RulesParsePlanValue);

void BM_RulesWritePlan(benchmark::State& state) {
    const TradePlan plan = json::from_text<TradePlan>(plan_text()).value();
    for (auto _ : state) {
        auto text = json::to_text(plan);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_RulesWritePlan);

void BM_RulesWritePlanValue(benchmark::State& state) {
    const json::Value value = json::parse(plan_text()).value();
    for (auto _ : state) {
        auto text = json::to_text(value);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_RulesWritePlanValue);

ValueRef ref_of(const char* text) {
    return ValueRef::from_str(text).value();
}

// Sixteen watched values: the market fields, indicator outputs and drawing levels.
const std::vector<ValueRef>& snapshot_keys() {
    static const std::vector<ValueRef> keys = [] {
        std::vector<ValueRef> k;
        for (const char* t : {"price:last", "bar:open", "bar:high", "bar:low", "bar:close", "bar:volume",
                              "indicator:sma_20_close:value", "indicator:ema_50_close:value",
                              "indicator:rsi_14_close:value", "indicator:macd_12_26_9:dif",
                              "indicator:macd_12_26_9:dea", "indicator:vol_20:ma", "indicator:atr_14:value",
                              "drawing:trend-1:main", "drawing:zone-7:upper", "drawing:zone-7:lower"})
            k.push_back(ref_of(t));
        return k;
    }();
    return keys;
}

ValueSnapshot make_snapshot(double shift) {
    ValueSnapshot s;
    const auto& keys = snapshot_keys();
    for (std::size_t i = 0; i < keys.size(); ++i)
        s.emplace(keys[i], 100.0 + static_cast<double>(i) + shift);
    return s;
}

Condition leaf(Comparison c, const char* l, const char* r) {
    return Condition::test(c, Operand::reference(ref_of(l)), Operand::reference(ref_of(r)));
}

// (a AND b AND c AND d) OR (e AND f) OR (g AND h): every leaf is evaluated and most are met.
Condition eight_leaf_tree() {
    return Condition::group(
        Logic::Or,
        {Condition::group(Logic::And, {leaf(Comparison::Gt, "bar:close", "indicator:sma_20_close:value"),
                                       leaf(Comparison::Lt, "bar:low", "drawing:zone-7:upper"),
                                       leaf(Comparison::CrossUp, "indicator:macd_12_26_9:dif",
                                            "indicator:macd_12_26_9:dea"),
                                       leaf(Comparison::Gt, "bar:volume", "indicator:vol_20:ma")}),
         Condition::group(Logic::And, {leaf(Comparison::Gt, "price:last", "bar:open"),
                                       leaf(Comparison::Touch, "price:last", "drawing:trend-1:main")}),
         Condition::group(Logic::And,
                          {leaf(Comparison::Lt, "bar:high", "indicator:ema_50_close:value"),
                           leaf(Comparison::Gt, "indicator:atr_14:value", "drawing:zone-7:lower")})});
}

void BM_RulesEvaluateTree(benchmark::State& state) {
    const ValueSnapshot current = make_snapshot(0.0);
    const ValueSnapshot previous = make_snapshot(-0.5);
    const Condition tree = eight_leaf_tree();
    SequenceSteps steps;
    for (auto _ : state) {
        auto r = tree.evaluate(current, previous, steps, "0", 99.0, 101.0);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_RulesEvaluateTree);

void BM_RulesSnapshotLookups(benchmark::State& state) {
    const ValueSnapshot current = make_snapshot(0.0);
    const auto& keys = snapshot_keys();
    for (auto _ : state) {
        double sum = 0.0;
        for (const ValueRef& k : keys)
            sum += current.find(k)->second;
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_RulesSnapshotLookups);

} // namespace
