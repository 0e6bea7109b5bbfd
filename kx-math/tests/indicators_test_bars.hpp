#pragma once

// Bars for indicator tests: hand-made series and seeded random streams with NaN fields,
// zero volumes and gaps across day boundaries.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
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

// Runs `bulk`'s column init over the first n bars, then updates each later bar live and
// commits it, against `want`, every bar's point committed one at a time: "" when every value
// has the same bits, else where the first one differs.
inline std::string columns_then_commits(kx_math::StreamingIndicator& bulk,
                                        std::span<const kx_model::Bar> bars, std::size_t n,
                                        const std::vector<kx_math::IndicatorPoint>& want) {
    std::vector<std::vector<double>> columns(bulk.output_count(), std::vector<double>(n));
    bulk.init_columns(bars.first(n), std::vector<std::span<double>>(columns.begin(), columns.end()));
    for (std::size_t k = 0; k < columns.size(); ++k) {
        for (std::size_t i = 0; i < n; ++i) {
            if (std::memcmp(&columns[k][i], &want[i].values[k], sizeof(double)) != 0) {
                return "column " + std::to_string(k) + " bar " + std::to_string(i);
            }
        }
    }
    for (std::size_t i = n; i < bars.size(); ++i) {
        if (!same_bits(bulk.update_live(bars[i]), want[i])) {
            return "live bar " + std::to_string(i);
        }
        if (!same_bits(bulk.commit_bar(bars[i]), want[i])) {
            return "committed bar " + std::to_string(i);
        }
    }
    return "";
}

} // namespace kx_test
