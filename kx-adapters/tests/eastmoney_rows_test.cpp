// The China adapter's pure parts: reply rows, timeframe and instrument mapping, the Shanghai
// calendar, the minute price scale, the rounded-price fit and the drawing basis history.

#include "kx_adapters/eastmoney/cn_adapter.hpp"
#include "kx_adapters/eastmoney/drawing_history.hpp"
#include "kx_adapters/eastmoney/klines.hpp"
#include "kx_adapters/eastmoney/price_scale.hpp"

#include "kx_model/anchor_projection.hpp"

#include "eastmoney_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace cn = kx_adapters::eastmoney_cn;
using em_test::sh;
using kx_datahub::DataHubError;
using kx_model::Bar;
using kx_model::Timeframe;

namespace {

// Uses EXPECT because ASSERT cannot stand in a function that returns a value. After a failed parse
// the test goes on with an empty list, so callers check the size or use at(), which throws, before
// touching a bar.
std::vector<Bar> parse(std::vector<std::string> rows, std::uint32_t klt) {
    auto bars = cn::parse_em_klines(rows, klt);
    EXPECT_TRUE(bars) << bars.error().message();
    return bars ? *bars : std::vector<Bar>{};
}

TEST(EastmoneyRows, DailyAndMinuteRowsBecomeBarsAtTheirOpenInShanghaiTime) {
    const auto daily = parse({"2024-01-02,10.00,10.50,10.80,9.90,12345,1234567.0"}, 101);
    ASSERT_EQ(daily.size(), 1u);
    // The row's columns run open, close, high, low, volume, while Bar takes open, high, low,
    // close, volume. The four prices differ, so a swapped column shows. The seventh column has no
    // place in the bar, and rows without it are accepted too.
    EXPECT_EQ(daily[0], (Bar{sh(2024, 1, 2, 9, 30), 10.00, 10.80, 9.90, 10.50, 12345}));
    // The plain number pins the time independently of the sh() helper used elsewhere.
    EXPECT_EQ(daily[0].time, 1'704'159'000'000); // 2024-01-02 01:30 UTC
    // Numbers read as in the other providers' rows: a leading "+", and a volume too small for a
    // double, which is 0.
    EXPECT_EQ(parse({"2024-01-02,+10.00,10.50,10.80,9.90,1e-400"}, 101).at(0),
              (Bar{sh(2024, 1, 2, 9, 30), 10.00, 10.80, 9.90, 10.50, 0}));

    // A minute row is stamped with the end of its bar, and the open is that stamp minus klt
    // minutes. 09:31 gives 09:30 for klt 1 and 09:26 for klt 5: the result is not moved to the
    // session's start.
    const std::string minute = "2024-01-02 09:31,10.00,10.01,10.02,9.99,100,1000.0";
    EXPECT_EQ(parse({minute}, 1).at(0).time, sh(2024, 1, 2, 9, 30));
    EXPECT_EQ(parse({minute}, 5).at(0).time, sh(2024, 1, 2, 9, 26));
    // Weekly and monthly rows start at their bucket: 09:30 of the week's and the month's first day.
    EXPECT_EQ(parse({"2024-01-05,1,1,1,1,1"}, 102).at(0).time, sh(2024, 1, 1, 9, 30));
    // Both rows lead to 2024-01-01, which is a Monday as well as the first of the month. It is
    // also New Year's Day, so the bucket follows the calendar and not the first day traded.
    EXPECT_EQ(parse({"2024-01-31,1,1,1,1,1"}, 103).at(0).time, sh(2024, 1, 1, 9, 30));
}

TEST(EastmoneyRows, BadRowsFailThePageNamingTheRow) {
    // Each entry breaks one rule of the row format. Prices are also checked against each other, so
    // well-formed numbers can still be refused.
    const std::string cases[] = {
        "2024-01-02,10.00,10.50,10.80,9.90",    // five columns
        "2024-01-02,10.00,10.50,10.40,9.90,1",  // high below close
        "2024-01-02 09:31:00,10,10,10,10,1",    // seconds
        "2024-01-02,10.00, 10.50,10.80,9.90,1", // a blank inside a number
        "2024-01-02,10.00,10.50,10.80,9.90,-1", // negative volume
        "2024-02-30,10,10,10,10,1",             // no such day
        "2024-01-02,1e999,10,10,10,1",          // not finite
        "2024-01-02,+-10,10,10,10,1",           // two signs
        "02-01-2024,10,10,10,10,1",             // another date form
        "2024-01-02 09:31x,10,10,10,10,1",      // trailing text
        "2024-01-02,10,10,10,10,",              // an empty volume
    };
    for (const auto& bad : cases) {
        // A valid row stands before the bad one. The whole page must fail, instead of the bad row
        // being dropped and the good one returned, and the message quotes the row unchanged.
        auto bars = cn::parse_em_klines(std::vector<std::string>{"2024-01-02,1,1,1,1,1", bad}, 101);
        ASSERT_FALSE(bars) << bad;
        EXPECT_EQ(bars.error(), DataHubError::parse("invalid EastMoney OHLCV row: " + bad));
    }
    // Blanks around the date are allowed.
    EXPECT_EQ(parse({" 2024-01-02 ,1,1,1,1,1"}, 101).size(), 1u);
}

TEST(EastmoneyRows, RowsComeOutOldestFirstAndTheFirstOfOneTimeStays) {
    // The rows arrive newest first with 01-04 twice. Sorting must keep the input order of equal
    // times, so that the row with 3 stays and the later one with 9 is dropped.
    const auto bars = parse({"2024-01-04,3,3,3,3,1", "2024-01-02,1,1,1,1,1", "2024-01-04,9,9,9,9,9"}, 101);
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_EQ(bars[0].open, 1);
    EXPECT_EQ(bars[1].open, 3);
}

TEST(EastmoneyRows, TimeframesMapToKlineCodes) {
    using U = kx_model::CustomTimeframeUnit;
    // The code is the longest native series that divides the timeframe evenly, and `resample`
    // tells whether bars must still be merged. 45 minutes take 15, since 30 does not divide 45; 90
    // take 30, since 60 does not divide 90; 7 fall back to one-minute rows. Days, weeks and months
    // use their own series.
    const struct {
        Timeframe tf;
        std::uint32_t klt;
        bool resample;
    } cases[] = {
        {Timeframe::M1, 1, false},
        {Timeframe::M3, 1, true},
        {Timeframe::M5, 5, false},
        {Timeframe::M15, 15, false},
        {Timeframe::M30, 30, false},
        {Timeframe::H1, 60, false},
        {Timeframe::H2, 60, true},
        {Timeframe::H4, 60, true},
        {Timeframe::D1, 101, false},
        {Timeframe::W1, 102, false},
        {Timeframe::Mo1, 103, false},
        {Timeframe::custom(10, U::Minute), 5, true},
        {Timeframe::custom(45, U::Minute), 15, true},
        {Timeframe::custom(90, U::Minute), 30, true},
        {Timeframe::custom(7, U::Minute), 1, true},
        {Timeframe::custom(3, U::Hour), 60, true},
        {Timeframe::custom(2, U::Day), 101, true},
        {Timeframe::custom(2, U::Week), 102, true},
        {Timeframe::custom(2, U::Month), 103, true},
    };
    for (const auto& c : cases) {
        const auto m = cn::EastMoneyCnAdapter::map_timeframe(c.tf);
        ASSERT_TRUE(m) << c.tf.as_str();
        EXPECT_EQ(*m, std::pair(c.klt, c.resample)) << c.tf.as_str();
    }
    // Nothing shorter than a minute can be built from one-minute rows, so second timeframes are
    // refused with an error that names the provider and the timeframe.
    for (const auto tf : {Timeframe::S1, Timeframe::custom(30, U::Second)}) {
        const auto m = cn::EastMoneyCnAdapter::map_timeframe(tf);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error(), DataHubError::unsupported_timeframe("cn-equities", tf));
    }
}

TEST(EastmoneyRows, SecidsFollowTheExchangeElseTheCodesFirstDigit) {
    // A known exchange decides, in either letter case, even against the look of the code: SH with
    // 000001 gives 1, sz with 600519 gives 0. For an unknown exchange such as OTC the first
    // character decides: 5 and 9 give 1 here, while 3, 7, 8 and a letter give 0.
    const struct {
        const char* exchange;
        const char* code;
        const char* secid;
    } cases[] = {
        {"SSE", "600519", "1.600519"}, {"SZSE", "000001", "0.000001"}, {"BSE", "830799", "0.830799"},
        {"SH", "000001", "1.000001"},  {"sz", "600519", "0.600519"},   {"BJ", "430047", "0.430047"},
        {"OTC", "510300", "1.510300"}, {"OTC", "900901", "1.900901"},  {"OTC", "830799", "0.830799"},
        {"OTC", "700001", "0.700001"}, {"OTC", "ABC", "0.ABC"},        {"OTC", "300750", "0.300750"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cn::EastMoneyCnAdapter::secid_for(em_test::cn(c.exchange, c.code)), c.secid)
            << c.exchange << ":" << c.code;
}

TEST(EastmoneyRows, ShanghaiCalendarDatesAndMidnights) {
    // 23:59 and 00:00 Shanghai fall on different dates.
    EXPECT_EQ(cn::utc_ms_to_shanghai_yyyymmdd(sh(2025, 3, 7, 23, 59)), "20250307");
    // This moment is 16:00 UTC on 03-07, so a date taken from UTC would still be the seventh.
    EXPECT_EQ(cn::utc_ms_to_shanghai_yyyymmdd(sh(2025, 3, 8, 0, 0)), "20250308");
    // Both times of the day fall back to the same midnight, the value at which the drawing runs
    // further down start.
    EXPECT_EQ(cn::session_midnight(sh(2025, 3, 7, 9, 30)).value(), sh(2025, 3, 7));
    EXPECT_EQ(cn::session_midnight(sh(2025, 3, 7, 23, 59)).value(), sh(2025, 3, 7));
    // The largest 64-bit time lies beyond any date the calendar can express, and adding the
    // Shanghai offset to it would overflow. The answer must be an error and not a wrapped date.
    const auto far = cn::session_midnight(std::numeric_limits<std::int64_t>::max());
    ASSERT_FALSE(far);
    EXPECT_EQ(far.error(), DataHubError::parse("Cannot verify the native A-share drawing price history"));
}

// ---- minute price scale ----

Bar bar(double o, double h, double l, double c, double v = 1) {
    // The time stays 0 because the scale tests look at prices and volumes alone.
    return Bar{0, o, h, l, c, v};
}

TEST(EastmoneyPriceScale, OneEntryConvertsOnlyItsOwnPrice) {
    // Each pair is an unadjusted bar and its adjusted counterpart. The scale counts in whole units
    // of the last decimal, here cents: 10.00 and 9.50 become 1000 and 950, which gives the offset
    // of -50.
    const std::pair<Bar, Bar> pairs[] = {{bar(10.00, 10.00, 10.00, 10.00, 1), bar(9.50, 9.5, 9.5, 9.5, 2)}};
    const auto s = cn::PriceScale::from_native(pairs, 2);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->scale, 1.0);
    EXPECT_EQ((*s)->offset, -50.0);
    EXPECT_EQ((*s)->price(10.00).value(), 9.50);
    // One point fixes no slope, so even a neighbour one cent away is refused instead of being
    // shifted by the same -50.
    for (const double p : {10.01, 9.99}) {
        const auto v = (*s)->price(p);
        ASSERT_FALSE(v) << p;
        EXPECT_EQ(v.error(), DataHubError::parse("Waiting for an updated A-share minute price reference"));
    }
}

TEST(EastmoneyPriceScale, SlopeAndOffsetComeFromTheBoundsOfAllEntries) {
    // Keys 1000 and 1100 to 1050 and 1155: slope between 1.04 and 1.06.
    const std::pair<Bar, Bar> pairs[] = {{bar(10.00, 11, 9, 10, 1), bar(10.50, 11, 9, 10, 2)},
                                         {bar(11.00, 11, 9, 10, 1), bar(11.55, 11, 9, 10, 2)}};
    const auto s = cn::PriceScale::from_native(pairs, 2);
    ASSERT_TRUE(s);
    // Each adjusted price is rounded and may be off by half a cent. The rise of 105 over 100 cents
    // can thus be 104 to 106, and the middle of these bounds is 1.05. The offset follows as 1050 -
    // 1.05 × 1000 = 0.
    EXPECT_NEAR((*s)->scale, 1.05, 1e-12);
    EXPECT_NEAR((*s)->offset, 0.0, 1e-9);
    // 10.50 is not an entry of the table but lies between two, so the line is used: 1050 × 1.05 =
    // 1102.5 cents, rounded to 11.03.
    EXPECT_EQ((*s)->price(10.50).value(), std::round(1050 * 1.05) / 100);
    // Volumes that differ let the opens alone in.
    EXPECT_EQ((*s)->table.size(), 2u);
}

TEST(EastmoneyPriceScale, EqualVolumesAddEveryPriceAndConflictsFail) {
    // Both bars have volume 5, so open, high, low and close all become entries: 1000 to 900, 1020
    // to 920, 990 to 890 and 1010 to 910.
    const std::pair<Bar, Bar> good[] = {{bar(10.00, 10.20, 9.90, 10.10, 5), bar(9.00, 9.20, 8.90, 9.10, 5)}};
    const auto s = cn::PriceScale::from_native(good, 2);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->table.size(), 4u);
    // Only the close of 10.10 is in the table; the other three prices go through the fitted line,
    // which lowers them by 1.00. apply() changes the bar in place and leaves its volume alone.
    Bar minute = bar(10.05, 10.15, 9.95, 10.10);
    ASSERT_TRUE((*s)->apply(minute));
    EXPECT_EQ(minute, bar(9.05, 9.15, 8.95, 9.10));

    // The same key 1000 is paired with 900 and with 901. One unadjusted price cannot have two
    // adjusted values, so no scale is returned, and none is returned for an empty input either.
    const std::pair<Bar, Bar> conflict[] = {{bar(10.00, 10, 10, 10, 1), bar(9.00, 9, 9, 9, 2)},
                                            {bar(10.00, 10, 10, 10, 1), bar(9.01, 9, 9, 9, 2)}};
    const auto bad = cn::PriceScale::from_native(conflict, 2);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              DataHubError::parse("No consistent native reference for adjusted A-share minutes"));
    EXPECT_FALSE(cn::PriceScale::from_native({}, 2));
}

// ---- fit and drawing basis history ----

TEST(EastmoneyDrawingHistory, FitOfRoundedPrices) {
    // The pairs are points of a line y = slope × x + offset, and the result is (slope, offset).
    // The second argument is the price step to which the values were rounded.
    const cn::PricePair doubled[] = {{1.00, 2.00}, {2.00, 4.00}};
    const auto f = cn::fit_rounded_prices(doubled, 0.01);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, std::pair(2.0, 0.0));

    const cn::PricePair near_one[] = {{10.00, 10.00}, {20.00, 20.005}};
    const auto g = cn::fit_rounded_prices(near_one, 0.01);
    ASSERT_TRUE(g);
    // The points alone would give a slope of 1.0005, but a slope of exactly 1 also fits within the
    // rounding and is taken. The differences 0 and 0.005 then give the offset in their middle,
    // 0.0025.
    EXPECT_EQ(g->first, 1.0);
    EXPECT_NEAR(g->second, 0.0025, 1e-9);

    // The same x has two y values 0.02 apart. Rounding to 0.01 can explain a gap of one step at
    // most, so no line fits.
    const cn::PricePair spread[] = {{5.00, 1.00}, {5.00, 1.02}};
    EXPECT_FALSE(cn::fit_rounded_prices(spread, 0.01));
    EXPECT_FALSE(cn::fit_rounded_prices({}, 0.01));
}

// The forward quotes hang on this projection's snapping to the grid.
TEST(EastmoneyDrawingHistory, AnchorProjectionSnapsPricesOnTheGrid) {
    using B = kx_model::DrawingPriceBasis;
    // The price is carried from the first basis to the second, with 100 steps per unit. A price on
    // the grid lands on the grid: 10.07 / 3 = 3.3567 becomes 3.36. One off the grid, such as
    // 10.004, is projected without rounding.
    EXPECT_EQ(kx_model::project_anchor_price(10.00, B{1, 0}, B{0.5, 0}, 100), 5.00);
    EXPECT_DOUBLE_EQ(kx_model::project_anchor_price(10.004, B{1, 0}, B{0.5, 0}, 100), 5.002);
    EXPECT_EQ(kx_model::project_anchor_price(10.07, B{1, 0}, B{1.0 / 3, 0}, 100), 3.36);
    // A basis of scale 0 cannot be inverted and a NaN offset gives no price, so both calls return
    // the price unchanged.
    EXPECT_EQ(kx_model::project_anchor_price(10.00, B{0, 0}, B{0.5, 0}, 100), 10.00);
    EXPECT_EQ(kx_model::project_anchor_price(10.00, B{1, NAN}, B{0.5, 0}, 100), 10.00);
}

// Joins the three series by position, so they must hold the same dates and equally many rows: the
// loop runs over the unadjusted rows and indexes the other two without a check.
std::vector<cn::ReferenceDay> days_of(const em_test::ThreeSeries& s) {
    const auto raw = cn::parse_em_klines(s.raw, 101).value();
    const auto hfq = cn::parse_em_klines(s.hfq, 101).value();
    const auto qfq = cn::parse_em_klines(s.qfq, 101).value();
    std::vector<cn::ReferenceDay> out;
    for (std::size_t i = 0; i < raw.size(); ++i)
        out.push_back({raw[i], hfq[i], qfq[i]});
    return out;
}

TEST(EastmoneyDrawingHistory, DividendAndSplitGiveThreeRunsAndTheInexactDaysQuotes) {
    const auto days = days_of(em_test::dividend_and_split());
    const auto h = cn::build_drawing_history(days, 2);
    ASSERT_TRUE(h) << h.error().message();
    // `through` is the open time of the last day, 09:30, whereas the runs below start at midnight
    // of their first day.
    EXPECT_EQ(h->through, sh(2024, 1, 17, 9, 30));
    EXPECT_EQ(h->precision, 2u);
    ASSERT_EQ(h->raw.size(), 3u);
    // A run's basis turns a back-adjusted price into the unadjusted one. The dividend takes off
    // 0.50, giving 1 and -0.5. The split then halves the result, (p - 0.5) / 2, giving 0.5 and
    // -0.25.
    const struct {
        std::int64_t from;
        double scale, offset;
    } runs[] = {{sh(2024, 1, 2), 1.0, 0.0}, {sh(2024, 1, 8), 1.0, -0.5}, {sh(2024, 1, 12), 0.5, -0.25}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(h->raw[i].from, runs[i].from) << i;
        EXPECT_NEAR(h->raw[i].basis.scale, runs[i].scale, 1e-9) << i;
        EXPECT_NEAR(h->raw[i].basis.offset, runs[i].offset, 1e-9) << i;
    }
    // The forward series agrees with the unadjusted one on the latest days, so its basis is that
    // of the last run.
    EXPECT_EQ(h->forward, h->raw.back().basis);
    using Q = kx_model::ForwardQuotePair;
    // Each pair is a forward price and its back-adjusted price. These days are listed because the
    // line falls between two cents: 10.11 × 0.5 - 0.25 = 4.805, quoted as 4.81. All four prices of
    // such a day are kept, including exact ones such as 10.20 to 4.85.
    const std::vector<kx_model::ForwardQuoteDay> quotes = {
        {sh(2024, 1, 3), {Q{4.81, 10.11}, Q{4.78, 10.05}, Q{4.88, 10.25}, Q{4.85, 10.20}}},
        {sh(2024, 1, 10), {Q{4.98, 10.45}, Q{4.95, 10.40}, Q{5.05, 10.60}, Q{5.00, 10.50}}},
        {sh(2024, 1, 11), {Q{5.03, 10.55}, Q{4.95, 10.40}, Q{5.05, 10.60}, Q{4.98, 10.45}}},
    };
    EXPECT_EQ(h->forward_quotes, quotes);
}

TEST(EastmoneyDrawingHistory, AnUnadjustedHistoryIsOneIdentityRun) {
    auto s = em_test::dividend_and_split();
    s.hfq = s.raw;
    s.qfq = s.raw;
    // One run needs the prices of one line: the first four days alone.
    s.raw.resize(4);
    // All three series are cut to the same length, as days_of() relies on it.
    s.hfq.resize(4);
    s.qfq.resize(4);
    const auto h = cn::build_drawing_history(days_of(s), 2);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->raw.size(), 1u);
    EXPECT_EQ(h->raw[0].from, sh(2024, 1, 2));
    EXPECT_EQ(h->raw[0].basis, (kx_model::DrawingPriceBasis{1.0, 0.0}));
    EXPECT_EQ(h->forward, (kx_model::DrawingPriceBasis{1.0, 0.0}));
    // The identity gives every forward price exactly, so there is nothing to store as a quote.
    EXPECT_TRUE(h->forward_quotes.empty());
}

TEST(EastmoneyDrawingHistory, ARefitOverOneBackAdjustedPriceFailsInsteadOfDividingByZero) {
    // Suspended days: every price the same, and a forward series the raw basis does not give.
    std::vector<cn::ReferenceDay> days;
    for (int d = 2; d <= 4; ++d) {
        // Unadjusted and back-adjusted prices are both 10, so identity explains them, but it gives
        // 10 where the forward series says 9.5. A new fit would have to divide by the spread of
        // the back-adjusted prices, which is 0.
        const Bar raw{sh(2024, 1, d, 9, 30), 10, 10, 10, 10, 0};
        Bar qfq = raw;
        qfq.open = qfq.high = qfq.low = qfq.close = 9.5;
        days.push_back({raw, raw, qfq});
    }
    const auto h = cn::build_drawing_history(days, 2);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), DataHubError::parse("Cannot verify the native A-share drawing price history"));
    // No days at all is an error too, not an empty history.
    EXPECT_FALSE(cn::build_drawing_history({}, 2));
}

TEST(EastmoneyDrawingHistory, ALastRunOfSuspendedDaysTakesTheForwardScale) {
    // Back-adjusted = 2 × unadjusted and forward = back-adjusted / 2 + 0.01, then a suspension at
    // the last close whose back-adjusted price leaves that line: a run of its own, a plain shift.
    std::vector<cn::ReferenceDay> days;
    const double opens[] = {10.00, 10.40, 10.20, 10.60};
    // Four days with different prices fix the slope. On the first, an open of 10.00 stands against
    // 20.00 back-adjusted and 10.01 forward, so the bases are (0.5, 0) for the unadjusted and
    // (0.5, 0.01) for the forward prices.
    for (int i = 0; i < 4; ++i) {
        const double o = opens[i];
        const Bar raw{sh(2024, 1, 2 + i, 9, 30), o, o + 0.2, o - 0.2, o + 0.1, 1};
        const Bar hfq{raw.time, 2 * o, 2 * (o + 0.2), 2 * (o - 0.2), 2 * (o + 0.1), 1};
        const Bar qfq{raw.time, o + 0.01, o + 0.21, o - 0.19, o + 0.11, 1};
        days.push_back({raw, hfq, qfq});
    }
    const std::int64_t t = sh(2024, 1, 8, 9, 30);
    // The earlier line would give 21.70 / 2 = 10.85 instead of 10.70, so a second run starts. The
    // forward line still holds: 10.85 + 0.01 = 10.86.
    days.push_back({Bar{t, 10.70, 10.70, 10.70, 10.70, 0}, Bar{t, 21.70, 21.70, 21.70, 21.70, 0},
                    Bar{t, 10.86, 10.86, 10.86, 10.86, 0}});
    const auto h = cn::build_drawing_history(days, 2);
    ASSERT_TRUE(h) << h.error().message();
    ASSERT_EQ(h->raw.size(), 2u);
    EXPECT_EQ(h->raw.back().from, sh(2024, 1, 8));
    EXPECT_NEAR(h->forward.scale, 0.5, 1e-9);
    EXPECT_NEAR(h->forward.offset, 0.01, 1e-9);
    // One price cannot fix a slope, so the run takes the forward scale itself, which is why the
    // comparison is exact. Its offset is then 10.70 - 0.5 × 21.70 = -0.15.
    EXPECT_EQ(h->raw.back().basis.scale, h->forward.scale);
    EXPECT_NEAR(h->raw.back().basis.offset, -0.15, 1e-9);
}

} // namespace
