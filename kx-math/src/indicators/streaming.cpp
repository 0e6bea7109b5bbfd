#include "kx_math/indicators/streaming.hpp"

#include <algorithm>

#include "kx_math/zones.hpp"
#include "zone_table.hpp"

namespace kx_math {

namespace {

constexpr std::int64_t kMsPerDay = 86400000;

} // namespace

DailyResetZone DailyResetZone::for_market(kx_model::Market market) {
    return for_market(market, required_market_zones());
}

DailyResetZone DailyResetZone::for_market(kx_model::Market market, const MarketZones& zones) {
    const TimeZone* zone = zones.of(market);
    return zone == nullptr ? DailyResetZone() : DailyResetZone(&zone->table());
}

std::int64_t DailyResetZone::day_key(std::int64_t time_ms) const noexcept {
    if (zone_ == nullptr) {
        return detail::floor_div(time_ms, kMsPerDay);
    }
    const std::int64_t offset_ms =
        static_cast<std::int64_t>(zone_->offset_at(detail::floor_div(time_ms, 1000))) * 1000;
    // Times within a day of the int64 range have no local date of their own; keep them
    // on the UTC date rather than overflow.
    if ((offset_ms > 0 && time_ms > INT64_MAX - offset_ms) ||
        (offset_ms < 0 && time_ms < INT64_MIN - offset_ms)) {
        return detail::floor_div(time_ms, kMsPerDay);
    }
    return detail::floor_div(time_ms + offset_ms, kMsPerDay);
}

DailyResetZone::DaySpan DailyResetZone::day_span(std::int64_t time_ms) const noexcept {
    // The first time of the day after `key` for a zone `offset_ms` ahead of UTC, or the
    // largest time where that leaves the range.
    const auto next_day = [](std::int64_t key, std::int64_t offset_ms) {
        std::int64_t t = 0;
        if (__builtin_mul_overflow(key + 1, kMsPerDay, &t) || __builtin_sub_overflow(t, offset_ms, &t)) {
            return INT64_MAX;
        }
        return t;
    };
    if (zone_ == nullptr) {
        const std::int64_t key = detail::floor_div(time_ms, kMsPerDay);
        return {key, next_day(key, 0)};
    }
    const auto [offset, offset_until] = zone_->offset_span(detail::floor_div(time_ms, 1000));
    const std::int64_t offset_ms = static_cast<std::int64_t>(offset) * 1000;
    if ((offset_ms > 0 && time_ms > INT64_MAX - offset_ms) ||
        (offset_ms < 0 && time_ms < INT64_MIN - offset_ms)) {
        // As day_key: on the UTC date, asked again for the next time.
        return {detail::floor_div(time_ms, kMsPerDay), time_ms == INT64_MAX ? INT64_MAX : time_ms + 1};
    }
    const std::int64_t key = detail::floor_div(time_ms + offset_ms, kMsPerDay);
    const std::int64_t offset_end = offset_until < INT64_MAX / 1000 ? offset_until * 1000 : INT64_MAX;
    return {key, std::min(next_day(key, offset_ms), offset_end)};
}

std::vector<IndicatorPoint> StreamingIndicator::init(std::span<const kx_model::Bar> bars) {
    reset();
    std::vector<IndicatorPoint> points;
    points.reserve(bars.size());
    for (const auto& bar : bars) {
        points.push_back(commit_bar(bar));
    }
    return points;
}

void StreamingIndicator::init_columns(std::span<const kx_model::Bar> bars,
                                      std::span<const std::span<double>> columns) {
    reset();
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const IndicatorPoint point = commit_bar(bars[i]);
        for (std::size_t k = 0; k < columns.size(); ++k) {
            columns[k][i] = point.values[k];
        }
    }
}

} // namespace kx_math
