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
    // Covers the one-argument functions that differ only in FnEntry::math, so a new one of this
    // kind needs a table row and no new case in CallSite::compile.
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
    // Names that are recognised but turned down, so that the user gets the reason and not an
    // unknown-function message.
    Refused,
};

// One row per accepted spelling. `name` must be upper case, because lookups compare it with the
// upper-cased call text. `math` is read only for Fn::Math rows; the others leave it at its
// default.
struct FnEntry {
    std::string_view name;
    Fn fn;
    MathFn math = MathFn::Abs;
};

// Aliases are separate rows with the same Fn, and the first match in a linear search wins. The
// array size must be changed together with the rows: too many rows do not compile, and too few
// leave entries with an empty name.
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
// Treated exactly like the Fn::Refused rows above; both lookups below have to consult the two
// tables.
constexpr std::array<std::string_view, 4> kMoreRefused = {"TROUGH", "ZIG", "BACKSET", "FLATZIG"};

// The series and named constants.
struct NameEntry {
    // `field` counts only when `series` is true and `value` only when it is false; the two factory
    // functions fill the unused half with a neutral value.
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
// Consulted last when a name is resolved: entries of vars_ come first, then TR and OBV, which have
// operations of their own and so no row here.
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

// Folds MAX and MIN of two constants. A NaN gives way to the other operand, so NaN and 3 give 3
// either way, and the result is NaN only if both are.
double nan_ignoring(double a, double b, bool max) {
    if (std::isnan(a)) {
        return b;
    }
    if (std::isnan(b)) {
        return a;
    }
    return max ? (b > a ? b : a) : (b < a ? b : a);
}

// Every node below `root`, operands before their operator.
[[gnu::noinline]] std::vector<ExprId> operators_in_post_order(const ExprArena& exprs, ExprId root) {
    return post_order(exprs, root, [](const Expr&) { return true; });
}

} // namespace

// Turns a compiled argument into a whole number of bars within min..max. The value has to be known
// at compile time because it is stored in the operation and decides the warm-up. Errors carry the
// position of `at`, which CallSite sets to the call and not to the argument.
FormulaResult<std::uint64_t> Compiler::require_period(Slot slot, std::uint64_t min, std::uint64_t max,
                                                      std::string_view name, const Expr& at) {
    const auto fail = [&](std::string message) {
        return tl::make_unexpected(FormulaError(std::move(message), at.line, at.column));
    };
    const auto v = const_value(slot);
    if (!v) {
        return fail(fmt::format("{} period must be a constant number or INPUT parameter", name));
    }
    // Has to come before the range test: every comparison with NaN is false, so a NaN would pass
    // both bounds and reach the integer cast.
    if (!std::isfinite(*v)) {
        return fail(fmt::format("{} period must be finite", name));
    }
    // The bounds apply to the rounded value, the one that is used, so 2000.4 is accepted as 2000
    // when max is 2000. The message shows the number as it was given.
    const double r = round_half_away(*v);
    if (r < static_cast<double>(min) || r > static_cast<double>(max)) {
        return fail(fmt::format("{} period must be between {} and {} (got {})", name, min, max, *v));
    }
    return static_cast<std::uint64_t>(r);
}

FormulaResult<Slot> Compiler::compile_expr(ExprId root) {
    // Operators in post order over an explicit stack, so that a long operator chain costs no
    // recursion. Calls recurse for their arguments, which the parser's nesting limit bounds;
    // this frame and the call's stay small, everything else compiles in compile_node.
    std::vector<Slot> slots;
    // `slots` works as an operand stack. An operator takes its operands off the end and each node
    // adds exactly one slot, so after the last node the end of the stack is the result for `root`.
    // A call takes nothing from it, since compile_call compiles its arguments by itself.
    for (const ExprId id : operators_in_post_order(exprs_, root)) {
        const Expr& e = exprs_[id];
        auto slot = e.kind == Expr::Kind::Call ? compile_call(e) : compile_node(e, slots);
        if (!slot) {
            return slot;
        }
        slots.push_back(*slot);
    }
    return slots.back();
}

// Removes the operands of `e` from `slots` but does not push the result; compile_expr does that.
// Unary nodes need one slot there and binary nodes two, which the post order provides.
FormulaResult<Slot> Compiler::compile_node(const Expr& e, std::vector<Slot>& slots) {
    const auto fail = [&](std::string message) {
        return tl::make_unexpected(FormulaError(std::move(message), e.line, e.column));
    };
    switch (e.kind) {
    case Expr::Kind::Number:
        return emit_const(e.number, e.line, e.column);
    case Expr::Kind::Str:
        return fail("String literals are only allowed as labels or colors");
    case Expr::Kind::Color:
        return fail("Color literals are only allowed as style modifiers");
    case Expr::Kind::Var: {
        const std::string upper = ascii_upper(e.text);
        // Names in vars_ win over the built-in ones, so a variable called C hides the close
        // series. The lookup ignores case because the key is upper-cased. The existing slot is
        // reused and no operation is emitted.
        if (const auto it = vars_.find(upper); it != vars_.end()) {
            return it->second;
        }
        if (upper == "TR") {
            raise_warmup(2);
            return emit(IrOp::of(K::TrueRange), e.line, e.column);
        }
        if (upper == "OBV") {
            raise_warmup(500);
            return emit(IrOp::of(K::Obv), e.line, e.column);
        }
        const auto* name =
            std::find_if(kNames.begin(), kNames.end(), [&](const NameEntry& n) { return n.name == upper; });
        if (name == kNames.end()) {
            return fail(fmt::format("Undefined variable '{}'", e.text));
        }
        return name->series ? emit(IrOp::series(name->field), e.line, e.column)
                            : emit_const(name->value, e.line, e.column);
    }
    case Expr::Kind::Unary: {
        const Slot src = slots.back();
        slots.pop_back();
        // An operation on constants is replaced by its value here and in the binary case. This is
        // more than a saving: in MA(C, 2 * 5) the length becomes the constant 10, which
        // require_period accepts, while an emitted product would be refused as not constant.
        if (const auto c = const_value(src)) {
            return emit_const(eval_unary(e.unary, *c), e.line, e.column);
        }
        return emit(IrOp::unary(e.unary, src), e.line, e.column);
    }
    case Expr::Kind::Binary: {
        // The right operand was pushed last and so comes off first. Taking them in the other order
        // would turn 5 - 2 into 2 - 5.
        const Slot rhs = slots.back();
        slots.pop_back();
        const Slot lhs = slots.back();
        slots.pop_back();
        const auto a = const_value(lhs);
        const auto b = const_value(rhs);
        if (a && b) {
            return emit_const(eval_binary(e.binary, *a, *b), e.line, e.column);
        }
        return emit(IrOp::binary(e.binary, lhs, rhs), e.line, e.column);
    }
    // compile_expr sends calls straight to compile_call, so this case mainly keeps the switch
    // complete; a call that does arrive here is compiled the same way.
    case Expr::Kind::Call:
        break;
    }
    return compile_call(e);
}

namespace {

// The function a call names (its name upper-cased); none for an unknown name or one that
// looks at future bars.
[[gnu::noinline]] const FnEntry* find_function(const Expr& call) {
    // The result points into the static table and stays valid for as long as a CallSite refers to
    // it. Null stands for two different outcomes, which call_refused tells apart by looking the
    // name up again.
    const std::string upper = ascii_upper(call.text);
    if (std::find(kMoreRefused.begin(), kMoreRefused.end(), upper) != kMoreRefused.end()) {
        return nullptr;
    }
    const auto* entry =
        std::find_if(kFunctions.begin(), kFunctions.end(), [&](const FnEntry& f) { return f.name == upper; });
    return entry == kFunctions.end() || entry->fn == Fn::Refused ? nullptr : entry;
}

// The refusal of a call find_function finds nothing for.
[[gnu::noinline]] FormulaError call_refused(const Expr& call) {
    const std::string upper = ascii_upper(call.text);
    const auto* entry =
        std::find_if(kFunctions.begin(), kFunctions.end(), [&](const FnEntry& f) { return f.name == upper; });
    // Decides between the two messages. A refused name is shown in upper case, an unknown one as
    // the user wrote it.
    const bool future = (entry != kFunctions.end() && entry->fn == Fn::Refused) ||
                        std::find(kMoreRefused.begin(), kMoreRefused.end(), upper) != kMoreRefused.end();
    if (future) {
        return FormulaError(
            fmt::format("{} uses future bars (repainting) and is disabled to keep live charts & "
                        "bar replay strictly causal",
                        upper),
            call.line, call.column);
    }
    return FormulaError(fmt::format("Unknown function '{}'", call.text), call.line, call.column);
}

// One call being compiled. Each shape of function compiles in a function of its own, so that
// a call nested in an argument, which recurses through here, costs only the frames of its own
// shape.
class CallSite {
public:
    // Keeps references only, so the compiler, the expression and the table row must outlive the
    // object. compile_call meets this by using it as a temporary for a single compile().
    CallSite(Compiler& c, const Expr& call, const FnEntry& entry)
        : c_(c), call_(call), entry_(entry), n_(call.args.size()) {}

    // Selects the shape and gives it the function's limits. For window these are the operation,
    // the smallest and largest period, the name for messages, the warm-up rule and an optional
    // code. The shapes check the argument count before they compile any argument, so an argument
    // index is in range when it is used.
    [[gnu::noinline]] FormulaResult<Slot> compile() {
        switch (entry_.fn) {
        case Fn::Math:
            return math();
        case Fn::Pow:
        case Fn::Mod:
            return pow_mod();
        case Fn::Max:
        case Fn::Min:
            return max_min();
        case Fn::Nz:
            return nz();
        case Fn::If:
        case Fn::Between:
        case Fn::Clamp:
            return three(entry_.fn == Fn::If        ? K::If
                         : entry_.fn == Fn::Between ? K::Between
                                                    : K::Clamp,
                         false);
        case Fn::Ifn:
            // IFN(x, a, b) becomes If(x, b, a), so no separate operation is needed.
            return three(K::If, true);
        case Fn::Ref:
            return ref();
        case Fn::Diff:
        case Fn::Roc:
            return diff_roc();
        case Fn::Ma:
            return window(K::Ma, 1, 2000, "MA", 10);
        case Fn::Sma:
            // The argument count chooses between two functions: SMA(x, n) is the plain average,
            // the same operation as MA. Every other count goes to weighted_sma, which rejects
            // anything but three and names both forms in its message.
            return n_ == 2 ? window(K::Ma, 1, 2000, "SMA", 10) : weighted_sma();
        case Fn::Ema:
            return window(K::Ema, 1, 2000, "EMA", kWilder);
        case Fn::Rma:
            return window(K::Rma, 1, 2000, "RMA", kWilder);
        case Fn::Wma:
            return window(K::Wma, 1, 2000, "WMA", 10);
        case Fn::Dma:
            // The second argument of DMA is not required to be constant, so there is no period to
            // derive a warm-up from and a fixed 200 is used. VALUEWHEN is handled alike.
            return pair(K::Dma, 200);
        case Fn::Sum:
            // A period of 0 is allowed here, and the warm-up rule has a separate answer for it,
            // since 0 + 5 bars would be far too few.
            return window(K::Sum, 0, 2000, "SUM", kPlus5OrAll);
        case Fn::Cum:
            return cum();
        case Fn::Std:
            // STD and STDP share one operation. The last argument ends up in op.code, 1 for STD
            // and 0 for STDP, and the smallest period is 2 for the first and 1 for the second.
            return window(K::StdDev, 2, 2000, "STD", 10, 1);
        case Fn::StdP:
            return window(K::StdDev, 1, 2000, kAsCalled, 10, 0);
        case Fn::Var:
            return window(K::Variance, 2, 2000, "VAR", 10);
        case Fn::AveDev:
            return window(K::AveDev, 1, 500, "AVEDEV", 10);
        case Fn::Slope:
            return window(K::Slope, 2, 2000, "SLOPE", 10);
        case Fn::LinReg:
            return window(K::LinReg, 2, 2000, kAsCalled, 10);
        case Fn::Highest:
            // HHV and HIGHEST share this case, so the error shows whichever name was typed.
            return window(K::Highest, 0, 2000, kAsCalled, kPlus5OrAll);
        case Fn::Lowest:
            return window(K::Lowest, 0, 2000, kAsCalled, kPlus5OrAll);
        case Fn::HighestBars:
            return window(K::HighestBars, 0, 2000, kAsCalled, kPlus5OrAll);
        case Fn::LowestBars:
            return window(K::LowestBars, 0, 2000, kAsCalled, kPlus5OrAll);
        case Fn::CrossOver:
            return pair(K::CrossOver, 0);
        case Fn::CrossUnder:
            return pair(K::CrossUnder, 0);
        case Fn::Count:
            return window(K::Count, 0, 2000, "COUNT", kPlus5OrAll);
        case Fn::Exist:
            return window(K::Exist, 1, 2000, "EXIST", 5);
        case Fn::Every:
            return window(K::Every, 1, 2000, "EVERY", 5);
        case Fn::BarsLast:
            return single(K::BarsLast);
        case Fn::BarsSince:
            return single(K::BarsSince);
        case Fn::ValueWhen:
            return pair(K::ValueWhen, 200);
        case Fn::Atr:
            return atr();
        case Fn::Rsi:
            return rsi();
        // compile_call never gets here with such an entry, because find_function returns null for
        // it; the case keeps the switch complete and still ends in a proper error.
        case Fn::Refused:
            break;
        }
        return tl::make_unexpected(call_refused(call_));
    }

private:
    // Warm-ups: a number k asks for period + k bars; these two for the other rules.
    static constexpr std::uint64_t kWilder = ~std::uint64_t{0};         // 4 · period + 20
    // Both markers sit at the very top of the 64-bit range, where they cannot be mistaken for a
    // real number of extra bars.
    static constexpr std::uint64_t kPlus5OrAll = ~std::uint64_t{0} - 1; // period + 5, or 500 for 0

    // The markers must be tested before the final addition, which would wrap around with them.
    // Rule 10 with period 20 gives 30, kWilder with period 14 gives 76, and kPlus5OrAll gives 25
    // for period 20 and 500 for period 0.
    static std::uint64_t warmup_for(std::uint64_t rule, std::uint64_t period) {
        if (rule == kWilder) {
            return 4 * period + 20;
        }
        if (rule == kPlus5OrAll) {
            return period == 0 ? 500 : period + 5;
        }
        return period + rule;
    }

    // In place of a function's fixed name in period messages: the name as called.
    static constexpr std::string_view kAsCalled{};

    // The name as called, upper-cased.
    std::string upper() const { return ascii_upper(call_.text); }

    // The failures keep their error in error_ and return false, so that the frames that stay
    // on the stack while an argument compiles hold no error records.
    tl::unexpected<FormulaError> fail(std::string message) const {
        return tl::make_unexpected(FormulaError(std::move(message), call_.line, call_.column));
    }
    // Hands over the stored error. It may be called only after one of the bool helpers has
    // returned false, because error_ is dereferenced without a check, and only once, because the
    // error is moved out.
    [[gnu::noinline]] tl::unexpected<FormulaError> failed() {
        return tl::make_unexpected(std::move(*error_));
    }
    [[gnu::noinline]] bool count_ok(std::size_t expected) {
        if (n_ == expected) {
            return true;
        }
        error_ = FormulaError(fmt::format("{} expects {} argument(s), got {}", upper(), expected, n_),
                              call_.line, call_.column);
        return false;
    }
    FormulaResult<Slot> emit(const IrOp& op) { return c_.emit(op, call_.line, call_.column); }
    // Compiles argument i into `out`.
    [[gnu::noinline]] bool arg(std::size_t i, Slot& out) {
        // This is where nested calls recurse. An error inside the argument keeps its own position,
        // which is more precise than that of the enclosing call.
        auto r = c_.compile_expr(call_.args[i]);
        if (!r) {
            error_ = std::move(r.error());
            return false;
        }
        out = *r;
        return true;
    }
    // Form of emit for the methods that still have work to do afterwards; a method that ends with
    // its operation returns emit directly.
    [[gnu::noinline]] bool emitted(const IrOp& op, Slot& out) {
        auto r = emit(op);
        if (!r) {
            error_ = std::move(r.error());
            return false;
        }
        out = *r;
        return true;
    }
    [[gnu::noinline]] bool period(Slot slot, std::uint64_t min, std::uint64_t max, std::string_view name,
                                  std::uint64_t& out) {
        // An empty name is kAsCalled and is replaced by the upper-cased name from the source.
        const std::string shown = name.empty() ? upper() : std::string(name);
        auto r = c_.require_period(slot, min, max, shown, call_);
        if (!r) {
            error_ = std::move(r.error());
            return false;
        }
        out = *r;
        return true;
    }

// These macros declare a variable in the surrounding scope and return from the surrounding method
// on failure. They expand to several statements, so they must not be the unbraced body of an if or
// a loop, and they fit only methods that return a FormulaResult.
#define KX_ARG(var, i)                                                                                       \
    Slot var = 0;                                                                                            \
    if (!arg(i, var)) {                                                                                      \
        return failed();                                                                                     \
    }
#define KX_COUNT(k)                                                                                          \
    if (!count_ok(k)) {                                                                                      \
        return failed();                                                                                     \
    }
#define KX_PERIOD(var, slot, min, max, name)                                                                 \
    std::uint64_t var = 0;                                                                                   \
    if (!period(slot, min, max, name, var)) {                                                                \
        return failed();                                                                                     \
    }

    // A windowed op over (source, period).
    [[gnu::noinline]] FormulaResult<Slot> window(K kind, std::uint64_t min, std::uint64_t max,
                                                 std::string_view name, std::uint64_t warm,
                                                 std::uint8_t code = 0) {
        // For MA(C, 20) this compiles C and 20, reads the period 20, asks for a warm-up of 30 and
        // emits the operation over the slot of C. The period has to be known before the warm-up,
        // and a failed check leaves before the warm-up is touched.
        KX_COUNT(2);
        KX_ARG(src, 0);
        KX_ARG(len, 1);
        KX_PERIOD(p, len, min, max, name);
        c_.raise_warmup(warmup_for(warm, p));
        IrOp op = IrOp::windowed(kind, src, p);
        op.code = code;
        return emit(op);
    }

    [[gnu::noinline]] FormulaResult<Slot> math() {
        KX_COUNT(1);
        KX_ARG(x, 0);
        // Folding lets a result such as SQRT(16) serve as a period later.
        if (const auto v = c_.const_value(x)) {
            return emit(IrOp::constant(eval_math(entry_.math, *v)));
        }
        return emit(IrOp::math(entry_.math, x));
    }

    [[gnu::noinline]] FormulaResult<Slot> pow_mod() {
        KX_COUNT(2);
        KX_ARG(a, 0);
        KX_ARG(b, 1);
        const BinOp op = entry_.fn == Fn::Pow ? BinOp::Pow : BinOp::Mod;
        const auto ca = c_.const_value(a);
        const auto cb = c_.const_value(b);
        // One non-constant operand is enough to leave the work to the emitted operation.
        if (!ca || !cb) {
            return emit(IrOp::binary(op, a, b));
        }
        if (op == BinOp::Pow) {
            return emit(IrOp::constant(std::pow(*ca, *cb)));
        }
        // A divisor smaller than 1e-18 in size counts as zero and gives NaN, as do non-finite
        // operands. MOD(7, 3) is 1 and MOD(7, 0) is NaN; std::fmod keeps the sign of the dividend,
        // so MOD(-7, 3) is -1.
        const bool defined = std::isfinite(*ca) && std::isfinite(*cb) && std::abs(*cb) >= 1e-18;
        return emit(IrOp::constant(defined ? std::fmod(*ca, *cb) : kNaN));
    }

    [[gnu::noinline]] FormulaResult<Slot> max_min() {
        const bool max = entry_.fn == Fn::Max;
        if (n_ < 2) {
            return fail(max ? "MAX expects at least 2 arguments" : "MIN expects at least 2 arguments");
        }
        KX_ARG(first, 0);
        Slot running = first;
        // Works from left to right, so MAX(a, b, c) becomes MAX(MAX(a, b), c). Constants fold only
        // while everything before them is constant: MAX(1, 2, C) emits one maximum of 2 and C, but
        // MAX(C, 1, 2) emits two.
        for (std::size_t i = 1; i < n_; ++i) {
            KX_ARG(next, i);
            const auto a = c_.const_value(running);
            const auto b = c_.const_value(next);
            const IrOp op = a && b ? IrOp::constant(nan_ignoring(*a, *b, max))
                                   : IrOp::of(max ? K::Max : K::Min, running, next);
            if (!emitted(op, running)) {
                return failed();
            }
        }
        return running;
    }

    [[gnu::noinline]] FormulaResult<Slot> nz() {
        if (n_ < 1 || n_ > 2) {
            return fail("NZ expects 1 or 2 arguments: NZ(x [, fallback=0])");
        }
        KX_ARG(x, 0);
        Slot fallback = 0;
        // Either branch fills `fallback` and reports failure in the same way: a given second
        // argument is compiled, a missing one becomes the constant 0.
        if (!(n_ == 2 ? arg(1, fallback) : emitted(IrOp::constant(0.0), fallback))) {
            return failed();
        }
        return emit(IrOp::of(K::Nz, x, fallback));
    }

    // IF, BETWEEN and CLAMP over three arguments; IFN compiles its third argument before its
    // second and swaps them.
    [[gnu::noinline]] FormulaResult<Slot> three(K kind, bool swapped) {
        KX_COUNT(3);
        KX_ARG(x, 0);
        KX_ARG(a, swapped ? 2 : 1);
        KX_ARG(b, swapped ? 1 : 2);
        return emit(IrOp::of(kind, x, a, b));
    }

    // Two arguments to one op, with a warm-up of `warm` bars.
    [[gnu::noinline]] FormulaResult<Slot> pair(K kind, std::uint64_t warm) {
        // Both arguments may be series; neither is checked for being constant.
        KX_COUNT(2);
        KX_ARG(a, 0);
        KX_ARG(b, 1);
        c_.raise_warmup(warm);
        return emit(IrOp::of(kind, a, b));
    }

    [[gnu::noinline]] FormulaResult<Slot> single(K kind) {
        KX_COUNT(1);
        KX_ARG(x, 0);
        // How far back the condition was last met is unknown at compile time, so the warm-up is a
        // fixed amount.
        c_.raise_warmup(200);
        return emit(IrOp::of(kind, x));
    }

    [[gnu::noinline]] FormulaResult<Slot> ref() {
        KX_COUNT(2);
        KX_ARG(src, 0);
        KX_ARG(len, 1);
        // The lower bound of 0 also keeps REF causal: REF(C, -1) would read the next bar and fails
        // here as a period out of range.
        KX_PERIOD(p, len, 0, 2000, "REF");
        // A shift of zero bars is the source itself, so its slot is returned without an operation
        // or a warm-up.
        if (p == 0) {
            return src;
        }
        c_.raise_warmup(p + 5);
        return emit(IrOp::windowed(K::Ref, src, p));
    }

    [[gnu::noinline]] FormulaResult<Slot> diff_roc() {
        const bool diff = entry_.fn == Fn::Diff;
        if (n_ < 1 || n_ > 2) {
            return fail(diff ? "DIFF expects 1 or 2 arguments: DIFF(x [, n=1])"
                             : "ROC expects 1 or 2 arguments: ROC(x [, n=1])");
        }
        KX_ARG(src, 0);
        // Without a second argument the distance is one bar, which makes the warm-up 6. The macros
        // declare `len` and `given` inside the block, so the period is copied out to `p`.
        std::uint64_t p = 1;
        if (n_ == 2) {
            KX_ARG(len, 1);
            KX_PERIOD(given, len, 1, 2000, diff ? "DIFF" : "ROC");
            p = given;
        }
        c_.raise_warmup(p + 5);
        return emit(IrOp::windowed(diff ? K::Diff : K::Roc, src, p));
    }

    // SMA(x, N, M), the weighted smoothing.
    [[gnu::noinline]] FormulaResult<Slot> weighted_sma() {
        if (n_ != 3) {
            return fail("SMA expects 2 arguments SMA(x, n) or 3 TDX arguments SMA(x, n, m)");
        }
        KX_ARG(src, 0);
        KX_ARG(len, 1);
        KX_ARG(weight, 2);
        // The period has to be resolved before the weight, because it is the weight's upper limit.
        KX_PERIOD(p, len, 1, 2000, "SMA");
        double m = 0.0;
        if (!weight_ok(weight, p, m)) {
            return failed();
        }
        c_.raise_warmup(warmup_for(kWilder, p));
        IrOp op = IrOp::windowed(K::ExpSmooth, src, p);
        // The weight travels in op.value, next to the period that IrOp::windowed has already
        // stored.
        op.value = m;
        return emit(op);
    }

    // SMA's weight M: a constant with 0 < M <= N.
    [[gnu::noinline]] bool weight_ok(Slot weight, std::uint64_t n, double& out) {
        const auto m = c_.const_value(weight);
        if (!m) {
            error_ = FormulaError("SMA 3rd argument (weight M) must be a constant or INPUT parameter",
                                  call_.line, call_.column);
            return false;
        }
        // The finite test is needed because NaN would pass both comparisons. The weight is not
        // rounded, unlike the period, so 1.5 is valid; with N = 9, a weight of 9 passes and 10
        // fails.
        if (!std::isfinite(*m) || *m <= 0.0 || *m > static_cast<double>(n)) {
            error_ = FormulaError(fmt::format("SMA weight M must satisfy 0 < M <= N (got M={}, N={})", *m, n),
                                  call_.line, call_.column);
            return false;
        }
        out = *m;
        return true;
    }

    [[gnu::noinline]] FormulaResult<Slot> cum() {
        KX_COUNT(1);
        KX_ARG(src, 0);
        // CUM(x) is compiled exactly as SUM(x, 0), with the same operation and the same warm-up of
        // 500.
        c_.raise_warmup(500);
        return emit(IrOp::windowed(K::Sum, src, 0));
    }

    [[gnu::noinline]] FormulaResult<Slot> atr() {
        KX_COUNT(1);
        KX_ARG(len, 0);
        KX_PERIOD(p, len, 1, 2000, "ATR");
        c_.raise_warmup(warmup_for(kWilder, p));
        // ATR takes a period but no source, so 0 is passed where the other windowed operations
        // have a compiled slot.
        return emit(IrOp::windowed(K::Atr, 0, p));
    }

    [[gnu::noinline]] FormulaResult<Slot> rsi() {
        if (n_ < 1 || n_ > 2) {
            return fail("RSI expects 1 or 2 arguments: RSI(period) or RSI(source, period)");
        }
        Slot src = 0;
        // RSI(14) reads the close series, while RSI(H, 14) compiles its first argument as the
        // source.
        if (!(n_ == 2 ? arg(0, src) : emitted(IrOp::series(SeriesField::Close), src))) {
            return failed();
        }
        // The period is the last argument in both forms, at index 0 or 1.
        KX_ARG(len, n_ - 1);
        KX_PERIOD(p, len, 1, 2000, "RSI");
        c_.raise_warmup(warmup_for(kWilder, p));
        return emit(IrOp::windowed(K::Rsi, src, p));
    }

#undef KX_ARG
#undef KX_COUNT
#undef KX_PERIOD

    Compiler& c_;
    const Expr& call_;
    const FnEntry& entry_;
    std::size_t n_;
    // Set by the helpers that return false and emptied by failed(); it has no value while
    // compilation succeeds.
    std::optional<FormulaError> error_;
};

} // namespace

// Entry point for a call and the place where recursion passes through: CallSite compiles each
// argument with compile_expr, which comes back here for a nested call. The name is settled first,
// so an unknown function is reported before any error in its arguments.
FormulaResult<Slot> Compiler::compile_call(const Expr& call) {
    const FnEntry* entry = find_function(call);
    if (entry == nullptr) {
        return tl::make_unexpected(call_refused(call));
    }
    return CallSite(*this, call, *entry).compile();
}

} // namespace kx_math::formula::detail
