#pragma once
// The drawing basis history of an A-share: how unadjusted and forward-adjusted prices follow
// from the stable back-adjusted ones, measured day by day from the provider's three series.

#include "kx_datahub/error.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/drawing_basis.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace kx_adapters::eastmoney_cn {

// One trading day in the three series, all three with the same time.
struct ReferenceDay {
    kx_model::Bar raw;
    kx_model::Bar hfq;
    kx_model::Bar qfq;
};

using PricePair = std::pair<double, double>; // (x, y)

// Scale s > 0 and offset c with |y - (s·x + c)| within `tolerance` for every pair, found by
// bisecting the slope; none when no such line exists or none is found in 48 steps.
std::optional<std::pair<double, double>> fit_rounded_prices(std::span<const PricePair> pairs,
                                                            double tolerance);

// The history of the reference days (oldest first) on a grid of `precision` decimals. Fails
// with Parse "Cannot verify the native A-share drawing price history".
kx_datahub::HubResult<kx_model::DrawingBasisHistory> build_drawing_history(std::span<const ReferenceDay> days,
                                                                           std::uint32_t precision);

} // namespace kx_adapters::eastmoney_cn
