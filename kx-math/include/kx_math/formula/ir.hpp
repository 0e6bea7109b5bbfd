#pragma once

// The instruction list a formula compiles to, and the compiled formula itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx_math/formula/ast.hpp"
#include "kx_math/indicators/metadata.hpp"

namespace kx_math::formula {

using Slot = std::uint16_t;

enum class SeriesField : std::uint8_t {
    Open = 0,
    High = 1,
    Low = 2,
    Close = 3,
    Volume = 4,
    Hl2 = 5,
    Hlc3 = 6,
    Ohlc4 = 7,
    BarIndex = 8,
};

enum class MathFn : std::uint8_t {
    Abs = 0,
    Sqrt = 1,
    Ln = 2,
    Log10 = 3,
    Exp = 4,
    Sign = 5,
    Floor = 6,
    Ceil = 7,
    Round = 8,
    Sin = 9,
    Cos = 10,
    Atan = 11,
    IsNan = 12,
    IsFinite = 13,
};

// One instruction. A slot is an op's index in the list; operands always name earlier slots.
//
// Operands by kind: Unary, Math: a = src. Binary: a = lhs, b = rhs. Max, Min, CrossOver,
// CrossUnder: a, b. Nz: a = src, b = fallback. If: a = cond, b = then, c = else. Between:
// a = x, b, c = bounds. Clamp: a = x, b = lo, c = hi. Marker: a = cond, b = src. Dma:
// a = src, b = alpha. ValueWhen: a = cond, b = src. BarsLast, BarsSince: a = cond. The
// windowed kinds: a = src (or cond), period. ExpSmooth: a = src, period = N, value = M.
// `code` holds the SeriesField, UnaryOp, MathFn, BinOp, or StdDev's ddof.
struct IrOp {
    enum class Kind : std::uint8_t {
        Const,
        Series,
        TrueRange,
        Obv,
        Unary,
        Math,
        Binary,
        Max,
        Min,
        Nz,
        If,
        Between,
        Clamp,
        Marker,
        Ref,
        Diff,
        Roc,
        Ma,
        Sum,
        Ema,
        ExpSmooth,
        Rma,
        Wma,
        Dma,
        StdDev,
        Variance,
        AveDev,
        Highest,
        Lowest,
        HighestBars,
        LowestBars,
        Slope,
        LinReg,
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
    };
    Kind kind = Kind::Const;
    std::uint8_t code = 0;
    Slot a = 0;
    Slot b = 0;
    Slot c = 0;
    std::uint64_t period = 0;
    double value = 0.0;

    static IrOp constant(double v) { return {Kind::Const, 0, 0, 0, 0, 0, v}; }
    static IrOp series(SeriesField f) {
        return {Kind::Series, static_cast<std::uint8_t>(f), 0, 0, 0, 0, 0.0};
    }
    static IrOp unary(UnaryOp op, Slot src) {
        return {Kind::Unary, static_cast<std::uint8_t>(op), src, 0, 0, 0, 0.0};
    }
    static IrOp math(MathFn fn, Slot src) {
        return {Kind::Math, static_cast<std::uint8_t>(fn), src, 0, 0, 0, 0.0};
    }
    static IrOp binary(BinOp op, Slot lhs, Slot rhs) {
        return {Kind::Binary, static_cast<std::uint8_t>(op), lhs, rhs, 0, 0, 0.0};
    }
    static IrOp of(Kind k, Slot a = 0, Slot b = 0, Slot c = 0) { return {k, 0, a, b, c, 0, 0.0}; }
    static IrOp windowed(Kind k, Slot src, std::uint64_t period) { return {k, 0, src, 0, 0, period, 0.0}; }

    friend bool operator==(const IrOp&, const IrOp&) = default;
};

// A compiled formula; never changed once built, shared read-only by the indicators that run it.
struct CompiledFormula {
    std::vector<IrOp> ops;
    std::vector<Slot> output_slots; // parallel to outputs
    std::vector<IndicatorParamSchema> params;
    std::vector<IndicatorOutputSchema> outputs;
    std::vector<IndicatorReferenceLine> reference_lines;
    std::string formula_hash; // 8 lower-case hex digits
    std::optional<IndicatorBandFillSchema> band_fill;
    std::uint64_t recommended_warmup = 0;

    std::vector<std::string> output_keys() const;
};

} // namespace kx_math::formula
