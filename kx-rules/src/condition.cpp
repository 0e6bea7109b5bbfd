/*
 * Evaluates condition trees against a current and a previous value snapshot, and walks the same
 * trees to check them or list their operands. Condition::evaluate sets up one Evaluation on the
 * stack, whose recursion sends leaves to test and groups to group or sequence, and copies the
 * gathered references out once the root is met. Progress through SEQUENCE groups is the one state
 * that outlives a call: it sits in the caller's map under the path of the group, so successive
 * samples must come with the same map and the same root path. The other walks read the tree only
 * and never touch that map.
 */
#include "kx_rules/condition.hpp"

#include <algorithm>
#include <cmath>
#include <list>

#include <boost/container/small_vector.hpp>

namespace kx_rules {

// A literal or a snapshot value that is NaN or infinite reads as absent, so the comparisons below
// work on finite numbers only.
std::optional<double> Operand::read(const ValueSnapshot& snapshot) const {
    if (const double* n = num())
        return std::isfinite(*n) ? std::optional<double>(*n) : std::nullopt;
    const auto it = snapshot.find(*ref());
    if (it == snapshot.end() || !std::isfinite(it->second))
        return std::nullopt;
    return it->second;
}

// Looser than read: a reference whose snapshot value is NaN still counts as present, and so does
// any literal.
bool Operand::present(const ValueSnapshot& snapshot) const {
    return num() != nullptr || snapshot.contains(*ref());
}

// The search runs over the growing list, so repeats inside `more` are dropped too: [A, B] with [B,
// C, C] gives [A, B, C].
void append_refs(std::vector<ValueRef>& into, std::vector<ValueRef>&& more) {
    for (ValueRef& r : more)
        if (std::find(into.begin(), into.end(), r) == into.end())
            into.push_back(std::move(r));
}

namespace {

// The references of the met leaves are gathered as pointers into the tree (or into `kept`) in
// one buffer: a node appends to it and a node that is not met truncates it back to where it
// started, so a met condition's list is the buffer, each reference once in first-seen order.
// Paths are built only where a SEQUENCE group needs its own.
struct Evaluation {
    const ValueSnapshot& current;
    const ValueSnapshot& previous;
    SequenceSteps& steps;
    double range_low;
    double range_high;
    std::string_view root;
    // The child indexes from the root to the node, as a chain on the stack.
    struct Link {
        const Link* parent;
        std::size_t index;
    };
    // Null at the root, where path() is then the root text alone.
    const Link* at = nullptr;
    boost::container::small_vector<const ValueRef*, 16> refs; // gathered references
    // A list, because `refs` points into its elements and they must stay put while later groups
    // add theirs.
    std::list<std::vector<ValueRef>> kept;                    // references of completed SEQUENCE groups

    bool node(const Condition& c);
    bool child(const Condition& c, std::size_t index) {
        // The link lives in this frame, so `at` has to be set back before returning or it would
        // point at a dead one.
        const Link link{at, index};
        at = &link;
        const bool met = node(c);
        at = link.parent;
        return met;
    }
    bool group(const ConditionGroup& g);
    bool sequence(const ConditionGroup& g);
    bool test(const ConditionTest& t) const;
    bool touch(const ConditionTest& t, double l, double r) const;
    void add(const ValueRef* r) {
        for (const ValueRef* have : refs)
            if (have == r || *have == *r)
                return;
        refs.push_back(r);
    }
    // The chain runs from node to root and is therefore reversed: root "0", its child 2 and that
    // one's child 1 give "0.2.1".
    std::string path() const {
        std::vector<std::size_t> indexes;
        for (const Link* l = at; l != nullptr; l = l->parent)
            indexes.push_back(l->index);
        std::string p(root);
        for (auto i = indexes.rbegin(); i != indexes.rend(); ++i) {
            p += '.';
            p += std::to_string(*i);
        }
        return p;
    }
};

bool Evaluation::node(const Condition& c) {
    if (const ConditionTest* t = c.as_test()) {
        if (!test(*t))
            return false;
        for (const Operand* o : {&t->left, &t->right, t->upper ? &*t->upper : nullptr})
            if (const ValueRef* r = o ? o->ref() : nullptr)
                add(r);
        return true;
    }
    const ConditionGroup& g = *c.as_group();
    return g.op == Logic::Sequence ? sequence(g) : group(g);
}

// With no children AND is met and OR is not; validate refuses such groups. Under OR, the
// references of met children stay and those of unmet ones are cut back to `mark`.
bool Evaluation::group(const ConditionGroup& g) {
    const std::size_t start = refs.size();
    bool all = true;
    bool any = false;
    for (std::size_t i = 0; i < g.conditions.size(); ++i) {
        // Every child is evaluated: SEQUENCE groups below keep progressing.
        const std::size_t mark = refs.size();
        if (child(g.conditions[i], i)) {
            any = true;
        } else {
            all = false;
            refs.resize(mark);
        }
    }
    const bool met = g.op == Logic::And ? all : any;
    if (!met)
        refs.resize(start);
    return met;
}

// Moves on by at most one step a call, and only the step that is due is evaluated. With three
// steps, `next` goes 0, 1, 2 over the calls that meet them; the call that meets the third returns
// true and leaves no entry, so the group starts again at step 0.
bool Evaluation::sequence(const ConditionGroup& g) {
    const std::string own = path();
    const auto it = steps.find(own);
    const std::uint64_t k = it == steps.end() ? 0 : it->second.next;
    // Holds for an empty group, and for stored progress that points past the end of the group.
    if (k >= g.conditions.size())
        return false;
    // The step's own references, apart from what the enclosing groups gathered.
    decltype(refs) outer;
    // With the gathered list swapped out, add cannot skip a reference that an enclosing group
    // already holds, so the step's list is complete. After the second swap `outer` holds the
    // step's references.
    std::swap(outer, refs);
    const bool met = child(g.conditions[k], static_cast<std::size_t>(k));
    std::swap(outer, refs);
    if (!met)
        return false;
    SequenceProgress entry;
    // Looked up afresh, because a SEQUENCE nested in the step may have inserted into or erased
    // from the map since `it` was found.
    if (auto found = steps.find(own); found != steps.end()) {
        entry = std::move(found->second);
        steps.erase(found);
    }
    std::vector<ValueRef> step_refs;
    for (const ValueRef* r : outer)
        step_refs.push_back(*r);
    append_refs(entry.refs, std::move(step_refs));
    if (k + 1 == g.conditions.size()) {
        // The entry dies with this call while `refs` keeps pointers, so its list moves to `kept`
        // first. It covers the references of all the steps, not just the last.
        kept.push_back(std::move(entry.refs));
        for (const ValueRef& r : kept.back())
            add(&r);
        return true;
    }
    entry.next = k + 1;
    steps.insert_or_assign(own, std::move(entry));
    return false;
}

bool is_indicator(const Operand& o) {
    const ValueRef* r = o.ref();
    return r != nullptr && r->kind() == ValueRef::Kind::Indicator;
}
bool is_last_price(const Operand& o) {
    const ValueRef* r = o.ref();
    return r != nullptr && r->kind() == ValueRef::Kind::PriceLast;
}

bool Evaluation::touch(const ConditionTest& t, double l, double r) const {
    const double a = t.tolerance_abs;
    // The percentage is a fraction of the right side: r = 200, tolerance_pct = 0.01 and
    // tolerance_abs = 1 give a margin of 2.
    const double b = std::abs(r) * t.tolerance_pct;
    const double m = std::fmax(a, b); // a NaN term is ignored
    const bool price_form = is_last_price(t.left) && !is_indicator(t.right);
    // Compares the range of the sample with the band, so a level passed between two samples
    // counts: with r = 200 and m = 2, a range of 197 to 198.5 overlaps 198 to 202.
    if (price_form)
        return range_low <= r + m && range_high >= r - m;
    if (r - m <= l && l <= r + m)
        return true;
    if (!is_indicator(t.left) && !is_last_price(t.left))
        return false; // band form only
    const auto lp = t.left.read(previous);
    const auto rp = t.right.read(previous);
    if (!lp || !rp)
        return false;
    // Catches a jump over the band: 99 against 100 before and 103 against 101 now is a touch,
    // although 103 may lie outside the margin.
    return (l > r && *lp < *rp) || (l<r&& * lp> * rp);
}

bool Evaluation::test(const ConditionTest& t) const {
    const auto l = t.left.read(current);
    const auto r = t.right.read(current);
    if (!l || !r)
        return false;
    switch (t.type) {
    case Comparison::Gt:
        return *l > *r;
    case Comparison::Lt:
        return *l < *r;
    case Comparison::Between: {
        if (!t.upper)
            return false;
        const auto u = t.upper->read(current);
        if (!u)
            return false;
        // The bounds may come in either order and both belong to the range: right 110 and upper 90
        // hold 100.
        return std::min(*r, *u) <= *l && *l <= std::max(*r, *u);
    }
    case Comparison::CrossUp:
    case Comparison::CrossDown: {
        const bool now = t.type == Comparison::CrossUp ? *l > *r : *l < *r;
        if (!now)
            return false;
        const auto lp = t.left.read(previous);
        const auto rp = t.right.read(previous);
        if (!lp || !rp)
            return false;
        // Equality counts on the previous side only. 100 against 100, then 101 against 100,
        // crosses up; the next sample starts from 101 and does not cross again.
        return t.type == Comparison::CrossUp ? *lp <= *rp : *lp >= *rp;
    }
    case Comparison::Touch:
        return touch(t, *l, *r);
    }
    return false;
}

bool bad_number(const Operand& o) {
    const double* n = o.num();
    return n != nullptr && !std::isfinite(*n);
}
bool bad_tolerance(double v) {
    return !std::isfinite(v) || v < 0.0;
}

} // namespace

// A met condition made of literals alone gives an empty list, so callers must test the optional
// and not the size. The copies are made before `e` goes, as some pointers lead into its `kept`.
std::optional<std::vector<ValueRef>> Condition::evaluate(const ValueSnapshot& current,
                                                         const ValueSnapshot& previous, SequenceSteps& steps,
                                                         std::string_view path, double range_low,
                                                         double range_high) const {
    Evaluation e{current, previous, steps, range_low, range_high, path, nullptr, {}, {}};
    if (!e.node(*this))
        return std::nullopt;
    std::vector<ValueRef> out;
    out.reserve(e.refs.size());
    for (const ValueRef* r : e.refs)
        out.push_back(*r);
    return out;
}

std::optional<std::string_view> Condition::validate() const {
    if (const Group* g = as_group()) {
        if (g->conditions.empty())
            return "Empty condition group";
        for (const Condition& c : g->conditions)
            if (auto m = c.validate())
                return m;
        return std::nullopt;
    }
    const Test& t = *as_test();
    // Fails both ways: BETWEEN without an upper bound, and any other comparison with one.
    if ((t.type == Comparison::Between) != t.upper.has_value())
        return "BETWEEN requires two bounds";
    if (bad_number(t.left) || bad_number(t.right) || (t.upper && bad_number(*t.upper)))
        return "Invalid numeric operand";
    if (bad_tolerance(t.tolerance_abs) || bad_tolerance(t.tolerance_pct))
        return "Tolerance must be finite and non-negative";
    return std::nullopt;
}

// Asks for the inputs of every leaf, later SEQUENCE steps included. Previous values are demanded
// for crossings only; TOUCH can be decided by its band without them.
bool Condition::has_inputs(const ValueSnapshot& current, const ValueSnapshot& previous) const {
    if (const Group* g = as_group()) {
        return std::all_of(g->conditions.begin(), g->conditions.end(),
                           [&](const Condition& c) { return c.has_inputs(current, previous); });
    }
    const Test& t = *as_test();
    if (!t.left.read(current) || !t.right.read(current) || (t.upper && !t.upper->read(current)))
        return false;
    if (t.type == Comparison::CrossUp || t.type == Comparison::CrossDown)
        return t.left.read(previous) && t.right.read(previous);
    return true;
}

// Narrower than validate: negative tolerances, empty groups and a missing upper bound pass here.
bool Condition::numbers_finite() const {
    if (const Group* g = as_group())
        return std::all_of(g->conditions.begin(), g->conditions.end(),
                           [](const Condition& c) { return c.numbers_finite(); });
    const Test& t = *as_test();
    return !bad_number(t.left) && !bad_number(t.right) && !(t.upper && bad_number(*t.upper)) &&
           std::isfinite(t.tolerance_abs) && std::isfinite(t.tolerance_pct);
}

// Depth first in list order, literals included, with the upper bound only where there is one.
void Condition::visit_operands(const std::function<void(const Operand&)>& fn) const {
    if (const Group* g = as_group()) {
        for (const Condition& c : g->conditions)
            c.visit_operands(fn);
        return;
    }
    const Test& t = *as_test();
    fn(t.left);
    fn(t.right);
    if (t.upper)
        fn(*t.upper);
}

} // namespace kx_rules
