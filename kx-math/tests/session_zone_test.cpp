#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include <date/tz.h>
#include <gtest/gtest.h>

#include "zone_table.hpp"

namespace {

using kx_math::detail::parse_posix_tz;
using kx_math::detail::ZoneTable;

std::int64_t utc_seconds(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    return kx_math::detail::days_from_civil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss;
}

// Every offset the table gives, checked against the tz library itself across the whole range the
// library has transitions for, and at every transition and the second before it. Beside the two
// market zones: southern-hemisphere rules, and zones with two transitions within a few days.
TEST(ZoneTable, AgreesWithTheTzLibraryThroughItsRecordedTransitions) {
    for (const char* name : {"America/New_York", "Asia/Shanghai", "Europe/London", "Australia/Sydney",
                             "America/Recife", "America/Argentina/Tucuman", "Africa/Tunis"}) {
        SCOPED_TRACE(name);
        const ZoneTable table = ZoneTable::load(name);
        ASSERT_TRUE(table.loaded());
        const date::time_zone* zone = date::locate_zone(name);
        auto library_offset = [zone](std::int64_t t) {
            return zone->get_info(date::sys_seconds{std::chrono::seconds{t}}).offset.count();
        };
        const std::int64_t until = utc_seconds(2037, 12, 31);
        for (std::int64_t t = utc_seconds(1850, 1, 1); t < until; t += 3 * 3600 + 7) {
            ASSERT_EQ(table.offset_at(t), library_offset(t)) << "at " << t;
        }
        auto info = zone->get_info(date::sys_seconds{std::chrono::seconds{utc_seconds(1800, 1, 1)}});
        while (info.end.time_since_epoch().count() < until) {
            const std::int64_t edge = info.end.time_since_epoch().count();
            ASSERT_EQ(table.offset_at(edge - 1), library_offset(edge - 1)) << "before " << edge;
            ASSERT_EQ(table.offset_at(edge), library_offset(edge)) << "at " << edge;
            info = zone->get_info(info.end);
        }
    }
}

TEST(ZoneTable, KeepsTheLocalMeanTimeBeforeTheFirstTransition) {
    const ZoneTable ny = ZoneTable::load("America/New_York");
    const ZoneTable sh = ZoneTable::load("Asia/Shanghai");
    EXPECT_EQ(ny.offset_at(INT64_MIN), -(4 * 3600 + 56 * 60 + 2));
    EXPECT_EQ(ny.offset_at(utc_seconds(1850, 6, 1)), -(4 * 3600 + 56 * 60 + 2));
    EXPECT_EQ(sh.offset_at(utc_seconds(1850, 6, 1)), 8 * 3600 + 5 * 60 + 43);
}

// The zone files record transitions only up to 2037; later years follow the zone's standing rule.
TEST(ZoneTable, FollowsTheStandingRuleAfterTheRecordedTransitions) {
    const ZoneTable ny = ZoneTable::load("America/New_York");
    const ZoneTable sh = ZoneTable::load("Asia/Shanghai");
    struct Case {
        int year;
        unsigned dst_start_day; // second Sunday of March
        unsigned dst_end_day;   // first Sunday of November
    };
    for (const Case c : {Case{2038, 14, 7}, Case{2040, 11, 4}, Case{2100, 14, 7}, Case{2437, 8, 1},
                         Case{2438, 14, 7}, Case{3000, 9, 2}, Case{100000, 12, 5}, Case{262000, 12, 5}}) {
        SCOPED_TRACE(c.year);
        const std::int64_t start = utc_seconds(c.year, 3, c.dst_start_day, 7); // 02:00 EST
        const std::int64_t end = utc_seconds(c.year, 11, c.dst_end_day, 6);    // 02:00 EDT
        EXPECT_EQ(ny.offset_at(start - 1), -5 * 3600);
        EXPECT_EQ(ny.offset_at(start), -4 * 3600);
        EXPECT_EQ(ny.offset_at(utc_seconds(c.year, 7, 1)), -4 * 3600);
        EXPECT_EQ(ny.offset_at(end - 1), -4 * 3600);
        EXPECT_EQ(ny.offset_at(end), -5 * 3600);
        EXPECT_EQ(ny.offset_at(utc_seconds(c.year, 12, 31, 23)), -5 * 3600);
        EXPECT_EQ(sh.offset_at(utc_seconds(c.year, 7, 1)), 8 * 3600);
    }
}

TEST(ZoneTable, StandingRulesThatSpanTheTurnOfTheYear) {
    const ZoneTable sydney = ZoneTable::load("Australia/Sydney");
    const ZoneTable london = ZoneTable::load("Europe/London");
    for (int year : {2050, 2300, 5000}) {
        SCOPED_TRACE(year);
        EXPECT_EQ(sydney.offset_at(utc_seconds(year, 1, 15)), 11 * 3600);
        EXPECT_EQ(sydney.offset_at(utc_seconds(year, 7, 15)), 10 * 3600);
        EXPECT_EQ(sydney.offset_at(utc_seconds(year, 12, 31, 23)), 11 * 3600);
        EXPECT_EQ(london.offset_at(utc_seconds(year, 1, 15)), 0);
        EXPECT_EQ(london.offset_at(utc_seconds(year, 7, 15)), 3600);
    }
}

TEST(ZoneTable, LoadingIgnoresTheHostTimeZone) {
    const ZoneTable before = ZoneTable::load("America/New_York");
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    ::setenv("TZ", "Pacific/Chatham", 1);
    ::tzset();
    const ZoneTable during = ZoneTable::load("America/New_York");
    ::setenv("TZ", "<+1345>-13:45", 1);
    ::tzset();
    const ZoneTable odd = ZoneTable::load("America/New_York");
    if (old) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    ASSERT_EQ(before.transition_count(), during.transition_count());
    ASSERT_EQ(before.transition_count(), odd.transition_count());
    for (std::int64_t t = utc_seconds(1900, 1, 1); t < utc_seconds(2100, 1, 1); t += 86400 * 5 + 3601) {
        ASSERT_EQ(before.offset_at(t), during.offset_at(t));
        ASSERT_EQ(before.offset_at(t), odd.offset_at(t));
    }
}

TEST(ZoneTable, UnknownZoneLoadsEmpty) {
    EXPECT_FALSE(ZoneTable::load("Nowhere/Atlantis").loaded());
}

TEST(PosixTz, ReadsRulesOfTheCommonShapes) {
    const auto us = parse_posix_tz("EST5EDT,M3.2.0,M11.1.0");
    ASSERT_TRUE(us);
    EXPECT_EQ(us->std_offset, -18000);
    EXPECT_TRUE(us->has_dst);
    EXPECT_EQ(us->dst_offset, -14400);
    EXPECT_EQ(us->dst_start_utc(2024), utc_seconds(2024, 3, 10, 7));
    EXPECT_EQ(us->dst_end_utc(2024), utc_seconds(2024, 11, 3, 6));

    const auto cn = parse_posix_tz("CST-8");
    ASSERT_TRUE(cn);
    EXPECT_EQ(cn->std_offset, 8 * 3600);
    EXPECT_FALSE(cn->has_dst);

    const auto quoted = parse_posix_tz("<+0545>-5:45");
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->std_offset, 5 * 3600 + 45 * 60);

    // Last Sunday of October at 03:00 local daylight time; the southern hemisphere starts late in the year.
    const auto au = parse_posix_tz("AEST-10AEDT,M10.1.0,M4.1.0/3");
    ASSERT_TRUE(au);
    EXPECT_EQ(au->dst_offset, 11 * 3600);
    EXPECT_EQ(au->dst_start_utc(2024), utc_seconds(2024, 10, 6, 2) - 10 * 3600);
    EXPECT_EQ(au->dst_end_utc(2024), utc_seconds(2024, 4, 7, 3) - 11 * 3600);

    // Week 5 is the last such weekday; hours beyond a day and negative hours are allowed.
    const auto il = parse_posix_tz("IST-2IDT,M3.4.4/26,M10.5.0");
    ASSERT_TRUE(il);
    EXPECT_EQ(il->dst_start_utc(2024), utc_seconds(2024, 3, 28, 26) - 2 * 3600);
    EXPECT_EQ(il->dst_end_utc(2024), utc_seconds(2024, 10, 27, 2) - 3 * 3600);
    const auto gl = parse_posix_tz("<-02>2<-01>,M3.5.0/-1,M10.5.0/0");
    ASSERT_TRUE(gl);
    EXPECT_EQ(gl->dst_start_utc(2024), utc_seconds(2024, 3, 31, -1) + 2 * 3600);

    // Julian days skip February 29; zero-based days count it.
    const auto julian = parse_posix_tz("AAA0BBB,J60/0,300/0");
    ASSERT_TRUE(julian);
    EXPECT_EQ(julian->dst_start_utc(2024), utc_seconds(2024, 3, 1));
    EXPECT_EQ(julian->dst_end_utc(2024), utc_seconds(2024, 10, 27) - 3600);
}

TEST(PosixTz, RejectsMalformedText) {
    for (const char* text : {"", "E5", "EST", "EST5EDT,M3.2.0", "EST5EDT,M13.2.0,M11.1.0",
                             "EST5EDT,M3.6.0,M11.1.0", "EST5EDT,M3.2.7,M11.1.0", "EST5EDT,J0,J365",
                             "EST5EDT,M3.2.0,M11.1.0x", "<+05-5", "EST5EDT,366,1"}) {
        EXPECT_FALSE(parse_posix_tz(text)) << text;
    }
}

} // namespace
