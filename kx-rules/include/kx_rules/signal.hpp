#pragma once

// One fired rule of a trade plan, as the plan store keeps it and the announcements carry it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kx_model/json.hpp"
#include "kx_rules/condition.hpp"
#include "kx_rules/trade_plan.hpp"

namespace kx_rules {

enum class SignalKind : std::uint8_t { Entry, ScaleIn, StopLoss, TakeProfit, ExitIndeterminate };

struct Signal {
    std::string plan_id;
    std::string name;
    Scope scope;
    Side side = Side::Long;
    SignalKind kind = SignalKind::Entry;
    std::optional<std::string> leg_id;
    double price = 0.0;
    std::int64_t bar_time = 0;
    bool recovered = false;
    std::optional<Condition> condition;
    std::optional<double> exit_threshold;
    std::optional<ExitMode> exit_mode;
    // Keyed by the reference text, in byte order; only finite values.
    std::map<std::string, double> values;
    std::optional<double> qty;
    std::optional<double> position_qty_after;
    std::optional<double> avg_entry_after;
    std::optional<double> realized_pnl_delta;
    std::optional<double> holding_high;
    std::optional<double> holding_low;
    std::int64_t at_ms = 0;
    std::vector<ValueRef> references;
    Sound sound;

    // Whether every number the JSON form writes is finite where a number is needed, so that the
    // stored text reads back; the store checks it before it writes a signal.
    bool numbers_finite() const;

    friend bool operator==(const Signal&, const Signal&) = default;
};

// The `values` of a signal: the finite values of `refs` in the snapshot; NaN, infinities and
// missing keys are left out.
std::map<std::string, double> values_from_snapshot(const std::vector<ValueRef>& refs,
                                                   const ValueSnapshot& snapshot);

} // namespace kx_rules

namespace kx_model::json {
KX_RULES_DECLARE_CODEC(SignalKind)
// The object form (unknown members skipped) or the array of the 22 members in order, with
// members 9 to 19 allowed to be left off at the end.
KX_RULES_DECLARE_CODEC(Signal)
} // namespace kx_model::json
