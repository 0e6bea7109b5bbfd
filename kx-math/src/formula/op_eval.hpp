/*
 * Computes single binary, unary and math operations on doubles, with NaN marking an undefined
 * result. Logic treats a non-finite operand as false through truthy, while arithmetic, comparisons
 * and most math functions turn it into NaN before their switch. The functions hold no state, so a
 * result depends on the arguments alone.
 */
#pragma once

// The stateless operator semantics, shared by constant folding and the runtime so that a
// folded constant equals what the op would give at run time.

#include <cmath>
#include <limits>

#include "kx_math/formula/ast.hpp"
#include "kx_math/formula/ir.hpp"

namespace kx_math::formula::detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Finite and not zero.
[[gnu::always_inline]] inline bool truthy(double x) {
    return std::isfinite(x) && x != 0.0;
}

inline double round_half_away(double x) {
    return std::round(x);
}

// And and Or are settled before the finite check, so NaN counts as false: NaN Or 1 gives 1, while
// NaN + 1 gives NaN.
[[gnu::always_inline]] inline double eval_binary(BinOp op, double a, double b) {
    switch (op) {
    case BinOp::And:
        return truthy(a) && truthy(b) ? 1.0 : 0.0;
    case BinOp::Or:
        return truthy(a) || truthy(b) ? 1.0 : 0.0;
    default:
        break;
    }
    if (!std::isfinite(a) || !std::isfinite(b)) {
        return kNaN;
    }
    switch (op) {
    case BinOp::Add:
        return a + b;
    case BinOp::Sub:
        return a - b;
    case BinOp::Mul:
        return a * b;
    case BinOp::Div: {
        if (std::abs(b) < 1e-18) {
            return kNaN;
        }
        // The quotient can still overflow with an accepted divisor: 1e300 / 1e-10 becomes NaN, not
        // infinity.
        const double q = a / b;
        return std::isfinite(q) ? q : kNaN;
    }
    case BinOp::Mod:
        // fmod keeps the sign of the dividend, so -7 Mod 3 is -1.
        return std::abs(b) < 1e-18 ? kNaN : std::fmod(a, b);
    case BinOp::Pow: {
        // Covers both overflow and undefined powers, such as 0 to the -1 or -8 to the 0.5.
        const double p = std::pow(a, b);
        return std::isfinite(p) ? p : kNaN;
    }
    case BinOp::Eq:
        // The tolerance is absolute, so 0.1 + 0.2 equals 0.3 here. The ordering comparisons below
        // are exact.
        return std::abs(a - b) <= 1e-12 ? 1.0 : 0.0;
    case BinOp::Ne:
        return std::abs(a - b) > 1e-12 ? 1.0 : 0.0;
    case BinOp::Lt:
        return a < b ? 1.0 : 0.0;
    case BinOp::Le:
        return a <= b ? 1.0 : 0.0;
    case BinOp::Gt:
        return a > b ? 1.0 : 0.0;
    case BinOp::Ge:
        return a >= b ? 1.0 : 0.0;
    default:
        return kNaN;
    }
}

// Not of NaN is 1, because truthy(NaN) is false; Neg of NaN stays NaN.
inline double eval_unary(UnaryOp op, double x) {
    return op == UnaryOp::Neg ? -x : (truthy(x) ? 0.0 : 1.0);
}

inline double eval_math(MathFn fn, double x) {
    // These two tests must come before the finite check, which would otherwise answer NaN for the
    // very inputs they look for.
    if (fn == MathFn::IsNan) {
        return std::isnan(x) ? 1.0 : 0.0;
    }
    if (fn == MathFn::IsFinite) {
        return std::isfinite(x) ? 1.0 : 0.0;
    }
    if (!std::isfinite(x)) {
        return kNaN;
    }
    switch (fn) {
    case MathFn::Abs:
        return std::abs(x);
    case MathFn::Sqrt:
        return x >= 0.0 ? std::sqrt(x) : kNaN;
    case MathFn::Ln:
        return x > 0.0 ? std::log(x) : kNaN;
    case MathFn::Log10:
        return x > 0.0 ? std::log10(x) : kNaN;
    case MathFn::Exp: {
        const double e = std::exp(x);
        // Only overflow needs the check, as with Exp of 710; a very negative x underflows to 0,
        // which is a valid result.
        return e == std::numeric_limits<double>::infinity() ? kNaN : e;
    }
    case MathFn::Sign:
        return x > 0.0 ? 1.0 : (x < 0.0 ? -1.0 : 0.0);
    case MathFn::Floor:
        return std::floor(x);
    case MathFn::Ceil:
        return std::ceil(x);
    case MathFn::Round:
        return std::round(x);
    case MathFn::Sin:
        return std::sin(x);
    case MathFn::Cos:
        return std::cos(x);
    case MathFn::Atan:
        return std::atan(x);
    default:
        return kNaN;
    }
}

} // namespace kx_math::formula::detail
