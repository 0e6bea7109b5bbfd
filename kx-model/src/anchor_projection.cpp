#include "kx_model/anchor_projection.hpp"

#include <algorithm>
#include <cmath>

namespace kx_model {

double project_anchor_price(double price, DrawingPriceBasis from, DrawingPriceBasis to,
                            double grid) noexcept {
    double r = to.offset + to.scale * (price - from.offset) / from.scale;
    if (!std::isfinite(to.offset) || !std::isfinite(to.scale) || !std::isfinite(from.offset) ||
        !std::isfinite(from.scale) || from.scale == 0.0)
        r = price;
    const double h = price * grid;
    const bool on_grid = std::fabs(h - std::round(h)) <= std::max(std::fabs(h), 1.0) * 0x1p-49;
    if (on_grid)
        return std::floor(r * grid + 0.5) / grid;
    return r;
}

} // namespace kx_model
