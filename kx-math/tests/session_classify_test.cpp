/*
 * Tests the function that maps a market and a UTC instant in milliseconds to a trading session.
 * Tables of minute ranges in local time are swept over whole days with different UTC offsets, from
 * local mean time in 1850 to summer time in 2100. Single instants then pin down the boundaries,
 * the days around weekends and the ends of the supported dates. The last two tests repeat a large
 * sample of instants under changed TZ settings and from several threads, and expect the answers to
 * stay the same.
 */
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kx_math/session.hpp"
#include "zone_table.hpp"

namespace {

using kx_math::classify_session;
using kx_model::Market;
using kx_model::SessionKind;

constexpr SessionKind PRE = SessionKind::Pre;
constexpr SessionKind REG = SessionKind::Regular;
constexpr SessionKind POST = SessionKind::Post;
// Stands for more than the midday break: the tables below also expect it at night, after the close
// and on weekends.
constexpr SessionKind LB = SessionKind::LunchBreak;
// Expected for crypto at all times, and for the other markets when the instant lies outside the
// supported dates.
constexpr SessionKind CONT = SessionKind::Continuous;

// Dates before 1970 give negative results. The milliseconds are added last, so they move forward
// in time there too: one second before 1970 plus 999 gives -1.
std::int64_t utc_ms(std::int64_t y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, int ms = 0) {
    return ((kx_math::detail::days_from_civil(y, m, d) * 86400 + hh * 3600 + mm * 60 + ss) * 1000) + ms;
}

// The US and then the CN session of every instant.
std::vector<SessionKind> classify_us_and_cn(const std::vector<std::int64_t>& instants) {
    std::vector<SessionKind> out;
    out.reserve(2 * instants.size());
    for (std::int64_t t : instants) {
        // Each instant adds two entries, so instant i has its US answer at 2 * i and its CN answer
        // right after it.
        out.push_back(classify_session(Market::Us, t));
        out.push_back(classify_session(Market::Cn, t));
    }
    return out;
}

// Minutes since local midnight. A table should run from 0 to 1440 without gaps, because a minute
// that no range covers is not checked.
struct Range {
    int from;
    int to; // exclusive
    SessionKind kind;
};

// In local time the limits are 04:00, 09:30, 16:00 and 20:00.
const std::vector<Range> kUsDay{
    {0, 240, LB}, {240, 570, PRE}, {570, 960, REG}, {960, 1200, POST}, {1200, 1440, LB}};
// The limits are 09:15, 09:30, 11:30, 13:00 and 15:00. There is no late session, so everything
// after 15:00 counts as closed.
const std::vector<Range> kCnDay{{0, 555, LB},   {555, 570, PRE}, {570, 690, REG},
                                {690, 780, LB}, {780, 900, REG}, {900, 1440, LB}};

// Every minute of one local weekday, at its first and its last millisecond, against the ranges.
void expect_local_day(Market market, std::int64_t y, unsigned m, unsigned d, int utc_offset_seconds,
                      const std::vector<Range>& ranges) {
    // Local midnight is UTC midnight minus the offset: 04:00 UTC for New York in summer, and 16:00
    // UTC on the day before for Shanghai. One offset serves the whole day, so the date must not be
    // one on which the clocks change.
    const std::int64_t midnight = utc_ms(y, m, d) - std::int64_t{utc_offset_seconds} * 1000;
    for (const Range& r : ranges) {
        for (int minute = r.from; minute < r.to; ++minute) {
            const std::int64_t t = midnight + std::int64_t{minute} * 60000;
            // Stops this day at the first mismatch instead of reporting up to 2880 of them. The
            // calling test still goes on to its next day.
            ASSERT_EQ(classify_session(market, t), r.kind)
                << y << "-" << m << "-" << d << " minute " << minute;
            ASSERT_EQ(classify_session(market, t + 59999), r.kind)
                << y << "-" << m << "-" << d << " minute " << minute << " +59.999s";
        }
    }
}

TEST(ClassifySession, MinuteRangesOfWeekdaysInWinterAndSummer) {
    // New York: EST in January, EDT in July.
    expect_local_day(Market::Us, 2024, 1, 10, -5 * 3600, kUsDay);
    // The local ranges stay the same while the UTC times move by an hour: the regular session
    // opens at 14:30 UTC in January and at 13:30 in July.
    expect_local_day(Market::Us, 2024, 7, 10, -4 * 3600, kUsDay);
    // Shanghai: no daylight time since 1991.
    expect_local_day(Market::Cn, 2024, 1, 10, 8 * 3600, kCnDay);
    expect_local_day(Market::Cn, 2024, 7, 10, 8 * 3600, kCnDay);
    // Before 1970.
    expect_local_day(Market::Us, 1969, 1, 8, -5 * 3600, kUsDay);
    expect_local_day(Market::Us, 1969, 7, 9, -4 * 3600, kUsDay);
    expect_local_day(Market::Cn, 1969, 7, 9, 8 * 3600, kCnDay);
    // Shanghai kept daylight time in the summers of 1986 to 1991.
    expect_local_day(Market::Cn, 1988, 1, 6, 8 * 3600, kCnDay);
    // With nine hours of offset the call auction at 09:15 falls at 00:15 UTC, an hour earlier than
    // in the January check.
    expect_local_day(Market::Cn, 1988, 7, 6, 9 * 3600, kCnDay);
    // Local mean time before the zones had standard time, offsets with seconds.
    expect_local_day(Market::Us, 1850, 7, 3, -(4 * 3600 + 56 * 60 + 2), kUsDay);
    // The offset is 29143 seconds, which puts 09:15 local time at 01:09:17 UTC. Rounding the
    // offset to whole minutes would move the boundaries, and the checks at the edges of a minute
    // would notice.
    expect_local_day(Market::Cn, 1850, 7, 3, 8 * 3600 + 5 * 60 + 43, kCnDay);
    // After the zone files' recorded transitions the daylight rule still applies.
    expect_local_day(Market::Us, 2050, 7, 6, -4 * 3600, kUsDay);
    expect_local_day(Market::Us, 2100, 7, 7, -4 * 3600, kUsDay);
}

TEST(ClassifySession, WeekendsAreClosedAllDay) {
    // Saturday and Sunday, local time.
    expect_local_day(Market::Us, 2024, 7, 13, -4 * 3600, {{0, 1440, LB}});
    expect_local_day(Market::Us, 2024, 1, 14, -5 * 3600, {{0, 1440, LB}});
    // Shanghai's Saturday starts at 16:00 UTC on Friday, so the weekday has to be taken from local
    // time.
    expect_local_day(Market::Cn, 2024, 7, 13, 8 * 3600, {{0, 1440, LB}});
    expect_local_day(Market::Cn, 2024, 7, 14, 8 * 3600, {{0, 1440, LB}});
}

TEST(ClassifySession, Instants) {
    struct Case {
        Market market;
        std::int64_t time;
        SessionKind expected;
        const char* what;
    };
    // A boundary belongs to the session that starts there: 09:29:59.999 is still early, 09:30 is
    // regular. The same 13:30 UTC is regular in July but early in January. In the 1969 case,
    // 14:29:59.999 UTC must round down; cutting a negative time toward zero would give 14:30:00
    // and so the regular session.
    const Case cases[] = {
        {Market::Us, utc_ms(2024, 7, 10, 13, 29, 59), PRE, "09:29:59 EDT"},
        {Market::Us, utc_ms(2024, 7, 10, 13, 29, 59, 999), PRE, "09:29:59.999 EDT"},
        {Market::Us, utc_ms(2024, 7, 10, 13, 30), REG, "09:30 EDT"},
        {Market::Us, utc_ms(2024, 7, 10, 20, 0), POST, "16:00 EDT"},
        {Market::Us, utc_ms(2024, 7, 11, 0, 0), LB, "20:00 EDT"},
        {Market::Us, utc_ms(2024, 1, 10, 14, 30), REG, "09:30 EST"},
        {Market::Us, utc_ms(2024, 1, 10, 13, 30), PRE, "08:30 EST"},
        {Market::Cn, utc_ms(2024, 1, 9, 1, 15), PRE, "Tuesday 09:15 CST"},
        {Market::Cn, utc_ms(2024, 1, 9, 1, 30), REG, "09:30"},
        {Market::Cn, utc_ms(2024, 1, 9, 3, 30), LB, "11:30"},
        {Market::Cn, utc_ms(2024, 1, 9, 5, 0), REG, "13:00"},
        {Market::Cn, utc_ms(2024, 1, 9, 7, 0), LB, "15:00"},
        {Market::Cn, utc_ms(2024, 1, 12, 16, 0), LB, "Friday 16:00 UTC is Saturday 00:00"},
        {Market::Cn, utc_ms(2024, 1, 12, 15, 59, 59), LB, "Friday 23:59:59"},
        {Market::Us, utc_ms(2024, 7, 13, 2, 0), LB, "Saturday 02:00 UTC is Friday 22:00 EDT"},
        {Market::Us, utc_ms(2024, 7, 12, 23, 59), POST, "Friday 19:59 EDT"},
        {Market::Us, -1, POST, "1969-12-31 18:59:59.999 EST"},
        {Market::Us, 0, POST, "1969-12-31 19:00 EST"},
        {Market::Cn, -1, LB, "1970-01-01 07:59:59.999 CST"},
        {Market::Cn, utc_ms(1969, 12, 31, 1, 30), REG, "1969-12-31 09:30 CST"},
        {Market::Us, utc_ms(1969, 12, 31, 14, 29, 59, 999), PRE, "negative time rounds down to the second"},
        {Market::Crypto, utc_ms(2024, 7, 13, 2, 0), CONT, "crypto on a Saturday"},
        {Market::Crypto, -1, CONT, "crypto before 1970"},
        // The daylight rule after 2037: a Wednesday in July 2100 at 09:30 EDT.
        {Market::Us, utc_ms(2100, 7, 7, 13, 30), REG, "2100 summer"},
        {Market::Us, utc_ms(2100, 1, 6, 13, 30), PRE, "2100 winter"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify_session(c.market, c.time), c.expected) << c.what;
    }
}

TEST(ClassifySession, InstantsWithoutACalendarDateAreContinuous) {
    // A 64-bit count of milliseconds reaches about 292 million years either way, far past the
    // years for which a date can be formed.
    constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    for (Market m : {Market::Cn, Market::Us, Market::Crypto}) {
        EXPECT_EQ(classify_session(m, lo), CONT);
        EXPECT_EQ(classify_session(m, lo + 1), CONT);
        EXPECT_EQ(classify_session(m, hi), CONT);
        // Noon on the day before the first supported one. The next line is the first millisecond
        // after the last supported day.
        EXPECT_EQ(classify_session(m, utc_ms(-262144, 12, 31, 12)), CONT);
        EXPECT_EQ(classify_session(m, utc_ms(262143, 1, 1)), CONT);
    }
    // The edges of the covered range still classify.
    for (Market m : {Market::Cn, Market::Us}) {
        // Checks only that a session was found, since which one depends on the weekday. The limits
        // apply to the UTC instant, not the local date: New York is still in the previous year at
        // the lower edge, and Shanghai is already in the next year at the upper one.
        EXPECT_NE(classify_session(m, utc_ms(-262143, 1, 1)), CONT);
        EXPECT_NE(classify_session(m, utc_ms(262142, 12, 31, 23, 59, 59, 999)), CONT);
    }
}

TEST(ClassifySession, DoesNotDependOnTheHostTimeZone) {
    std::vector<std::int64_t> instants;
    // Steps of 7 hours 13 minutes are 433 minutes. That shares no factor with the 1440 minutes of
    // a day, so the samples work through every minute of the day before repeating one.
    for (std::int64_t t = utc_ms(1960, 1, 1); t < utc_ms(2060, 1, 1); t += 7 * 3600 * 1000 + 60000 * 13) {
        instants.push_back(t);
    }
    auto classify_all = [&instants] { return classify_us_and_cn(instants); };
    // The reference answers are taken under the host's own setting, before TZ is touched.
    const std::vector<SessionKind> before = classify_all();
    const char* old = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer from getenv. Afterwards old serves only to
    // tell an unset variable from an empty one, which the copy alone could not do.
    const std::string saved = old ? old : "";
    // Includes zones whose offsets are not whole hours, one rule written out in POSIX form and a
    // name that is no zone. The tzset call makes the C library read the new value.
    for (const char* tz : {"Pacific/Chatham", "<-0930>9:30", "Asia/Kathmandu", "garbage!"}) {
        ::setenv("TZ", tz, 1);
        ::tzset();
        // EXPECT lets the loop finish after a mismatch, so the old setting is restored below and
        // later tests in the process do not inherit a changed TZ.
        EXPECT_EQ(classify_all(), before) << tz;
    }
    if (old) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

// Classification may be called from any thread at once, also while the zones are still being
// loaded: every thread sees the same answers as one thread alone, and tables loaded side by side
// come out equal. (Run under the tsan preset to check the loading for races.)
TEST(ClassifySession, ThreadsAtOnceAgreeWithOneThread) {
    std::vector<std::int64_t> instants;
    // The step of 667 minutes also shares no factor with 1440, so the times of day are well mixed.
    for (std::int64_t t = utc_ms(1990, 1, 1); t < utc_ms(2040, 1, 1); t += 11 * 3600 * 1000 + 60000 * 7) {
        instants.push_back(t);
    }
    auto classify_all = [&instants] { return classify_us_and_cn(instants); };
    // Loads its own table on each call, so the threads below load the same zone side by side.
    auto offsets_of_fresh_table = [&instants] {
        const auto table = kx_math::detail::ZoneTable::load("America/New_York");
        std::vector<std::int32_t> out;
        out.reserve(instants.size());
        for (std::int64_t t : instants) {
            // offset_at is given seconds. The instants are whole minutes after 1970, so the
            // division drops nothing.
            out.push_back(table.offset_at(t / 1000));
        }
        return out;
    };

    constexpr int kThreads = 8;
    // Sized before the threads start. Each thread writes only the element at its own index and the
    // outer vectors never reallocate, so no lock is needed.
    std::vector<std::vector<SessionKind>> kinds(kThreads);
    std::vector<std::vector<std::int32_t>> offsets(kThreads);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // The index is captured by value because the loop changes it while threads are
            // running. The rest is captured by reference and outlives the threads, which are
            // joined below.
            threads.emplace_back([&, i] {
                kinds[i] = classify_all();
                offsets[i] = offsets_of_fresh_table();
            });
        }
        for (std::thread& th : threads) {
            // Joining makes the threads' writes visible to the checks that follow. It is also
            // required, since destroying a std::thread that is still joinable ends the program.
            th.join();
        }
    }
    // Runs after the threads on purpose: done first, it would use the zones before the threads get
    // to them, and their loading would no longer overlap here.
    const std::vector<SessionKind> serial = classify_all();
    const std::vector<std::int32_t> serial_offsets = offsets_of_fresh_table();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(kinds[i], serial) << "thread " << i;
        EXPECT_EQ(offsets[i], serial_offsets) << "thread " << i;
    }
}

} // namespace
