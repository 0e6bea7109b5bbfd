#pragma once
// The price scale of one trading day: adjusted one-minute prices derived from raw ones through
// the provider's own raw and adjusted reference bars of that day.

#include "kx_datahub/error.hpp"
#include "kx_model/bar.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <utility>

namespace kx_adapters::eastmoney_cn {

inline constexpr std::string_view kNoMinuteReference =
    "No consistent native reference for adjusted A-share minutes";
inline constexpr std::string_view kMinuteReferenceStale =
    "Waiting for an updated A-share minute price reference";

// A price on the grid `grid` (10^decimals) as whole grid units: nearest integer, halves away
// from zero, saturating; NaN gives 0.
std::int64_t grid_units(double price, double grid) noexcept;

class PriceScale {
public:
    // (raw, adjusted) reference bars of one day; opens always, the other prices only where the
    // two volumes agree.
    static kx_datahub::HubResult<std::shared_ptr<const PriceScale>>
    from_native(std::span<const std::pair<kx_model::Bar, kx_model::Bar>> pairs, std::uint32_t decimals);

    // The adjusted price of a raw one: exact where the reference saw it, else by the linear rule
    // inside the reference's range; outside it, a Parse error.
    kx_datahub::HubResult<double> price(double raw) const;
    // Open, high, low and close converted in place, in that order; the first failure ends it.
    kx_datahub::HubResult<void> apply(kx_model::Bar& bar) const;

    double grid = 100.0;
    std::map<std::int64_t, std::int64_t> table; // raw grid units -> adjusted grid units
    double scale = 1.0;
    double offset = 0.0; // grid units
};

} // namespace kx_adapters::eastmoney_cn
