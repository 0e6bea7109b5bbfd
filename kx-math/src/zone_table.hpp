#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kx_math::detail {

// Floor division and modulo for a positive divisor.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    return (a % b < 0) ? q - 1 : q;
}
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r = a % b;
    return r < 0 ? r + b : r;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12, day 1..31).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = floor_div(y, 400);
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The proleptic Gregorian year holding a day since 1970-01-01.
constexpr std::int64_t year_from_days(std::int64_t days) noexcept {
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    return static_cast<std::int64_t>(yoe) + era * 400 + (mp >= 10 ? 1 : 0);
}

// Where the operating system keeps the zone files of the tz database.
inline constexpr std::string_view kZoneInfoFolder = "/usr/share/zoneinfo/";

inline constexpr std::int64_t kSecondsPerDay = 86400;
// The Gregorian calendar repeats itself, weekdays included, every 400 years.
inline constexpr std::int64_t kSecondsPer400Years = 146097 * kSecondsPerDay;

// The UTC offsets of one time zone as a sorted list of the instants at which each offset takes
// effect. Built once from the zone file; a lookup is a binary search.
// Past the database's last transition the zone's standing rule (the POSIX TZ text at the end of
// the zone file) is unrolled over 400 years, and later instants are folded into those years.
class ZoneTable {
public:
    // An empty table: `loaded()` is false.
    ZoneTable() = default;

    // Loads `name` from the zone files of the tz database in `folder`; an empty table when the
    // zone cannot be loaded.
    static ZoneTable load(std::string_view name, const std::filesystem::path& folder = kZoneInfoFolder);

    bool loaded() const noexcept { return !starts_.empty(); }

    // The UTC offset in seconds in force at `utc_seconds`. Requires `loaded()`.
    std::int32_t offset_at(std::int64_t utc_seconds) const noexcept;

    // That offset, and an instant after `utc_seconds` before which it stays in force (it may
    // stay longer): the next change or the end of the fast path's bucket, and the next
    // second outside the fast path. Requires `loaded()`.
    struct OffsetSpan {
        std::int32_t offset = 0;
        std::int64_t until = 0;
    };
    OffsetSpan offset_span(std::int64_t utc_seconds) const noexcept;

    std::size_t transition_count() const noexcept { return starts_.size(); }

private:
    std::int32_t search(std::int64_t utc_seconds) const noexcept;
    void build_buckets();

    // Fast path for the years around the present: the offset at the start of each bucket of
    // 2^20 seconds and the one transition inside it, if any (`change` is the smallest int64
    // when a bucket holds more than one, and the binary search decides).
    struct Bucket {
        std::int64_t change = INT64_MAX;
        std::int32_t before = 0;
        std::int32_t after = 0;
    };
    static constexpr int kBucketShift = 20;
    std::vector<Bucket> buckets_;
    std::int64_t buckets_from_ = 0;
    std::int64_t buckets_until_ = 0;

    std::vector<std::int64_t> starts_;  // starts_[0] is the smallest int64: the first offset
    std::vector<std::int32_t> offsets_; // offsets_[i] holds from starts_[i] on
    // Instants from fold_from_ on are moved back by whole 400-year cycles to fold_base_ or later.
    std::int64_t fold_base_ = 0;
    std::int64_t fold_from_ = INT64_MAX;
};

// A rule of a POSIX TZ text, such as "EST5EDT,M3.2.0,M11.1.0". Offsets are seconds east of UTC.
struct PosixTzRule {
    std::int32_t std_offset = 0;
    bool has_dst = false;
    std::int32_t dst_offset = 0;
    // Transition dates: kind 'M' (month, week 1-5 with 5 the last, weekday 0 = Sunday),
    // 'J' (day 1-365, February 29 never counted) or 'N' (day 0-365, zero-based).
    struct Date {
        char kind = 'M';
        int month = 0;
        int week = 0;
        int weekday = 0;
        int day = 0;
        std::int32_t time = 7200; // local seconds after midnight, may be negative or past a day
    };
    Date start;
    Date end;

    // UTC instants of the switch to daylight time and back in `year`.
    std::int64_t dst_start_utc(std::int64_t year) const noexcept;
    std::int64_t dst_end_utc(std::int64_t year) const noexcept;
};

// Parses a POSIX TZ text; none when it is malformed.
std::optional<PosixTzRule> parse_posix_tz(std::string_view text);

} // namespace kx_math::detail
