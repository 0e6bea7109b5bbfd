#pragma once

// The member records of a trade plan other than conditions: scale-in and take-profit legs, the
// trigger policy, the alert sound and the account profile.

#include <cstdint>
#include <optional>
#include <string>

#include "kx_model/json.hpp"
#include "kx_rules/condition.hpp"

namespace kx_rules {

// One further entry of a plan.
struct ScaleInLeg {
    std::string id;
    Condition condition;
    double qty = 0.0;
    std::optional<double> estimated_price;
    std::optional<std::string> label;
    friend bool operator==(const ScaleInLeg&, const ScaleInLeg&) = default;
};

enum class TakeProfitSizeMode : std::uint8_t { Percent, Shares, Remaining };

// One exit target of a plan.
struct TakeProfitLeg {
    std::string id;
    Operand level;
    TakeProfitSizeMode size_mode = TakeProfitSizeMode::Percent;
    double size_value = 0.0;
    std::optional<std::string> label;
    friend bool operator==(const TakeProfitLeg&, const TakeProfitLeg&) = default;
};

// Whether and when the entry may fire again: {"repeat":"ONCE"}, {"repeat":"ONCE_PER_BAR"} or
// {"repeat":"COOLDOWN_SECONDS","cooldownSec":N}.
struct TriggerPolicy {
    enum class Repeat : std::uint8_t { Once, OncePerBar, CooldownSeconds };
    Repeat repeat = Repeat::Once;
    std::uint32_t cooldown_sec = 0; // CooldownSeconds only

    static TriggerPolicy once() { return {}; }
    static TriggerPolicy once_per_bar() { return {Repeat::OncePerBar, 0}; }
    static TriggerPolicy cooldown(std::uint32_t seconds) { return {Repeat::CooldownSeconds, seconds}; }
    friend bool operator==(const TriggerPolicy&, const TriggerPolicy&) = default;
};

// The alert sound of a plan's signals: "silent", "default", "bell", "glass" or {"custom":name}.
struct Sound {
    enum class Kind : std::uint8_t { Silent, Default, Bell, Glass, Custom };
    Kind kind = Kind::Default;
    std::string custom_name; // Custom only

    static Sound fixed(Kind k) { return {k, {}}; }
    static Sound custom(std::string name) { return {Kind::Custom, std::move(name)}; }
    friend bool operator==(const Sound&, const Sound&) = default;
};

// The account a plan's risk is measured against; alone, the user's default account profile.
struct PlanAccount {
    double equity = 0.0;
    std::string currency;
    std::optional<double> max_risk_pct;

    // The reader of the argument `profile` of save_plan_account_profile.
    static kx_model::json::Result<PlanAccount> from_command(const kx_model::json::Value& arg);
    // The reply body: the compact JSON text.
    std::string body() const;

    friend bool operator==(const PlanAccount&, const PlanAccount&) = default;
};

} // namespace kx_rules

namespace kx_model::json {
#define KX_RULES_DECLARE_CODEC(T)                                                                            \
    template <>                                                                                              \
    struct Codec<kx_rules::T> : DeclaredCodec<kx_rules::T> {};                                               \
    extern template struct DeclaredCodec<kx_rules::T>;
KX_RULES_DECLARE_CODEC(ScaleInLeg)
KX_RULES_DECLARE_CODEC(TakeProfitSizeMode)
KX_RULES_DECLARE_CODEC(TakeProfitLeg)
KX_RULES_DECLARE_CODEC(TriggerPolicy)
KX_RULES_DECLARE_CODEC(Sound)
KX_RULES_DECLARE_CODEC(PlanAccount)
} // namespace kx_model::json
