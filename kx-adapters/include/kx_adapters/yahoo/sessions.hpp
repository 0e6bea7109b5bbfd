#pragma once
// US trading sessions: the fixed rules of the market, New York wall-clock conversions, the
// trading period of an instant in a reported period map, and the overnight window.

#include "kx_adapters/yahoo/records.hpp"

#include "kx_model/market_records.hpp"

#include <cstdint>
#include <optional>
#include <tuple>

namespace kx_adapters::yahoo {

inline constexpr std::int64_t kMinuteMs = 60'000;
inline constexpr std::int64_t kDayMs = 86'400'000;
// 6 h 30 min: the regular session when no report gives the day's close.
inline constexpr std::int64_t kDefaultRegularMs = 23'400'000;
// No reported trading period lasts longer (the overnight window is 8 h; a weekend 3 days).
inline constexpr std::int64_t kLongestPeriodMs = 3 * kDayMs;

// New York wall-clock time, as ms since the local epoch.
namespace ny {
std::optional<std::int64_t> to_local(std::int64_t utc_ms) noexcept;
// None when the wall time does not exist (spring forward); the earlier instant when it is
// ambiguous.
std::optional<std::int64_t> to_utc(std::int64_t local_ms) noexcept;
} // namespace ny

// The US market meta: New York, two decimals, PRE 04:00-09:30, REGULAR 09:30-16:00,
// POST 16:00-20:00.
kx_model::MarketMeta us_meta();

// 09:30 New York on the New York date of the instant (no weekday or holiday test).
std::optional<std::int64_t> us_open(std::int64_t utc_ms) noexcept;

struct Period {
    std::int64_t start = 0;
    std::int64_t end = 0;
    kx_model::SessionKind kind = kx_model::SessionKind::Regular;
    friend bool operator==(const Period&, const Period&) = default;
};

// The period of `periods` holding `t`; on a regular minute of the rules without one, the
// day's regular period (reported end, else 6 h 30 min after 09:30).
std::optional<Period> session_at(const PeriodMap& periods, std::int64_t t) noexcept;

// The overnight window (20:00 to 04:00 New York, opening Sunday to Thursday evenings) that
// holds `t`, as (start, end) in UTC ms.
std::optional<std::pair<std::int64_t, std::int64_t>> us_overnight_window(std::int64_t t) noexcept;

// Seconds to ms, saturating at the i64 bounds.
std::int64_t seconds_to_ms(std::int64_t seconds) noexcept;
// Seconds to ms; none on overflow.
std::optional<std::int64_t> checked_seconds_to_ms(std::int64_t seconds) noexcept;

} // namespace kx_adapters::yahoo
