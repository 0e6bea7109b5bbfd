#include "kx_math/indicators/streaming.hpp"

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
