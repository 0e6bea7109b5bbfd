// The unit classes of operands and the rule that one comparison compares values of one class.

#include <charconv>
#include <cmath>
#include <string_view>

#include "kx_math/indicators/spec.hpp"
#include "kx_rules/condition.hpp"

namespace kx_rules {

namespace {

using kx_math::IndicatorKindTag;

// One row ties some output keys of an indicator kind to a unit. There is room for four keys; a
// shorter list leaves the remaining views empty, and the lookup has to skip those.
struct OutputClass {
    IndicatorKindTag kind;
    std::string_view keys[4];
    OperandUnit unit;
};

// Outputs marked Price can be compared with market prices and with each other, while RSI, MACD,
// KDJ and the like each keep a class of their own. A kind whose outputs differ in unit can take
// several rows, since the search goes on when a row's keys do not match.
constexpr OutputClass kOutputClasses[] = {
    {IndicatorKindTag::Sma, {"value"}, OperandUnit::Price},
    {IndicatorKindTag::Ema, {"value"}, OperandUnit::Price},
    {IndicatorKindTag::Wma, {"value"}, OperandUnit::Price},
    {IndicatorKindTag::Vwap, {"value"}, OperandUnit::Price},
    {IndicatorKindTag::Boll, {"upper", "middle", "lower"}, OperandUnit::Price},
    {IndicatorKindTag::Donchian, {"upper", "middle", "lower"}, OperandUnit::Price},
    {IndicatorKindTag::Supertrend, {"value", "up", "down"}, OperandUnit::Price},
    {IndicatorKindTag::EmaRibbon, {"e1", "e2", "e3", "e4"}, OperandUnit::Price},
    {IndicatorKindTag::SessionHl, {"pdh", "pdl", "dopen"}, OperandUnit::Price},
    {IndicatorKindTag::Fvg, {"bull", "bear"}, OperandUnit::Price},
    {IndicatorKindTag::Smc, {"bull", "bear"}, OperandUnit::Price},
    {IndicatorKindTag::Vol, {"volume", "ma"}, OperandUnit::Volume},
    {IndicatorKindTag::Rsi, {"value"}, OperandUnit::Rsi},
    {IndicatorKindTag::Macd, {"dif", "dea", "hist"}, OperandUnit::Macd},
    {IndicatorKindTag::Kdj, {"k", "d", "j"}, OperandUnit::Kdj},
    {IndicatorKindTag::Atr, {"value"}, OperandUnit::Atr},
    {IndicatorKindTag::Adx, {"adx", "plus_di", "minus_di"}, OperandUnit::Adx},
    {IndicatorKindTag::Obv, {"value"}, OperandUnit::Obv},
};

// The kind is recovered from the reference's spec hash, and a hash that gives no spec makes the
// operand unsupported.
UnitOf indicator_unit(const ValueRef& r) {
    const auto spec = kx_math::IndicatorSpec::from_spec_hash(r.spec_hash());
    if (!spec)
        return UnitOf::unsupported();
    for (const OutputClass& c : kOutputClasses) {
        if (c.kind != spec->tag())
            continue;
        // Without the empty check, an empty output key would match the unused slots of a short
        // row.
        for (std::string_view key : c.keys)
            if (!key.empty() && key == r.output_key())
                return UnitOf::of(c.unit);
    }
    return UnitOf::unsupported(); // other keys, RS and custom indicators
}

// The caller must have checked the prefix already: this only drops that many characters, and
// substr throws if the text is shorter.
std::string_view after(std::string_view text, std::string_view prefix) {
    return text.substr(prefix.size());
}

// "fib_" and a finite decimal number (one leading plus sign allowed).
bool fib_level(std::string_view rest) {
    // from_chars does not accept a leading plus sign, so one is removed by hand.
    if (!rest.empty() && rest.front() == '+')
        rest.remove_prefix(1);
    if (rest.empty() || rest.front() == '+')
        return false;
    double v = 0.0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    // The parse must end at the end of the text, so "0.5x" fails. The finite test is needed
    // because from_chars also reads "inf" and "nan".
    return ec == std::errc{} && end == rest.data() + rest.size() && std::isfinite(v);
}

// "slot_" and an unsigned decimal integer below 24 (leading zeros, one leading plus sign).
bool slot_index(std::string_view rest) {
    if (!rest.empty() && rest.front() == '+')
        rest.remove_prefix(1);
    if (rest.empty())
        return false;
    unsigned value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9')
            return false;
        // The cap keeps long digit strings from overflowing without letting them back under 24:
        // "1000000" goes 1, 10, 100, 1000 and stays at 1000. "0023" gives 23 and passes, "24" does
        // not.
        value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 1000u);
    }
    return value < 24;
}

UnitOf drawing_unit(const ValueRef& r) {
    const std::string_view f = r.field();
    if (f == "mid" || f == "main" || f == "upper" || f == "lower")
        return UnitOf::of(OperandUnit::Price);
    if (f.starts_with("fib_") && fib_level(after(f, "fib_")))
        return UnitOf::of(OperandUnit::Price);
    if (f.starts_with("slot_") && slot_index(after(f, "slot_")))
        return UnitOf::of(OperandUnit::Price);
    return UnitOf::unsupported();
}

} // namespace

// Volume is a bar field too but is left out, as it is no price.
bool is_market_price(const ValueRef& r) noexcept {
    const auto k = r.kind();
    return k == ValueRef::Kind::PriceLast || k == ValueRef::Kind::BarOpen || k == ValueRef::Kind::BarHigh ||
           k == ValueRef::Kind::BarLow || k == ValueRef::Kind::BarClose;
}

// An operand without a reference is a plain number and has no unit, which lets it stand beside any
// class.
UnitOf Operand::unit() const {
    const ValueRef* r = ref();
    if (r == nullptr)
        return UnitOf::none();
    if (is_market_price(*r))
        return UnitOf::of(OperandUnit::Price);
    switch (r->kind()) {
    case ValueRef::Kind::BarVolume:
        return UnitOf::of(OperandUnit::Volume);
    case ValueRef::Kind::Indicator:
        return indicator_unit(*r);
    case ValueRef::Kind::Drawing:
        return drawing_unit(*r);
    default:
        return UnitOf::unsupported();
    }
}

// Children are checked one by one, not against each other, so a group may hold a price test next
// to an RSI test. An empty group passes.
bool Condition::valid_units() const {
    if (const Group* g = as_group()) {
        for (const Condition& c : g->conditions)
            if (!c.valid_units())
                return false;
        return true;
    }
    const Test& t = *as_test();
    std::optional<OperandUnit> shared;
    // The first operand that has a unit sets the shared one and later operands must equal it.
    // Numbers pass without setting it. The close against 10 passes; the close against the volume
    // sets Price, then meets Volume and fails.
    const auto fits = [&](const Operand& o) {
        const UnitOf u = o.unit();
        if (u.kind == UnitOf::Kind::Unsupported)
            return false;
        if (u.kind == UnitOf::Kind::None)
            return true;
        if (!shared)
            shared = u.unit;
        return *shared == u.unit;
    };
    return fits(t.left) && fits(t.right) && (!t.upper || fits(*t.upper));
}

} // namespace kx_rules
