#pragma once

// The price grid of a provider: `grid` steps per unit, grid = 10^precision.

#include <algorithm>
#include <cmath>

namespace kx_model::price_grid {

// Whether v lies on the grid, to within the rounding error of v * grid.
inline bool on_grid(double v, double grid) {
    const double h = v * grid;
    return std::abs(h - std::round(h)) <= std::max(std::abs(h), 1.0) * 0x1p-49;
}

// The nearest grid point, halves upwards.
inline double snap(double w, double grid) {
    return std::floor(w * grid + 0.5) / grid;
}

// A basis that can be divided by: finite offset, finite non-zero scale.
inline bool invertible(double scale, double offset) {
    return std::isfinite(scale) && scale != 0.0 && std::isfinite(offset);
}

} // namespace kx_model::price_grid
