#pragma once

// The runtime state of one trade plan: its stage, the simulated position, the legs that fired,
// SEQUENCE progress, the last entry and the checkpoint (the last bar sample acted on).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kx_model/bar.hpp"
#include "kx_model/json.hpp"
#include "kx_rules/condition.hpp"
#include "kx_rules/signal.hpp"

namespace kx_rules {

struct TradePlan;
namespace series {
struct Samples;
} // namespace series

enum class Stage : std::uint8_t { Waiting, Managing, Completed };

// One simulated fill of the position.
struct PlanPositionFill {
    std::string leg_id;
    SignalKind kind = SignalKind::Entry;
    double price = 0.0;
    double qty = 0.0;
    std::int64_t at_ms = 0;
    std::int64_t bar_time = 0;
    friend bool operator==(const PlanPositionFill&, const PlanPositionFill&) = default;
};

struct PlanState {
    Stage stage = Stage::Waiting;
    std::set<std::string> triggered_scale_ins;
    std::set<std::string> resolved_take_profits;
    double open_qty = 0.0;
    double total_entered_qty = 0.0;
    std::optional<double> avg_entry_price;
    double realized_pnl = 0.0;
    std::vector<PlanPositionFill> fills;
    std::optional<double> holding_high;
    std::optional<double> holding_low;
    SequenceSteps steps;
    std::optional<std::int64_t> last_entry_bar;
    std::optional<std::int64_t> last_entry_ms;
    // The bar of the last sample acted on (its volume may be NaN: a feed without volumes) and
    // whether that bar was closed.
    std::optional<kx_model::BarCheckpoint> checkpoint;

    // Moves the plan forward by one sample of its market series at the evaluation time `now_ms`:
    // the entry, exits, scale-ins and stage changes, with simulated fills. Returns the signals
    // fired, in firing order; a refused sample leaves the state exactly as it was.
    std::vector<Signal> advance(const TradePlan& plan, const series::Samples& sample, std::int64_t now_ms);
    // Whether every value a MANAGING plan still needs has a key in the sample.
    bool managing_inputs_ready(const TradePlan& plan, const series::Samples& sample) const;

    // Whether every number the JSON form writes is finite where a number is needed (the
    // checkpoint's volume may also be NaN, which is written as null and reads back), so that the
    // stored text reads back; the store checks it before it writes a state.
    bool numbers_finite() const;

    // Field by field; numbers as values (NaN equals nothing) except the checkpoint's volume,
    // where two NaN volumes are equal, so that a feed without volumes does not change the state
    // at every tick.
    friend bool operator==(const PlanState& a, const PlanState& b);
};

} // namespace kx_rules

namespace kx_model::json {
KX_RULES_DECLARE_CODEC(Stage)
// Members `legId`, `kind`, `price`, `qty`, `atMs`, `barTime`, all required; unknown skipped.
KX_RULES_DECLARE_CODEC(PlanPositionFill)
// All 14 members written, absent ones as null; read from the object (unknown members skipped,
// only `stage` required) or from an array of the members in order, at least `stage`.
KX_RULES_DECLARE_CODEC(PlanState)
} // namespace kx_model::json
