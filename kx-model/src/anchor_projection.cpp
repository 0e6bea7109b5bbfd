#include "kx_model/anchor_projection.hpp"

#include <cmath>

#include "price_grid.hpp"

namespace kx_model {

double project_anchor_price(double price, const DrawingPriceBasis& from, const DrawingPriceBasis& to,
                            double grid) {
    const bool usable = std::isfinite(to.offset) && std::isfinite(to.scale) &&
                        price_grid::invertible(from.scale, from.offset);
    const double r = usable ? to.offset + to.scale * (price - from.offset) / from.scale : price;
    return price_grid::on_grid(price, grid) ? price_grid::snap(r, grid) : r;
}

} // namespace kx_model
