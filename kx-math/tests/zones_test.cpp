#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kx_math/indicators/streaming.hpp"
#include "kx_math/session.hpp"
#include "kx_math/zones.hpp"

namespace {

namespace fs = std::filesystem;
using kx_math::MarketZones;
using kx_math::TimeZone;
using kx_model::Market;
using kx_model::SessionKind;
using namespace std::chrono;

constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kMinuteMs = 60'000;

// A fresh folder, removed with its contents.
class Folder {
public:
    Folder() {
        std::string pattern = (fs::temp_directory_path() / "zones-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~Folder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::int64_t ms_of(sys_days day, std::int64_t ms_into_day = 0) {
    return duration_cast<milliseconds>(day.time_since_epoch()).count() + ms_into_day;
}

// The US rule written out on its own: daylight time from 02:00 standard time on the second
// Sunday of March to 02:00 daylight time on the first Sunday of November.
struct UsDst {
    std::int64_t begins; // UTC ms
    std::int64_t ends;
};
UsDst us_dst(int y) {
    const sys_days second_sunday_of_march{year{y} / March / Sunday[2]};
    const sys_days first_sunday_of_november{year{y} / November / Sunday[1]};
    return {ms_of(second_sunday_of_march, 7 * kHourMs), ms_of(first_sunday_of_november, 6 * kHourMs)};
}

TEST(MarketZones, MissingZoneDataIsAnErrorNamingTheZone) {
    const Folder empty;
    const auto none = MarketZones::load(empty.path());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().zone, "Asia/Shanghai");
    EXPECT_NE(none.error().message().find("Asia/Shanghai"), std::string::npos);
    EXPECT_NE(none.error().message().find(empty.path().string()), std::string::npos);

    // One zone present, the other missing: the missing one is named.
    const Folder half;
    fs::create_directories(half.path() / "Asia");
    fs::copy_file(kx_math::system_zone_folder() / "Asia/Shanghai", half.path() / "Asia/Shanghai");
    const auto partial = MarketZones::load(half.path());
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().zone, "America/New_York");

    // Session computations refuse instead of guessing; CRYPTO needs no zone.
    const std::int64_t noon = ms_of(sys_days{2024y / June / 12}, 16 * kHourMs);
    for (const Market m : {Market::Cn, Market::Us}) {
        const auto kind = kx_math::classify_session(partial, m, noon);
        ASSERT_FALSE(kind);
        EXPECT_EQ(kind.error().zone, "America/New_York");
    }
    EXPECT_EQ(kx_math::classify_session(partial, Market::Crypto, noon), SessionKind::Continuous);

    // A zone file that is not one, and names that leave the folder, do not load.
    std::FILE* junk = std::fopen((half.path() / "Junk").c_str(), "w");
    std::fputs("TZif2 but nothing else\n", junk);
    std::fclose(junk);
    for (const char* name : {"Junk", "../Asia/Shanghai", "/usr/share/zoneinfo/Asia/Shanghai", ""})
        EXPECT_FALSE(TimeZone::load(name, half.path())) << name;
    EXPECT_TRUE(TimeZone::load("Asia/Shanghai", half.path()));
}

TEST(MarketZones, TheProgramsZonesLoad) {
    ASSERT_TRUE(kx_math::market_zones()) << kx_math::market_zones().error().message();
    EXPECT_EQ(kx_math::market_zones()->of(Market::Crypto), nullptr);
    EXPECT_EQ(kx_math::market_zones()->of(Market::Us)->name(), "America/New_York");
}

// Years after the zone files' last recorded transition (2037) follow the standing rule.
TEST(MarketZones, UsDaylightTimeInAnyYear) {
    const TimeZone& ny = kx_math::required_market_zones().new_york();
    for (const int y : {2024, 2037, 2038, 2100, 2400, 2401, 9999}) {
        SCOPED_TRACE(y);
        const UsDst dst = us_dst(y);
        EXPECT_EQ(ny.offset_ms(dst.begins - 1), -5 * kHourMs);
        EXPECT_EQ(ny.offset_ms(dst.begins), -4 * kHourMs);
        EXPECT_EQ(ny.offset_ms(dst.ends - 1), -4 * kHourMs);
        EXPECT_EQ(ny.offset_ms(dst.ends), -5 * kHourMs);

        // The regular session opens at 09:30 New York: 13:30 UTC in summer, 14:30 in winter.
        const sys_days summer{year{y} / July / Wednesday[2]};
        const sys_days winter{year{y} / January / Wednesday[2]};
        const std::int64_t summer_open = ms_of(summer, 13 * kHourMs + 30 * kMinuteMs);
        const std::int64_t winter_open = ms_of(winter, 14 * kHourMs + 30 * kMinuteMs);
        EXPECT_EQ(kx_math::classify_session(Market::Us, summer_open - 1), SessionKind::Pre);
        EXPECT_EQ(kx_math::classify_session(Market::Us, summer_open), SessionKind::Regular);
        EXPECT_EQ(kx_math::classify_session(Market::Us, winter_open - 1), SessionKind::Pre);
        EXPECT_EQ(kx_math::classify_session(Market::Us, winter_open), SessionKind::Regular);
        EXPECT_EQ(ny.to_local(summer_open), ms_of(summer, 9 * kHourMs + 30 * kMinuteMs));
        EXPECT_EQ(ny.to_utc(ms_of(summer, 9 * kHourMs + 30 * kMinuteMs)), summer_open);
        EXPECT_EQ(ny.to_utc(ms_of(winter, 9 * kHourMs + 30 * kMinuteMs)), winter_open);

        // The day starts at New York midnight for the daily indicators.
        const auto day = kx_math::DailyResetZone::for_market(Market::Us);
        EXPECT_EQ(day.day_key(ms_of(summer, 4 * kHourMs) - 1), day.day_key(ms_of(summer)));
        EXPECT_NE(day.day_key(ms_of(summer, 4 * kHourMs) - 1), day.day_key(ms_of(summer, 4 * kHourMs)));

        // 02:30 on the day clocks spring forward does not exist; 01:30 on the day they fall
        // back exists twice and maps to the earlier instant.
        const sys_days spring{year{y} / March / Sunday[2]};
        const sys_days fall{year{y} / November / Sunday[1]};
        EXPECT_EQ(ny.to_utc(ms_of(spring, 2 * kHourMs + 30 * kMinuteMs)), std::nullopt);
        EXPECT_EQ(ny.to_utc(ms_of(fall, 1 * kHourMs + 30 * kMinuteMs)),
                  ms_of(fall, 5 * kHourMs + 30 * kMinuteMs));
    }
}

TEST(MarketZones, ChinaSessionsInAnyYear) {
    for (const int y : {2024, 2038, 2100, 2400}) {
        SCOPED_TRACE(y);
        const sys_days day{year{y} / July / Wednesday[2]};
        // Shanghai keeps UTC+8: 09:30 local is 01:30 UTC, 15:00 is 07:00.
        EXPECT_EQ(kx_math::classify_session(Market::Cn, ms_of(day, 1 * kHourMs + 29 * kMinuteMs)),
                  SessionKind::Pre);
        EXPECT_EQ(kx_math::classify_session(Market::Cn, ms_of(day, 1 * kHourMs + 30 * kMinuteMs)),
                  SessionKind::Regular);
        EXPECT_EQ(kx_math::classify_session(Market::Cn, ms_of(day, 7 * kHourMs) - 1), SessionKind::Regular);
        EXPECT_EQ(kx_math::classify_session(Market::Cn, ms_of(day, 7 * kHourMs)), SessionKind::LunchBreak);
        EXPECT_EQ(kx_math::required_market_zones().shanghai().offset_ms(ms_of(day)), 8 * kHourMs);
    }
}

} // namespace
