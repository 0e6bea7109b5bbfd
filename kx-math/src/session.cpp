#include "kx_math/session.hpp"

#include "zone_table.hpp"

namespace kx_math {
namespace {

using kx_model::Market;
using kx_model::SessionKind;

// Days from 1970-01-01 with a calendar date: the years -262143 to 262142, far beyond any series.
constexpr std::int64_t kFirstDay = detail::days_from_civil(-262143, 1, 1);
constexpr std::int64_t kLastDay = detail::days_from_civil(262143, 1, 1) - 1;

SessionKind classify_cn(std::int64_t minute) noexcept {
    if ((minute >= 570 && minute < 690) || (minute >= 780 && minute < 900)) {
        return SessionKind::Regular;
    }
    if (minute >= 555 && minute < 570) {
        return SessionKind::Pre;
    }
    return SessionKind::LunchBreak;
}

SessionKind classify_us(std::int64_t minute) noexcept {
    if (minute >= 570 && minute < 960) {
        return SessionKind::Regular;
    }
    if (minute >= 240 && minute < 570) {
        return SessionKind::Pre;
    }
    if (minute >= 960 && minute < 1200) {
        return SessionKind::Post;
    }
    return SessionKind::LunchBreak;
}

} // namespace

SessionKind classify_session(const MarketZones& zones, Market market, std::int64_t time_ms) noexcept {
    const TimeZone* zone = zones.of(market);
    if (zone == nullptr) {
        return SessionKind::Continuous;
    }
    const std::int64_t seconds = detail::floor_div(time_ms, 1000);
    const std::int64_t day = detail::floor_div(seconds, detail::kSecondsPerDay);
    if (day < kFirstDay || day > kLastDay) {
        return SessionKind::Continuous;
    }
    const std::int64_t local = seconds + zone->table().offset_at(seconds);
    const std::int64_t local_day = detail::floor_div(local, detail::kSecondsPerDay);
    const std::int64_t weekday = detail::floor_mod(local_day + 4, 7); // 0 = Sunday; 1970-01-01 was a Thursday
    if (weekday == 0 || weekday == 6) {
        return SessionKind::LunchBreak;
    }
    const std::int64_t minute = (local - local_day * detail::kSecondsPerDay) / 60;
    return market == Market::Cn ? classify_cn(minute) : classify_us(minute);
}

tl::expected<SessionKind, ZoneError> classify_session(const tl::expected<MarketZones, ZoneError>& zones,
                                                      Market market, std::int64_t time_ms) {
    if (market == Market::Crypto) {
        return SessionKind::Continuous;
    }
    if (!zones) {
        return tl::unexpected(zones.error());
    }
    return classify_session(*zones, market, time_ms);
}

SessionKind classify_session(Market market, std::int64_t time_ms) noexcept {
    if (market == Market::Crypto) {
        return SessionKind::Continuous;
    }
    return classify_session(required_market_zones(), market, time_ms);
}

std::vector<kx_model::SessionBand>
compute_extended_session_bands(Market market, std::span<const kx_model::Bar> bars, std::int64_t interval_ms) {
    return detail::session_bands_walk(
        market, bars, interval_ms, [market](std::int64_t t) { return classify_session(market, t); },
        [](SessionKind k) { return k == SessionKind::Pre || k == SessionKind::Post; });
}

bool supports_session_filter(const kx_model::SymbolId& symbol, SessionKind kind,
                             kx_model::Timeframe timeframe) noexcept {
    if (symbol.exchange() == "BRIDGE") {
        return false;
    }
    switch (kind) {
    case SessionKind::Pre:
    case SessionKind::Post:
        return symbol.market() == Market::Us && timeframe.duration_ms() < 86400000;
    case SessionKind::Regular:
        return symbol.market() != Market::Crypto;
    default:
        return false;
    }
}

} // namespace kx_math
