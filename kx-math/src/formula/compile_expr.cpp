// The expression half of the compiler: operators, names and the built-in functions.

#include <array>
#include <cmath>

#include "compiler.hpp"
#include "op_eval.hpp"
#include "text.hpp"

namespace kx_math::formula::detail {

namespace {

using K = IrOp::Kind;

// The built-in functions by their shape of compilation.
enum class Fn : std::uint8_t {
    Math,
    Pow,
    Mod,
    Max,
    Min,
    Nz,
    If,
    Ifn,
    Between,
    Clamp,
    Ref,
    Diff,
    Roc,
    Ma,
    Sma,
    Ema,
    Rma,
    Wma,
    Dma,
    Sum,
    Cum,
    Std,
    StdP,
    Var,
    AveDev,
    Slope,
    LinReg,
    Highest,
    Lowest,
    HighestBars,
    LowestBars,
    CrossOver,
    CrossUnder,
    Count,
    Exist,
    Every,
    BarsLast,
    BarsSince,
    ValueWhen,
    Atr,
    Rsi,
    Refused,
};

struct FnEntry {
    std::string_view name;
    Fn fn;
    MathFn math = MathFn::Abs;
};

constexpr std::array<FnEntry, 75> kFunctions = {{
    {"ABS", Fn::Math, MathFn::Abs},
    {"SQRT", Fn::Math, MathFn::Sqrt},
    {"LN", Fn::Math, MathFn::Ln},
    {"LOG", Fn::Math, MathFn::Ln},
    {"LOG10", Fn::Math, MathFn::Log10},
    {"EXP", Fn::Math, MathFn::Exp},
    {"SIGN", Fn::Math, MathFn::Sign},
    {"SGN", Fn::Math, MathFn::Sign},
    {"FLOOR", Fn::Math, MathFn::Floor},
    {"CEIL", Fn::Math, MathFn::Ceil},
    {"CEILING", Fn::Math, MathFn::Ceil},
    {"ROUND", Fn::Math, MathFn::Round},
    {"SIN", Fn::Math, MathFn::Sin},
    {"COS", Fn::Math, MathFn::Cos},
    {"ATAN", Fn::Math, MathFn::Atan},
    {"ISNAN", Fn::Math, MathFn::IsNan},
    {"ISNULL", Fn::Math, MathFn::IsNan},
    {"ISFINITE", Fn::Math, MathFn::IsFinite},
    {"VALID", Fn::Math, MathFn::IsFinite},
    {"POW", Fn::Pow},
    {"MOD", Fn::Mod},
    {"MAX", Fn::Max},
    {"MIN", Fn::Min},
    {"NZ", Fn::Nz},
    {"IF", Fn::If},
    {"IFF", Fn::If},
    {"IFN", Fn::Ifn},
    {"BETWEEN", Fn::Between},
    {"CLAMP", Fn::Clamp},
    {"REF", Fn::Ref},
    {"DIFF", Fn::Diff},
    {"MOM", Fn::Diff},
    {"ROC", Fn::Roc},
    {"MA", Fn::Ma},
    {"SMA", Fn::Sma},
    {"EMA", Fn::Ema},
    {"EXPMA", Fn::Ema},
    {"RMA", Fn::Rma},
    {"WWMA", Fn::Rma},
    {"WMA", Fn::Wma},
    {"DMA", Fn::Dma},
    {"SUM", Fn::Sum},
    {"CUM", Fn::Cum},
    {"CUMSUM", Fn::Cum},
    {"STD", Fn::Std},
    {"STDP", Fn::StdP},
    {"STDEV", Fn::StdP},
    {"VAR", Fn::Var},
    {"AVEDEV", Fn::AveDev},
    {"SLOPE", Fn::Slope},
    {"LINREG", Fn::LinReg},
    {"FORCAST", Fn::LinReg},
    {"HHV", Fn::Highest},
    {"HIGHEST", Fn::Highest},
    {"LLV", Fn::Lowest},
    {"LOWEST", Fn::Lowest},
    {"HHVBARS", Fn::HighestBars},
    {"HIGHESTBARS", Fn::HighestBars},
    {"LLVBARS", Fn::LowestBars},
    {"LOWESTBARS", Fn::LowestBars},
    {"CROSS", Fn::CrossOver},
    {"CROSSOVER", Fn::CrossOver},
    {"CROSSUP", Fn::CrossOver},
    {"CROSSDOWN", Fn::CrossUnder},
    {"CROSSUNDER", Fn::CrossUnder},
    {"COUNT", Fn::Count},
    {"EXIST", Fn::Exist},
    {"EVERY", Fn::Every},
    {"BARSLAST", Fn::BarsLast},
    {"BARSSINCE", Fn::BarsSince},
    {"VALUEWHEN", Fn::ValueWhen},
    {"ATR", Fn::Atr},
    {"RSI", Fn::Rsi},
    {"PEAK", Fn::Refused},
    {"REFX", Fn::Refused},
}};
constexpr std::array<std::string_view, 4> kMoreRefused = {"TROUGH", "ZIG", "BACKSET", "FLATZIG"};

// The series and named constants.
struct NameEntry {
    std::string_view name;
    bool series; // else a constant
    SeriesField field = SeriesField::Close;
    double value = 0.0;
};
constexpr NameEntry series(std::string_view n, SeriesField f) {
    return {n, true, f, 0.0};
}
constexpr NameEntry constant(std::string_view n, double v) {
    return {n, false, SeriesField::Close, v};
}
constexpr std::array<NameEntry, 25> kNames = {{
    series("O", SeriesField::Open),
    series("OPEN", SeriesField::Open),
    series("H", SeriesField::High),
    series("HIGH", SeriesField::High),
    series("L", SeriesField::Low),
    series("LOW", SeriesField::Low),
    series("C", SeriesField::Close),
    series("CLOSE", SeriesField::Close),
    series("V", SeriesField::Volume),
    series("VOL", SeriesField::Volume),
    series("VOLUME", SeriesField::Volume),
    series("HL2", SeriesField::Hl2),
    series("TYP", SeriesField::Hlc3),
    series("TYPICAL", SeriesField::Hlc3),
    series("HLC3", SeriesField::Hlc3),
    series("OHLC4", SeriesField::Ohlc4),
    series("BARPOS", SeriesField::BarIndex),
    series("BARINDEX", SeriesField::BarIndex),
    series("BAR_INDEX", SeriesField::BarIndex),
    constant("NA", kNaN),
    constant("NAN", kNaN),
    constant("DRAWNULL", kNaN),
    constant("PI", 3.141592653589793),
    constant("TRUE", 1.0),
    constant("FALSE", 0.0),
}};

double nan_ignoring(double a, double b, bool max) {
    if (std::isnan(a)) {
        return b;
    }
    if (std::isnan(b)) {
        return a;
    }
    return max ? (b > a ? b : a) : (b < a ? b : a);
}

} // namespace

FormulaResult<std::uint64_t> Compiler::require_period(Slot slot, std::uint64_t min, std::uint64_t max,
                                                      std::string_view name, const Expr& at) {
    const auto fail = [&](std::string message) {
        return tl::make_unexpected(FormulaError(std::move(message), at.line, at.column));
    };
    const auto v = const_value(slot);
    if (!v) {
        return fail(fmt::format("{} period must be a constant number or INPUT parameter", name));
    }
    if (!std::isfinite(*v)) {
        return fail(fmt::format("{} period must be finite", name));
    }
    const double r = round_half_away(*v);
    if (r < static_cast<double>(min) || r > static_cast<double>(max)) {
        return fail(fmt::format("{} period must be between {} and {} (got {})", name, min, max, *v));
    }
    return static_cast<std::uint64_t>(r);
}

FormulaResult<Slot> Compiler::compile_expr(ExprId root) {
    // Operators in post order over an explicit stack, so that a long operator chain costs no
    // recursion; calls recurse for their arguments, which the parser's nesting limit bounds.
    std::vector<Slot> slots;
    for (const ExprId id : post_order(exprs_, root, [](const Expr&) { return true; })) {
        const Expr& e = exprs_[id];
        const auto fail = [&](std::string message) {
            return tl::make_unexpected(FormulaError(std::move(message), e.line, e.column));
        };
        FormulaResult<Slot> slot = Slot{0};
        switch (e.kind) {
        case Expr::Kind::Number:
            slot = emit_const(e.number, e.line, e.column);
            break;
        case Expr::Kind::Str:
            return fail("String literals are only allowed as labels or colors");
        case Expr::Kind::Color:
            return fail("Color literals are only allowed as style modifiers");
        case Expr::Kind::Var: {
            const std::string upper = ascii_upper(e.text);
            if (const auto it = vars_.find(upper); it != vars_.end()) {
                slot = it->second;
                break;
            }
            if (upper == "TR") {
                raise_warmup(2);
                slot = emit(IrOp::of(K::TrueRange), e.line, e.column);
                break;
            }
            if (upper == "OBV") {
                raise_warmup(500);
                slot = emit(IrOp::of(K::Obv), e.line, e.column);
                break;
            }
            const auto* name = std::find_if(kNames.begin(), kNames.end(),
                                            [&](const NameEntry& n) { return n.name == upper; });
            if (name == kNames.end()) {
                return fail(fmt::format("Undefined variable '{}'", e.text));
            }
            slot = name->series ? emit(IrOp::series(name->field), e.line, e.column)
                                : emit_const(name->value, e.line, e.column);
            break;
        }
        case Expr::Kind::Unary: {
            const Slot src = slots.back();
            slots.pop_back();
            if (const auto c = const_value(src)) {
                slot = emit_const(eval_unary(e.unary, *c), e.line, e.column);
            } else {
                slot = emit(IrOp::unary(e.unary, src), e.line, e.column);
            }
            break;
        }
        case Expr::Kind::Binary: {
            const Slot rhs = slots.back();
            slots.pop_back();
            const Slot lhs = slots.back();
            slots.pop_back();
            const auto a = const_value(lhs);
            const auto b = const_value(rhs);
            if (a && b) {
                slot = emit_const(eval_binary(e.binary, *a, *b), e.line, e.column);
            } else {
                slot = emit(IrOp::binary(e.binary, lhs, rhs), e.line, e.column);
            }
            break;
        }
        case Expr::Kind::Call:
            slot = compile_call(e);
            break;
        }
        if (!slot) {
            return tl::make_unexpected(std::move(slot.error()));
        }
        slots.push_back(*slot);
    }
    return slots.back();
}

FormulaResult<Slot> Compiler::compile_call(const Expr& call) {
    const std::string upper = ascii_upper(call.text);
    const auto fail = [&](std::string message) {
        return tl::make_unexpected(FormulaError(std::move(message), call.line, call.column));
    };
    const auto* entry =
        std::find_if(kFunctions.begin(), kFunctions.end(), [&](const FnEntry& f) { return f.name == upper; });
    const bool refused = (entry != kFunctions.end() && entry->fn == Fn::Refused) ||
                         std::find(kMoreRefused.begin(), kMoreRefused.end(), upper) != kMoreRefused.end();
    if (refused) {
        return fail(fmt::format("{} uses future bars (repainting) and is disabled to keep live charts & bar "
                                "replay strictly causal",
                                upper));
    }
    if (entry == kFunctions.end()) {
        return fail(fmt::format("Unknown function '{}'", call.text));
    }
    const std::vector<ExprId>& args = call.args;
    const std::size_t n = args.size();
    const auto count_is = [&](std::size_t expected) -> std::optional<FormulaError> {
        if (n == expected) {
            return std::nullopt;
        }
        return FormulaError(fmt::format("{} expects {} argument(s), got {}", upper, expected, n), call.line,
                            call.column);
    };
    const auto emit_here = [&](const IrOp& op) { return emit(op, call.line, call.column); };
    // Compiles argument i.
    const auto arg = [&](std::size_t i) { return compile_expr(args[i]); };

#define KX_ARG(var, i)                                                                                       \
    auto var##_r = arg(i);                                                                                   \
    if (!var##_r) {                                                                                          \
        return tl::make_unexpected(std::move(var##_r.error()));                                              \
    }                                                                                                        \
    const Slot var = *var##_r
#define KX_COUNT(k)                                                                                          \
    if (auto count_error = count_is(k)) {                                                                    \
        return tl::make_unexpected(std::move(*count_error));                                                 \
    }
#define KX_PERIOD(var, slot, min, max, name)                                                                 \
    auto var##_p = require_period(slot, min, max, name, call);                                               \
    if (!var##_p) {                                                                                          \
        return tl::make_unexpected(std::move(var##_p.error()));                                              \
    }                                                                                                        \
    const std::uint64_t var = *var##_p

    // A windowed op over (source, period).
    const auto window = [&](K kind, std::uint64_t min, std::uint64_t max, std::string_view name,
                            auto warm) -> FormulaResult<Slot> {
        KX_COUNT(2);
        KX_ARG(src, 0);
        KX_ARG(len, 1);
        KX_PERIOD(period, len, min, max, name);
        raise_warmup(warm(period));
        return emit_here(IrOp::windowed(kind, src, period));
    };
    const auto plus = [](std::uint64_t k) { return [k](std::uint64_t p) { return p + k; }; };
    const auto wilder = [](std::uint64_t p) { return 4 * p + 20; };
    const auto plus5_or_all = [](std::uint64_t p) { return p == 0 ? std::uint64_t{500} : p + 5; };

    switch (entry->fn) {
    case Fn::Math: {
        KX_COUNT(1);
        KX_ARG(x, 0);
        if (const auto c = const_value(x)) {
            return emit_here(IrOp::constant(eval_math(entry->math, *c)));
        }
        return emit_here(IrOp::math(entry->math, x));
    }
    case Fn::Pow:
    case Fn::Mod: {
        KX_COUNT(2);
        KX_ARG(a, 0);
        KX_ARG(b, 1);
        const BinOp op = entry->fn == Fn::Pow ? BinOp::Pow : BinOp::Mod;
        const auto ca = const_value(a);
        const auto cb = const_value(b);
        if (ca && cb) {
            double folded = 0.0;
            if (op == BinOp::Pow) {
                folded = std::pow(*ca, *cb);
            } else {
                folded = std::isfinite(*ca) && std::isfinite(*cb) && std::abs(*cb) >= 1e-18
                             ? std::fmod(*ca, *cb)
                             : kNaN;
            }
            return emit_here(IrOp::constant(folded));
        }
        return emit_here(IrOp::binary(op, a, b));
    }
    case Fn::Max:
    case Fn::Min: {
        const bool max = entry->fn == Fn::Max;
        if (n < 2) {
            return fail(max ? "MAX expects at least 2 arguments" : "MIN expects at least 2 arguments");
        }
        KX_ARG(first, 0);
        Slot running = first;
        for (std::size_t i = 1; i < n; ++i) {
            KX_ARG(next, i);
            const auto a = const_value(running);
            const auto b = const_value(next);
            auto r = a && b ? emit_here(IrOp::constant(nan_ignoring(*a, *b, max)))
                            : emit_here(IrOp::of(max ? K::Max : K::Min, running, next));
            if (!r) {
                return r;
            }
            running = *r;
        }
        return running;
    }
    case Fn::Nz: {
        if (n < 1 || n > 2) {
            return fail("NZ expects 1 or 2 arguments: NZ(x [, fallback=0])");
        }
        KX_ARG(x, 0);
        auto fallback = n == 2 ? arg(1) : emit_here(IrOp::constant(0.0));
        if (!fallback) {
            return fallback;
        }
        return emit_here(IrOp::of(K::Nz, x, *fallback));
    }
    case Fn::If: {
        KX_COUNT(3);
        KX_ARG(c, 0);
        KX_ARG(a, 1);
        KX_ARG(b, 2);
        return emit_here(IrOp::of(K::If, c, a, b));
    }
    case Fn::Ifn: {
        KX_COUNT(3);
        KX_ARG(c, 0);
        KX_ARG(b, 2);
        KX_ARG(a, 1);
        return emit_here(IrOp::of(K::If, c, b, a));
    }
    case Fn::Between:
    case Fn::Clamp: {
        KX_COUNT(3);
        KX_ARG(x, 0);
        KX_ARG(a, 1);
        KX_ARG(b, 2);
        return emit_here(IrOp::of(entry->fn == Fn::Between ? K::Between : K::Clamp, x, a, b));
    }
    case Fn::Ref: {
        KX_COUNT(2);
        KX_ARG(src, 0);
        KX_ARG(len, 1);
        KX_PERIOD(period, len, 0, 2000, "REF");
        if (period == 0) {
            return src;
        }
        raise_warmup(period + 5);
        return emit_here(IrOp::windowed(K::Ref, src, period));
    }
    case Fn::Diff:
    case Fn::Roc: {
        const bool diff = entry->fn == Fn::Diff;
        if (n < 1 || n > 2) {
            return fail(diff ? "DIFF expects 1 or 2 arguments: DIFF(x [, n=1])"
                             : "ROC expects 1 or 2 arguments: ROC(x [, n=1])");
        }
        KX_ARG(src, 0);
        std::uint64_t period = 1;
        if (n == 2) {
            KX_ARG(len, 1);
            KX_PERIOD(p, len, 1, 2000, diff ? "DIFF" : "ROC");
            period = p;
        }
        raise_warmup(period + 5);
        return emit_here(IrOp::windowed(diff ? K::Diff : K::Roc, src, period));
    }
    case Fn::Ma:
        return window(K::Ma, 1, 2000, "MA", plus(10));
    case Fn::Sma: {
        if (n == 2) {
            return window(K::Ma, 1, 2000, "SMA", plus(10));
        }
        if (n != 3) {
            return fail("SMA expects 2 arguments SMA(x, n) or 3 TDX arguments SMA(x, n, m)");
        }
        KX_ARG(src, 0);
        KX_ARG(len, 1);
        KX_ARG(weight, 2);
        KX_PERIOD(period, len, 1, 2000, "SMA");
        const auto m = const_value(weight);
        if (!m) {
            return fail("SMA 3rd argument (weight M) must be a constant or INPUT parameter");
        }
        if (!std::isfinite(*m) || *m <= 0.0 || *m > static_cast<double>(period)) {
            return fail(fmt::format("SMA weight M must satisfy 0 < M <= N (got M={}, N={})", *m, period));
        }
        raise_warmup(wilder(period));
        IrOp op = IrOp::windowed(K::ExpSmooth, src, period);
        op.value = *m;
        return emit_here(op);
    }
    case Fn::Ema:
        return window(K::Ema, 1, 2000, "EMA", wilder);
    case Fn::Rma:
        return window(K::Rma, 1, 2000, "RMA", wilder);
    case Fn::Wma:
        return window(K::Wma, 1, 2000, "WMA", plus(10));
    case Fn::Dma: {
        KX_COUNT(2);
        KX_ARG(src, 0);
        KX_ARG(alpha, 1);
        raise_warmup(200);
        return emit_here(IrOp::of(K::Dma, src, alpha));
    }
    case Fn::Sum:
        return window(K::Sum, 0, 2000, "SUM", plus5_or_all);
    case Fn::Cum: {
        KX_COUNT(1);
        KX_ARG(src, 0);
        raise_warmup(500);
        return emit_here(IrOp::windowed(K::Sum, src, 0));
    }
    case Fn::Std:
    case Fn::StdP: {
        const bool sample = entry->fn == Fn::Std;
        auto r = window(K::StdDev, sample ? 2 : 1, 2000, sample ? std::string_view("STD") : upper, plus(10));
        if (r) {
            result_.ops[*r].code = sample ? 1 : 0;
        }
        return r;
    }
    case Fn::Var:
        return window(K::Variance, 2, 2000, "VAR", plus(10));
    case Fn::AveDev:
        return window(K::AveDev, 1, 500, "AVEDEV", plus(10));
    case Fn::Slope:
        return window(K::Slope, 2, 2000, "SLOPE", plus(10));
    case Fn::LinReg:
        return window(K::LinReg, 2, 2000, upper, plus(10));
    case Fn::Highest:
        return window(K::Highest, 0, 2000, upper, plus5_or_all);
    case Fn::Lowest:
        return window(K::Lowest, 0, 2000, upper, plus5_or_all);
    case Fn::HighestBars:
        return window(K::HighestBars, 0, 2000, upper, plus5_or_all);
    case Fn::LowestBars:
        return window(K::LowestBars, 0, 2000, upper, plus5_or_all);
    case Fn::CrossOver:
    case Fn::CrossUnder: {
        KX_COUNT(2);
        KX_ARG(a, 0);
        KX_ARG(b, 1);
        return emit_here(IrOp::of(entry->fn == Fn::CrossOver ? K::CrossOver : K::CrossUnder, a, b));
    }
    case Fn::Count:
        return window(K::Count, 0, 2000, "COUNT", plus5_or_all);
    case Fn::Exist:
        return window(K::Exist, 1, 2000, "EXIST", plus(5));
    case Fn::Every:
        return window(K::Every, 1, 2000, "EVERY", plus(5));
    case Fn::BarsLast:
    case Fn::BarsSince: {
        KX_COUNT(1);
        KX_ARG(c, 0);
        raise_warmup(200);
        return emit_here(IrOp::of(entry->fn == Fn::BarsLast ? K::BarsLast : K::BarsSince, c));
    }
    case Fn::ValueWhen: {
        KX_COUNT(2);
        KX_ARG(c, 0);
        KX_ARG(x, 1);
        raise_warmup(200);
        return emit_here(IrOp::of(K::ValueWhen, c, x));
    }
    case Fn::Atr: {
        KX_COUNT(1);
        KX_ARG(len, 0);
        KX_PERIOD(period, len, 1, 2000, "ATR");
        raise_warmup(wilder(period));
        return emit_here(IrOp::windowed(K::Atr, 0, period));
    }
    case Fn::Rsi: {
        if (n < 1 || n > 2) {
            return fail("RSI expects 1 or 2 arguments: RSI(period) or RSI(source, period)");
        }
        FormulaResult<Slot> src = n == 2 ? arg(0) : emit_here(IrOp::series(SeriesField::Close));
        if (!src) {
            return src;
        }
        KX_ARG(len, n - 1);
        KX_PERIOD(period, len, 1, 2000, "RSI");
        raise_warmup(wilder(period));
        return emit_here(IrOp::windowed(K::Rsi, *src, period));
    }
    case Fn::Refused:
        break;
    }
#undef KX_ARG
#undef KX_COUNT
#undef KX_PERIOD
    return fail(fmt::format("Unknown function '{}'", call.text));
}

} // namespace kx_math::formula::detail
