#pragma once

// Re-expressing a drawing's anchor prices in another price basis of a provider that keeps a
// native basis history (see drawing_basis.hpp), so a drawing keeps its place when the forward
// adjustment moves.

#include <cstdint>
#include <optional>
#include <vector>

#include "kx_model/drawing_basis.hpp"

namespace kx_model {

// What `DrawingObject::rebase_native` moves a drawing to, taken from a stored basis history.
struct NativeDrawingAdjustment {
    // The basis to express the anchors in; none means the raw basis in force at each anchor's time.
    std::optional<DrawingPriceBasis> target;
    std::vector<ForwardQuoteDay> forward_quotes; // ascending by day start
    std::vector<DatedDrawingBasis> raw;          // ascending by `from`
    DrawingPriceBasis reference;                 // the basis the forward quotes are given in
    std::int32_t precision = 0;                  // decimal places; the grid is 10^precision

    friend bool operator==(const NativeDrawingAdjustment&, const NativeDrawingAdjustment&) = default;
};

} // namespace kx_model
