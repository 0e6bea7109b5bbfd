#include "kx_adapters/yahoo/sessions.hpp"

#include "yahoo_test_util.hpp"

#include <gtest/gtest.h>

namespace y = kx_adapters::yahoo;
using kx_model::SessionKind;
using yahoo_test::ny;

namespace {
constexpr std::int64_t kHour = 3'600'000;
}

TEST(YahooSessions, UsMetaAndOpens) {
    const auto meta = y::us_meta();
    EXPECT_EQ(meta.market, kx_model::Market::Us);
    EXPECT_EQ(meta.timezone, "America/New_York");
    EXPECT_EQ(meta.price_precision, 2);
    EXPECT_EQ(meta.tick_size, 0.01);
    EXPECT_EQ(meta.sessions, (std::vector<kx_model::SessionRule>{{SessionKind::Pre, 240, 570},
                                                                 {SessionKind::Regular, 570, 960},
                                                                 {SessionKind::Post, 960, 1200}}));
    EXPECT_TRUE(meta.supports_adjustment);

    struct Case {
        std::int64_t at;
        std::int64_t open;
    } cases[] = {
        {ny(2024, 3, 8, 23, 59), ny(2024, 3, 8, 9, 30)},  // Friday before the March change: 14:30 UTC
        {ny(2024, 3, 10, 1, 0), ny(2024, 3, 10, 9, 30)},  // the change's Sunday, before 02:00
        {ny(2024, 3, 11, 0, 0), ny(2024, 3, 11, 9, 30)},  // Monday after: 13:30 UTC
        {ny(2024, 11, 3, 1, 30), ny(2024, 11, 3, 9, 30)}, // the ambiguous hour of November
        {ny(2024, 11, 4, 10, 0), ny(2024, 11, 4, 9, 30)}, // Monday after: 14:30 UTC
        {ny(2024, 6, 15, 12, 0), ny(2024, 6, 15, 9, 30)}, // a Saturday: no weekday test
    };
    for (const auto& c : cases)
        EXPECT_EQ(y::us_open(c.at), c.open) << c.at;
    EXPECT_EQ(ny(2024, 3, 8, 9, 30) % 86'400'000, 14 * kHour + 30 * 60'000);
    EXPECT_EQ(ny(2024, 3, 11, 9, 30) % 86'400'000, 13 * kHour + 30 * 60'000);
    EXPECT_EQ(y::us_open(std::numeric_limits<std::int64_t>::max()), std::nullopt);
}

TEST(YahooSessions, PeriodMapOfAMeta) {
    y::YahooChartMeta meta;
    y::YahooExtendedCalendar cal;
    cal.pre = {{{100, 200}}};
    cal.regular = {{{200, 300}, {400, 400}}}; // the empty period is left out
    cal.post = {{{300, 350}}};
    cal.overnight = {{{350, 400}, {100, 150}}}; // replaces the pre entry with the same start
    meta.trading_periods = y::YahooTradingCalendar{cal};
    meta.current_trading_period = y::YahooTradingPeriod{};
    meta.current_trading_period->regular = y::YahooSession{200, 310}; // the current end wins
    const y::PeriodMap expected{
        {100'000, {150'000, SessionKind::Overnight}},
        {200'000, {310'000, SessionKind::Regular}},
        {300'000, {350'000, SessionKind::Post}},
        {350'000, {400'000, SessionKind::Overnight}},
    };
    EXPECT_EQ(meta.sessions(), expected);

    y::YahooChartMeta plain;
    plain.trading_periods = y::YahooTradingCalendar{y::YahooSessionLists{{{1, 2}}, {{3, 4}}}};
    EXPECT_EQ(plain.sessions(),
              (y::PeriodMap{{1000, {2000, SessionKind::Regular}}, {3000, {4000, SessionKind::Regular}}}));
    EXPECT_TRUE(y::YahooChartMeta{}.sessions().empty());
}

TEST(YahooSessions, PeriodMapLeavesOutPeriodsNoMarketHas) {
    const std::int64_t open = 1'718'026'200; // 2024-06-10 09:30 New York, seconds
    const std::int64_t year_2200 = 7'258'118'400;
    struct Case {
        const char* name;
        y::YahooSession session;
        bool kept;
    };
    const Case cases[] = {
        {"a regular day", {open, open + 23'400}, true},
        {"a whole weekend", {open, open + 3 * 86'400}, true},
        {"longer than a weekend", {open, open + 3 * 86'400 + 1}, false},
        {"starting before any calendar", {-9'000'000'000'000'000, open}, false},
        {"ending in 2200", {open, year_2200}, false},
        {"not convertible to ms", {-9'300'000'000'000'000, open}, false},
        {"ending beyond ms", {open, 9'300'000'000'000'000}, false},
    };
    for (const auto& c : cases) {
        y::YahooChartMeta meta;
        y::YahooExtendedCalendar cal;
        cal.post = {{c.session}};
        meta.trading_periods = y::YahooTradingCalendar{cal};
        meta.current_trading_period = y::YahooTradingPeriod{};
        meta.current_trading_period->overnight = c.session;
        EXPECT_EQ(meta.sessions().size(), c.kept ? 1u : 0u) << c.name;
    }
}

TEST(YahooSessions, SessionAt) {
    const std::int64_t open = ny(2024, 6, 12, 9, 30); // a Wednesday
    const y::PeriodMap early_close{{open, {ny(2024, 6, 12, 13, 0), SessionKind::Regular}}};
    const y::PeriodMap pre_only{{ny(2024, 6, 12, 4, 0), {open, SessionKind::Pre}}};
    const y::PeriodMap odd_kind{{open, {ny(2024, 6, 12, 11, 0), SessionKind::Post}}};
    struct Case {
        const char* name;
        const y::PeriodMap& map;
        std::int64_t t;
        std::optional<y::Period> expected;
    };
    const y::PeriodMap empty;
    const Case cases[] = {
        {"rules fill in the regular day", empty, ny(2024, 6, 12, 10, 0),
         y::Period{open, open + y::kDefaultRegularMs, SessionKind::Regular}},
        {"post-market without report", empty, ny(2024, 6, 12, 17, 0), std::nullopt},
        {"Saturday", empty, ny(2024, 6, 15, 10, 0), std::nullopt},
        {"inside a reported early close", early_close, ny(2024, 6, 12, 12, 0),
         y::Period{open, ny(2024, 6, 12, 13, 0), SessionKind::Regular}},
        {"after a reported early close", early_close, ny(2024, 6, 12, 14, 0), std::nullopt},
        {"pre period reported", pre_only, ny(2024, 6, 12, 5, 0),
         y::Period{ny(2024, 6, 12, 4, 0), open, SessionKind::Pre}},
        {"end is exclusive, then the rules", pre_only, open,
         y::Period{open, open + y::kDefaultRegularMs, SessionKind::Regular}},
        {"entry at the open answers with its own kind", odd_kind, ny(2024, 6, 12, 10, 30),
         y::Period{open, ny(2024, 6, 12, 11, 0), SessionKind::Post}},
        {"entry at the open ended", odd_kind, ny(2024, 6, 12, 11, 30), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(y::session_at(c.map, c.t), c.expected) << c.name;
}

TEST(YahooSessions, SessionAtRegularFallbackIsRegular) {
    // A later entry that has ended hides the entry at the open from the first lookup; the
    // regular fallback then reads that entry's end and answers REGULAR whatever its kind.
    const std::int64_t open = ny(2024, 6, 12, 9, 30);
    const y::PeriodMap m{{open, {open + 2 * kHour, SessionKind::Post}},
                         {open + kHour / 2, {open + kHour / 2 + 60'000, SessionKind::Pre}}};
    EXPECT_EQ(y::session_at(m, open + kHour), (y::Period{open, open + 2 * kHour, SessionKind::Regular}));
    EXPECT_EQ(y::session_at(m, open + 3 * kHour), std::nullopt);
}

TEST(YahooSessions, OvernightWindowAcrossTheWeekAndDst) {
    using W = std::optional<std::pair<std::int64_t, std::int64_t>>;
    struct Case {
        const char* name;
        std::int64_t t;
        W expected;
    } cases[] = {
        {"Monday 03:59:59", ny(2024, 6, 10, 3, 59, 59), W{{ny(2024, 6, 9, 20, 0), ny(2024, 6, 10, 4, 0)}}},
        {"Monday 04:00", ny(2024, 6, 10, 4, 0), std::nullopt},
        {"Thursday 20:00", ny(2024, 6, 13, 20, 0), W{{ny(2024, 6, 13, 20, 0), ny(2024, 6, 14, 4, 0)}}},
        {"Friday 03:00", ny(2024, 6, 14, 3, 0), W{{ny(2024, 6, 13, 20, 0), ny(2024, 6, 14, 4, 0)}}},
        {"Friday 20:00", ny(2024, 6, 14, 20, 0), std::nullopt},
        {"Saturday 02:00", ny(2024, 6, 15, 2, 0), std::nullopt},
        {"Saturday 21:00", ny(2024, 6, 15, 21, 0), std::nullopt},
        {"Sunday 03:00", ny(2024, 6, 16, 3, 0), std::nullopt},
        {"Sunday 19:59:59", ny(2024, 6, 16, 19, 59, 59), std::nullopt},
        {"Sunday 20:00", ny(2024, 6, 16, 20, 0), W{{ny(2024, 6, 16, 20, 0), ny(2024, 6, 17, 4, 0)}}},
        {"Wednesday noon", ny(2024, 6, 12, 12, 0), std::nullopt},
        // The March change: Sunday 20:00 is already daylight time (00:00 UTC).
        {"March Sunday evening", ny(2024, 3, 10, 22, 0), W{{ny(2024, 3, 10, 20, 0), ny(2024, 3, 11, 4, 0)}}},
        {"Friday evening before March", ny(2024, 3, 8, 21, 0), std::nullopt},
        // The November change: Sunday 20:00 standard time (01:00 UTC).
        {"November Sunday evening", ny(2024, 11, 3, 20, 30),
         W{{ny(2024, 11, 3, 20, 0), ny(2024, 11, 4, 4, 0)}}},
        {"November Monday 03:00", ny(2024, 11, 4, 3, 0), W{{ny(2024, 11, 3, 20, 0), ny(2024, 11, 4, 4, 0)}}},
        {"Thursday before November", ny(2024, 10, 31, 23, 0),
         W{{ny(2024, 10, 31, 20, 0), ny(2024, 11, 1, 4, 0)}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(y::us_overnight_window(c.t), c.expected) << c.name;
    // The two changes move the UTC hour of the window.
    EXPECT_EQ(ny(2024, 3, 10, 20, 0) % 86'400'000, 0);
    EXPECT_EQ(ny(2024, 11, 3, 20, 0) % 86'400'000, kHour);
    EXPECT_EQ(y::us_overnight_window(std::numeric_limits<std::int64_t>::min()), std::nullopt);
}

TEST(YahooSessions, NewYorkWallClock) {
    // 02:30 on the March Sunday does not exist; 01:30 in November exists twice (earlier taken).
    const std::int64_t march_day = (ny(2024, 3, 10, 0, 0) - 5 * kHour) / 86'400'000 * 86'400'000;
    EXPECT_EQ(y::ny::to_utc(march_day + 2 * kHour + 30 * 60'000), std::nullopt);
    const auto nov = y::ny::to_utc(*y::ny::to_local(ny(2024, 11, 3, 1, 30)));
    EXPECT_EQ(nov, ny(2024, 11, 3, 1, 30));
    EXPECT_EQ(*y::ny::to_local(ny(2024, 11, 3, 1, 30) + kHour), *y::ny::to_local(ny(2024, 11, 3, 1, 30)));
    for (std::int64_t t : {ny(2024, 1, 2, 3, 4), ny(2024, 7, 2, 3, 4), ny(1999, 12, 31, 23, 59)})
        EXPECT_EQ(y::ny::to_utc(*y::ny::to_local(t)), t);
}

// After the zone files' recorded transitions (2037) New York keeps daylight time from the second
// Sunday of March to the first Sunday of November, 02:00 local, computed here on its own.
TEST(YahooSessions, NewYorkRulesInLaterYears) {
    using namespace std::chrono;
    const auto at = [](sys_days day, int hour, int minute = 0) {
        return duration_cast<milliseconds>(day.time_since_epoch()).count() + hour * kHour + minute * 60'000;
    };
    for (const int yr : {2038, 2100, 2400}) {
        SCOPED_TRACE(yr);
        const sys_days spring{year{yr} / March / Sunday[2]};
        const sys_days fall{year{yr} / November / Sunday[1]};
        // Opens: 13:30 UTC in daylight time, 14:30 UTC in standard time.
        for (const sys_days day : {spring - days(2), fall + days(1)})
            EXPECT_EQ(y::us_open(at(day, 17)), at(day, 14, 30));
        for (const sys_days day :
             {spring + days(1), fall - days(2), sys_days{year{yr} / July / Wednesday[2]}})
            EXPECT_EQ(y::us_open(at(day, 17)), at(day, 13, 30));

        // The regular period of a day without a reported one.
        const sys_days summer{year{yr} / July / Wednesday[2]};
        EXPECT_EQ(y::session_at({}, at(summer, 13, 29)), std::nullopt);
        EXPECT_EQ(y::session_at({}, at(summer, 13, 30)),
                  (y::Period{at(summer, 13, 30), at(summer, 20), SessionKind::Regular}));

        // Overnight windows around both changes: Sunday 20:00 local is 00:00 UTC in daylight time.
        EXPECT_EQ(y::us_overnight_window(at(spring + days(1), 1)),
                  (std::pair{at(spring + days(1), 0), at(spring + days(1), 8)}));
        EXPECT_EQ(y::us_overnight_window(at(fall + days(1), 2)),
                  (std::pair{at(fall + days(1), 1), at(fall + days(1), 9)}));
        EXPECT_EQ(y::us_overnight_window(at(summer, 7, 59)), (std::pair{at(summer, 0), at(summer, 8)}));
        EXPECT_EQ(y::us_overnight_window(at(summer, 8)), std::nullopt);
    }
}
