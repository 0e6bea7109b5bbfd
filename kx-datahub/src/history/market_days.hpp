#pragma once

// Calendar days in a market's zone (Asia/Shanghai for CN, America/New_York for every other
// market) as counts of days since 1970-01-01.

#include "kx_model/symbol.hpp"

#include <cstdint>
#include <optional>

namespace kx_datahub::history::detail {

inline constexpr std::int64_t minute_ms = 60'000;

// The local date of an instant; none outside the range the zone conversion supports.
std::optional<std::int64_t> local_day(kx_model::Market market, std::int64_t utc_ms) noexcept;

// The instant of a wall-clock minute of a local date, the earlier one when the wall time occurs
// twice; none outside the supported range.
std::optional<std::int64_t> local_minute(kx_model::Market market, std::int64_t day, int minute) noexcept;

// The day after `day`, none past the last supported date.
std::optional<std::int64_t> next_day(std::int64_t day) noexcept;

bool is_weekend(std::int64_t day) noexcept;

} // namespace kx_datahub::history::detail
