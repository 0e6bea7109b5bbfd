#include "market_days.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <chrono>

namespace kx_datahub::history::detail {
namespace {

constexpr std::int64_t day_ms = 86'400'000;
// Local dates the calendar library represents with room for any zone offset.
constexpr std::int64_t first_day = -12'687'427;
constexpr std::int64_t last_day = 11'248'736;

const date::time_zone* zone(kx_model::Market market) noexcept {
    static const date::time_zone* const shanghai = []() noexcept -> const date::time_zone* {
        try {
            return date::locate_zone("Asia/Shanghai");
        } catch (...) {
            return nullptr;
        }
    }();
    static const date::time_zone* const new_york = []() noexcept -> const date::time_zone* {
        try {
            return date::locate_zone("America/New_York");
        } catch (...) {
            return nullptr;
        }
    }();
    return market == kx_model::Market::Cn ? shanghai : new_york;
}

// The last offset period looked up per market and thread: walks over a run of bars stay in one.
struct Period {
    std::int64_t from = 1;
    std::int64_t until = 0;
    std::int64_t offset_ms = 0;
};

Period& period_of(kx_model::Market market) noexcept {
    thread_local Period cn;
    thread_local Period other;
    return market == kx_model::Market::Cn ? cn : other;
}

std::optional<std::int64_t> offset_at(kx_model::Market market, std::int64_t utc_ms) noexcept {
    Period& p = period_of(market);
    if (utc_ms >= p.from && utc_ms < p.until) {
        return p.offset_ms;
    }
    const date::time_zone* z = zone(market);
    const std::int64_t day = utc_ms / day_ms;
    if (!z || day <= first_day || day >= last_day) {
        return std::nullopt;
    }
    try {
        const auto info =
            z->get_info(date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(utc_ms)));
        auto edge = [](date::sys_seconds s, std::int64_t fallback) {
            const auto secs = s.time_since_epoch().count();
            return secs > last_day * 86'400 || secs < first_day * 86'400 ? fallback : secs * 1000;
        };
        p.from = edge(info.begin, utc_ms);
        p.until = edge(info.end, utc_ms + 1);
        p.offset_ms = static_cast<std::int64_t>(info.offset.count()) * 1000;
        return p.offset_ms;
    } catch (...) {
        return std::nullopt;
    }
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
    // Well inside the last period looked up the wall time maps back with its offset.
    const Period& p = period_of(market);
    const std::int64_t guess = local - p.offset_ms;
    if (p.from < p.until && guess - p.from > day_ms && p.until - guess > day_ms) {
        return guess;
    }
    const date::time_zone* z = zone(market);
    if (!z) {
        return std::nullopt;
    }
    try {
        const auto info =
            z->get_info(date::local_time<std::chrono::milliseconds>(std::chrono::milliseconds(local)));
        return local - static_cast<std::int64_t>(info.first.offset.count()) * 1000;
    } catch (...) {
        return std::nullopt;
    }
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
