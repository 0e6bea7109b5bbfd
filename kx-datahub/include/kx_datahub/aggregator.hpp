#pragma once

// Bar time arithmetic and resampling: buckets on the continuous UTC clock and on the
// equity trading day of the US and China A-share markets. Pure computation.

#include "kx_model/bar.hpp"
#include "kx_model/market_event.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kx_datahub {

using kx_model::Bar;
using kx_model::Market;
using kx_model::Timeframe;

inline constexpr std::int64_t day_ms = 86'400'000;

// a + b, saturating at the bounds of i64.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept;

// Length of a timeframe in ms; custom lengths saturate at the largest i64.
std::int64_t timeframe_length_ms(Timeframe tf) noexcept;
// Shorter than one day.
bool is_intraday(Timeframe tf) noexcept;
// 1w, 1M and custom timeframes longer than one day.
bool is_multi_day(Timeframe tf) noexcept;

// NaN-ignoring maximum and minimum: a NaN operand yields the other operand.
inline double nan_max(double a, double b) noexcept {
    if (a != a) {
        return b;
    }
    if (b != b) {
        return a;
    }
    return a < b ? b : a;
}
inline double nan_min(double a, double b) noexcept {
    if (a != a) {
        return b;
    }
    if (b != b) {
        return a;
    }
    return b < a ? b : a;
}

std::int64_t bucket_start(std::int64_t time, Timeframe tf) noexcept;
std::int64_t next_bar_time(std::int64_t time, Timeframe tf) noexcept;
// Start of the equity bucket holding `time`; the input time when the calendar fails.
std::int64_t equity_bucket(std::int64_t time, Timeframe tf, Market market) noexcept;
// `time` advanced one bar on the market's wall clock; the largest i64 when that fails.
std::int64_t next_equity_period(std::int64_t time, Timeframe tf, Market market) noexcept;
std::int64_t equity_close_time(std::int64_t start, Timeframe tf, Market market,
                               std::optional<std::int64_t> close) noexcept;
// 09:30 New York of the trading day `time` belongs to (from 20:00 on: the next weekday).
std::optional<std::int64_t> us_trading_open(std::int64_t time) noexcept;

// How far ahead of the clock a live tick's time may lie: clock error, nothing more.
inline constexpr std::int64_t live_tick_slack_ms = 60'000;
// The latest time a live tick may carry at `now`.
std::int64_t latest_live_tick_time(std::int64_t now) noexcept;
// The latest open time a live bar of `tf` may carry at `now`: one bar ahead, and never less
// than the tick slack (a one-second bar still gets a minute of clock error).
std::int64_t latest_live_bar_time(std::int64_t now, Timeframe tf) noexcept;

// One bar from a non-empty run of bars.
Bar aggregate_at(std::int64_t time, std::span<const Bar> bars) noexcept;

std::vector<Bar> resample_continuous(std::span<const Bar> bars, Timeframe base, Timeframe target,
                                     std::int64_t now);
std::vector<Bar> resample_equity_bars(std::span<const Bar> bars, Timeframe target, Market market);
std::vector<Bar> resample_equity_intraday(std::span<const Bar> bars, std::int64_t base_minutes,
                                          Timeframe target, Market market, std::int64_t now);

} // namespace kx_datahub
