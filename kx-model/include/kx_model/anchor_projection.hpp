#pragma once

// Moving one drawing price from one price basis to another.

#include "kx_model/drawing_basis.hpp"

namespace kx_model {

// `price`, given in basis `from`, expressed in basis `to`: to.offset + to.scale * (price -
// from.offset) / from.scale. The price comes back unchanged when either basis is unusable (a
// non-finite member, or a zero `from` scale). A price on the grid of `grid` steps per unit
// (10^precision) is snapped back onto that grid; a price off the grid is not.
double project_anchor_price(double price, const DrawingPriceBasis& from, const DrawingPriceBasis& to,
                            double grid);

} // namespace kx_model
