#pragma once

// The time zones of the markets, read from the tz database's zone files: one implementation for
// every wall-clock conversion of the core, correct for any year (after the zone file's last
// recorded transition the zone's standing rule applies). The zone data is a dependency of the
// program: without it no session can be computed, and the program refuses to start.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "kx_model/symbol.hpp"

namespace kx_math {

namespace detail {
class ZoneTable;
}

// A zone that could not be loaded, and the folder it was looked for in.
struct ZoneError {
    std::string zone;
    std::string folder;
    // "time-zone data missing: cannot load zone America/New_York from /usr/share/zoneinfo/ ..."
    std::string message() const;
    friend bool operator==(const ZoneError&, const ZoneError&) = default;
};

// One loaded zone; copies share the table. Safe from any thread.
class TimeZone {
public:
    static tl::expected<TimeZone, ZoneError> load(std::string_view name, const std::filesystem::path& folder);

    const std::string& name() const noexcept { return name_; }
    // The UTC offset in ms at a UTC instant (ms).
    std::int64_t offset_ms(std::int64_t utc_ms) const noexcept;
    // Wall-clock time as ms since the local epoch; none where that leaves the int64 range.
    std::optional<std::int64_t> to_local(std::int64_t utc_ms) const noexcept;
    // The UTC instant of a wall-clock time: none when the wall time does not exist (clocks
    // spring forward over it), the earlier instant when it exists twice, none out of range.
    std::optional<std::int64_t> to_utc(std::int64_t local_ms) const noexcept;

    const detail::ZoneTable& table() const noexcept { return *table_; }

private:
    TimeZone(std::string name, std::shared_ptr<const detail::ZoneTable> table);
    std::string name_;
    std::shared_ptr<const detail::ZoneTable> table_;
};

// The zones of the markets with a calendar: Asia/Shanghai for CN, America/New_York for US.
class MarketZones {
public:
    // Both zones from the zone files in `folder`; the error names the first missing one.
    static tl::expected<MarketZones, ZoneError> load(const std::filesystem::path& folder);

    const TimeZone& shanghai() const noexcept { return shanghai_; }
    const TimeZone& new_york() const noexcept { return new_york_; }
    // The zone of a market; none for CRYPTO, which trades around the clock on UTC days.
    const TimeZone* of(kx_model::Market market) const noexcept;

private:
    MarketZones(TimeZone shanghai, TimeZone new_york);
    TimeZone shanghai_;
    TimeZone new_york_;
};

// The operating system's folder of zone files.
std::filesystem::path system_zone_folder();

// The program's market zones, loaded once from the system folder.
const tl::expected<MarketZones, ZoneError>& market_zones();

// The program's market zones for the computations the start-up check guards. Should they be
// missing anyway, the program ends here with the zone's error rather than guess a session.
const MarketZones& required_market_zones() noexcept;

} // namespace kx_math
