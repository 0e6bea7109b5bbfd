/*
 * Builds kline requests and turns the reply rows into bars for the Chinese and US markets. A
 * timeframe is first mapped to a klt code and a resample flag, which help to set the end date, row
 * count and path of the request. Replies go through one row parser steered by RowRules, and
 * shape_history then merges, bounds and trims the bars. Codes below 100 count minutes, and minute
 * rows are stamped in Shanghai time for both markets, which decides the zone and date used. The US
 * functions at the end share the parser and date helpers of the unnamed namespace.
 */
#include "kx_adapters/eastmoney/klines.hpp"
#include "kx_adapters/eastmoney/daily_links.hpp"
#include "kx_adapters/eastmoney/us_klines.hpp"
#include "kx_adapters/url.hpp"

#include "kx_datahub/aggregator.hpp"
#include "kx_math/zones.hpp"
#include "kx_model/decimal.hpp"
#include "kx_model/text.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include <date/date.h>
#include <fmt/format.h>

namespace kx_adapters::eastmoney_cn {

using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_model::Bar;

namespace {

constexpr std::int64_t kMinuteMs = 60'000;

const kx_math::TimeZone& shanghai() {
    return kx_math::required_market_zones().shanghai();
}

// Integer division rounds towards zero, so a time before 1970 needs one day less: -1 ms gives 0 -
// 1 = -1, while exactly minus one day has no remainder and stays -1.
std::int64_t floor_day(std::int64_t local_ms) noexcept {
    return local_ms / kDayMs - (local_ms % kDayMs < 0 ? 1 : 0);
}

// Reads 1 to `max` decimal digits at `pos`.
bool read_digits(std::string_view s, std::size_t& pos, std::size_t max, int& out) {
    std::size_t n = 0;
    int v = 0;
    // Stops at max without failing, so a surplus digit is left for the next expect or the final
    // length check to reject.
    while (pos < s.size() && n < max && s[pos] >= '0' && s[pos] <= '9') {
        v = v * 10 + (s[pos] - '0');
        ++pos;
        ++n;
    }
    out = v;
    return n > 0;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c)
        return false;
    ++pos;
    return true;
}

// "YYYY-MM-DD" at 09:30, or "YYYY-MM-DD HH:MM", as local wall-clock milliseconds.
std::optional<std::int64_t> local_time_of(std::string_view text) {
    std::size_t pos = 0;
    int y = 0;
    int m = 0;
    int d = 0;
    if (!read_digits(text, pos, 4, y) || !expect(text, pos, '-') || !read_digits(text, pos, 2, m) ||
        !expect(text, pos, '-') || !read_digits(text, pos, 2, d))
        return std::nullopt;
    const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(m)},
                                   date::day{static_cast<unsigned>(d)}};
    if (!ymd.ok())
        return std::nullopt;
    int hh = 9;
    int mm = 30;
    // The same length test picks the zone in parse_row, so the two must change together.
    if (text.size() > 10) {
        if (!expect(text, pos, ' ') || !read_digits(text, pos, 2, hh) || !expect(text, pos, ':') ||
            !read_digits(text, pos, 2, mm) || hh > 23 || mm > 59)
            return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;
    // For 1970-01-02 without a time this is 86,400,000 + 570 * 60,000 = 120,600,000.
    const std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
    return days * kDayMs + (std::int64_t{hh} * 60 + mm) * kMinuteMs;
}

bool read_number(std::string_view text, double& out) {
    const auto v = kx_model::read_decimal(text);
    if (v)
        out = *v;
    return v.has_value();
}

// How the rows of one market read: date rows at 09:30 in the market's zone, minute rows always
// in Shanghai time; weekly and monthly rows at the start of the market's bucket.
struct RowRules {
    kx_model::Market market;
    // A negative (or not-a-number) volume reads as 0 instead of failing the row.
    bool zero_negative_volume;
    std::string_view failure; // "{}" takes the row
};

constexpr RowRules kCnRows{kx_model::Market::Cn, false, "invalid EastMoney OHLCV row: {}"};
constexpr RowRules kUsRows{kx_model::Market::Us, true, "invalid EastMoney US OHLCV row: {}"};

// The columns are time, open, close, high, low and volume; note that the close stands before the
// high. Splitting stops after the sixth, so later columns are ignored, and fewer than six reject
// the row.
std::optional<Bar> parse_row(std::string_view row, std::uint32_t klt, const RowRules& rules) {
    std::array<std::string_view, 6> cols;
    std::size_t n = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = row.find(',', start);
        const std::string_view col =
            row.substr(start, comma == std::string_view::npos ? comma : comma - start);
        if (n < cols.size())
            cols[n] = col;
        ++n;
        if (comma == std::string_view::npos || n >= cols.size())
            break;
        start = comma + 1;
    }
    if (n < cols.size())
        return std::nullopt;
    const std::string_view stamp = kx_model::trim_ascii_space(cols[0]);
    const auto local = local_time_of(stamp);
    if (!local)
        return std::nullopt;
    // Minute rows carry Shanghai wall-clock time in both markets.
    const kx_math::TimeZone& zone =
        stamp.size() > 10 ? shanghai() : *kx_math::required_market_zones().of(rules.market);
    auto time = zone.to_utc(*local);
    if (!time)
        return std::nullopt;
    // A minute row is stamped at its end while the bar carries its start, so with klt 5 the row
    // 09:35 becomes 09:30. Weekly and monthly times move to the start of their bucket instead.
    if (klt < 100)
        *time -= std::int64_t{klt} * kMinuteMs;
    else if (klt == kKltWeek)
        *time = kx_datahub::equity_bucket(*time, kx_model::Timeframe::W1, rules.market);
    else if (klt == kKltMonth)
        *time = kx_datahub::equity_bucket(*time, kx_model::Timeframe::Mo1, rules.market);
    Bar bar;
    bar.time = *time;
    if (!read_number(cols[1], bar.open) || !read_number(cols[2], bar.close) ||
        !read_number(cols[3], bar.high) || !read_number(cols[4], bar.low) ||
        !read_number(cols[5], bar.volume))
        return std::nullopt;
    // The negated comparison also catches not-a-number. It has to run before valid_ohlcv so that
    // the zero is what gets checked.
    if (rules.zero_negative_volume && !(bar.volume >= 0.0))
        bar.volume = 0.0;
    if (!bar.valid_ohlcv())
        return std::nullopt;
    return bar;
}

// One unreadable row fails the whole reply. Otherwise the bars come back in ascending time with no
// time repeated.
HubResult<std::vector<Bar>> parse_rows(std::span<const std::string> rows, std::uint32_t klt,
                                       const RowRules& rules) {
    std::vector<Bar> bars;
    bars.reserve(rows.size());
    for (const std::string& row : rows) {
        auto bar = parse_row(row, klt, rules);
        if (!bar)
            return kx_datahub::hub_error(DataHubError::parse(fmt::format(fmt::runtime(rules.failure), row)));
        bars.push_back(*bar);
    }
    // The stable sort keeps rows of equal time in reply order, so unique keeps the first of them.
    if (!std::is_sorted(bars.begin(), bars.end(), [](const Bar& a, const Bar& b) { return a.time < b.time; }))
        std::stable_sort(bars.begin(), bars.end(),
                         [](const Bar& a, const Bar& b) { return a.time < b.time; });
    bars.erase(
        std::unique(bars.begin(), bars.end(), [](const Bar& a, const Bar& b) { return a.time == b.time; }),
        bars.end());
    return bars;
}

// Days since 1970-01-01 of the local date of an instant; the current date outside the calendar.
std::int64_t local_day(const kx_math::TimeZone& zone, std::int64_t utc_ms) noexcept {
    auto local = zone.to_local(utc_ms);
    if (!local) {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // If even the current time cannot be converted, its UTC value is used, so there is still a
        // day to return.
        local = zone.to_local(now).value_or(now);
    }
    return floor_day(*local);
}

std::string yyyymmdd(std::int64_t day) {
    const date::year_month_day ymd{date::sys_days{date::days{day}}};
    return fmt::format("{:04}{:02}{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

} // namespace

HubResult<std::vector<Bar>> parse_em_klines(std::span<const std::string> rows, std::uint32_t klt) {
    return parse_rows(rows, klt, kCnRows);
}

// Gives the klt code to request and whether its bars must then be merged into the wanted
// timeframe: H4 gives 60 and true.
HubResult<std::pair<std::uint32_t, bool>> map_kline_timeframe(kx_model::Timeframe tf,
                                                              std::string_view provider_id) {
    using K = kx_model::Timeframe::Kind;
    using U = kx_model::CustomTimeframeUnit;
    const auto unsupported = [tf, provider_id] {
        return kx_datahub::hub_error(DataHubError::unsupported_timeframe(std::string(provider_id), tf));
    };
    switch (tf.kind()) {
    case K::S1:
        return unsupported();
    case K::M1:
        return std::pair{1u, false};
    case K::M3:
        return std::pair{1u, true};
    case K::M5:
        return std::pair{5u, false};
    case K::M15:
        return std::pair{15u, false};
    case K::M30:
        return std::pair{30u, false};
    case K::H1:
        return std::pair{60u, false};
    case K::H2:
    case K::H4:
        return std::pair{60u, true};
    case K::D1:
        return std::pair{kKltDay, false};
    case K::W1:
        return std::pair{kKltWeek, false};
    case K::Mo1:
        return std::pair{kKltMonth, false};
    case K::Custom:
        break;
    }
    switch (tf.unit()) {
    case U::Second:
        return unsupported();
    case U::Minute: {
        const std::uint32_t n = tf.count();
        // Takes the longest of 30, 15, 5 and 1 minutes that divides the count: 90 uses 30, 45 uses
        // 15 and 7 uses 1. Source bars that did not divide it would straddle bucket edges.
        const std::uint32_t klt = n % 30 == 0 ? 30u : n % 15 == 0 ? 15u : n % 5 == 0 ? 5u : 1u;
        return std::pair{klt, true};
    }
    case U::Hour:
        return std::pair{60u, true};
    case U::Day:
        return std::pair{kKltDay, true};
    case U::Week:
        return std::pair{kKltWeek, true};
    case U::Month:
        return std::pair{kKltMonth, true};
    }
    return unsupported();
}

// A month counts as 30 days, so these lengths suit estimates of row counts, not the real end of a
// monthly bar.
std::int64_t kline_length_ms(std::uint32_t klt) noexcept {
    switch (klt) {
    case kKltDay:
        return 86'400'000;
    case kKltWeek:
        return 604'800'000;
    case kKltMonth:
        return 2'592'000'000;
    default:
        return std::int64_t{klt} * 60'000;
    }
}

std::string kline_path(std::string_view secid, std::uint32_t klt, std::uint32_t fqt, std::string_view end,
                       std::uint32_t lmt) {
    // Each value is percent-encoded, so a code can add no parameter or path of its own.
    return fmt::format("/api/qt/stock/kline/get?secid={}&fields1=f1,f2,f3,f4,f5,f6"
                       "&fields2=f51,f52,f53,f54,f55,f56,f57&klt={}&fqt={}&end={}&lmt={}",
                       url::percent_encode_unreserved(secid), klt, fqt, url::percent_encode_unreserved(end),
                       lmt);
}

std::string history_end_date(kx_model::Timeframe tf, std::uint32_t klt, std::int64_t to, std::int64_t now,
                             kx_model::Market market) {
    const auto market_date = [market](std::int64_t t) { return eastmoney::local_yyyymmdd(market, t); };
    using kx_model::Timeframe;
    // Daily requests reach a week past `to`; shape_history removes the bars beyond its bound.
    if (tf == Timeframe::D1)
        return market_date(kx_datahub::saturating_add(to, 7 * kDayMs));
    const bool long_custom = tf.kind() == Timeframe::Kind::Custom && tf.duration_ms() > kDayMs;
    if (tf == Timeframe::W1 || tf == Timeframe::Mo1 || long_custom) {
        // The end is the close of the bucket that holds `to`, but no later than now, so the last
        // long bar is not built from only the days up to `to`.
        const std::int64_t bucket = kx_datahub::equity_bucket(to, tf, market);
        return market_date(std::min(now, kx_datahub::equity_close_time(bucket, tf, market, std::nullopt)));
    }
    if (klt >= 100)
        return market_date(to);
    // Minute rows are dated in Shanghai, so a US request also needs the Shanghai date here.
    return utc_ms_to_shanghai_yyyymmdd(to);
}

std::uint32_t history_request_size(kx_model::Timeframe tf, std::uint32_t klt, bool resample,
                                   std::uint32_t limit, bool bounded, std::uint32_t day_minutes) {
    std::uint64_t n = limit;
    if (resample) {
        // One bucket more than the limit is counted, since the oldest may lack its first rows. H4
        // from 60-minute rows with limit 100 asks for 101 * 4 = 404. klt must not be zero, as its
        // length is the divisor.
        const std::int64_t factor = std::max<std::int64_t>(tf.duration_ms() / kline_length_ms(klt), 1);
        if (__builtin_mul_overflow(std::uint64_t{limit} + 1, static_cast<std::uint64_t>(factor), &n))
            n = std::numeric_limits<std::uint64_t>::max();
    }
    // This cap keeps the additions below from overflowing, and the one at the end brings the sum
    // back to kMaxKlines.
    n = n == 0 ? 1 : std::min<std::uint64_t>(n, kMaxKlines);
    // Leaves room for the rows after `to` that history_end_date lets in.
    if (tf == kx_model::Timeframe::D1)
        n += 16;
    // The end is only a date, so rows later that day can come too: 240 minutes at klt 60 add 4 + 1
    // = 5.
    if (klt < 100 && bounded)
        n += day_minutes / klt + 1;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kMaxKlines));
}

std::vector<Bar> shape_history(std::vector<Bar> bars, const HistoryShape& s) {
    // Merging comes before the bounds, as cutting the source bars first could leave a partial
    // bucket at the edge.
    if (s.resample) {
        if (s.klt < 100 && s.timeframe.duration_ms() < kDayMs) {
            bars = kx_datahub::resample_equity_intraday(
                bars, s.klt, s.timeframe, s.market,
                s.observed_through.value_or(std::numeric_limits<std::int64_t>::min()));
        } else {
            bars = kx_datahub::resample_equity_bars(bars, s.timeframe, s.market);
        }
    }
    // Both bounds are inclusive, and a missing one does not limit.
    std::erase_if(bars,
                  [&](const Bar& b) { return (s.from && b.time < *s.from) || (s.to && b.time > *s.to); });
    // The oldest bars go, which relies on ascending order; a limit of 0 empties the result.
    if (bars.size() > s.limit)
        bars.erase(bars.begin(), bars.end() - static_cast<std::ptrdiff_t>(s.limit));
    return bars;
}

std::int64_t shanghai_day(std::int64_t utc_ms) noexcept {
    return local_day(shanghai(), utc_ms);
}

std::string utc_ms_to_shanghai_yyyymmdd(std::int64_t utc_ms) {
    return yyyymmdd(shanghai_day(utc_ms));
}

// Unlike in local_day, an instant outside the calendar is an error here and does not fall back to
// today. 01:30 UTC on 2 January is 09:30 in Shanghai, so the result is 16:00 UTC on 1 January.
HubResult<std::int64_t> session_midnight(std::int64_t utc_ms) {
    const auto fail = [] {
        return kx_datahub::hub_error(DataHubError::parse(std::string(kDrawingHistoryMessage)));
    };
    const auto local = shanghai().to_local(utc_ms);
    if (!local)
        return fail();
    const auto midnight = shanghai().to_utc(floor_day(*local) * kDayMs);
    if (!midnight)
        return fail();
    return *midnight;
}

} // namespace kx_adapters::eastmoney_cn

namespace kx_adapters::eastmoney_us {

kx_datahub::HubResult<std::vector<kx_model::Bar>> parse_em_us_klines(std::span<const std::string> rows,
                                                                     std::uint32_t klt) {
    return eastmoney_cn::parse_rows(rows, klt, eastmoney_cn::kUsRows);
}

std::string utc_ms_to_ny_yyyymmdd(std::int64_t utc_ms) {
    return eastmoney_cn::yyyymmdd(
        eastmoney_cn::local_day(kx_math::required_market_zones().new_york(), utc_ms));
}

} // namespace kx_adapters::eastmoney_us
