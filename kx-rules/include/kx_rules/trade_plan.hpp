#pragma once

// A trade plan: the market stream it watches, its direction, its entry condition and timing,
// its scale-in and exit legs and its annotations. It crosses the program only as JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "kx_model/adjustment.hpp"
#include "kx_model/json.hpp"
#include "kx_model/session.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"
#include "kx_rules/condition.hpp"
#include "kx_rules/plan_members.hpp"

namespace kx_rules {

// The market stream of a plan; plans with equal scopes share a monitor worker.
struct Scope {
    kx_model::SymbolId symbol;
    kx_model::Timeframe timeframe;
    kx_model::AdjustmentMode adjustment = kx_model::AdjustmentMode::None;
    std::optional<kx_model::SessionKind> session;
    friend bool operator==(const Scope&, const Scope&) = default;
};

enum class Side : std::uint8_t { Long, Short };
enum class EvaluationMode : std::uint8_t { OnTick, OnBarClose };
enum class ExitMode : std::uint8_t { SampledPrice, Touch };

struct TradePlan {
    std::string id;
    std::string name;
    bool enabled = false;
    Scope scope;
    Side side = Side::Long;
    EvaluationMode evaluation_mode = EvaluationMode::OnTick;
    ExitMode exit_mode = ExitMode::SampledPrice;
    TriggerPolicy trigger_policy;
    Condition logic;
    double initial_qty = 1.0;
    std::optional<double> entry_estimated_price;
    std::optional<PlanAccount> account;
    std::vector<ScaleInLeg> scale_ins;
    std::optional<Operand> stop_loss;
    std::vector<TakeProfitLeg> take_profits;
    std::optional<std::string> thesis;
    std::vector<std::string> tags;
    Sound sound;

    // The reader of the argument `plan` of save_trade_plan.
    static kx_model::json::Result<TradePlan> from_command(const kx_model::json::Value& arg);

    // The one check of a plan's values: nullopt, or the first failure's message (plan_check.cpp).
    std::optional<std::string_view> validate() const;
    // Every value the plan watches, "price:last" always among them.
    std::unordered_set<ValueRef> references() const;
    // Whether every comparison and exit level compares values of one unit.
    bool has_supported_references() const;

    friend bool operator==(const TradePlan&, const TradePlan&) = default;
};

// A fixed price in a condition: a leaf comparing a price reference with a positive literal,
// the first such leaf in list order, depth first.
std::optional<double> extract_condition_fixed_price(const Condition& condition);

} // namespace kx_rules

namespace kx_model::json {
KX_RULES_DECLARE_CODEC(Scope)
KX_RULES_DECLARE_CODEC(Side)
KX_RULES_DECLARE_CODEC(EvaluationMode)
KX_RULES_DECLARE_CODEC(ExitMode)
KX_RULES_DECLARE_CODEC(TradePlan)
} // namespace kx_model::json
