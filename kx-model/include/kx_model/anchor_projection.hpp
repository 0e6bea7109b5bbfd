#pragma once

// One price carried from one drawing price basis to another and kept on the price grid.

#include "kx_model/drawing_basis.hpp"

namespace kx_model {

// to.offset + to.scale × (price − from.offset) / from.scale; the price unchanged when a basis
// value is not finite or from.scale is 0. When the price lies on the grid `grid` (10^precision),
// the result is snapped to it: floor(result × grid + 0.5) / grid.
double project_anchor_price(double price, DrawingPriceBasis from, DrawingPriceBasis to, double grid) noexcept;

} // namespace kx_model
