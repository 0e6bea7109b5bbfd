#include "kx_adapters/yahoo/sessions.hpp"

#include "kx_math/session.hpp"

#include <date/tz.h>

#include <limits>

namespace kx_adapters::yahoo {

using kx_model::SessionKind;

namespace {

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kDayMs = 86'400'000;
// Days the calendar converts: well inside the range of date::year.
constexpr std::int64_t kMaxDay = 10'000'000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

const date::time_zone* new_york() noexcept {
    static const date::time_zone* zone = []() -> const date::time_zone* {
        try {
            return date::locate_zone("America/New_York");
        } catch (...) {
            return nullptr;
        }
    }();
    return zone;
}

// The offset period around the last conversion of this thread.
struct OffsetCache {
    std::int64_t begin = std::numeric_limits<std::int64_t>::max();
    std::int64_t end = std::numeric_limits<std::int64_t>::min();
    std::int64_t offset = 0;
};
thread_local OffsetCache offset_cache;

std::int64_t sys_ms(date::sys_seconds s) noexcept {
    if (s == date::sys_seconds::max())
        return std::numeric_limits<std::int64_t>::max();
    if (s == date::sys_seconds::min())
        return std::numeric_limits<std::int64_t>::min();
    return seconds_to_ms(s.time_since_epoch().count());
}

std::optional<std::int64_t> offset_at(std::int64_t utc_ms) noexcept {
    OffsetCache& c = offset_cache;
    if (utc_ms >= c.begin && utc_ms < c.end)
        return c.offset;
    const auto* zone = new_york();
    const std::int64_t day = floor_div(utc_ms, kDayMs);
    if (!zone || day < -kMaxDay || day > kMaxDay)
        return std::nullopt;
    try {
        const auto info =
            zone->get_info(date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(utc_ms)));
        c.begin = sys_ms(info.begin);
        c.end = sys_ms(info.end);
        c.offset = info.offset.count() * 1000;
        return c.offset;
    } catch (...) {
        return std::nullopt;
    }
}

date::weekday weekday_of(std::int64_t local_day) noexcept {
    return date::weekday(date::sys_days(date::days(local_day)));
}

} // namespace

std::int64_t seconds_to_ms(std::int64_t seconds) noexcept {
    constexpr std::int64_t lim = std::numeric_limits<std::int64_t>::max() / 1000;
    if (seconds > lim)
        return std::numeric_limits<std::int64_t>::max();
    if (seconds < -lim)
        return std::numeric_limits<std::int64_t>::min();
    return seconds * 1000;
}

std::optional<std::int64_t> checked_seconds_to_ms(std::int64_t seconds) noexcept {
    constexpr std::int64_t lim = std::numeric_limits<std::int64_t>::max() / 1000;
    if (seconds > lim || seconds < -lim)
        return std::nullopt;
    return seconds * 1000;
}

namespace ny {

std::optional<std::int64_t> to_local(std::int64_t utc_ms) noexcept {
    const auto off = offset_at(utc_ms);
    if (!off)
        return std::nullopt;
    return utc_ms + *off;
}

std::optional<std::int64_t> to_utc(std::int64_t local_ms) noexcept {
    const auto* zone = new_york();
    const std::int64_t day = floor_div(local_ms, kDayMs);
    if (!zone || day < -kMaxDay + 1 || day > kMaxDay - 1)
        return std::nullopt;
    const OffsetCache& c = offset_cache;
    if (c.begin != std::numeric_limits<std::int64_t>::max()) {
        // Well inside the cached offset period the wall time maps to one instant.
        const std::int64_t guess = local_ms - c.offset;
        if (guess > c.begin + 2 * kDayMs && guess < c.end - 2 * kDayMs)
            return guess;
    }
    try {
        const auto info =
            zone->get_info(date::local_time<std::chrono::milliseconds>(std::chrono::milliseconds(local_ms)));
        if (info.result == date::local_info::nonexistent)
            return std::nullopt;
        const std::int64_t utc = local_ms - info.first.offset.count() * 1000;
        (void)offset_at(utc);
        return utc;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace ny

kx_model::MarketMeta us_meta() {
    kx_model::MarketMeta meta;
    meta.market = kx_model::Market::Us;
    meta.timezone = "America/New_York";
    meta.price_precision = 2;
    meta.tick_size = 0.01;
    meta.sessions = {
        {SessionKind::Pre, 240, 570},
        {SessionKind::Regular, 570, 960},
        {SessionKind::Post, 960, 1200},
    };
    meta.supports_adjustment = true;
    return meta;
}

std::optional<std::int64_t> us_open(std::int64_t utc_ms) noexcept {
    const auto local = ny::to_local(utc_ms);
    if (!local)
        return std::nullopt;
    const std::int64_t day = floor_div(*local, kDayMs);
    return ny::to_utc(day * kDayMs + 570 * kMinuteMs);
}

std::optional<Period> session_at(const PeriodMap& periods, std::int64_t t) noexcept {
    auto it = periods.upper_bound(t);
    if (it != periods.begin()) {
        --it;
        if (t < it->second.first)
            return Period{it->first, it->second.first, it->second.second};
    }
    if (kx_math::classify_session(kx_model::Market::Us, t) != SessionKind::Regular)
        return std::nullopt;
    const auto open = us_open(t);
    if (!open)
        return std::nullopt;
    const auto at = periods.find(*open);
    const std::int64_t end = at != periods.end() ? at->second.first : *open + kDefaultRegularMs;
    if (*open <= t && t < end)
        return Period{*open, end, SessionKind::Regular};
    return std::nullopt;
}

std::optional<std::pair<std::int64_t, std::int64_t>> us_overnight_window(std::int64_t t) noexcept {
    const auto local = ny::to_local(t);
    if (!local)
        return std::nullopt;
    const std::int64_t day = floor_div(*local, kDayMs);
    const std::int64_t time_of_day = *local - day * kDayMs;
    const date::weekday wd = weekday_of(day);
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    if (time_of_day >= 20 * kHourMs) {
        if (wd == date::Friday || wd == date::Saturday)
            return std::nullopt;
        start = ny::to_utc(day * kDayMs + 20 * kHourMs);
        end = ny::to_utc((day + 1) * kDayMs + 4 * kHourMs);
    } else if (time_of_day < 4 * kHourMs) {
        if (wd == date::Saturday || wd == date::Sunday)
            return std::nullopt;
        start = ny::to_utc((day - 1) * kDayMs + 20 * kHourMs);
        end = ny::to_utc(day * kDayMs + 4 * kHourMs);
    } else {
        return std::nullopt;
    }
    if (!start || !end || !(*start <= t && t < *end))
        return std::nullopt;
    return std::pair{*start, *end};
}

PeriodMap YahooChartMeta::sessions() const {
    PeriodMap out;
    const auto insert = [&out](const YahooSession& s, SessionKind kind) {
        const std::int64_t start = seconds_to_ms(s.start);
        const std::int64_t end = seconds_to_ms(s.end);
        if (start < end)
            out.insert_or_assign(start, std::pair{end, kind});
    };
    const auto insert_lists = [&](const YahooSessionLists& lists, SessionKind kind) {
        for (const auto& list : lists)
            for (const auto& s : list)
                insert(s, kind);
    };
    if (trading_periods) {
        if (const auto* plain = trading_periods->regular()) {
            insert_lists(*plain, SessionKind::Regular);
        } else if (const auto* ext = trading_periods->extended()) {
            insert_lists(ext->pre, SessionKind::Pre);
            insert_lists(ext->regular, SessionKind::Regular);
            insert_lists(ext->post, SessionKind::Post);
            insert_lists(ext->overnight, SessionKind::Overnight);
        }
    }
    if (current_trading_period) {
        const auto& c = *current_trading_period;
        if (c.pre)
            insert(*c.pre, SessionKind::Pre);
        if (c.regular)
            insert(*c.regular, SessionKind::Regular);
        if (c.post)
            insert(*c.post, SessionKind::Post);
        if (c.overnight)
            insert(*c.overnight, SessionKind::Overnight);
    }
    return out;
}

} // namespace kx_adapters::yahoo
