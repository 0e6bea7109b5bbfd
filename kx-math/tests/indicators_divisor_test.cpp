#include "kx_math/indicators/divisor.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace indicators_divisor_test {

using namespace kx_math;

namespace {

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Divisors the fused forms take (periods, smoothing lengths, weight sums, odd ones near the
// limit) and some they leave to the division.
const std::vector<double> kDivisors = {1, 2, 3, 5, 7, 9, 14, 20, 26, 55, 97, 210, 1000, 1999, 2000, 2001,
                                       2001000, 0x1p20 + 1, 3 * 0x1p30, 0x1p39 + 3, 0x1p40 - 1,
                                       // Not fused:
                                       0x1p40 + 1, 2.5, 0.1, 0x1p53 + 2};

// Numbers across the whole range: random bit patterns (every exponent, subnormals, NaNs and
// infinities among them), prices, and the edges of the fused forms' range.
std::vector<double> samples(std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<double> out = {0.0,
                               -0.0,
                               std::numeric_limits<double>::denorm_min(),
                               -std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::min(),
                               0x1p-900,
                               std::nextafter(0x1p-900, 0.0),
                               std::nextafter(0x1p-900, 1.0),
                               -0x1p-900,
                               kMax,
                               -kMax,
                               std::nextafter(kMax, 0.0),
                               kInf,
                               -kInf,
                               std::numeric_limits<double>::quiet_NaN(),
                               1.0,
                               0.5,
                               100.25};
    std::uniform_real_distribution<double> price(0.0, 1e5);
    for (int i = 0; i < 5000; ++i) {
        out.push_back(std::bit_cast<double>(rng()));
        out.push_back(price(rng));
        // Whole multiples and halves of small numbers: quotients exactly representable or
        // exactly between two neighbours when scaled.
        out.push_back(static_cast<double>(rng() % 100000) * 0.5);
    }
    return out;
}

::testing::AssertionResult same_bits(double got, double want) {
    if (std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(want)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << std::hexfloat << got << " instead of " << want;
}

} // namespace

TEST(WholeDivisor, FusedQuotientIsTheDivisionBitForBit) {
    const std::vector<double> ys = samples(1);
    for (const double d : kDivisors) {
        const WholeDivisor by(d);
        for (const double y : ys) {
            ASSERT_TRUE(same_bits(by.divide_fused(y), y / d)) << std::hexfloat << y << " / " << d;
            ASSERT_TRUE(same_bits(by.divide(y), y / d));
        }
    }
}

TEST(WholeDivisor, FusedSmoothingIsTheDivisionBitForBit) {
    // Wilder's averages: a running mean a and a new value x, both ≥ 0, plus mixed signs and
    // non-finite values, which the fused form leaves to the division.
    const std::vector<double> xs = samples(2);
    std::mt19937_64 rng(3);
    for (const double d : kDivisors) {
        const WholeDivisor by(d);
        const double keep = d - 1.0;
        for (std::size_t i = 0; i < xs.size(); ++i) {
            const double a = std::abs(xs[(i * 7919) % xs.size()]);
            const double x = std::abs(xs[i]);
            for (const auto& [p, q] :
                 {std::pair{a, x}, std::pair{a, -x}, std::pair{-a, x}, std::pair{x, 0.0}}) {
                ASSERT_TRUE(same_bits(by.smooth_fused(p, q), (keep * p + q) / d))
                    << std::hexfloat << p << ", " << q << " over " << d;
                ASSERT_TRUE(same_bits(by.smooth(p, q), (keep * p + q) / d));
            }
        }
    }
}

} // namespace indicators_divisor_test
