#include "kx_math/zones.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "zone_table.hpp"

namespace kx_math {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;

[[noreturn]] void missing_zone(const ZoneError& e) {
    throw std::runtime_error(e.message());
}

} // namespace

std::string ZoneError::message() const {
    return fmt::format("time-zone data missing: cannot load zone {} from {} (the tz database, package "
                       "\"tzdata\", is required)",
                       zone, folder);
}

TimeZone::TimeZone(std::string name, std::shared_ptr<const detail::ZoneTable> table)
    : name_(std::move(name)), table_(std::move(table)) {}

tl::expected<TimeZone, ZoneError> TimeZone::load(std::string_view name, const std::filesystem::path& folder) {
    auto table = std::make_shared<detail::ZoneTable>(detail::ZoneTable::load(name, folder));
    if (!table->loaded()) {
        return tl::unexpected(ZoneError{std::string(name), folder.string()});
    }
    return TimeZone(std::string(name), std::move(table));
}

std::int64_t TimeZone::offset_ms(std::int64_t utc_ms) const noexcept {
    return std::int64_t{table_->offset_at(detail::floor_div(utc_ms, 1000))} * 1000;
}

std::optional<std::int64_t> TimeZone::to_local(std::int64_t utc_ms) const noexcept {
    std::int64_t local = 0;
    if (__builtin_add_overflow(utc_ms, offset_ms(utc_ms), &local)) {
        return std::nullopt;
    }
    return local;
}

std::optional<std::int64_t> TimeZone::to_utc(std::int64_t local_ms) const noexcept {
    // The offsets in force a day either side are the only candidates: no zone changes its
    // offset twice within two days. A candidate holds when the instant it gives has it.
    std::optional<std::int64_t> found;
    for (const std::int64_t probe : {-kDayMs, kDayMs}) {
        std::int64_t near = 0;
        std::int64_t utc = 0;
        if (__builtin_add_overflow(local_ms, probe, &near) ||
            __builtin_sub_overflow(local_ms, offset_ms(near), &utc)) {
            continue;
        }
        if (to_local(utc) == local_ms && (!found || utc < *found)) {
            found = utc;
        }
    }
    return found;
}

MarketZones::MarketZones(TimeZone shanghai, TimeZone new_york)
    : shanghai_(std::move(shanghai)), new_york_(std::move(new_york)) {}

tl::expected<MarketZones, ZoneError> MarketZones::load(const std::filesystem::path& folder) {
    auto shanghai = TimeZone::load("Asia/Shanghai", folder);
    if (!shanghai) {
        return tl::unexpected(std::move(shanghai.error()));
    }
    auto new_york = TimeZone::load("America/New_York", folder);
    if (!new_york) {
        return tl::unexpected(std::move(new_york.error()));
    }
    return MarketZones(std::move(*shanghai), std::move(*new_york));
}

const TimeZone* MarketZones::of(kx_model::Market market) const noexcept {
    switch (market) {
    case kx_model::Market::Cn:
        return &shanghai_;
    case kx_model::Market::Us:
        return &new_york_;
    case kx_model::Market::Crypto:
        break;
    }
    return nullptr;
}

std::filesystem::path system_zone_folder() {
    return std::filesystem::path(std::string(detail::kZoneInfoFolder));
}

const tl::expected<MarketZones, ZoneError>& market_zones() {
    static const tl::expected<MarketZones, ZoneError> zones = MarketZones::load(system_zone_folder());
    return zones;
}

const MarketZones& required_market_zones() noexcept {
    const auto& zones = market_zones();
    if (!zones) {
        missing_zone(zones.error());
    }
    return *zones;
}

} // namespace kx_math
