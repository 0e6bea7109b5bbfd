// JSON of conditions and operands. Both are untagged: a condition is read as a group, else as
// a leaf; an operand as a reference, else as a number. The attempts look at a whole value, so
// text is first parsed into one (the JSON layer's depth limit holds there), and the reader
// works on the value without exceptions; only the outermost failure is reported.

#include <array>
#include <string_view>

#include "kx_model/json_define.hpp"
#include "kx_rules/condition.hpp"
#include "kx_rules/text_enum.hpp"

namespace kx_rules {

namespace json = kx_model::json;

namespace {

// One table serves both directions: enum_from reads by it and ComparisonCodec writes by it. The
// match is exact, case included.
constexpr std::pair<Comparison, std::string_view> comparison_names[] = {{Comparison::Gt, "GT"},
                                                                        {Comparison::Lt, "LT"},
                                                                        {Comparison::Between, "BETWEEN"},
                                                                        {Comparison::CrossUp, "CROSS_UP"},
                                                                        {Comparison::CrossDown, "CROSS_DOWN"},
                                                                        {Comparison::Touch, "TOUCH"}};
constexpr std::pair<Logic, std::string_view> logic_names[] = {
    {Logic::And, "AND"}, {Logic::Or, "OR"}, {Logic::Sequence, "SEQUENCE"}};

using ComparisonCodec = TextEnumCodec<Comparison, comparison_names>;
using LogicCodec = TextEnumCodec<Logic, logic_names>;

// Reported for a failure at any depth, since the readers below return only true or false and do
// not say which child was wrong.
constexpr std::string_view kConditionMismatch = "data did not match any variant of untagged enum Condition";
constexpr std::string_view kOperandMismatch = "data did not match any variant of untagged enum Operand";

// N is deduced from the table, so a new entry needs no other change here. On failure `out` keeps
// its value.
template <class E, std::size_t N>
bool enum_from(const json::Value& v, const std::pair<E, std::string_view> (&names)[N], E& out) {
    if (!v.is_string())
        return false;
    for (const auto& [e, n] : names) {
        if (n == v.as_string()) {
            out = e;
            return true;
        }
    }
    return false;
}

// Exactly one member is allowed, so an object with both "ref" and "value" is refused before either
// is looked at.
bool operand_from(const json::Value& v, Operand& out) {
    if (!v.is_object() || v.as_object().size() != 1)
        return false;
    const auto& [key, val] = v.as_object().front();
    if (key == "ref") {
        if (!val.is_string())
            return false;
        // Text that from_str does not accept fails the operand and, through the callers, the whole
        // condition.
        auto r = ValueRef::from_str(val.as_string());
        if (!r)
            return false;
        out.value = std::move(*r);
        return true;
    }
    if (key == "value" && val.is_number()) {
        out.value = val.as_number();
        return true;
    }
    return false;
}

// Declared ahead because group_from and condition_from call each other.
bool condition_from(const json::Value& v, Condition& out, int depth);

// A group: exactly "op" and "conditions", each once. The member set is tested before any child
// is read, so a tree that fails is walked once.
enum class Attempt : std::uint8_t { NotAGroup, Group, Failed };

// NotAGroup lets the caller try the leaf form, while Failed ends the attempt. An object of "op"
// and "left" is NotAGroup, and test_from then refuses it at the unknown key "op".
Attempt group_from(const json::Object& o, Condition& out, int depth) {
    if (o.size() != 2)
        return Attempt::NotAGroup;
    const json::Value* op = nullptr;
    const json::Value* children = nullptr;
    // Two members, neither unknown nor repeated, must be one of each, so both pointers are set
    // once the loop ends and can be dereferenced below.
    for (const auto& [k, val] : o) {
        if (k == "op" && op == nullptr)
            op = &val;
        else if (k == "conditions" && children == nullptr)
            children = &val;
        else
            return Attempt::NotAGroup;
    }
    // An object holding "op" is no leaf either: a failure from here on is final.
    ConditionGroup g;
    // The root has depth 1. A group at kMaxConditionDepth is still read and one below it is
    // refused; the limit is not tested for leaves, which may therefore sit one level deeper.
    if (!enum_from(*op, logic_names, g.op) || !children->is_array() || depth > kMaxConditionDepth)
        return Attempt::Failed;
    const json::Array& items = children->as_array();
    // Children are read in place into the local group, and `out` is assigned only after the last
    // one succeeded, so a failed group leaves it as it was.
    g.conditions.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        if (!condition_from(items[i], g.conditions[i], depth + 1))
            return Attempt::Failed;
    out.node = std::move(g);
    return Attempt::Group;
}

// Members may come in any order, and an unknown or repeated one fails the leaf. Tolerances that
// are left out keep the defaults of ConditionTest.
bool test_from(const json::Object& o, Condition& out) {
    ConditionTest t;
    bool type = false, left = false, right = false, upper = false, abs = false, pct = false;
    // False on the second sight of a key, so a repeat fails instead of overwriting the first
    // value.
    const auto once = [](bool& seen) {
        if (seen)
            return false;
        seen = true;
        return true;
    };
    for (const auto& [k, val] : o) {
        if (k == "type") {
            if (!once(type) || !enum_from(val, comparison_names, t.type))
                return false;
        } else if (k == "left") {
            if (!once(left) || !operand_from(val, t.left))
                return false;
        } else if (k == "right") {
            if (!once(right) || !operand_from(val, t.right))
                return false;
        } else if (k == "upper") {
            if (!once(upper))
                return false;
            // An explicit null means the same as leaving "upper" out, yet it still counts as seen:
            // null followed by a second "upper" fails.
            if (!val.is_null()) {
                Operand u;
                if (!operand_from(val, u))
                    return false;
                t.upper = std::move(u);
            }
        } else if (k == "toleranceAbs") {
            if (!once(abs) || !val.is_number())
                return false;
            t.tolerance_abs = val.as_number();
        } else if (k == "tolerancePct") {
            if (!once(pct) || !val.is_number())
                return false;
            t.tolerance_pct = val.as_number();
        } else {
            return false;
        }
    }
    // Whether "upper" fits the comparison type is not decided here; Condition::validate refuses a
    // mismatch.
    if (!type || !left || !right)
        return false;
    out.node = std::move(t);
    return true;
}

// The group form has to be tried first, because its result tells whether the leaf form is still
// open.
bool condition_from(const json::Value& v, Condition& out, int depth) {
    if (!v.is_object())
        return false;
    const json::Object& o = v.as_object();
    switch (group_from(o, out, depth)) {
    case Attempt::Group:
        return true;
    case Attempt::Failed:
        return false;
    case Attempt::NotAGroup:
        break;
    }
    return test_from(o, out);
}

// Writes the single-member object that operand_from demands, so an operand that was written can be
// read back.
void write_operand(json::Writer& w, const Operand& o) {
    w.begin_object();
    if (const ValueRef* r = o.ref()) {
        w.key("ref");
        w.string(r->to_string());
    } else {
        w.key("value");
        w.f64(*o.num());
    }
    w.end_object();
}

// "upper" is left out when absent, never written as null, while both tolerances are written even
// at their defaults.
void write_condition(json::Writer& w, const Condition& c) {
    w.begin_object();
    if (const ConditionGroup* g = c.as_group()) {
        w.key("op");
        LogicCodec::write(w, g->op);
        w.key("conditions");
        w.begin_array();
        for (const Condition& child : g->conditions)
            write_condition(w, child);
        w.end_array();
    } else {
        const ConditionTest& t = *c.as_test();
        w.key("type");
        ComparisonCodec::write(w, t.type);
        w.key("left");
        write_operand(w, t.left);
        w.key("right");
        write_operand(w, t.right);
        if (t.upper) {
            w.key("upper");
            write_operand(w, *t.upper);
        }
        w.key("toleranceAbs");
        w.f64(t.tolerance_abs);
        w.key("tolerancePct");
        w.f64(t.tolerance_pct);
    }
    w.end_object();
}

struct OperandCodec {
    template <class Src>
    static void read(Src& s, Operand& out) {
        json::read_buffered(s, [&](json::ValueReader& r) {
            if (!operand_from(r.current(), out))
                r.fail(std::string(kOperandMismatch));
            // operand_from only looks at the value; this step moves the reader past it.
            r.skip_value();
        });
    }
    static void write(json::Writer& w, const Operand& o) { write_operand(w, o); }
};

struct ConditionCodec {
    template <class Src>
    static void read(Src& s, Condition& out) {
        json::read_buffered(s, [&](json::ValueReader& r) {
            // The count starts at 1 here, which is what the limit in group_from relies on.
            if (!condition_from(r.current(), out, 1))
                r.fail(std::string(kConditionMismatch));
            r.skip_value();
        });
    }
    static void write(json::Writer& w, const Condition& c) { write_condition(w, c); }
};

// Stored progress needs both members: `next` alone would resume at the right step but lose the
// references of the steps already met.
constexpr json::Member<SequenceProgress> progress_members[] = {
    json::field<&SequenceProgress::next>("next"),
    json::field<&SequenceProgress::refs>("refs"),
};

} // namespace

constexpr json::RecordDesc<SequenceProgress> progress_desc{"SequenceProgress", progress_members, false,
                                                           false};

} // namespace kx_rules

namespace kx_model::json {
// These specialisations must stand before the instantiations below, since C++ does not allow a
// template to be specialised after a use that instantiates it.
template <>
struct Definition<kx_rules::Operand> : kx_rules::OperandCodec {};
template <>
struct Definition<kx_rules::Condition> : kx_rules::ConditionCodec {};
template <>
struct Definition<kx_rules::Comparison> : kx_rules::ComparisonCodec {};
template <>
struct Definition<kx_rules::Logic> : kx_rules::LogicCodec {};
template <>
struct Definition<kx_rules::SequenceProgress>
    : RecordCodec<kx_rules::SequenceProgress, kx_rules::progress_desc> {};
// Explicit instantiation emits the codec code here, in the one source that sees the definitions
// above. A type with a declared codec needs its own line.
template struct DeclaredCodec<kx_rules::Operand>;
template struct DeclaredCodec<kx_rules::Condition>;
template struct DeclaredCodec<kx_rules::Comparison>;
template struct DeclaredCodec<kx_rules::Logic>;
template struct DeclaredCodec<kx_rules::SequenceProgress>;
} // namespace kx_model::json
