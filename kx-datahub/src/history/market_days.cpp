#include "market_days.hpp"

#include "kx_math/zones.hpp"

#include <date/date.h>

#include <chrono>

namespace kx_datahub::history::detail {
namespace {

constexpr std::int64_t day_ms = 86'400'000;
// Local dates the calendar library represents with room for any zone offset.
constexpr std::int64_t first_day = -12'687'427;
constexpr std::int64_t last_day = 11'248'736;

const kx_math::TimeZone& zone(kx_model::Market market) noexcept {
    const kx_math::MarketZones& zones = kx_math::required_market_zones();
    return market == kx_model::Market::Cn ? zones.shanghai() : zones.new_york();
}

std::optional<std::int64_t> offset_at(kx_model::Market market, std::int64_t utc_ms) noexcept {
    const std::int64_t day = utc_ms / day_ms;
    if (day <= first_day || day >= last_day) {
        return std::nullopt;
    }
    return zone(market).offset_ms(utc_ms);
}

std::int64_t floor_days(std::int64_t ms) noexcept {
    const std::int64_t q = ms / day_ms;
    return ms % day_ms < 0 ? q - 1 : q;
}

} // namespace

std::optional<std::int64_t> local_day(kx_model::Market market, std::int64_t utc_ms) noexcept {
    auto offset = offset_at(market, utc_ms);
    if (!offset) {
        return std::nullopt;
    }
    return floor_days(utc_ms + *offset);
}

std::optional<std::int64_t> local_minute(kx_model::Market market, std::int64_t day, int minute) noexcept {
    if (day <= first_day || day >= last_day) {
        return std::nullopt;
    }
    const std::int64_t local = day * day_ms + std::int64_t{minute} * minute_ms;
    // A wall time skipped by a forward change maps with the offset before the change.
    if (const auto utc = zone(market).to_utc(local)) {
        return utc;
    }
    return local - zone(market).offset_ms(local - day_ms);
}

std::optional<std::int64_t> next_day(std::int64_t day) noexcept {
    if (day + 1 >= last_day) {
        return std::nullopt;
    }
    return day + 1;
}

bool is_weekend(std::int64_t day) noexcept {
    const date::weekday wd{date::sys_days(date::days(day))};
    return wd == date::Saturday || wd == date::Sunday;
}

} // namespace kx_datahub::history::detail
