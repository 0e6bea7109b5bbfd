#pragma once

// Bars for indicator tests: hand-made series and seeded random streams with NaN fields,
// zero volumes and gaps across day boundaries.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kx_math/indicators/streaming.hpp"
#include "kx_model/bar.hpp"

namespace kx_test {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline kx_model::Bar bar(std::int64_t t, double o, double h, double l, double c, double v = 1.0) {
    return {t, o, h, l, c, v};
}

// A bar whose every price is x.
inline kx_model::Bar flat(std::int64_t t, double x, double v = 1.0) {
    return {t, x, x, x, x, v};
}

inline std::vector<kx_model::Bar> random_bars(std::uint64_t seed, std::size_t n, std::int64_t start_ms,
                                              std::int64_t step_ms) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<kx_model::Bar> out;
    out.reserve(n);
    double price = 100.0;
    std::int64_t t = start_ms;
    for (std::size_t i = 0; i < n; ++i) {
        price *= 1.0 + (u(rng) - 0.5) * 0.02;
        const double o = price * (1.0 + (u(rng) - 0.5) * 0.01);
        const double c = price;
        const double h = std::max(o, c) * (1.0 + u(rng) * 0.01);
        const double l = std::min(o, c) * (1.0 - u(rng) * 0.01);
        double v = std::floor(u(rng) * 1000.0);
        kx_model::Bar b{t, o, h, l, c, v};
        const double r = u(rng);
        if (r < 0.03) {
            b.close = kNaN;
        } else if (r < 0.05) {
            b.high = kNaN;
        } else if (r < 0.06) {
            b = {t, kNaN, kNaN, kNaN, kNaN, kNaN};
        } else if (r < 0.10) {
            b.volume = 0.0;
        } else if (r < 0.11) {
            b.volume = -5.0;
        } else if (r < 0.12) {
            b.low = -std::numeric_limits<double>::infinity();
        }
        out.push_back(b);
        // Mostly regular steps with occasional gaps of hours.
        t += u(rng) < 0.05 ? step_ms * 37 : step_ms;
    }
    return out;
}

// Bit-for-bit equality of two points (NaN payloads included).
inline bool same_bits(const kx_math::IndicatorPoint& a, const kx_math::IndicatorPoint& b) {
    return a.time == b.time && a.count == b.count &&
           std::memcmp(a.values.data(), b.values.data(), sizeof(a.values)) == 0;
}

} // namespace kx_test
