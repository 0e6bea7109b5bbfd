/*
 * Converts Yahoo's second-based period bounds to milliseconds and finds the US session an instant
 * belongs to. Reported periods land in a map keyed by start time; session_at searches that map
 * first and only then works out a regular day from New York wall time. Calendar steps go from UTC
 * to a local day number, do the arithmetic there and convert back. An instant outside the
 * convertible range gives an empty result in the lookups, not an error.
 */
#include "kx_adapters/yahoo/sessions.hpp"

#include "kx_math/session.hpp"
#include "kx_math/zones.hpp"

#include <limits>

namespace kx_adapters::yahoo {

using kx_model::SessionKind;

namespace {

__extension__ typedef __int128 I128;

constexpr std::int64_t kHourMs = 3'600'000;
// Days converted: about 27,000 years either side of 1970.
constexpr std::int64_t kMaxDay = 10'000'000;

// Rounds towards negative infinity, where C++ division truncates towards zero. With b = kDayMs, a
// = -1 gives -1, the day before the epoch; plain division would give day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

const kx_math::TimeZone& new_york() noexcept {
    return kx_math::required_market_zones().new_york();
}

enum Weekday { kSunday = 0, kFriday = 5, kSaturday = 6 };

// 0 = Sunday; 1970-01-01 was a Thursday.
int weekday_of(std::int64_t local_day) noexcept {
    // Day 0 gives 4, Thursday. Before 1970 the remainder can be negative: day -5 gives -1, which
    // becomes 6, Saturday.
    const std::int64_t r = (local_day + 4) % 7;
    return static_cast<int>(r < 0 ? r + 7 : r);
}

} // namespace

std::int64_t seconds_to_ms(std::int64_t seconds) noexcept {
    // Largest count of seconds whose product with 1000 still fits; anything beyond it saturates at
    // the end of the type on its own side.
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

// Only days well inside the range of the types convert, so that the callers' day arithmetic
// never overflows.
std::optional<std::int64_t> to_local(std::int64_t utc_ms) noexcept {
    const std::int64_t day = floor_div(utc_ms, kDayMs);
    if (day < -kMaxDay || day > kMaxDay)
        return std::nullopt;
    return new_york().to_local(utc_ms);
}

std::optional<std::int64_t> to_utc(std::int64_t local_ms) noexcept {
    const std::int64_t day = floor_div(local_ms, kDayMs);
    // One day tighter than to_local on both sides, so the UTC result, shifted by less than a day,
    // stays within kMaxDay.
    if (day < -kMaxDay + 1 || day > kMaxDay - 1)
        return std::nullopt;
    return new_york().to_utc(local_ms);
}

} // namespace ny

kx_model::MarketMeta us_meta() {
    kx_model::MarketMeta meta;
    meta.market = kx_model::Market::Us;
    meta.timezone = "America/New_York";
    meta.price_precision = 2;
    meta.tick_size = 0.01;
    // Bounds are minutes of the local day: 240 is 04:00, 570 is 09:30, 960 is 16:00 and 1200 is
    // 20:00. Each session starts where the one before ends.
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
    // The 09:30 open is built as wall time and then converted, so the offset is the one in force
    // on that date.
    return ny::to_utc(day * kDayMs + 570 * kMinuteMs);
}

std::optional<Period> session_at(const PeriodMap& periods, std::int64_t t) noexcept {
    // The entry before upper_bound is the last period starting at or before t. Its end is
    // exclusive, so a t in a gap falls through to the computed regular day.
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
    // A reported period with this open supplies the end. If it closed at 13:00, an instant at
    // 14:00 gets no session even though the fixed hours call it regular.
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
    const int wd = weekday_of(day);
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    // A night runs from 20:00 to 04:00 the next day. Sunday 21:00 and Monday 02:00 both give
    // Sunday 20:00 to Monday 04:00; the nights starting on Friday and Saturday do not exist.
    if (time_of_day >= 20 * kHourMs) {
        if (wd == kFriday || wd == kSaturday)
            return std::nullopt;
        start = ny::to_utc(day * kDayMs + 20 * kHourMs);
        end = ny::to_utc((day + 1) * kDayMs + 4 * kHourMs);
    } else if (time_of_day < 4 * kHourMs) {
        if (wd == kSaturday || wd == kSunday)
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
    // A period whose bounds do not convert, or that lasts longer than any trading period can,
    // is a fault of the report and left out.
    const auto insert = [&out](const YahooSession& s, SessionKind kind) {
        const auto start = checked_seconds_to_ms(s.start);
        const auto end = checked_seconds_to_ms(s.end);
        if (!start || !end || *start >= *end)
            return;
        // Two bounds near opposite ends of the 64-bit range differ by more than that range holds,
        // so the subtraction is done in 128 bits.
        if (static_cast<I128>(*end) - *start > kLongestPeriodMs)
            return;
        // A later period with the same start replaces the earlier one, so the current trading
        // period, inserted last, wins over the lists.
        out.insert_or_assign(*start, std::pair{*end, kind});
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
