// The expression compiler: names, functions, their argument and period checks, the ops
// they emit, constant folding and warm-ups.

#include <gtest/gtest.h>

#include <cmath>

#include "formula_test_util.hpp"
#include "kx_math/formula/compile.hpp"

namespace formula_functions_test {

using namespace kx_math::formula;
using kx_test::compile_error;

// The ops as text: "close 12 ema(0,12) close 26 ema(3,26) sub(2,5)".
std::string ops_of(std::string_view source) {
    // A compile error is returned as text too, so a row that fails to compile shows its message in
    // the mismatch.
    auto r = compile_formula(source);
    if (!r) {
        return r.error().to_string();
    }
    // Indexed by the number of op.kind, so the names must stand in the order of IrOp::Kind. A kind
    // added in the middle of the enum needs its name at the same place here, or the later names
    // shift.
    static constexpr const char* kKinds[] = {
        "const",  "series",      "tr",         "obv",      "unary",     "math",      "binary",
        "max",    "min",         "nz",         "if",       "between",   "clamp",     "marker",
        "ref",    "diff",        "roc",        "ma",       "sum",       "ema",       "expsmooth",
        "rma",    "wma",         "dma",        "stddev",   "variance",  "avedev",    "highest",
        "lowest", "highestbars", "lowestbars", "slope",    "linreg",    "crossover", "crossunder",
        "count",  "exist",       "every",      "barslast", "barssince", "valuewhen", "atr",
        "rsi"};
    // Series and binary ops share the code field, so each has its own table, indexed by op.code
    // and bound to the order of those codes.
    static constexpr const char* kSeries[] = {"open", "high", "low",   "close", "volume",
                                              "hl2",  "hlc3", "ohlc4", "bar"};
    static constexpr const char* kBin[] = {"add", "sub", "mul", "div", "mod", "pow", "eq",
                                           "ne",  "lt",  "le",  "gt",  "ge",  "and", "or"};
    std::string out;
    // Ops are printed in order without their index, and operands are indexes into that order. In
    // the example above, ema(0,12) is op 2 and ema(3,26) is op 5, so sub(2,5) takes the second
    // average from the first.
    for (const IrOp& op : r->ops) {
        if (!out.empty()) {
            out += ' ';
        }
        // Each group prints just the fields that tell its ops apart, so an expected text says
        // nothing about the fields left out.
        switch (op.kind) {
        case IrOp::Kind::Const:
            out += fmt::format("{}", op.value);
            break;
        case IrOp::Kind::Series:
            out += kSeries[op.code];
            break;
        case IrOp::Kind::Binary:
            out += fmt::format("{}({},{})", kBin[op.code], op.a, op.b);
            break;
        case IrOp::Kind::TrueRange:
        case IrOp::Kind::Obv:
            out += kKinds[static_cast<int>(op.kind)];
            break;
        // The code is printed as a bare number behind the kind: unary0 is the minus, unary1 is NOT
        // and math5 is SIGN.
        case IrOp::Kind::Unary:
        case IrOp::Kind::Math:
            out += fmt::format("{}{}({})", kKinds[static_cast<int>(op.kind)], op.code, op.a);
            break;
        case IrOp::Kind::If:
        case IrOp::Kind::Between:
        case IrOp::Kind::Clamp:
            out += fmt::format("{}({},{},{})", kKinds[static_cast<int>(op.kind)], op.a, op.b, op.c);
            break;
        case IrOp::Kind::Max:
        case IrOp::Kind::Min:
        case IrOp::Kind::Nz:
        case IrOp::Kind::Marker:
        case IrOp::Kind::Dma:
        case IrOp::Kind::CrossOver:
        case IrOp::Kind::CrossUnder:
        case IrOp::Kind::ValueWhen:
            out += fmt::format("{}({},{})", kKinds[static_cast<int>(op.kind)], op.a, op.b);
            break;
        case IrOp::Kind::BarsLast:
        case IrOp::Kind::BarsSince:
            out += fmt::format("{}({})", kKinds[static_cast<int>(op.kind)], op.a);
            break;
        // ATR takes no operand from another op, so only its period is shown.
        case IrOp::Kind::Atr:
            out += fmt::format("atr({})", op.period);
            break;
        // The value field carries the weight M, the third argument of the long form of SMA.
        case IrOp::Kind::ExpSmooth:
            out += fmt::format("expsmooth({},{},{})", op.a, op.period, op.value);
            break;
        // The code separates the two forms: STD gives 1 and STDP gives 0.
        case IrOp::Kind::StdDev:
            out += fmt::format("stddev{}({},{})", op.code, op.a, op.period);
            break;
        // This is the form for one operand and a period. A new kind that uses other fields also
        // lands here and prints without them, so it needs a case of its own.
        default:
            out += fmt::format("{}({},{})", kKinds[static_cast<int>(op.kind)], op.a, op.period);
        }
    }
    return out;
}

std::uint64_t warmup(std::string_view source) {
    // EXPECT is used because a fatal ASSERT can't return from a function with a result. After a
    // failure the 0 lets the calling test go on to its next row.
    auto r = compile_formula(source);
    EXPECT_TRUE(r) << source;
    return r ? r->recommended_warmup : 0;
}

// Folding adds ops and removes none. The constants stay in the list and the result follows as a
// new constant, so MA(C, 10*2) gives "close 10 2 20 ma(0,20)". Even a constant used only as a
// period takes a place, which matters for the indexes and for the limit on the number of ops.
TEST(FormulaFunctions, EmittedOps) {
    // The period 20.5 rounds to 21. REF(C, 0) emits no op of its own and passes on its operand.
    // MAX folds from the left and skips NaN, and MIN(2, 1, C) folds 2 and 1 to op 2 before it
    // meets close. IFN compiles its last argument first and then emits a plain if. An assigned
    // name refers to an existing op, hence add(0,0) for X + X, and it wins over a built-in series
    // such as C.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"DIF : EMA(C, 12) - EMA(C, 26);", "close 12 ema(0,12) close 26 ema(3,26) sub(2,5)"},
        {"sma(close, 20)", "close 20 ma(0,20)"},
        {"Sma(C, 20)", "close 20 ma(0,20)"},
        {"MA(C, 20.5)", "close 20.5 ma(0,21)"},
        {"MA(C, 10*2)", "close 10 2 20 ma(0,20)"},
        {"REF(C, 0)", "close 0"},
        {"REF(C, 3)", "close 3 ref(0,3)"},
        {"NZ(C)", "close 0 nz(0,1)"},
        {"NZ(C, O)", "close open nz(0,1)"},
        {"RSI(14)", "close 14 rsi(0,14)"},
        {"RSI(O, 14)", "open 14 rsi(0,14)"},
        {"ATR(14)", "14 atr(14)"},
        {"IF(C > O, H, L)", "close open gt(0,1) high low if(2,3,4)"},
        {"IFN(C > O, H, L)", "close open gt(0,1) low high if(2,3,4)"},
        {"MAX(1, NAN)", "1 nan 1"},
        {"MAX(C, 1, 2)", "close 1 max(0,1) 2 max(2,3)"},
        {"MIN(2, 1, C)", "2 1 1 close min(2,3)"},
        {"-(2)", "2 -2"},
        {"NOT 0", "0 1"},
        {"NOT NAN", "nan 1"},
        {"2 > 1 AND 0", "2 1 1 0 0"},
        {"1/0", "1 0 nan"},
        {"MOD(7, 0)", "7 0 nan"},
        {"MOD(-7, 3)", "7 -7 3 -1"},
        {"POW(10, 400)", "10 400 inf"},
        {"SQRT(4) + ABS(-3)", "4 2 3 -3 3 5"},
        {"LN(-1)", "1 -1 nan"},
        {"-C", "close unary0(0)"},
        {"!C", "close unary1(0)"},
        {"SIGN(C)", "close math5(0)"},
        {"STD(C, 5)", "close 5 stddev1(0,5)"},
        {"STDP(C, 5)", "close 5 stddev0(0,5)"},
        {"SMA(C, 5, 0.5)", "close 5 0.5 expsmooth(0,5,0.5)"},
        {"CUM(V)", "volume sum(0,0)"},
        {"X := C; X + X", "close add(0,0)"},
        {"C := 1; C + O", "1 open add(0,1)"},
        {"TR + OBV + PI + TRUE + FALSE + NA",
         "tr obv add(0,1) 3.141592653589793 add(2,3) 1 add(4,5) 0 add(6,7) nan "
         "add(8,9)"},
        {"HL2 + TYPICAL + OHLC4 + BAR_INDEX", "hl2 hlc3 add(0,1) ohlc4 add(2,3) bar add(4,5)"},
        {"DRAWICON(C > O, L, 1)", "close open gt(0,1) low marker(2,3)"},
        {"CROSS(C, O) + CROSSDOWN(C, O)", "close open crossover(0,1) close open crossunder(3,4) add(2,5)"},
        {"VALUEWHEN(C > O, H)", "close open gt(0,1) high valuewhen(2,3)"},
        {"DMA(C, 0.5)", "close 0.5 dma(0,1)"},
    };
    for (const auto& [source, expected] : cases) {
        EXPECT_EQ(ops_of(source), expected) << source;
    }
}

// Any change to these numbers alters how much history a formula asks for, so they are pinned by
// kind of function and by edge.
TEST(FormulaFunctions, Warmups) {
    // The floor is 20 bars. MA and AVEDEV take n + 10, the windows of REF, SUM and EXIST n + 5,
    // and the recursive averages 4n + 20: ATR(14) gives 76. With two averages the longer one
    // decides, 4 * 26 + 20 = 124. A period of 0 in SUM, HHV or COUNT, and also OBV, takes 500
    // bars, and BARSLAST takes 200.
    const std::pair<std::string_view, std::uint64_t> cases[] = {
        {"C", 20},
        {"DIF : EMA(C, 12) - EMA(C, 26);", 124},
        {"MA(C, 20)", 30},
        {"MA(C, 5)", 20},
        {"REF(C, 30)", 35},
        {"REF(C, 0)", 20},
        {"SUM(C, 0)", 500},
        {"SUM(C, 30)", 35},
        {"HHV(H, 0)", 500},
        {"COUNT(C > O, 0)", 500},
        {"OBV", 500},
        {"TR", 20},
        {"BARSLAST(C > O)", 200},
        {"ATR(14)", 76},
        {"RSI(50)", 220},
        {"SMA(C, 10, 1)", 60},
        {"AVEDEV(C, 100)", 110},
        {"EXIST(C > O, 40)", 45},
    };
    for (const auto& [source, expected] : cases) {
        EXPECT_EQ(warmup(source), expected) << source;
    }
}

// The texts are compared in full, since they reach the user with the position in front.
TEST(FormulaFunctions, Errors) {
    // Some aliases are reported under their main name, such as WWMA as RMA and MOM as DIFF, while
    // HIGHEST and STDEV keep their own. Range messages quote the period before rounding, hence
    // "got 0.4". Functions that use future bars are refused before their arguments are looked at:
    // backset(foo, bar) doesn't complain about foo. The lower bound is 2 for STD but 1 for STDEV.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"sma(close)", "Line 1:1: SMA expects 2 arguments SMA(x, n) or 3 TDX arguments SMA(x, n, m)"},
        {"abs(1, 2)", "Line 1:1: ABS expects 1 argument(s), got 2"},
        {"X : IF(C, 1)", "Line 1:5: IF expects 3 argument(s), got 2"},
        {"foo(1)", "Line 1:1: Unknown function 'foo'"},
        {"zig(c, 5)",
         "Line 1:1: ZIG uses future bars (repainting) and is disabled to keep live charts & bar replay "
         "strictly causal"},
        {"PEAK(C, 1, 2)",
         "Line 1:1: PEAK uses future bars (repainting) and is disabled to keep live charts & bar "
         "replay strictly causal"},
        {"backset(foo, bar)",
         "Line 1:1: BACKSET uses future bars (repainting) and is disabled to keep live charts "
         "& bar replay strictly causal"},
        {"MA(C, 0.4)", "Line 1:1: MA period must be between 1 and 2000 (got 0.4)"},
        {"MA(C, NAN)", "Line 1:1: MA period must be finite"},
        {"MA(C, 1/0)", "Line 1:1: MA period must be finite"},
        {"MA(C, C)", "Line 1:1: MA period must be a constant number or INPUT parameter"},
        {"WWMA(C, 0)", "Line 1:1: RMA period must be between 1 and 2000 (got 0)"},
        {"EXPMA(C, -1)", "Line 1:1: EMA period must be between 1 and 2000 (got -1)"},
        {"HIGHEST(C, 3000)", "Line 1:1: HIGHEST period must be between 0 and 2000 (got 3000)"},
        {"llvbars(C, 2001)", "Line 1:1: LLVBARS period must be between 0 and 2000 (got 2001)"},
        {"AVEDEV(C, 501)", "Line 1:1: AVEDEV period must be between 1 and 500 (got 501)"},
        {"STD(C, 1)", "Line 1:1: STD period must be between 2 and 2000 (got 1)"},
        {"stdev(C, 0)", "Line 1:1: STDEV period must be between 1 and 2000 (got 0)"},
        {"MOM(C, 0)", "Line 1:1: DIFF period must be between 1 and 2000 (got 0)"},
        {"MOM(C, 1, 2)", "Line 1:1: DIFF expects 1 or 2 arguments: DIFF(x [, n=1])"},
        {"ROC()", "Line 1:1: ROC expects 1 or 2 arguments: ROC(x [, n=1])"},
        {"NZ()", "Line 1:1: NZ expects 1 or 2 arguments: NZ(x [, fallback=0])"},
        {"MAX(1)", "Line 1:1: MAX expects at least 2 arguments"},
        {"MIN()", "Line 1:1: MIN expects at least 2 arguments"},
        {"RSI(C, 1, 2)", "Line 1:1: RSI expects 1 or 2 arguments: RSI(period) or RSI(source, period)"},
        {"SMA(C, 5, 6)", "Line 1:1: SMA weight M must satisfy 0 < M <= N (got M=6, N=5)"},
        {"SMA(C, 5, 0)", "Line 1:1: SMA weight M must satisfy 0 < M <= N (got M=0, N=5)"},
        {"SMA(C, 5, C)", "Line 1:1: SMA 3rd argument (weight M) must be a constant or INPUT parameter"},
        {"\"text\" + 1", "Line 1:1: String literals are only allowed as labels or colors"},
        {"#ff0000 + 1", "Line 1:1: Color literals are only allowed as style modifiers"},
        {"Foo", "Line 1:1: Undefined variable 'Foo'"},
        {"X : 1 + MA(C, foo)", "Line 1:15: Undefined variable 'foo'"},
        {"MA(C, 5) + \n MA(C, 0)", "Line 2:2: MA period must be between 1 and 2000 (got 0)"},
    };
    // Faults of a period or an argument count point to the call, and an unknown name points to
    // itself: foo in "X : 1 + MA(C, foo)" is at column 15, not at the call in column 9.
    for (const auto& [source, expected] : cases) {
        EXPECT_EQ(compile_error(source), expected) << source;
    }
}

} // namespace formula_functions_test
