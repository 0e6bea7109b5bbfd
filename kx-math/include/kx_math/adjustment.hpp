#pragma once

#include <span>
#include <utility>
#include <vector>

#include "kx_model/adjustment.hpp"
#include "kx_model/bar.hpp"

namespace kx_math {

// Per-bar factors for dividends and splits. The bars are in ascending time order; the actions
// belong to the bars' symbol and may come in any order. An action takes effect on the first bar
// at or after its ex-date and is skipped when a member is NaN or infinite, when its ex-date is at
// or before the first bar or after the last, or when the close it scales from is not a positive
// finite number. Actions landing on the same bar chain, each scaling from the previous one's
// adjusted close. NONE, or no actions, gives all ones; no bars gives empty lists.
kx_model::AdjustmentFactors compute_adjustment_factors(std::span<const kx_model::Bar> bars,
                                                       std::span<const kx_model::CorporateAction> actions,
                                                       kx_model::AdjustmentMode mode);

// The bars with prices and volumes multiplied by their factors; times unchanged.
std::vector<kx_model::Bar> apply_adjustment(std::span<const kx_model::Bar> bars,
                                            std::span<const kx_model::CorporateAction> actions,
                                            kx_model::AdjustmentMode mode);

// The price and volume factors of the last bar under HFQ; (1, 1) for any other mode, no bars or
// no actions.
std::pair<double, double> latest_adjustment_factor(std::span<const kx_model::Bar> bars,
                                                   std::span<const kx_model::CorporateAction> actions,
                                                   kx_model::AdjustmentMode mode);

// The QFQ price factor of the first bar: the product of the factors of every action in the
// window. 1 when there are no bars or actions, or when the factor is not finite and above 1e-12.
double compute_window_qfq_factor(std::span<const kx_model::Bar> bars,
                                 std::span<const kx_model::CorporateAction> actions);

// The window factor times denominator / numerator of every split dated at or before the first
// bar (every split when there are no bars); their dividends are ignored. 1 when there are no
// actions, or when the result is not finite and above 1e-12.
double compute_total_symbol_qfq_factor(std::span<const kx_model::Bar> bars,
                                       std::span<const kx_model::CorporateAction> actions);

} // namespace kx_math
