/*
 * Turns a decoded Yahoo chart response into bars and brings intraday bars into the share units of
 * their own trading day. parse_yahoo_bars checks the granularity, drops rows off the session grid,
 * completes today's daily row from the meta fields and returns bars sorted by time without
 * duplicates. intraday_share_units runs afterwards on such sorted bars and needs the daily
 * reference and the session periods to decide whether a day must be rescaled. Both report bad data
 * as parse errors, and the code keeps no mutable state between calls.
 */
#include "kx_adapters/yahoo/decode.hpp"

#include "kx_adapters/url.hpp"
#include "kx_adapters/yahoo/sessions.hpp"

#include "kx_datahub/aggregator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace kx_adapters::yahoo {

using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_model::Bar;

namespace {

// False for a missing value, NaN, infinity, zero and negative numbers, so none of these can be
// used to fill a gap.
bool positive(const std::optional<double>& v) {
    return v && std::isfinite(*v) && *v > 0.0;
}

// A quote column may be shorter than the timestamp list; an index past its end reads as a missing
// value.
std::optional<double> at(const std::vector<std::optional<double>>& column, std::size_t k) {
    return k < column.size() ? column[k] : std::nullopt;
}

__extension__ typedef __int128 I128;

// (ms - start) is a whole number of grid steps.
bool on_grid(std::int64_t ms, std::int64_t start, std::int64_t minutes) {
    // Both the product and the difference are formed in 128 bits, as either could overflow 64 bits
    // for extreme input.
    const I128 step = static_cast<I128>(minutes) * 60'000;
    const I128 diff = static_cast<I128>(ms) - start;
    // An interval such as "0m" gives a zero step, which would otherwise be a division by zero.
    if (step == 0)
        return diff == 0;
    return diff % step == 0;
}

} // namespace

std::string pct_encode(std::string_view text) {
    return url::percent_encode_unreserved(text);
}

// Reads minutes out of an interval: "15m" gives 15 and "1h" gives 60. Other units give nullopt, so
// "1d" has no minute grid. One leading sign is accepted, but a bare "m" or "+m" is not.
std::optional<std::int64_t> interval_minutes(std::string_view interval) {
    if (interval.empty())
        return std::nullopt;
    const char unit = interval.back();
    if (unit != 'm' && unit != 'h')
        return std::nullopt;
    std::string_view digits = interval.substr(0, interval.size() - 1);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty())
        return std::nullopt;
    // Accumulated negatively so that the smallest i64 reads.
    std::int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int d = c - '0';
        // Tests value * 10 - d against the minimum without computing it. Division rounds toward
        // zero, so for the limit ending in 808 and d = 8 a value ending in 580 still passes, while
        // d = 9 moves the bound to 579 and rejects it.
        if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10)
            return std::nullopt;
        value = value * 10 - d;
    }
    if (!negative) {
        // The smallest 64-bit value has no positive counterpart, so negating it would overflow.
        if (value == std::numeric_limits<std::int64_t>::min())
            return std::nullopt;
        value = -value;
    }
    if (unit == 'h') {
        if (value > std::numeric_limits<std::int64_t>::max() / 60 ||
            value < std::numeric_limits<std::int64_t>::min() / 60)
            return std::nullopt;
        value *= 60;
    }
    return value;
}

// One malformed row that has all its prices fails the whole response, while a row lacking a price
// is skipped. A chart without any result is an error, but a result without quote data is an empty
// success.
HubResult<std::vector<Bar>> parse_yahoo_bars(const YahooChartResponse& doc, std::string_view interval) {
    const auto& results = doc.chart.result;
    if (!results || results->empty())
        return kx_datahub::hub_error(DataHubError::parse("empty Yahoo Finance chart result"));
    const YahooChartResult& r = results->front();
    const YahooChartMeta& m = r.meta;
    const std::string& granularity = m.data_granularity;
    // "1h" and "60m" name the same step, so either may answer the other. Any other difference is
    // refused, since coarser bars would pass for the requested ones.
    const bool same = granularity == interval || (granularity == "1h" && interval == "60m") ||
                      (granularity == "60m" && interval == "1h");
    if (!same)
        return kx_datahub::hub_error(
            DataHubError::parse(fmt::format("Yahoo returned {} for requested {}", granularity, interval)));
    const auto minutes = interval_minutes(interval);
    const PeriodMap periods = m.sessions();
    std::vector<Bar> bars;
    if (r.indicators.quote.empty())
        return bars;
    const YahooQuoteSeries& q = r.indicators.quote.front();
    static const std::vector<std::int64_t> no_times;
    const std::vector<std::int64_t>& times = r.timestamp ? *r.timestamp : no_times;

    // Today's daily row is completed from the quote fields of the meta.
    std::optional<std::int64_t> today;
    // us_open maps the last trade time to its trading day; an unusable time leaves today empty and
    // turns the completion off.
    if (interval == "1d" && m.regular_market_time && *m.regular_market_time > 0) {
        if (const auto ms = checked_seconds_to_ms(*m.regular_market_time))
            today = us_open(*ms);
    }

    bars.reserve(times.size());
    for (std::size_t k = 0; k < times.size(); ++k) {
        const std::int64_t t = times[k];
        const std::int64_t ms = seconds_to_ms(t);
        if (minutes) {
            // Keeps rows that start a whole number of steps after their session start. In a 5m
            // session from 09:30, a row at 09:33:20 is 200 seconds in and is dropped, as is a row
            // outside every session.
            const auto period = session_at(periods, ms);
            if (!period || !on_grid(ms, period->start, *minutes))
                continue;
        }
        auto open = at(q.open, k);
        auto high = at(q.high, k);
        auto low = at(q.low, k);
        auto close = at(q.close, k);
        auto volume = at(q.volume, k);
        if (today && us_open(ms) == today) {
            bool filled_close = false;
            bool filled_range = false;
            if (!close && positive(m.regular_market_price)) {
                close = m.regular_market_price;
                filled_close = true;
            }
            if (!high && positive(m.regular_market_day_high)) {
                high = m.regular_market_day_high;
                filled_range = true;
            }
            if (!low && positive(m.regular_market_day_low)) {
                low = m.regular_market_day_low;
                filled_range = true;
            }
            if (!volume && m.regular_market_volume && std::isfinite(*m.regular_market_volume) &&
                *m.regular_market_volume >= 0.0)
                volume = m.regular_market_volume;
            // The open has no substitute in the meta, so today's row is skipped when its open is
            // missing, even if the other prices were filled.
            if (!open || !high || !low || !close)
                continue;
            // Filled values come from a different source than the row, so the range is widened to
            // hold them. With high 101, low 99 and a filled close of 101.5, the high becomes
            // 101.5. The open is included only when the high or low was filled.
            if ((filled_close || filled_range) && std::isfinite(*open) && std::isfinite(*high) &&
                std::isfinite(*low) && *high >= *low) {
                high = kx_datahub::nan_max(*high, *close);
                low = kx_datahub::nan_min(*low, *close);
                if (filled_range) {
                    high = std::max(*high, *open);
                    low = std::min(*low, *open);
                }
            }
        } else if (!open || !high || !low || !close) {
            continue;
        }
        // Reached only by rows with all four prices; there a missing volume is an error and is not
        // taken as zero.
        if (!volume)
            return kx_datahub::hub_error(DataHubError::parse(fmt::format("missing Yahoo volume at {}", t)));
        const Bar bar{ms, *open, *high, *low, *close, *volume};
        if (!bar.valid_ohlcv())
            return kx_datahub::hub_error(DataHubError::parse(fmt::format("invalid Yahoo OHLCV at {}", t)));
        bars.push_back(bar);
    }
    // The stable sort keeps rows with equal times in received order, so unique then keeps the
    // first one received.
    std::stable_sort(bars.begin(), bars.end(), [](const Bar& a, const Bar& b) { return a.time < b.time; });
    bars.erase(
        std::unique(bars.begin(), bars.end(), [](const Bar& a, const Bar& b) { return a.time == b.time; }),
        bars.end());
    return bars;
}

// Works in place from the latest trading day to the earliest, collecting split ratios on the way.
// Bars must be sorted by time. After an error the later days may already be rescaled, so the
// caller has to discard the bars.
HubResult<void> intraday_share_units(std::vector<Bar>& bars, const kx_datahub::DailyReference& reference,
                                     const PeriodMap& periods) {
    const auto& actions = reference.actions();
    const auto& daily = reference.bars();
    double factor = 1.0;
    std::size_t cursor = actions.size(); // actions before the cursor are not yet counted
    std::size_t n = bars.size();
    while (n > 0) {
        const auto day = kx_datahub::us_trading_open(bars[n - 1].time);
        if (!day)
            return kx_datahub::hub_error(DataHubError::parse("invalid trading day"));
        const auto first = static_cast<std::size_t>(
            std::partition_point(bars.begin(), bars.begin() + static_cast<std::ptrdiff_t>(n),
                                 [&](const Bar& b) {
                                     const auto o = kx_datahub::us_trading_open(b.time);
                                     return !o || *o < *day;
                                 }) -
            bars.begin());
        // Only splits dated after this day count. Going backwards, the factor grows: a 2-for-1
        // split followed by a 4-for-1 split gives 4 between them and 8 before both.
        while (cursor > 0 && actions[cursor - 1].ex_date_utc_ms > *day) {
            --cursor;
            factor *= actions[cursor].split_numerator / actions[cursor].split_denominator;
        }
        if (factor != 1.0) {
            const auto it = std::lower_bound(daily.begin(), daily.end(), *day,
                                             [](const Bar& b, std::int64_t t) { return b.time < t; });
            if (it == daily.end() || it->time != *day)
                return kx_datahub::hub_error(DataHubError::parse("missing Yahoo daily split reference"));
            // The daily range gets a small margin for rounding: a low of 200 allows 199.988 and a
            // high of 210 allows 210.0121.
            const double lo = it->low * 0.99999 - 0.01;
            const double hi = it->high * 1.00001 + 0.01;
            bool any_regular = false;
            // If the day has any regular-session bar, only regular bars are compared with the
            // daily range; otherwise all its bars are.
            for (std::size_t i = first; i < n && !any_regular; ++i) {
                const auto p = session_at(periods, bars[i].time);
                any_regular = p && p->kind == kx_model::SessionKind::Regular;
            }
            bool as_received = true;
            bool rescaled = true;
            for (std::size_t i = first; i < n; ++i) {
                if (any_regular) {
                    const auto p = session_at(periods, bars[i].time);
                    if (!p || p->kind != kx_model::SessionKind::Regular)
                        continue;
                }
                const Bar& b = bars[i];
                as_received = as_received && b.low >= lo && b.high <= hi;
                rescaled = rescaled && b.low * factor >= lo && b.high * factor <= hi;
            }
            // Exactly one reading must fit. With factor 4, a daily range of 200 to 210 and bars
            // from 50 to 52, only the rescaled 200 to 208 fits, so prices are multiplied and
            // volume divided. If only the received prices fit, the day stays as it is. If both or
            // neither fit, the units can't be told and the call fails.
            if (rescaled && !as_received) {
                for (std::size_t i = first; i < n; ++i) {
                    Bar& b = bars[i];
                    b.open *= factor;
                    b.high *= factor;
                    b.low *= factor;
                    b.close *= factor;
                    b.volume /= factor;
                }
            } else if (rescaled == as_received) {
                return kx_datahub::hub_error(
                    DataHubError::parse(fmt::format("unverified Yahoo intraday split basis at {}", *day)));
            }
        }
        n = first;
    }
    return {};
}

} // namespace kx_adapters::yahoo
