#pragma once

// Division by a whole number fixed for a run (a period, a smoothing length), bit for bit as
// the division rounds it but, where the processor fuses multiply-adds, in the time of a
// multiplication and a fused multiply-add: a division takes several times as long, and in a
// recurrence such as Wilder's average the next bar waits for it.
//
// With h = RN(1/d) and l = RN(1/d − h), the quotient is q = RN(y·h + c) for any c within
// about 2^−103·|y/d| of y·l: one rounding of the exact y·h plus a small term, which is what
// a fused multiply-add computes. Why q = RN(y/d): y·h + y·l differs from y/d by at most
// 2^−105·|y/d| (l is 1/d − h to within 2^−53 of itself, and 1/d − h is within 2^−53 of 1/d).
// Write d = 2^s·m with m odd. When m = 1, h is exact and l = 0. Otherwise y/d, measured in
// units of the last place of its binade, is an integer plus r/m (y's significand is an
// integer), so it is either representable (r = 0) or at least 1/(2m) of a unit from a
// rounding midpoint. A unit exceeds 2^−53·|y/d|, so with m < 2^49 an error below
// 2^−103·|y/d| cannot cross a midpoint: q rounds to the same neighbour as y/d. This holds
// while y/d and the small terms stay normal and nothing overflows; the fused forms therefore
// only take finite y with 2^−900 ≤ |y|, and divide otherwise (zeros, whose sign the sum
// would lose, tiny and non-finite values).

#include <cmath>
#include <cstdint>
#include <limits>

namespace kx_math {

class WholeDivisor {
public:
    // Divides by d, and smooths with d − 1 as computed in floating point. Fuses only for a
    // whole number 1 ≤ d < 2^40; any other d just divides.
    explicit WholeDivisor(double d) : WholeDivisor(d, d - 1.0) {}
    // Divides by a period ≥ 1, and smooths with period − 1 converted.
    explicit WholeDivisor(std::uint64_t period)
        : WholeDivisor(static_cast<double>(period), static_cast<double>(period - 1)) {}

    double value() const noexcept { return d_; }

    // y / d.
    [[gnu::always_inline]] double divide(double y) const noexcept { return y / d_; }
    // ((d − 1)·a + x) / d, Wilder's smoothing: the mean of d values, d − 1 of them a.
    [[gnu::always_inline]] double smooth(double a, double x) const noexcept { return (keep_ * a + x) / d_; }

    // The same two, bit for bit, without a division where the code is compiled for fused
    // multiply-adds (elsewhere a fused multiply-add is a library call: use the two above).
    [[gnu::always_inline]] double divide_fused(double y) const noexcept {
        if (fuses(y)) [[likely]] {
            return __builtin_fma(y, h_, y * l_);
        }
        return y / d_;
    }
    // The small term is taken from a and x, beside the sum rather than after it, so that a
    // recurrence waits for one fused multiply-add only. With a and x of one sign (no
    // cancellation) it is within 5·2^−53 of y·l, well inside the bound above.
    [[gnu::always_inline]] double smooth_fused(double a, double x) const noexcept {
        const double y = keep_ * a + x;
        if (a >= 0.0 && x >= 0.0 && fuses(y)) [[likely]] {
            return __builtin_fma(y, h_, a * keep_l_ + x * l_);
        }
        return y / d_;
    }

    // What divide_fused computes with, for a loop that divides several values at once as it
    // divides each: RN(y·h + y·l) for from ≤ |y| ≤ the largest double, y / value() otherwise.
    struct FusedForm {
        double h;
        double l;
        double from;
    };
    FusedForm fused_form() const noexcept { return {h_, l_, fuse_from_}; }

private:
    WholeDivisor(double d, double keep)
        : d_(d), keep_(keep), h_(1.0 / d), l_(std::fma(-h_, d, 1.0) / d), keep_l_(keep_ * l_),
          fuse_from_(d >= 1.0 && d < 0x1p40 && d == std::floor(d) && keep == d - 1.0 ? 0x1p-900 : kNever) {}

    static constexpr double kNever = std::numeric_limits<double>::infinity();
    [[gnu::always_inline]] bool fuses(double y) const noexcept {
        const double a = std::abs(y);
        return a >= fuse_from_ && a <= std::numeric_limits<double>::max();
    }

    double d_;
    double keep_; // d − 1
    double h_;    // RN(1/d)
    double l_;    // RN(1/d − h): 1 − h·d is exact, and so is its fused computation
    double keep_l_;
    double fuse_from_; // the smallest |y| the fused forms take; infinite when they take none
};

// Whether this processor fuses multiply-adds (and the system keeps the registers they use).
inline bool fuses_multiply_add() noexcept {
#if defined(__x86_64__)
    static const bool fuses = __builtin_cpu_supports("fma");
    return fuses;
#else
    return false;
#endif
}

} // namespace kx_math
