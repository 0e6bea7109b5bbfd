#pragma once

// The dated drawing bases of a chart whose adjustment comes from stored corporate actions (US
// equities, and A-shares without a native basis history): the same form a provider's native
// history takes, so drawings keep their candles when the chart switches between NONE, QFQ
// and HFQ.
//
// The stable price of an anchor is the back-adjusted price of the whole stored history: the
// chart's HFQ price divided by the HFQ factor. Every basis maps it to a shown price with
// offset 0: the dated raw bases give each bar's unadjusted price, the forward basis the QFQ
// price and the HFQ basis the chart's back-adjusted price.

#include <cstdint>
#include <span>

#include "kx_model/adjustment.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/drawing_basis.hpp"

namespace kx_math {

// Decimal places of the price grid of an action-adjusted chart.
inline constexpr std::uint32_t kActionBasisPrecision = 4;

struct ActionBasis {
    kx_model::DrawingBasisHistory history;
    // The plain factors of the chart: QFQ is the forward basis's scale; HFQ the first bar's
    // raw scale. norm(total) and norm(total) / norm(window factor), where norm takes a value
    // that is not finite and above 1e-12 as 1.
    double qfq_factor = 1.0;
    double hfq_factor = 1.0;
};

// `daily`: the stored daily bars (the window serves when empty); `window`: the bars the chart
// adjusts, ascending. The raw list starts at the first window bar (0 without one) and gains one
// entry at the first bar of every action that takes effect inside the window; `through` is the
// last window bar's time (0 without one); there are no forward quotes.
ActionBasis action_drawing_basis(std::span<const kx_model::Bar> daily, std::span<const kx_model::Bar> window,
                                 std::span<const kx_model::CorporateAction> actions);

} // namespace kx_math
