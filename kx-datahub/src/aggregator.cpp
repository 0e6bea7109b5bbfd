/*
 * Maps instants to the start, successor and close of their bar period, and uses those answers to
 * merge runs of shorter bars into longer ones. Continuous series sit on the UTC grid of
 * bucket_start and next_bar_time. Equity series go to market wall time first, count minutes from
 * the open or apply the same grid to local dates, then return to UTC. The resamplers cut the bars
 * into runs that share a bucket key and pass the runs they keep to aggregate_at, so bars must come
 * in ascending time order. Failed zone conversions surface as the input time, the largest instant
 * or none.
 */
#include "kx_datahub/aggregator.hpp"

#include "kx_math/zones.hpp"

#include <date/date.h>

#include <algorithm>
#include <limits>

namespace kx_datahub {

namespace {
using kx_model::CustomTimeframeUnit;
// Wide enough for the product of two 64-bit values, so callers compute exactly and clamp once at
// the end. The __extension__ mark keeps pedantic builds from warning about the non-standard type.
__extension__ typedef __int128 I128;
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t week_ms = 604'800'000;
// A nominal 30-day month, used only when the calendar cannot represent the date.
constexpr std::int64_t month30_ms = 2'592'000'000;
constexpr std::int64_t monday_shift_ms = 345'600'000; // 1970-01-05 is a Monday
constexpr std::int64_t minute_ms = 60'000;
constexpr std::int64_t hour_ms = 3'600'000;
// Days the calendar library can represent (years -32767 to 32767).
constexpr std::int64_t min_calendar_day = -12'687'428;
constexpr std::int64_t max_calendar_day = 11'248'737;

std::int64_t saturate(I128 v) noexcept {
    if (v > i64_max) {
        return i64_max;
    }
    if (v < i64_min) {
        return i64_min;
    }
    return static_cast<std::int64_t>(v);
}
// Rounds toward negative infinity where plain division rounds toward zero, so instants before 1970
// land in the bucket that contains them: -1 over 10 gives -1, not 0. The divisor must not be zero.
I128 floor_div(I128 a, I128 b) noexcept {
    I128 q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
std::int64_t floor_div64(std::int64_t a, std::int64_t b) noexcept {
    // Dividing the smallest 64-bit value by -1 overflows, which is undefined behaviour in 64-bit
    // arithmetic.
    if (b == -1) {
        // The one quotient that does not fit: keep the wide arithmetic's answer.
        return static_cast<std::int64_t>(floor_div(a, b));
    }
    const std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

bool is_month(Timeframe tf) noexcept {
    return tf.kind() == Timeframe::Kind::Mo1 || (tf.is_custom() && tf.unit() == CustomTimeframeUnit::Month);
}
bool is_week(Timeframe tf) noexcept {
    return tf.kind() == Timeframe::Kind::W1 || (tf.is_custom() && tf.unit() == CustomTimeframeUnit::Week);
}
std::int64_t multiple(Timeframe tf) noexcept {
    return tf.is_custom() ? tf.count() : 1;
}

// --- market time zones ----------------------------------------------------------------------

const kx_math::TimeZone& zone_of(Market m) noexcept {
    const kx_math::MarketZones& zones = kx_math::required_market_zones();
    return m == Market::Cn ? zones.shanghai() : zones.new_york();
}

// Offset (ms) of the market's zone at the UTC instant; none out of range.
std::optional<std::int64_t> offset_at(Market m, std::int64_t utc) noexcept {
    std::int64_t day = floor_div64(utc, day_ms);
    if (day < min_calendar_day || day > max_calendar_day) {
        return std::nullopt;
    }
    return zone_of(m).offset_ms(utc);
}

// Local wall time (as ms since the local epoch) of a UTC instant.
std::optional<std::int64_t> to_local(Market m, std::int64_t utc) noexcept {
    auto off = offset_at(m, utc);
    if (!off) {
        return std::nullopt;
    }
    return utc + *off;
}

// The UTC instant of a local wall time: none when it does not exist; the earlier one when
// it is ambiguous.
std::optional<std::int64_t> to_utc(Market m, std::int64_t local) noexcept {
    std::int64_t day = floor_div64(local, day_ms);
    // One day narrower at each end than offset_at, because the UTC instant can fall on the day
    // before or after the local date.
    if (day < min_calendar_day + 1 || day > max_calendar_day - 1) {
        return std::nullopt;
    }
    return zone_of(m).to_utc(local);
}

// Wall-clock span from open to close, lunch break included: 5.5 hours for Cn (09:30 to 15:00),
// otherwise 6.5 hours (09:30 to 16:00).
std::int64_t open_to_close_ms(Market m) noexcept {
    return m == Market::Cn ? 19'800'000 : 23'400'000;
}
// Trading time only. For Cn this is the wall-clock span less the 90-minute break, 4 hours; the
// other market has no break, so both spans agree.
std::int64_t trading_day_ms(Market m) noexcept {
    return m == Market::Cn ? 14'400'000 : 23'400'000;
}
constexpr std::int64_t open_minute = 570; // 09:30

date::weekday weekday_of(std::int64_t day) noexcept {
    return date::weekday(date::sys_days(date::days(day)));
}
bool is_weekend(std::int64_t day) noexcept {
    auto wd = weekday_of(day);
    return wd == date::Saturday || wd == date::Sunday;
}

// Start of the run of bars beginning at `i` whose key equals that of bars[i]: exponential
// then binary search for the partition point (keys ascend with the bars).
template <class Key>
std::size_t run_end(std::span<const Bar> bars, std::size_t i, std::int64_t key, Key&& key_of) {
    std::size_t n = bars.size();
    std::size_t lo = i + 1; // known equal below lo
    std::size_t step = 1;
    std::size_t hi = lo;
    while (hi < n && key_of(bars[hi].time) == key) {
        lo = hi + 1;
        hi = lo + step;
        step *= 2;
    }
    hi = std::min(hi, n);
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (key_of(bars[mid].time) == key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}
} // namespace

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    return saturate(I128(a) + b);
}

std::int64_t timeframe_length_ms(Timeframe tf) noexcept {
    if (!tf.is_custom()) {
        return tf.duration_ms();
    }
    return saturate(I128(tf.count()) * kx_model::unit_ms(tf.unit()));
}

bool is_intraday(Timeframe tf) noexcept {
    return timeframe_length_ms(tf) < day_ms;
}

// A custom timeframe of exactly one day does not count as multi-day; equity_close_time then caps
// its end at the session close.
bool is_multi_day(Timeframe tf) noexcept {
    return tf.kind() == Timeframe::Kind::W1 || tf.kind() == Timeframe::Kind::Mo1 ||
           (tf.is_custom() && timeframe_length_ms(tf) > day_ms);
}

std::int64_t bucket_start(std::int64_t time, Timeframe tf) noexcept {
    if (is_week(tf)) {
        // Multi-week buckets are counted from Monday 1970-01-05. For one week, time 0 (a Thursday)
        // shifts to four days below zero, floors to week -1 and comes back as Monday 1969-12-29.
        std::int64_t len = saturate(I128(multiple(tf)) * week_ms);
        I128 shifted = I128(time) - monday_shift_ms;
        return saturate(floor_div(shifted, len) * len + monday_shift_ms);
    }
    if (is_month(tf)) {
        std::int64_t n = multiple(tf);
        std::int64_t day = floor_div64(time, day_ms);
        if (day >= min_calendar_day && day <= max_calendar_day && n > 0) {
            date::year_month_day ymd{date::sys_days(date::days(day))};
            // Months since January 1970, floored to a multiple of n. May 2024 with n = 3 has index
            // 652, which floors to 651, so the bucket starts in April 2024.
            std::int64_t idx = (int(ymd.year()) - 1970) * 12LL + (unsigned(ymd.month()) - 1);
            idx = floor_div64(idx, n) * n;
            std::int64_t y = 1970 + floor_div64(idx, 12);
            unsigned mo = static_cast<unsigned>(idx - floor_div64(idx, 12) * 12) + 1;
            date::year_month_day first{date::year(static_cast<int>(y)), date::month(mo), date::day(1)};
            if (first.ok()) {
                return saturate(I128(date::sys_days(first).time_since_epoch().count()) * day_ms);
            }
        }
        // Outside the calendar's range, buckets fall on a grid of 30-day months counted from the
        // epoch.
        std::int64_t len = saturate(I128(std::max<std::int64_t>(n, 1)) * month30_ms);
        return saturate(floor_div(time, len) * len);
    }
    std::int64_t len = timeframe_length_ms(tf);
    // A length of zero or less has no grid, so each instant is its own bucket; this also avoids
    // dividing by zero.
    if (len <= 0) {
        return time;
    }
    if (time >= i64_min + len) {
        // The bucket start is above the smallest instant: plain 64-bit arithmetic is exact.
        return floor_div64(time, len) * len;
    }
    return saturate(floor_div(time, len) * len);
}

// Adds one period to any instant, which need not be a bucket start. Months keep the day and time
// of day; the other units add a fixed length.
std::int64_t next_bar_time(std::int64_t time, Timeframe tf) noexcept {
    if (is_month(tf)) {
        std::int64_t n = multiple(tf);
        std::int64_t day = floor_div64(time, day_ms);
        if (day >= min_calendar_day && day <= max_calendar_day) {
            std::int64_t tod = time - day * day_ms;
            date::year_month_day ymd{date::sys_days(date::days(day))};
            date::year_month_day moved = ymd + date::months(n);
            if (moved.year().ok() && moved.month().ok()) {
                // The target month may lack this day, so it is pulled back to the month's last
                // one: 31 January plus one month gives 28 or 29 February.
                if (!moved.ok()) {
                    moved = moved.year() / moved.month() / date::last;
                }
                I128 ms = I128(date::sys_days(moved).time_since_epoch().count()) * day_ms + tod;
                return saturate(ms);
            }
        }
        return saturate(I128(time) + I128(n) * month30_ms);
    }
    if (is_week(tf)) {
        return saturate(I128(time) + I128(multiple(tf)) * week_ms);
    }
    return saturating_add(time, timeframe_length_ms(tf));
}

// Returns the UTC instant at which the equity bar holding `time` opens. When the zone conversion
// fails in either direction, the input comes back unchanged, so callers cannot tell that case from
// a time already on a boundary.
std::int64_t equity_bucket(std::int64_t time, Timeframe tf, Market market) noexcept {
    auto local = to_local(market, time);
    if (!local) {
        return time;
    }
    std::int64_t day = floor_div64(*local, day_ms);
    std::int64_t len = timeframe_length_ms(tf);
    if (len < day_ms) {
        std::int64_t m = (*local - day * day_ms) / minute_ms;
        // Times before the open are counted into the day's first bar.
        m = std::max(m, open_minute);
        std::int64_t g = m - open_minute;
        // Trading minutes since the open, with the break cut out: 13:00 is minute 780 and becomes
        // 120, directly after the morning's two hours. This lets one bucket span the break.
        if (market == Market::Cn && m >= 780) {
            g = m - 660;
        }
        std::int64_t g_ms = g * minute_ms;
        if (len > 0) {
            g_ms = floor_div64(g_ms, len) * len;
        }
        std::int64_t wall = g_ms + open_minute * minute_ms;
        // Puts the break back when returning to wall time. For Cn at 13:20 with one-hour bars, 140
        // trading minutes floor to 120, and 09:30 plus 120 plus 90 minutes gives 13:00.
        if (market == Market::Cn && g_ms >= 120 * minute_ms) {
            wall += 90 * minute_ms;
        }
        auto utc = to_utc(market, day * day_ms + wall);
        return utc ? *utc : time;
    }
    // The local date is passed as though it were a UTC date, so weeks and months follow the
    // market's calendar. The bar is then stamped 09:30 on the bucket's first day, even if that day
    // has no session.
    std::int64_t b = bucket_start(day * day_ms, tf);
    std::int64_t bday = floor_div64(b, day_ms);
    auto utc = to_utc(market, bday * day_ms + open_minute * minute_ms);
    return utc ? *utc : time;
}

// Steps in local wall time, so a daily bar opening at 09:30 is followed by one at 09:30 even when
// a clock change makes the day 23 or 25 hours long. The largest instant stands for no known next
// period.
std::int64_t next_equity_period(std::int64_t time, Timeframe tf, Market market) noexcept {
    auto local = to_local(market, time);
    if (!local) {
        return i64_max;
    }
    std::int64_t wall = next_bar_time(*local, tf);
    if (wall == i64_max) {
        return i64_max;
    }
    auto utc = to_utc(market, wall);
    return utc ? *utc : i64_max;
}

std::int64_t equity_close_time(std::int64_t start, Timeframe tf, Market market,
                               std::optional<std::int64_t> close) noexcept {
    std::int64_t day_open = equity_bucket(start, Timeframe::D1, market);
    // A given `close` replaces the market's usual closing time for daily and shorter bars; the
    // multi-day path below does not use it.
    std::int64_t regular_close = close ? *close : saturating_add(day_open, open_to_close_ms(market));
    if (tf == Timeframe::D1) {
        return regular_close;
    }
    if (!is_multi_day(tf)) {
        std::int64_t end = saturating_add(start, timeframe_length_ms(tf));
        std::int64_t noon = saturating_add(day_open, 2 * hour_ms);
        // A bar that starts before 11:30 and runs past it is extended by the break: a 50-minute
        // bar from 11:10 ends at 13:30, not 12:00. The session close still caps the result, so an
        // hourly US bar from 15:30 ends at 16:00.
        if (market == Market::Cn && start < noon && end > noon) {
            end = saturating_add(end, 90 * minute_ms);
        }
        return std::min(end, regular_close);
    }
    std::int64_t next = next_equity_period(start, tf, market);
    if (next == i64_max) {
        return i64_max;
    }
    auto local = to_local(market, next);
    if (!local) {
        return i64_max;
    }
    // The last day of the period is the day before the next one starts, moved back off a weekend.
    // A week followed by a Monday start therefore closes on Friday.
    std::int64_t day = floor_div64(*local, day_ms) - 1;
    while (is_weekend(day)) {
        --day;
    }
    std::int64_t close_minute = market == Market::Cn ? 900 : 960;
    auto utc = to_utc(market, day * day_ms + close_minute * minute_ms);
    return utc ? *utc : i64_max;
}

std::optional<std::int64_t> us_trading_open(std::int64_t time) noexcept {
    auto local = to_local(Market::Us, time);
    if (!local) {
        return std::nullopt;
    }
    std::int64_t day = floor_div64(*local, day_ms);
    // From 20:00 New York time on, an instant belongs to the next weekday's session, so Friday
    // 20:00 yields Monday's open.
    if (*local - day * day_ms >= 20 * hour_ms) {
        ++day;
        while (is_weekend(day)) {
            ++day;
        }
    }
    return to_utc(Market::Us, day * day_ms + open_minute * minute_ms);
}

std::int64_t latest_live_tick_time(std::int64_t now) noexcept {
    return saturating_add(now, live_tick_slack_ms);
}

std::int64_t latest_live_bar_time(std::int64_t now, Timeframe tf) noexcept {
    // Bars shorter than the tick slack still get the full slack.
    return saturating_add(now, std::max(timeframe_length_ms(tf), live_tick_slack_ms));
}

// `bars` must not be empty and must be in time order, since open comes from the first and close
// from the last. The result carries the given time, not the first bar's.
Bar aggregate_at(std::int64_t time, std::span<const Bar> bars) noexcept {
    Bar out{time, bars.front().open, bars.front().high, bars.front().low, bars.back().close, 0.0};
    for (const Bar& b : bars) {
        out.high = nan_max(out.high, b.high);
        out.low = nan_min(out.low, b.low);
        out.volume += b.volume;
    }
    return out;
}

// Keeps a bucket only if its bars start at the bucket start and follow without a gap, and it is
// either still forming at `now` or filled to its end.
std::vector<Bar> resample_continuous(std::span<const Bar> bars, Timeframe base, Timeframe target,
                                     std::int64_t now) {
    std::vector<Bar> out;
    auto key_of = [target](std::int64_t t) { return bucket_start(t, target); };
    // Bars of a fixed length follow each other at that length; months need the calendar.
    const std::int64_t base_step = is_month(base) || is_week(base) ? 0 : timeframe_length_ms(base);
    auto next_of = [&](std::int64_t t) {
        return base_step > 0 ? saturating_add(t, base_step) : next_bar_time(t, base);
    };
    const std::int64_t target_len = is_month(target) || is_week(target) ? 0 : timeframe_length_ms(target);
    for (std::size_t i = 0; i < bars.size();) {
        std::int64_t s = key_of(bars[i].time);
        std::size_t j;
        if (target_len > 0 && bars[i].time >= i64_min + target_len) {
            // A fixed-length bucket [s, s + length): its run ends at the first later time past it.
            j = i + 1;
            // Ascending times never fall below s, so the unsigned difference is exact even where a
            // signed subtraction would overflow.
            while (j < bars.size() &&
                   static_cast<std::uint64_t>(bars[j].time) - static_cast<std::uint64_t>(s) <
                       static_cast<std::uint64_t>(target_len)) {
                ++j;
            }
        } else {
            j = run_end(bars, i, s, key_of);
        }
        std::span<const Bar> run = bars.subspan(i, j - i);
        i = j;
        if (run.front().time != s) {
            continue;
        }
        bool contiguous = true;
        for (std::size_t k = 1; k < run.size(); ++k) {
            if (run[k].time != next_of(run[k - 1].time)) {
                contiguous = false;
                break;
            }
        }
        if (!contiguous) {
            continue;
        }
        std::int64_t e = next_bar_time(s, target);
        // With one-minute bars 10:00 to 10:03 and a five-minute target, the bucket is kept at
        // 10:04:30 as still forming but dropped at 10:06, because its bars reach only 10:04.
        if (!(now < e || next_of(run.back().time) >= e)) {
            continue;
        }
        out.push_back(aggregate_at(s, run));
    }
    return out;
}

std::vector<Bar> resample_equity_bars(std::span<const Bar> bars, Timeframe target, Market market) {
    std::vector<Bar> out;
    auto key_of = [target, market](std::int64_t t) { return equity_bucket(t, target, market); };
    const bool intraday = is_intraday(target);
    for (std::size_t i = 0; i < bars.size();) {
        std::int64_t bucket = key_of(bars[i].time);
        std::size_t j = run_end(bars, i, bucket, key_of);
        // The input may begin in the middle of an intraday bucket, whose open would then be wrong,
        // so that first bucket is dropped. Later buckets are kept without a check for gaps.
        bool leading_partial = intraday && i == 0 && bars[0].time != bucket;
        if (!leading_partial) {
            out.push_back(aggregate_at(bucket, bars.subspan(i, j - i)));
        }
        i = j;
    }
    return out;
}

std::vector<Bar> resample_equity_intraday(std::span<const Bar> bars, std::int64_t base_minutes,
                                          Timeframe target, Market market, std::int64_t now) {
    std::vector<Bar> out;
    auto key_of = [target, market](std::int64_t t) { return equity_bucket(t, target, market); };
    const std::int64_t target_len = timeframe_length_ms(target);
    const std::int64_t step = saturate(I128(base_minutes) * minute_ms);
    for (std::size_t i = 0; i < bars.size();) {
        std::int64_t f = key_of(bars[i].time);
        std::size_t j = run_end(bars, i, f, key_of);
        std::span<const Bar> run = bars.subspan(i, j - i);
        i = j;
        std::int64_t t = equity_bucket(f, Timeframe::D1, market);
        std::int64_t d = saturating_add(t, open_to_close_ms(market));
        // Trading time since the open. For Cn, up to 90 minutes beyond the first two hours are
        // taken off, so the whole break maps to 120 minutes and 13:00 follows 11:30 without a gap.
        auto offset = [&](std::int64_t x) -> I128 {
            I128 o = I128(x) - t;
            if (market == Market::Cn) {
                o -= std::min<I128>(std::max<I128>(o - 2 * hour_ms, 0), 90 * minute_ms);
            }
            return o;
        };
        I128 u = offset(f);
        // The day's last bucket may be shorter than the target: a US hourly bar at 15:30 starts at
        // minute 360 and ends at 390, so 30 one-minute bars fill it.
        I128 e = std::min<I128>(u + target_len, trading_day_ms(market));
        bool contiguous = true;
        for (std::size_t k = 0; k < run.size(); ++k) {
            // Bar k must sit exactly k steps after the bucket start. A bar from before the open
            // shares the first bucket's key but has a negative offset, so it disqualifies the run,
            // as does one at or after the close.
            if (offset(run[k].time) != u + I128(k) * step || run[k].time >= d) {
                contiguous = false;
                break;
            }
        }
        if (f <= now && now < d) {
            if (!contiguous) {
                continue;
            }
            // While the session runs, a bucket whose end is still ahead is emitted partly filled.
            // One whose end has passed falls through and must be full, like those of finished
            // sessions.
            if (offset(now) < e) {
                out.push_back(aggregate_at(f, run));
                continue;
            }
        }
        if (contiguous && u + I128(run.size()) * step >= e) {
            out.push_back(aggregate_at(f, run));
        }
    }
    return out;
}

} // namespace kx_datahub
