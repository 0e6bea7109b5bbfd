/*
 * Checks bar-time arithmetic and the resampling of bars against instants worked out by hand.
 * Expected times are written as UTC, New York or Shanghai calendar times and turned into epoch
 * milliseconds by small helpers, so a row reads as a date. Many cases sit in tables of input and
 * result; the resampling tests build runs of one-minute bars with chosen gaps and vary the current
 * time to see which buckets survive. The last test goes past the recorded zone transitions and
 * works out its expectations without the zone database.
 */
#include "kx_datahub/aggregator.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kx_datahub {
namespace {
using namespace date;
using kx_model::CustomTimeframeUnit;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Besides testing the lower limit, kMin is passed as the current time where no bucket may count as
// still forming.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Times before 1970 come out negative: utc(1969, 12, 29) is three days before the epoch,
// -259'200'000.
std::int64_t utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0) {
    auto t = sys_days(year(y) / month(mo) / day(d)) + std::chrono::hours(h) + std::chrono::minutes(mi);
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
// Reads the wall time in the market's own zone, so daylight saving is taken into account: 09:30 in
// New York is 14:30 UTC in January and 13:30 UTC in July. A wall time that occurs twice gives its
// first instant, because of choose::earliest. Any market other than Cn is read as New York.
std::int64_t local(Market m, int y, unsigned mo, unsigned d, int h, int mi) {
    auto lt = local_days(year(y) / month(mo) / day(d)) + std::chrono::hours(h) + std::chrono::minutes(mi);
    auto z = locate_zone(m == Market::Cn ? "Asia/Shanghai" : "America/New_York");
    auto st = z->to_sys(lt, choose::earliest);
    return std::chrono::duration_cast<std::chrono::milliseconds>(st.time_since_epoch()).count();
}
std::int64_t ny(int y, unsigned mo, unsigned d, int h, int mi) {
    return local(Market::Us, y, mo, d, h, mi);
}
std::int64_t sh(int y, unsigned mo, unsigned d, int h, int mi) {
    return local(Market::Cn, y, mo, d, h, mi);
}
Timeframe custom(std::uint32_t n, CustomTimeframeUnit u) {
    return Timeframe::custom(n, u);
}

TEST(BarTime, BucketStartAndNextBarTime) {
    struct Case {
        std::int64_t time;
        Timeframe tf;
        // The bucket's start in the first table, the next bar's time in the second.
        std::int64_t start;
    };
    // Three-month buckets follow the calendar quarters, so 10 May falls to 1 April. For two weeks,
    // Monday 15 January 2024 is week 2819 counted from 1970-01-05, an odd one, so the bucket
    // starts a week earlier, on the 8th. Truncating -1 would give 0, a start later than the bar
    // itself.
    const Case buckets[] = {
        {0, Timeframe::W1, utc(1969, 12, 29)},                     // weeks start on Monday
        {utc(2024, 1, 7, 23, 59), Timeframe::W1, utc(2024, 1, 1)}, // Sunday night
        {utc(2024, 1, 8), Timeframe::W1, utc(2024, 1, 8)},         // Monday itself
        {utc(2024, 2, 29, 13), Timeframe::Mo1, utc(2024, 2, 1)},   // February 2024
        {utc(2024, 5, 10), custom(3, CustomTimeframeUnit::Month), utc(2024, 4, 1)},
        {utc(1969, 12, 31, 23, 59), Timeframe::Mo1, utc(1969, 12, 1)}, // before the epoch
        {utc(2024, 1, 17), custom(2, CustomTimeframeUnit::Week),
         utc(2024, 1, 8)}, // even weeks from 1970-01-05
        {utc(2024, 1, 1, 10, 7), Timeframe::M5, utc(2024, 1, 1, 10, 5)},
        {-1, Timeframe::M1, -60'000},    // floor, not truncation
        {kMin + 5, Timeframe::M1, kMin}, // saturates
        {utc(2024, 3, 3, 7), Timeframe::H4, utc(2024, 3, 3, 4)},
    };
    for (const auto& c : buckets) {
        EXPECT_EQ(bucket_start(c.time, c.tf), c.start) << c.time << " " << c.tf.as_str();
    }
    // The step is added to the time as given, which need not be a bucket start: 3 January plus two
    // weeks is 17 January. Month steps keep the day and the time of day, and fall back to the last
    // day where the target month is shorter, as 31 March plus three months gives 30 June.
    const Case nexts[] = {
        {utc(2024, 1, 31, 12), Timeframe::Mo1, utc(2024, 2, 29, 12)}, // month-end clamps
        {utc(2023, 1, 31, 12), Timeframe::Mo1, utc(2023, 2, 28, 12)},
        {utc(2024, 3, 31), custom(3, CustomTimeframeUnit::Month), utc(2024, 6, 30)},
        {utc(2024, 1, 3), custom(2, CustomTimeframeUnit::Week), utc(2024, 1, 17)},
        {utc(2024, 1, 1), Timeframe::D1, utc(2024, 1, 2)},
        {kMax - 10, Timeframe::M1, kMax}, // saturates
        {kMax - 10, custom(999, CustomTimeframeUnit::Month), kMax},
    };
    for (const auto& c : nexts) {
        EXPECT_EQ(next_bar_time(c.time, c.tf), c.start) << c.time << " " << c.tf.as_str();
    }
}

// Equity buckets are laid out from the 09:30 local open instead of from midnight UTC, so an hourly
// US bar starts at half past. Times before the open go to the first bucket of the day, and times
// after the close stay on the same hourly grid.
TEST(BarTime, EquityBuckets) {
    struct Case {
        Market market;
        std::int64_t time;
        Timeframe tf;
        std::int64_t bucket;
    };
    // The Shanghai rows turn on the break from 11:30 to 13:00. Buckets of 45 minutes run 09:30,
    // 10:15, 11:00; the last has 30 minutes before lunch and takes 15 more after it, so 13:10
    // still belongs to 11:00 and 13:15 opens the next. Hourly buckets restart at 13:00. Weekly
    // buckets carry the Monday and monthly ones the first calendar day, both at 09:30 local.
    const Case cases[] = {
        {Market::Us, ny(2024, 1, 5, 4, 0), Timeframe::H1, ny(2024, 1, 5, 9, 30)},
        {Market::Us, ny(2024, 1, 5, 10, 45), Timeframe::H1, ny(2024, 1, 5, 10, 30)},
        {Market::Us, ny(2024, 1, 5, 16, 10), Timeframe::H1, ny(2024, 1, 5, 15, 30)},
        {Market::Us, ny(2024, 1, 5, 16, 40), Timeframe::H1, ny(2024, 1, 5, 16, 30)},
        {Market::Us, ny(2024, 7, 5, 10, 45), Timeframe::H1, ny(2024, 7, 5, 10, 30)}, // summer time
        {Market::Cn, sh(2024, 1, 5, 11, 15), Timeframe::M30, sh(2024, 1, 5, 11, 0)},
        {Market::Cn, sh(2024, 1, 5, 13, 5), Timeframe::M30, sh(2024, 1, 5, 13, 0)},
        {Market::Cn, sh(2024, 1, 5, 11, 20), Timeframe::H1, sh(2024, 1, 5, 10, 30)},
        {Market::Cn, sh(2024, 1, 5, 13, 40), Timeframe::H1, sh(2024, 1, 5, 13, 0)},
        {Market::Cn, sh(2024, 1, 5, 14, 10), Timeframe::H1, sh(2024, 1, 5, 14, 0)},
        {Market::Cn, sh(2024, 1, 5, 11, 45), Timeframe::H1, sh(2024, 1, 5, 13, 0)}, // lunch break
        {Market::Cn, sh(2024, 1, 5, 13, 10), custom(45, CustomTimeframeUnit::Minute), sh(2024, 1, 5, 11, 0)},
        {Market::Cn, sh(2024, 1, 5, 13, 15), custom(45, CustomTimeframeUnit::Minute), sh(2024, 1, 5, 13, 15)},
        {Market::Us, ny(2024, 1, 5, 12, 0), Timeframe::D1, ny(2024, 1, 5, 9, 30)},
        {Market::Us, ny(2024, 1, 6, 12, 0), Timeframe::D1, ny(2024, 1, 6, 9, 30)}, // any calendar day
        {Market::Us, ny(2024, 1, 10, 12, 0), Timeframe::W1, ny(2024, 1, 8, 9, 30)},
        {Market::Cn, sh(2024, 3, 20, 10, 0), Timeframe::Mo1, sh(2024, 3, 1, 9, 30)},
        {Market::Us, ny(2024, 3, 10, 12, 0), Timeframe::D1, ny(2024, 3, 10, 9, 30)}, // DST start day
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equity_bucket(c.time, c.tf, c.market), c.bucket) << c.time << " " << c.tf.as_str();
    }
}

TEST(BarTime, EquityPeriodsAndCloses) {
    // DST gap: 01:30 + 1h is 02:30 on 2024-03-10 in New York, which does not exist
    EXPECT_EQ(next_equity_period(ny(2024, 3, 10, 1, 30), Timeframe::H1, Market::Us), kMax);
    // DST overlap: 01:30 on 2024-11-03 exists twice; the earlier instant is taken
    EXPECT_EQ(next_equity_period(ny(2024, 11, 3, 0, 30), Timeframe::H1, Market::Us), utc(2024, 11, 3, 5, 30));
    // Month steps work on local wall time too, with the same clamping to the end of February.
    EXPECT_EQ(next_equity_period(ny(2024, 1, 31, 9, 30), Timeframe::Mo1, Market::Us), ny(2024, 2, 29, 9, 30));
    EXPECT_EQ(next_equity_period(kMax, Timeframe::H1, Market::Us), kMax);

    struct Case {
        Market market;
        std::int64_t start;
        Timeframe tf;
        // A close known to the caller; when set, it is returned in place of the computed one.
        std::optional<std::int64_t> close;
        std::int64_t expected;
    };
    // Earlier than the regular 16:00 close, so the row that passes it can't succeed by computing
    // the close itself.
    const std::int64_t given = ny(2024, 1, 5, 13, 0);
    // Intraday closes stop at the session's end: the US bucket from 15:30 closes after 30 minutes,
    // and one starting at 17:00 still gets 16:00. Weeks close on Friday. Months close on their
    // last weekday: 31 August 2024 is a Saturday, so the close is on the 30th.
    const Case cases[] = {
        {Market::Cn,
         sh(2024, 1, 5, 11, 0),
         custom(45, CustomTimeframeUnit::Minute),
         {},
         sh(2024, 1, 5, 13, 15)},
        {Market::Cn, sh(2024, 1, 5, 10, 0), Timeframe::M30, {}, sh(2024, 1, 5, 10, 30)},
        {Market::Us, ny(2024, 1, 5, 15, 30), Timeframe::H1, {}, ny(2024, 1, 5, 16, 0)},
        {Market::Us, ny(2024, 1, 5, 17, 0), Timeframe::H1, {}, ny(2024, 1, 5, 16, 0)},
        {Market::Us, ny(2024, 1, 5, 9, 30), Timeframe::D1, {}, ny(2024, 1, 5, 16, 0)},
        {Market::Cn, sh(2024, 1, 5, 9, 30), Timeframe::D1, {}, sh(2024, 1, 5, 15, 0)},
        {Market::Us, ny(2024, 1, 5, 9, 30), Timeframe::D1, given, given},
        {Market::Us, ny(2024, 1, 8, 9, 30), Timeframe::W1, {}, ny(2024, 1, 12, 16, 0)},
        {Market::Us, ny(2024, 3, 1, 9, 30), Timeframe::Mo1, {}, ny(2024, 3, 29, 16, 0)}, // 31st is a Sunday
        {Market::Cn, sh(2024, 8, 1, 9, 30), Timeframe::Mo1, {}, sh(2024, 8, 30, 15, 0)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(equity_close_time(c.start, c.tf, c.market, c.close), c.expected) << c.tf.as_str();
    }

    // The US trading day turns over at 20:00 local. Friday 21:00 therefore belongs to the next day
    // and moves on over the weekend to Monday, while a time during Saturday keeps Saturday's own
    // date.
    EXPECT_EQ(us_trading_open(ny(2024, 1, 5, 21, 0)), ny(2024, 1, 8, 9, 30)); // Friday evening
    EXPECT_EQ(us_trading_open(ny(2024, 1, 6, 10, 0)), ny(2024, 1, 6, 9, 30)); // Saturday
    EXPECT_EQ(us_trading_open(ny(2024, 1, 8, 19, 59)), ny(2024, 1, 8, 9, 30));
    EXPECT_EQ(us_trading_open(ny(2024, 1, 8, 20, 0)), ny(2024, 1, 9, 9, 30));
    // Here a time out of range gives no value, unlike the functions above that saturate.
    EXPECT_EQ(us_trading_open(kMax), std::nullopt);
}

// The result takes its time from the argument, its open from the first bar and its close from the
// last, and sums the volumes to 1 + 2 + 3.
TEST(BarTime, AggregationIgnoresNaNInHighsAndLows) {
    const double nan = std::nan("");
    const Bar bars[] = {
        {0, 10, nan, 9, 10.5, 1}, {60'000, 10.5, 12, nan, 11, 2}, {120'000, 11, 11.5, 8, nan, 3}};
    Bar b = aggregate_at(7, bars);
    EXPECT_EQ(b.time, 7);
    EXPECT_EQ(b.open, 10);
    EXPECT_EQ(b.high, 12);
    EXPECT_EQ(b.low, 8);
    // The close is copied as it stands, so a NaN in the last bar is kept and not replaced by an
    // earlier close.
    EXPECT_TRUE(std::isnan(b.close));
    EXPECT_EQ(b.volume, 6);
    // NaN loses in either position. A plain std::max(nan, 1.0) would return NaN, since comparisons
    // with NaN are false.
    EXPECT_EQ(nan_max(nan, 1.0), 1.0);
    EXPECT_EQ(nan_min(2.0, nan), 2.0);
}

// Prices follow from the offset, so an expected bar can be worked out from the list: offset 3
// gives open 103, high 104, low 102 and close 103.5. The volume is 1 per bar, so a bucket's volume
// counts its bars. Offsets left out become holes.
std::vector<Bar> minutes(std::int64_t start, std::initializer_list<int> offsets) {
    std::vector<Bar> out;
    for (int o : offsets) {
        double p = 100 + o;
        out.push_back({start + o * 60'000LL, p, p + 1, p - 1, p + 0.5, 1});
    }
    return out;
}

TEST(Resample, ContinuousKeepsOnlyWholeOrFormingBuckets) {
    const std::int64_t t = utc(2024, 1, 1, 10, 0);
    // buckets of 5m: [0..4] complete, [5..9] first bar missing, [10..14] with a hole,
    // [15..17] forming
    auto bars = minutes(t, {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17});
    // The clock stands at minute 18, inside the bucket of minutes 15 to 19, which has its bars up
    // to minute 17.
    auto forming = resample_continuous(bars, Timeframe::M1, Timeframe::M5, t + 18 * 60'000);
    ASSERT_EQ(forming.size(), 2u);
    // From offsets 0 to 4: open 100, high 104 + 1, low 100 - 1, close 104 + 0.5.
    EXPECT_EQ(forming[0], (Bar{t, 100, 105, 99, 104.5, 5}));
    EXPECT_EQ(forming[1].time, t + 15 * 60'000);
    EXPECT_EQ(forming[1].volume, 3);
    // once now is past the bucket's end, the short last bucket goes
    auto later = resample_continuous(bars, Timeframe::M1, Timeframe::M5, t + 20 * 60'000);
    // Minute 20 is exactly the end of the last bucket, which then has three bars of five and
    // counts as incomplete.
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].time, t);
}

TEST(Resample, EquityBarsDropALeadingPartialIntradayBucket) {
    const std::int64_t open = ny(2024, 1, 5, 9, 30);
    // The bars lie at 09:40, 09:50, 10:00, 10:10, 10:30, 11:00 and 11:40.
    auto bars = minutes(open, {10, 20, 30, 40, 60, 90, 130});
    auto hours = resample_equity_bars(bars, Timeframe::H1, Market::Us);
    ASSERT_EQ(hours.size(), 2u); // the 09:30 bucket starts mid-way and is dropped
    EXPECT_EQ(hours[0].time, ny(2024, 1, 5, 10, 30));
    EXPECT_EQ(hours[0].volume, 2);
    // This bucket also begins without its first minutes, its one bar being at 11:40, yet it stays:
    // the rule applies just to the leading bucket.
    EXPECT_EQ(hours[1].time, ny(2024, 1, 5, 11, 30));
    // daily and longer buckets keep the partial first bucket and carry 09:30 local
    auto days = resample_equity_bars(bars, Timeframe::D1, Market::Us);
    ASSERT_EQ(days.size(), 1u);
    EXPECT_EQ(days[0].time, open);
    EXPECT_EQ(days[0].volume, 7);
}

TEST(Resample, EquityIntradayBuildsRegularSessionBuckets) {
    // CN 1h buckets of 1m bars: 10:30 to 11:30 is complete, 13:00 onwards forming
    std::vector<Bar> bars;
    for (int m = 0; m < 60; ++m) {
        bars.push_back({sh(2024, 1, 5, 10, 30) + m * 60'000LL, 1, 2, 0.5, 1.5, 1});
    }
    for (int m = 0; m < 10; ++m) {
        bars.push_back({sh(2024, 1, 5, 13, 0) + m * 60'000LL, 1, 2, 0.5, 1.5, 1});
    }
    // With the clock at kMin the ten bars from 13:00 can't be a forming bucket, and as a closed
    // one they are too few.
    auto closed_only = resample_equity_intraday(bars, 1, Timeframe::H1, Market::Cn, kMin);
    ASSERT_EQ(closed_only.size(), 1u);
    EXPECT_EQ(closed_only[0].time, sh(2024, 1, 5, 10, 30));
    EXPECT_EQ(closed_only[0].volume, 60);
    auto live = resample_equity_intraday(bars, 1, Timeframe::H1, Market::Cn, sh(2024, 1, 5, 13, 10));
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[1].time, sh(2024, 1, 5, 13, 0));
    EXPECT_EQ(live[1].volume, 10);
    // a hole in the run drops it
    bars.erase(bars.begin() + 70 - 5);
    // The bar removed has index 65, after the 60 morning bars, so it is the one at 13:05. The
    // complete morning bucket is not affected.
    auto holed = resample_equity_intraday(bars, 1, Timeframe::H1, Market::Cn, sh(2024, 1, 5, 13, 10));
    ASSERT_EQ(holed.size(), 1u);
    // the last US bucket of the day ends at the close (15:30 to 16:00 is complete with 30 bars)
    std::vector<Bar> us;
    for (int m = 0; m < 30; ++m) {
        us.push_back({ny(2024, 1, 5, 15, 30) + m * 60'000LL, 1, 2, 0.5, 1.5, 1});
    }
    // The clock at kMin rules out a forming bucket, so the 30 bars have to count as a complete
    // one.
    auto last = resample_equity_intraday(us, 1, Timeframe::H1, Market::Us, kMin);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].time, ny(2024, 1, 5, 15, 30));
}

// A live bar may lie one bar ahead of the clock, but a short bar still a minute (clock error);
// a tick a minute.
TEST(BarTime, LatestLiveTimes) {
    const std::int64_t now = utc(2024, 3, 6, 15, 37);
    struct Case {
        Timeframe tf;
        std::int64_t now;
        std::int64_t latest;
    };
    // Thirty seconds is raised to the one-minute minimum, while five minutes is used as it is. A
    // month counts as a fixed 30 days here, not as the 31 days from 6 March to 6 April.
    const Case cases[] = {
        {Timeframe::S1, now, now + 60'000},
        {custom(30, CustomTimeframeUnit::Second), now, now + 60'000},
        {Timeframe::M5, now, now + 300'000},
        {Timeframe::D1, now, utc(2024, 3, 7, 15, 37)},
        {Timeframe::Mo1, now, now + 30 * day_ms},
        {Timeframe::M1, kMax - 10, kMax}, // saturates
    };
    for (const auto& c : cases) {
        EXPECT_EQ(latest_live_bar_time(c.now, c.tf), c.latest) << c.tf.as_str();
    }
    EXPECT_EQ(latest_live_tick_time(now), now + 60'000);
    EXPECT_EQ(latest_live_tick_time(kMax), kMax);
}

} // namespace
} // namespace kx_datahub

namespace kx_datahub {
namespace {

// After the zone files' recorded transitions (2037) the zones' standing rules hold: New York
// keeps daylight time from the second Sunday of March to the first Sunday of November, and
// Shanghai UTC+8, computed here on their own.
TEST(BarTime, EquityOpensInLaterYears) {
    for (const int y : {2038, 2100, 2400}) {
        SCOPED_TRACE(y);
        // Days picked by weekday keep the summer and winter checks off weekends in whichever year
        // is tested.
        const sys_days spring{year{y} / March / Sunday[2]};
        const sys_days summer{year{y} / July / Wednesday[2]};
        const sys_days winter{year{y} / December / Wednesday[2]};
        // Takes UTC times and uses no time zone, so the expected values don't depend on the zone
        // rules under test.
        const auto at = [](sys_days d, int h, int mi) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       (d + std::chrono::hours(h) + std::chrono::minutes(mi)).time_since_epoch())
                .count();
        };
        // 18:00 UTC is 14:00 in New York in summer and 13:00 in winter, both before the 20:00
        // turnover. The 09:30 open is then 13:30 or 14:30 UTC.
        EXPECT_EQ(us_trading_open(at(summer, 18, 0)), at(summer, 13, 30));
        EXPECT_EQ(us_trading_open(at(winter, 18, 0)), at(winter, 14, 30));
        // The Monday after the change and the Friday before it enclose the switch to daylight
        // time.
        EXPECT_EQ(us_trading_open(at(spring + days(1), 18, 0)), at(spring + days(1), 13, 30));
        EXPECT_EQ(us_trading_open(at(spring - days(2), 18, 0)), at(spring - days(2), 14, 30));
        // 14:45 UTC is 10:45 in New York, in the bucket from 10:30.
        EXPECT_EQ(equity_bucket(at(summer, 14, 45), Timeframe::H1, Market::Us), at(summer, 14, 30));
        // 02:45 UTC is 10:45 in Shanghai and 05:10 UTC is 13:10, so these cover the sessions
        // before and after lunch.
        EXPECT_EQ(equity_bucket(at(summer, 2, 45), Timeframe::H1, Market::Cn), at(summer, 2, 30));
        EXPECT_EQ(equity_bucket(at(summer, 5, 10), Timeframe::M30, Market::Cn), at(summer, 5, 0));
    }
}

} // namespace
} // namespace kx_datahub
