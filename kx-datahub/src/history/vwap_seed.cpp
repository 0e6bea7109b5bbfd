/*
 * Adds up price times volume, and volume, for the bars between the start of the market's day and a
 * given first bar, so that a running VWAP can begin mid-day. The day start comes from the market's
 * time zone, and pages are then read backward from the first bar until one reaches it. Each
 * counted bar is scaled by factors found by comparing the first bar's adjusted and raw forms.
 */
#include "kx_datahub/history/vwap_seed.hpp"

#include <algorithm>
#include <limits>

#include "kx_datahub/daily_reference.hpp"
#include "kx_datahub/hub/history_service.hpp"
#include "kx_math/zones.hpp"

namespace kx_datahub::history {

using kx_model::Bar;
using kx_model::Market;

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

std::int64_t floor_day(std::int64_t ms) noexcept {
    const std::int64_t q = ms / kDayMs;
    return (ms % kDayMs < 0 ? q - 1 : q) * kDayMs;
}

} // namespace

// Shifts the time into the market's zone, floors it to midnight and shifts it back. At UTC+9,
// 23:00 UTC is 08:00 the next day, so the day starts at 15:00 UTC. A market without a zone uses
// the UTC day.
std::optional<std::int64_t> market_day_start(Market market, std::int64_t time) noexcept {
    const kx_math::TimeZone* zone = kx_math::required_market_zones().of(market);
    if (!zone)
        return floor_day(time);
    const auto local = zone->to_local(time);
    if (!local)
        return std::nullopt;
    return zone->to_utc(floor_day(*local));
}

rt::Task<std::optional<kx_math::VwapSeed>>
vwap_seed(std::shared_ptr<HistoryService> hub, kx_model::SymbolId symbol, kx_model::Timeframe timeframe,
          Bar first_adjusted, Bar first_raw, kx_model::AdjustmentMode adjustment, SeedBarFilter filter) {
    const std::int64_t duration = timeframe.duration_ms();
    if (duration >= kDayMs)
        co_return std::nullopt;
    const Market market = symbol.market();
    const auto day_start = market_day_start(market, first_adjusted.time);
    // A first bar that opens the day has nothing before it to add.
    if (!day_start || *day_start == first_adjusted.time)
        co_return std::nullopt;

    const double price_factor = first_raw.close == 0.0 ? 1.0 : first_adjusted.close / first_raw.close;
    double volume_factor = 1.0;
    if (first_raw.volume > 0.0) {
        volume_factor = first_adjusted.volume / first_raw.volume;
    } else if (adjustment != kx_model::AdjustmentMode::None) {
        // A first bar without volume gives no ratio, so a bar of volume 1 is adjusted instead and
        // its resulting volume is the factor.
        if (const auto reference = hub->current_reference(symbol)) {
            Bar unit = first_raw;
            unit.volume = 1.0;
            const auto anchor = reference->anchor(first_adjusted.time, timeframe, market, adjustment);
            volume_factor = reference->adjusted_bar(unit, timeframe, market, anchor).volume;
        }
    }

    kx_math::VwapSeed seed{first_adjusted.time, 0.0, 0.0};
    std::int64_t cursor = first_adjusted.time;
    while (*day_start < cursor) {
        std::uint32_t size = kEquitySeedPage;
        if (market == Market::Crypto) {
            // The bars between the day's start and the cursor, a partial bar counted whole.
            const std::int64_t span = cursor - *day_start;
            // A span of 150 minutes with 60-minute bars gives 2 + 1 = 3.
            const std::int64_t bars = span / duration + (span % duration != 0 ? 1 : 0);
            size = static_cast<std::uint32_t>(std::clamp<std::int64_t>(bars, 1, kMaxCryptoSeedPage));
        }
        auto reading = hub->history_page_before(symbol, timeframe, cursor, size, adjustment,
                                                RequestPriority::Background);
        auto read = co_await std::move(reading);
        // A page that starts no earlier than the cursor would repeat forever. NaN marks the whole
        // seed unknown, so a partial sum is not mistaken for a full one.
        if (!read || read->bars.empty() || read->bars.front().time >= cursor) {
            seed.price_volume = std::numeric_limits<double>::quiet_NaN();
            break;
        }
        const auto at_or_after = [&](std::int64_t t) {
            return std::lower_bound(read->bars.begin(), read->bars.end(), t,
                                    [](const Bar& b, std::int64_t x) { return b.time < x; });
        };
        // Bars at or after the old cursor were counted already (a page should hold none).
        std::vector<Bar> day(at_or_after(*day_start), at_or_after(cursor));
        // Taken from the page before filtering, so the walk advances even if the filter removes
        // every bar.
        cursor = read->bars.front().time;
        if (filter)
            filter(day);
        for (const Bar& b : day) {
            const double v = volume_factor * b.volume;
            seed.price_volume += price_factor * ((b.high + b.low + b.close) / 3.0) * v;
            seed.volume += v;
        }
    }
    co_return seed;
}

} // namespace kx_datahub::history
