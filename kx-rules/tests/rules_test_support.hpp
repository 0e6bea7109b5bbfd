/*
 * Turns short literals into value references, operands, snapshots and leaf conditions, so that a
 * test can state a rule on one line.
 */
#pragma once

// Small builders shared by the rules tests.

#include <initializer_list>
#include <string>
#include <utility>

#include "kx_rules/condition.hpp"

namespace rules_test {

using namespace kx_rules;

// The text must parse as a reference, because the result is dereferenced without a check.
inline ValueRef vr(std::string_view text) {
    return *ValueRef::from_str(text);
}
inline Operand opref(std::string_view text) {
    return Operand::reference(vr(text));
}
inline Operand num(double v) {
    return Operand::number(v);
}
inline ValueSnapshot snap(std::initializer_list<std::pair<std::string_view, double>> values) {
    ValueSnapshot s;
    // A reference listed twice keeps its last value.
    for (const auto& [k, v] : values)
        s.insert_or_assign(vr(k), v);
    return s;
}
inline Condition leaf(Comparison c, Operand l, Operand r, std::optional<Operand> u = {}, double abs = 0.0,
                      double pct = 0.0) {
    return Condition::test(c, std::move(l), std::move(r), std::move(u), abs, pct);
}

} // namespace rules_test
