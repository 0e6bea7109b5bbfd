#pragma once

// Bars, drawings and series builders shared by the market series and state machine tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "kx_rules/market_series.hpp"
#include "kx_rules/plan_state.hpp"
#include "kx_rules/trade_plan.hpp"
#include "rules_test_support.hpp"

namespace rules_test {

using kx_model::Bar;
using kx_model::DrawingKind;
using kx_model::DrawingObject;

inline constexpr std::int64_t kMinute = 60'000;
inline constexpr std::int64_t kT0 = 1'699'999'980'000; // a whole minute
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline std::int64_t at(std::int64_t i) {
    return kT0 + i * kMinute;
}
inline Bar bar(std::int64_t i, double o, double h, double l, double c, double v = 1.0) {
    return Bar{at(i), o, h, l, c, v};
}
// A flat bar at one price.
inline Bar flat(std::int64_t i, double p) {
    return bar(i, p, p, p, p);
}

inline DrawingObject drawing(std::string id, DrawingKind kind,
                             std::initializer_list<std::pair<std::int64_t, double>> anchors,
                             std::optional<double> adj_baseline = {}) {
    DrawingObject d;
    d.id = std::move(id);
    d.kind = kind;
    for (const auto& [i, p] : anchors)
        d.anchors.push_back({at(i), p, {}});
    d.adj_baseline = adj_baseline;
    return d;
}

inline std::unordered_set<ValueRef> refs(std::initializer_list<std::string_view> texts) {
    std::unordered_set<ValueRef> out;
    for (auto t : texts)
        out.insert(vr(t));
    return out;
}

inline MarketSeries build_series(const std::unordered_set<ValueRef>& references, const std::vector<Bar>& bars,
                                 const std::vector<DrawingObject>& drawings = {},
                                 std::optional<double> baseline = {},
                                 const std::vector<std::int64_t>& earlier = {}) {
    auto s = MarketSeries::with_vwap_seed(references, drawings, kx_model::Timeframe::M1, baseline, bars,
                                          earlier, kx_model::Market::Us, std::nullopt);
    EXPECT_TRUE(s) << s.error();
    return std::move(*s);
}

// The value of a reference in a snapshot, or nullopt when it has no key.
inline std::optional<double> value_of(const SharedSnapshot& s, std::string_view ref) {
    auto it = s->find(vr(ref));
    if (it == s->end())
        return std::nullopt;
    return it->second;
}

} // namespace rules_test

namespace rules_test {

inline constexpr std::int64_t kNow = 1'700'000'000'000;

// A plan that enters whenever a counted sample's price is above 50 (a fixed price outside the
// ranges the tests use, so the entry fills at the sampled price).
inline TradePlan plan_of(Condition logic = leaf(Comparison::Gt, opref("price:last"), num(50)),
                         EvaluationMode mode = EvaluationMode::OnBarClose, ExitMode exit = ExitMode::Touch,
                         TriggerPolicy policy = TriggerPolicy::once(), Side side = Side::Long) {
    TradePlan p;
    p.id = "p1";
    p.name = "Plan one";
    p.enabled = true;
    p.scope.symbol = *kx_model::SymbolId::from_str("US:NASDAQ:AAPL");
    p.scope.timeframe = kx_model::Timeframe::M1;
    p.side = side;
    p.evaluation_mode = mode;
    p.exit_mode = exit;
    p.trigger_policy = policy;
    p.logic = std::move(logic);
    p.initial_qty = 10;
    return p;
}

inline TakeProfitLeg take_profit(std::string id, Operand level, TakeProfitSizeMode mode, double size) {
    return TakeProfitLeg{std::move(id), std::move(level), mode, size, {}};
}

// A plan, the real series of its references and its state: each feed observes one bar and
// advances the state with the sample.
struct PlanRun {
    TradePlan plan;
    MarketSeries series;
    PlanState state;
    std::int64_t now = kNow;
    std::optional<series::Samples> last;

    explicit PlanRun(TradePlan p, const std::vector<Bar>& history = {flat(0, 100)},
                     const std::vector<DrawingObject>& drawings = {})
        : plan(std::move(p)), series(build_series(plan.references(), history, drawings)) {}

    std::vector<Signal> feed(const Bar& b, bool closed) {
        last = series.observe(b, closed);
        EXPECT_TRUE(last) << "the series ignored the bar at " << b.time;
        if (!last)
            return {};
        return state.advance(plan, *last, now);
    }
    // Rebuilds the series from `history`, as the monitor does when its plans change.
    void rebuild(const std::vector<Bar>& history) { series = build_series(plan.references(), history); }
};

} // namespace rules_test
