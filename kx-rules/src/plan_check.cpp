// The checks and reference queries over a whole plan.

#include <cmath>
#include <unordered_set>

#include "kx_math/session.hpp"
#include "kx_model/text.hpp"
#include "kx_rules/trade_plan.hpp"

namespace kx_rules {

namespace {

// Both parts are needed: infinity passes the comparison alone, while NaN, zero and negative
// numbers fail.
bool positive(double v) {
    return std::isfinite(v) && v > 0.0;
}
// Text that is empty after trimming counts as missing, so an ID made only of spaces is refused.
bool blank(const std::string& text) {
    return kx_model::trim_unicode_space(text).empty();
}
// A literal that is not a positive number.
bool bad_literal(const Operand& o) {
    const double* n = o.num();
    // A reference has no number to judge, so it is not bad here; has_supported_references checks
    // its unit later.
    return n != nullptr && !positive(*n);
}
// Decides what an exit level may be: an operand without a unit, or one whose unit class is a
// price.
bool price_or_number(const Operand& o) {
    const UnitOf u = o.unit();
    return u.kind == UnitOf::Kind::None || (u.kind == UnitOf::Kind::Class && u.unit == OperandUnit::Price);
}

// Checks one leg and returns its first problem, or nothing if it passes. The caller hands the same
// set to each leg so that repeats show up; the set holds views, so the legs must outlive it.
std::optional<std::string_view> check_take_profit(const TakeProfitLeg& leg, const TradePlan& plan,
                                                  std::unordered_set<std::string_view>& ids) {
    // IDs are compared untrimmed, so "a" and " a" count as different.
    if (blank(leg.id) || !ids.insert(leg.id).second)
        return "Each take-profit leg needs a unique ID";
    if (bad_literal(leg.level))
        return "Invalid take-profit price";
    const double v = leg.size_value;
    switch (leg.size_mode) {
    case TakeProfitSizeMode::Percent:
        // The upper end is included: 100 passes, while 0 and 100.5 fail.
        if (!positive(v) || v > 100.0)
            return "Take-profit percentage must be between 0 and 100";
        break;
    case TakeProfitSizeMode::Shares:
        if (!positive(v))
            return "Take-profit shares must be positive";
        break;
    case TakeProfitSizeMode::Remaining:
        // Zero is accepted in this mode, unlike in the other two.
        if (!std::isfinite(v) || v < 0.0)
            return "Invalid take-profit size";
        break;
    }
    const double* stop = plan.stop_loss ? plan.stop_loss->num() : nullptr;
    const double* level = leg.level.num();
    // The order can be judged only when both prices are literals. A long plan with its stop at 95
    // accepts a level of 105 but not 95, because equal prices fail too; a short plan needs the
    // stop above the level.
    if (stop != nullptr && level != nullptr) {
        const bool ordered = plan.side == Side::Long ? *stop < *level : *stop > *level;
        if (!ordered)
            return "SL and TP prices are in the wrong order for this direction";
    }
    return std::nullopt;
}

bool is_price_ref(const Operand& o) {
    const ValueRef* r = o.ref();
    return r != nullptr && is_market_price(*r);
}

} // namespace

// Stops at the first failure, so a plan with several problems reports only the earliest in this
// order. An empty result means the plan passed.
std::optional<std::string_view> TradePlan::validate() const {
    if (blank(id) || blank(name))
        return "A plan needs an ID and a name";
    if (!positive(initial_qty))
        return "Initial quantity must be a positive number";
    if (account) {
        if (!positive(account->equity))
            return "Account equity must be a positive number";
        if (account->max_risk_pct && (!positive(*account->max_risk_pct) || *account->max_risk_pct > 100.0))
            return "Max risk percentage must be between 0 and 100";
    }
    // A zero cooldown matters only in this mode; the other modes may carry it.
    if (trigger_policy.repeat == TriggerPolicy::Repeat::CooldownSeconds && trigger_policy.cooldown_sec == 0)
        return "Cooldown must be at least one second";
    if (scope.session && !kx_math::supports_session_filter(scope.symbol, *scope.session, scope.timeframe))
        return "This source has no regular-session filter";
    if (auto m = logic.validate())
        return m;
    // Scale-in and take-profit IDs are kept in separate sets, so one of each may share an ID.
    std::unordered_set<std::string_view> scale_in_ids;
    for (const ScaleInLeg& leg : scale_ins) {
        if (blank(leg.id) || !scale_in_ids.insert(leg.id).second)
            return "Each scale-in leg needs a unique ID";
        if (!positive(leg.qty))
            return "Each scale-in leg needs a positive quantity";
        if (auto m = leg.condition.validate())
            return m;
    }
    if (stop_loss && bad_literal(*stop_loss))
        return "Invalid stop-loss price";
    std::unordered_set<std::string_view> take_profit_ids;
    for (const TakeProfitLeg& leg : take_profits)
        if (auto m = check_take_profit(leg, *this, take_profit_ids))
            return m;
    if (!has_supported_references())
        return "Compare values in the same units. Exit levels must be prices.";
    return std::nullopt;
}

// Collects each distinct reference the plan reads. The last price is put in first, so it is there
// even for a plan that never mentions it.
std::unordered_set<ValueRef> TradePlan::references() const {
    std::unordered_set<ValueRef> out{ValueRef::fixed(ValueRef::Kind::PriceLast)};
    const auto add = [&](const Operand& o) {
        if (const ValueRef* r = o.ref())
            out.insert(*r);
    };
    logic.visit_operands(add);
    for (const ScaleInLeg& leg : scale_ins)
        leg.condition.visit_operands(add);
    if (stop_loss)
        add(*stop_loss);
    for (const TakeProfitLeg& leg : take_profits)
        add(leg.level);
    return out;
}

// Conditions judge their own comparisons through valid_units; exit levels have no other side to
// compare with, so they must pass price_or_number.
bool TradePlan::has_supported_references() const {
    if (!logic.valid_units())
        return false;
    for (const ScaleInLeg& leg : scale_ins)
        if (!leg.condition.valid_units())
            return false;
    if (stop_loss && !price_or_number(*stop_loss))
        return false;
    for (const TakeProfitLeg& leg : take_profits)
        if (!price_or_number(leg.level))
            return false;
    return true;
}

// Searches depth first and returns the first hit. In a group whose first test compares two
// references and whose second compares a market price with 50, the result is 50.
std::optional<double> extract_condition_fixed_price(const Condition& condition) {
    if (const ConditionGroup* g = condition.as_group()) {
        for (const Condition& c : g->conditions)
            if (auto p = extract_condition_fixed_price(c))
                return p;
        return std::nullopt;
    }
    // A condition that is not a group must hold a test, as the pointer is used without a check.
    const ConditionTest& t = *condition.as_test();
    const auto fixed = [](const Operand& price, const Operand& literal) -> std::optional<double> {
        const double* n = literal.num();
        if (is_price_ref(price) && n != nullptr && positive(*n))
            return *n;
        return std::nullopt;
    };
    // Both orders are tried, so the literal may stand on either side of the comparison.
    if (auto p = fixed(t.left, t.right))
        return p;
    return fixed(t.right, t.left);
}

} // namespace kx_rules
