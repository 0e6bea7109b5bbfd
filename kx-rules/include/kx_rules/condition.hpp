#pragma once

// The condition language of trade plans: operands (a watched value or a literal number),
// comparisons (leaves) and groups (AND, OR, SEQUENCE), their JSON form, evaluation against
// value snapshots, validation and the readiness test.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kx_model/json.hpp"
#include "kx_model/value_ref.hpp"

namespace kx_rules {

using kx_model::ValueRef;

// One sampling of the watched values. A reference without a key has no value; a NaN or
// infinite value counts as none too (except for `Operand::present`).
using ValueSnapshot = std::unordered_map<ValueRef, double>;

// Groups nested deeper than this do not read ("data did not match any variant of untagged
// enum Condition"), so no operation on a condition that was read recurses further.
inline constexpr int kMaxConditionDepth = 128;

// "price:last" or the bar's open, high, low or close.
bool is_market_price(const ValueRef& r) noexcept;

// The unit class of a referenced value (units.cpp).
enum class OperandUnit : std::uint8_t { Price, Volume, Rsi, Macd, Kdj, Atr, Adx, Obv };

// What `Operand::unit` says: no unit (a number), a class, or unsupported.
struct UnitOf {
    enum class Kind : std::uint8_t { None, Class, Unsupported };
    Kind kind = Kind::None;
    OperandUnit unit = OperandUnit::Price; // meaningful for Kind::Class

    static constexpr UnitOf none() { return {}; }
    static constexpr UnitOf of(OperandUnit u) { return {Kind::Class, u}; }
    static constexpr UnitOf unsupported() { return {Kind::Unsupported, OperandUnit::Price}; }
    friend constexpr bool operator==(const UnitOf&, const UnitOf&) = default;
};

// One side of a comparison: a reference (`Reference`) or a literal number (`Number`).
struct Operand {
    std::variant<ValueRef, double> value{0.0};

    static Operand reference(ValueRef r) { return Operand{std::move(r)}; }
    static Operand number(double v) { return Operand{v}; }

    const ValueRef* ref() const noexcept { return std::get_if<ValueRef>(&value); }
    const double* num() const noexcept { return std::get_if<double>(&value); }

    // The value: a number itself, a reference its value in the snapshot; only when finite.
    std::optional<double> read(const ValueSnapshot& snapshot) const;
    // A number always; a reference when the snapshot holds its key, whatever the value.
    bool present(const ValueSnapshot& snapshot) const;
    // The unit class (units.cpp).
    UnitOf unit() const;

    friend bool operator==(const Operand&, const Operand&) = default;
};

enum class Comparison : std::uint8_t { Gt, Lt, Between, CrossUp, CrossDown, Touch };
enum class Logic : std::uint8_t { And, Or, Sequence };

// The progress of one SEQUENCE group, kept in the plan state under the group's path.
struct SequenceProgress {
    std::uint64_t next = 0;
    std::vector<ValueRef> refs;
    friend bool operator==(const SequenceProgress&, const SequenceProgress&) = default;
};
using SequenceSteps = std::map<std::string, SequenceProgress>;

struct Condition;

struct ConditionGroup {
    Logic op = Logic::And;
    std::vector<Condition> conditions;
    friend bool operator==(const ConditionGroup&, const ConditionGroup&);
};

struct ConditionTest {
    Comparison type = Comparison::Gt;
    Operand left;
    Operand right;
    std::optional<Operand> upper;
    double tolerance_abs = 0.0;
    double tolerance_pct = 0.0;
    friend bool operator==(const ConditionTest&, const ConditionTest&) = default;
};

// Moves each reference of `more`, in order, to the end of `into` unless `into` already holds it.
void append_refs(std::vector<ValueRef>& into, std::vector<ValueRef>&& more);

struct Condition {
    using Group = ConditionGroup;
    using Test = ConditionTest;
    std::variant<Group, Test> node;

    static Condition group(Logic op, std::vector<Condition> children) {
        return Condition{Group{op, std::move(children)}};
    }
    static Condition test(Comparison type, Operand left, Operand right, std::optional<Operand> upper = {},
                          double tolerance_abs = 0.0, double tolerance_pct = 0.0) {
        return Condition{
            Test{type, std::move(left), std::move(right), std::move(upper), tolerance_abs, tolerance_pct}};
    }

    const Group* as_group() const noexcept { return std::get_if<Group>(&node); }
    const Test* as_test() const noexcept { return std::get_if<Test>(&node); }

    // Met with the references its met leaves read (each once, first seen first), or not met
    // (nullopt). SEQUENCE progress is read and written in `steps` under the node paths,
    // `path` naming this node ("0", "add.1", children "{path}.{index}"). The range is the
    // price range of the current update, read only by the price form of TOUCH.
    std::optional<std::vector<ValueRef>> evaluate(const ValueSnapshot& current, const ValueSnapshot& previous,
                                                  SequenceSteps& steps, std::string_view path,
                                                  double range_low, double range_high) const;
    // The first structural fault's message, or nullopt when the condition is well formed.
    std::optional<std::string_view> validate() const;
    // Whether every value the condition reads is available.
    bool has_inputs(const ValueSnapshot& current, const ValueSnapshot& previous) const;
    // Calls `fn` for every operand, depth first, children in order, in a leaf left, right, upper.
    void visit_operands(const std::function<void(const Operand&)>& fn) const;
    // The unit rule: no leaf mixes unit classes or reads an unsupported value (units.cpp).
    bool valid_units() const;
    // Whether every number the JSON form writes (literals, tolerances) is finite, so that the
    // text reads back.
    bool numbers_finite() const;

    friend bool operator==(const Condition&, const Condition&) = default;
};

inline bool operator==(const ConditionGroup& a, const ConditionGroup& b) {
    return a.op == b.op && a.conditions == b.conditions;
}

} // namespace kx_rules

namespace kx_model::json {
template <>
struct Codec<kx_rules::Operand> : DeclaredCodec<kx_rules::Operand> {};
extern template struct DeclaredCodec<kx_rules::Operand>;
template <>
struct Codec<kx_rules::Condition> : DeclaredCodec<kx_rules::Condition> {};
extern template struct DeclaredCodec<kx_rules::Condition>;
template <>
struct Codec<kx_rules::Comparison> : DeclaredCodec<kx_rules::Comparison> {};
extern template struct DeclaredCodec<kx_rules::Comparison>;
template <>
struct Codec<kx_rules::Logic> : DeclaredCodec<kx_rules::Logic> {};
extern template struct DeclaredCodec<kx_rules::Logic>;
// Members `next` and `refs`, both required; unknown members skipped.
template <>
struct Codec<kx_rules::SequenceProgress> : DeclaredCodec<kx_rules::SequenceProgress> {};
extern template struct DeclaredCodec<kx_rules::SequenceProgress>;
} // namespace kx_model::json
