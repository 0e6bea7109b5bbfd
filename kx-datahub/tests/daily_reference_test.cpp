/*
 * Exercises DailyReference, which takes raw daily bars and corporate actions through make() and
 * turns them into price and volume factors per day. Two routes are checked from there: adjusted()
 * and adjusted_bar() scale or rebuild bars relative to an anchor, while raw_window() serves
 * unadjusted days, weeks and longer periods. bounds() maps a bar's time and timeframe to a
 * half-open range of day indexes. The tests mostly share a five-day week in which index 0 is
 * Monday and index 4 is Friday, so expected values can be worked out by hand.
 */
#include "kx_datahub/aggregator.hpp"
#include "kx_datahub/daily_reference.hpp"
#include "kx_datahub/provider.hpp"

#include <cmath>
#include <optional>

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

namespace kx_datahub::daily_reference_test {
namespace {
using kx_model::AdjustmentMode;
using kx_model::CorporateAction;

std::int64_t ny(int y, unsigned mo, unsigned d, int h, int mi) {
    using namespace date;
    auto lt = local_days(year(y) / month(mo) / day(d)) + std::chrono::hours(h) + std::chrono::minutes(mi);
    // choose::earliest resolves a local time that the autumn clock change repeats to its first
    // occurrence; without it to_sys would throw for such a time.
    auto st = locate_zone("America/New_York")->to_sys(lt, choose::earliest);
    return std::chrono::duration_cast<std::chrono::milliseconds>(st.time_since_epoch()).count();
}

// Daily bars of Monday 2024-01-08 to Friday 2024-01-12, stamped 09:30 New York.
std::vector<Bar> week_of_days() {
    std::vector<Bar> out;
    for (unsigned d = 8; d <= 12; ++d) {
        // The day number is part of the prices, so a result shows which days it came from: Monday
        // is 108/110/106/109 and Friday 112/114/110/113 as open, high, low and close.
        double p = 100 + d;
        out.push_back({ny(2024, 1, d, 9, 30), p, p + 2, p - 2, p + 1, 1000});
    }
    return out;
}

// Base action that dividend() and the inapplicable-action cases then modify; dividend_per_share
// keeps its default here.
CorporateAction split_2_for_1(std::int64_t ex) {
    CorporateAction a;
    a.symbol_id = *kx_model::SymbolId::from_str("US:NASDAQ:AAPL");
    a.ex_date_utc_ms = ex;
    a.split_numerator = 2;
    a.split_denominator = 1;
    return a;
}

TEST(DailyReference, WithoutActionsEveryFactorIsOne) {
    auto r = DailyReference::make(week_of_days(), {});
    EXPECT_EQ(r.price_factors(), std::vector<double>(5, 1.0));
    std::vector<Bar> intraday = {{ny(2024, 1, 9, 10, 0), 1, 2, 0.5, 1.5, 10}};
    EXPECT_EQ(r.adjusted(intraday, Timeframe::M5, Market::Us, AdjustmentMode::Qfq), intraday);
    // Time 0 lies before the first day, so anchor() must also answer when no day starts at or
    // before the time.
    EXPECT_EQ(r.anchor(0, Timeframe::D1, Market::Us, AdjustmentMode::Qfq), std::make_pair(1.0, 1.0));
    auto empty = DailyReference::make({}, {});
    EXPECT_EQ(empty.anchor(0, Timeframe::D1, Market::Us, AdjustmentMode::Qfq), std::make_pair(1.0, 1.0));
    EXPECT_EQ(empty.adjusted(intraday, Timeframe::M5, Market::Us, AdjustmentMode::Qfq), intraday);
}

// The ex-date, Tuesday the 16th, is later than the last bar on Friday the 12th. A sixth time is
// added for it, which gives Friday a price factor of 0.5 and a volume factor of 2, while the
// appended day has 1 and 1.
TEST(DailyReference, FutureSplitAppendsADayAndAdjustsEarlierBars) {
    const std::int64_t ex = ny(2024, 1, 16, 0, 0);
    auto r = DailyReference::make(week_of_days(), {split_2_for_1(ex)});
    ASSERT_EQ(r.times().size(), 6u);
    EXPECT_EQ(r.times().back(), ex);
    std::vector<Bar> intraday = {{ny(2024, 1, 12, 10, 0), 100, 102, 98, 101, 10},
                                 {ny(2024, 1, 16, 10, 0), 50, 51, 49, 50.5, 20}};
    // QFQ anchors on the last bar, here one on the appended day. Friday's close becomes 101 x 0.5
    // = 50.5 and its volume 10 x 2 = 20.
    auto adj = r.adjusted(intraday, Timeframe::M5, Market::Us, AdjustmentMode::Qfq);
    ASSERT_EQ(adj.size(), 2u);
    EXPECT_DOUBLE_EQ(adj[0].close, 50.5);
    EXPECT_DOUBLE_EQ(adj[0].volume, 20);
    EXPECT_EQ(adj[1], intraday[1]);
    // HFQ anchors on the first day whatever the time
    EXPECT_EQ(r.anchor(ny(2024, 1, 16, 10, 0), Timeframe::M5, Market::Us, AdjustmentMode::Hfq),
              std::make_pair(r.price_factors()[0], r.volume_factors()[0]));
    // two actions on one future ex-date append one day
    auto two = DailyReference::make(week_of_days(), {split_2_for_1(ex), split_2_for_1(ex)});
    EXPECT_EQ(two.times().size(), 6u);
}

TEST(DailyReference, FutureActionsThatCannotApplyAppendNoDay) {
    const std::int64_t ex = ny(2024, 1, 16, 0, 0);
    struct Case {
        const char* name;
        double num;
        double den;
        double dividend;
    };
    const Case cases[] = {
        {"zero ratio", 0, 1, 0},
        {"negative ratio", -2, 1, 0},
        {"infinite ratio", 1, 0, 0},
        {"ratio not a number", std::nan(""), 1, 0},
        {"dividend not a number", 1, 1, std::nan("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = split_2_for_1(ex);
        a.split_numerator = c.num;
        a.split_denominator = c.den;
        // Set in each case, so a bad ratio comes with a dividend of 0 and the bad dividend with a
        // neutral 1:1 ratio. Each action thus has a single reason not to apply.
        a.dividend_per_share = c.dividend;
        auto r = DailyReference::make(week_of_days(), {a});
        EXPECT_EQ(r.times().size(), 5u);
        EXPECT_EQ(r.bars(), week_of_days());
    }
}

// Resetting the numerator to 1 over the denominator of 1 makes the split neutral and leaves the
// dividend as the only effect.
CorporateAction dividend(std::int64_t ex, double per_share) {
    auto a = split_2_for_1(ex);
    a.split_numerator = 1;
    a.dividend_per_share = per_share;
    return a;
}

// The last daily bar closes at 113. Future actions append their ex-dates; the close carried
// to the next appended day is what the next action's factor is computed from.
TEST(DailyReference, FutureActionsCarryTheAdjustedCloseToLaterActions) {
    const std::int64_t d16 = ny(2024, 1, 16, 0, 0);
    const std::int64_t d17 = ny(2024, 1, 17, 0, 0);
    struct Case {
        const char* name;
        std::vector<CorporateAction> actions;
        std::size_t days;
        // price factors of the last real day and of the appended days
        std::vector<double> tail;
        // Dividends leave volumes alone, so a 2 appears only on the last real day, and only where
        // a split follows it.
        std::vector<double> volume_tail;
    };
    // A dividend contributes (close - dividend) / close, and a day's price factor is the product
    // over the actions after it. In the second case 0.113 is a tenth of 1.13, so the 16th gets 0.9
    // and Friday 0.01 x 0.9 = 0.009. The negative dividend still appends its day but hands on 113
    // unchanged, so the 17th yields 100 / 113 for both entries before it.
    const Case cases[] = {
        {"a plain dividend", {dividend(d16, 5)}, 6, {108.0 / 113, 1}, {1, 1}},
        // 113 - 200 is below 1% of 113: the day closes at 1.13, and the next action sees 1.13
        {"a dividend above the close keeps 1% of it",
         {dividend(d16, 200), dividend(d17, 0.113)},
         7,
         {0.01 * 0.9, 0.9, 1},
         {1, 1, 1}},
        {"a negative dividend counts as none",
         {dividend(d16, -3), dividend(d17, 13)},
         7,
         {100.0 / 113, 100.0 / 113, 1},
         {1, 1, 1}},
        // the split and the dividend on one day leave one appended day closing at 56.5 - 3 = 53.5;
        // the dividend of the day after is taken from that close
        {"a second action on the same future day",
         {split_2_for_1(d16), dividend(d16, 3), dividend(d17, 1)},
         7,
         {53.5 / 113 * 52.5 / 53.5, 52.5 / 53.5, 1},
         {2, 1, 1}},
        {"the order of the list does not matter",
         {dividend(d17, 1), split_2_for_1(d16), dividend(d16, 3)},
         7,
         {53.5 / 113 * 52.5 / 53.5, 52.5 / 53.5, 1},
         {2, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = DailyReference::make(week_of_days(), c.actions);
        ASSERT_EQ(r.times().size(), c.days);
        // Appended days exist in times() and in the factors but not in bars(), so an index valid
        // for the first two can lie past the end of bars().
        EXPECT_EQ(r.bars(), week_of_days());
        // Index of Friday, the last real day. The expected lists run from here to the end: 4 + 2 =
        // 6 entries or 4 + 3 = 7.
        const std::size_t first = 4;
        // Has to stop the test on a mismatch, because the loop below indexes up to the last of
        // these entries.
        ASSERT_EQ(r.price_factors().size(), c.days);
        for (std::size_t i = 0; i < c.tail.size(); ++i) {
            // Price factors are products of quotients whose rounding depends on the order of
            // operations, hence the tolerance.
            EXPECT_NEAR(r.price_factors()[first + i], c.tail[i], 1e-12) << "entry " << first + i;
            EXPECT_DOUBLE_EQ(r.volume_factors()[first + i], c.volume_tail[i]) << "entry " << first + i;
        }
        // The first appended day is stamped with the ex-date itself, midnight here, and not with a
        // 09:30 open.
        EXPECT_EQ(r.times()[5], d16);
    }
}

// Custom timeframes of several days: whole days bucket like weeks (2024-01-08, 10 and 12 open
// two-day periods), other lengths group the days by their equity bucket.
TEST(DailyReference, CustomMultiDayTimeframes) {
    using U = kx_model::CustomTimeframeUnit;
    const Timeframe two_days = *Timeframe::from_parts(2, U::Day);
    const Timeframe hours36 = *Timeframe::from_parts(36, U::Hour);
    // Equals the stamp of Thursday's bar, so no day is appended. The 8th to 10th get factors 0.5
    // and 2, the 11th and 12th get 1 and 1.
    const std::int64_t ex = ny(2024, 1, 11, 9, 30);
    // a 2-for-1 split inside the week: the days before it are halved
    auto r = DailyReference::make(week_of_days(), {split_2_for_1(ex)});
    using Range = std::pair<std::size_t, std::size_t>;
    struct BoundsCase {
        const char* name;
        Timeframe tf;
        std::int64_t time;
        Range range;
    };
    // The ranges exclude their end: {2, 4} is the 10th and 11th, {4, 5} the 12th alone, {0, 0}
    // nothing. The 11th is a real day, but it lies inside the period opened on the 10th and so
    // opens none itself.
    const BoundsCase bounds_cases[] = {
        {"two days from their start", two_days, ny(2024, 1, 10, 9, 30), {2, 4}},
        {"the last, short period", two_days, ny(2024, 1, 12, 9, 30), {4, 5}},
        {"not a period start", two_days, ny(2024, 1, 11, 9, 30), {0, 0}},
        {"before every day", two_days, ny(2024, 1, 4, 9, 30), {0, 0}},
    };
    for (const auto& c : bounds_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r.bounds(c.time, c.tf, Market::Us), c.range);
    }

    // 36 hours is not a whole number of days: every day lies in the range of its own bucket,
    // and the ranges of the buckets cover the days once each, in order.
    std::size_t covered = 0;
    // The loop jumps from one range to the next. ASSERT_GT must end the test on an empty range, or
    // i would never advance.
    for (std::size_t i = 0; i < r.bars().size();) {
        const std::int64_t g = equity_bucket(r.bars()[i].time, hours36, Market::Us);
        auto [s, e] = r.bounds(g, hours36, Market::Us);
        SCOPED_TRACE(i);
        ASSERT_EQ(s, i);
        ASSERT_GT(e, s);
        covered += e - s;
        i = e;
    }
    EXPECT_EQ(covered, r.bars().size());

    // A two-day bar across the split is rebuilt from the adjusted days, whatever it carried.
    const std::int64_t start = ny(2024, 1, 10, 9, 30);
    // The ones must not survive. The high is max(112 x 0.5, 113) = 113, the low min(108 x 0.5,
    // 109) = 54 and the volume 1000 x 2 + 1000 = 3000.
    Bar carried{start, 1, 1, 1, 1, 1};
    const auto anchor = r.anchor(ny(2024, 1, 12, 9, 30), two_days, Market::Us, AdjustmentMode::Qfq);
    EXPECT_EQ(anchor, std::make_pair(1.0, 1.0));
    // day 10: 110/112/108/111 x 0.5, day 11: 111/113/109/112
    EXPECT_EQ(r.adjusted_bar(carried, two_days, Market::Us, anchor), (Bar{start, 55, 113, 54, 112, 3000}));
    // a time that opens no period scales the bar by its day's factor
    Bar off{ny(2024, 1, 9, 9, 30), 10, 10, 10, 10, 10};
    EXPECT_EQ(r.adjusted_bar(off, two_days, Market::Us, anchor), (Bar{off.time, 5, 5, 5, 5, 20}));

    // adjusted() of a two-day list anchors on its last bar
    std::vector<Bar> periods = {{ny(2024, 1, 8, 9, 30), 0, 0, 0, 0, 0}, carried};
    // The last period opens on the 10th with factor 0.5 and ends on the 11th with factor 1. The
    // expected values need an anchor of 1, that of the period's last day; anchoring on its first
    // day would double the prices.
    auto adjusted = r.adjusted(periods, two_days, Market::Us, AdjustmentMode::Qfq);
    ASSERT_EQ(adjusted.size(), 2u);
    // Days 8 and 9 halved: open 108 to 54, high 111 to 55.5, low 106 to 53, close 110 to 55. The
    // volume is 2 x 1000 x 2 = 4000.
    EXPECT_EQ(adjusted[0], (Bar{ny(2024, 1, 8, 9, 30), 54, 55.5, 53, 55, 4000}));
    EXPECT_EQ(adjusted[1], (Bar{start, 55, 113, 54, 112, 3000}));

    // raw_window builds the same periods from the raw days
    BarRequest req{*kx_model::SymbolId::from_str("US:NASDAQ:AAPL"), two_days, 10};
    req.from_ms = ny(2024, 1, 1, 0, 0);
    // The split plays no part here: the second period opens at 110 rather than 55 and has volume
    // 2000 rather than 3000.
    auto raw = r.raw_window(req);
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_EQ(raw[0], (Bar{ny(2024, 1, 8, 9, 30), 108, 111, 106, 110, 2000}));
    EXPECT_EQ(raw[1], (Bar{start, 110, 113, 108, 112, 2000}));
    EXPECT_EQ(raw[2], (Bar{ny(2024, 1, 12, 9, 30), 112, 114, 110, 113, 1000}));
    // Without from_ms the limit counts back from the newest period, the short one included, so the
    // period of the 8th drops out.
    BarRequest newest{req.symbol, two_days, 2};
    auto last_two = r.raw_window(newest);
    ASSERT_EQ(last_two.size(), 2u);
    EXPECT_EQ(last_two[0].time, start);
    EXPECT_EQ(last_two[1].time, ny(2024, 1, 12, 9, 30));
}

// The lookup gives the last day stamped at or before the time, clamped to the first day. One
// minute before Wednesday's stamp is still Tuesday.
TEST(DailyReference, DayLookupAndWeekBounds) {
    auto r = DailyReference::make(week_of_days(), {});
    // before every day: the first day
    EXPECT_EQ(r.day_index(ny(2024, 1, 1, 0, 0)), 0u);
    EXPECT_EQ(r.day_index(ny(2024, 1, 10, 9, 30)), 2u);
    EXPECT_EQ(r.day_index(ny(2024, 1, 10, 9, 29)), 1u);
    EXPECT_EQ(r.day_index(ny(2024, 2, 1, 0, 0)), 4u);
    // a weekly time that does not open a week covers nothing
    EXPECT_EQ(r.bounds(ny(2024, 1, 10, 9, 30), Timeframe::W1, Market::Us),
              std::make_pair(std::size_t{0}, std::size_t{0}));
}

TEST(DailyReference, WeeklyBarsAreRebuiltFromDailyBars) {
    auto r = DailyReference::make(week_of_days(), {});
    const std::int64_t monday = ny(2024, 1, 8, 9, 30);
    EXPECT_EQ(r.bounds(monday, Timeframe::W1, Market::Us), std::make_pair(std::size_t{0}, std::size_t{5}));
    EXPECT_EQ(r.bounds(ny(2024, 1, 9, 9, 30), Timeframe::W1, Market::Us),
              std::make_pair(std::size_t{0}, std::size_t{0}));
    Bar week{monday, 1, 1, 1, 1, 1};
    // Open comes from Monday, close and high from Friday, low from Monday, and the volume is 5 x
    // 1000; the ones in the passed bar are dropped.
    Bar rebuilt = r.adjusted_bar(week, Timeframe::W1, Market::Us, {1.0, 1.0});
    EXPECT_EQ(rebuilt, (Bar{monday, 108, 114, 106, 113, 5000}));
}

TEST(DailyReference, RawWindowBuildsWeeksUpToTheEnd) {
    // three weeks of weekdays
    std::vector<Bar> days;
    for (unsigned d : {8u, 9u, 10u, 11u, 12u, 15u, 16u, 17u, 18u, 19u, 22u, 23u, 24u, 25u, 26u}) {
        days.push_back({ny(2024, 1, d, 9, 30), double(d), double(d) + 1, double(d) - 1, double(d) + 0.5, 1});
    }
    auto r = DailyReference::make(days, {});
    BarRequest req{*kx_model::SymbolId::from_str("US:NASDAQ:AAPL"), Timeframe::W1, 2};
    // The end is inclusive and picks weeks by their opening day without cutting them: the week of
    // the 22nd is kept whole and closes on the 26th at 26.5. The limit of 2 then drops the week of
    // the 8th.
    req.to_ms = ny(2024, 1, 22, 9, 30);
    auto weeks = r.raw_window(req);
    ASSERT_EQ(weeks.size(), 2u);
    EXPECT_EQ(weeks[0], (Bar{ny(2024, 1, 15, 9, 30), 15, 20, 14, 19.5, 5}));
    EXPECT_EQ(weeks[1], (Bar{ny(2024, 1, 22, 9, 30), 22, 27, 21, 26.5, 5}));
    BarRequest daily{req.symbol, Timeframe::D1, 3};
    daily.from_ms = ny(2024, 1, 10, 0, 0);
    auto d3 = r.raw_window(daily);
    ASSERT_EQ(d3.size(), 3u);
    EXPECT_EQ(d3.front().time, ny(2024, 1, 10, 9, 30));
}

TEST(DailyReference, RawWindowEdges) {
    auto r = DailyReference::make(week_of_days(), {});
    const auto sym = *kx_model::SymbolId::from_str("US:NASDAQ:AAPL");
    struct Case {
        const char* name;
        Timeframe tf;
        std::uint32_t limit;
        // Decides which end the limit counts from: absent keeps the newest bars, present keeps the
        // first ones from that time on.
        std::optional<std::int64_t> from;
        std::optional<std::int64_t> to;
        std::vector<std::int64_t> times;
    };
    const Case cases[] = {
        {"no start: the last days",
         Timeframe::D1,
         2,
         std::nullopt,
         std::nullopt,
         {ny(2024, 1, 11, 9, 30), ny(2024, 1, 12, 9, 30)}},
        {"start given: the first days",
         Timeframe::D1,
         2,
         ny(2024, 1, 9, 0, 0),
         std::nullopt,
         {ny(2024, 1, 9, 9, 30), ny(2024, 1, 10, 9, 30)}},
        {"end before start: nothing", Timeframe::D1, 5, ny(2024, 1, 11, 0, 0), ny(2024, 1, 9, 9, 30), {}},
        {"end before every day: nothing", Timeframe::D1, 5, std::nullopt, ny(2024, 1, 1, 0, 0), {}},
        {"start after every day: nothing", Timeframe::W1, 5, ny(2024, 2, 1, 0, 0), std::nullopt, {}},
        {"one week forward", Timeframe::W1, 5, ny(2024, 1, 1, 0, 0), std::nullopt, {ny(2024, 1, 8, 9, 30)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BarRequest req{sym, c.tf, c.limit};
        req.from_ms = c.from;
        req.to_ms = c.to;
        std::vector<std::int64_t> got;
        for (const auto& b : r.raw_window(req)) {
            got.push_back(b.time);
        }
        EXPECT_EQ(got, c.times);
    }
}

// Intraday bars are matched by trading day, not by comparing stamps: 20:00 on the 15th is earlier
// than the appended day's midnight stamp, yet it belongs to index 5.
TEST(DailyReference, UsIntradayBarsBelongToTheirTradingDay) {
    const std::int64_t ex = ny(2024, 1, 16, 0, 0);
    auto r = DailyReference::make(week_of_days(), {split_2_for_1(ex)});
    ASSERT_EQ(r.times().size(), 6u);
    struct Case {
        const char* name;
        std::int64_t time;
        std::size_t day;
    };
    const Case cases[] = {
        {"regular session before the ex-date", ny(2024, 1, 12, 10, 0), 4},
        {"evening belongs to the next weekday", ny(2024, 1, 15, 20, 0), 5},
        {"pre-market belongs to its own date", ny(2024, 1, 16, 5, 0), 5},
        {"before every day", ny(2024, 1, 1, 10, 0), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An intraday bar covers one day. A time before the first day is clamped to {0, 1}, unlike
        // a weekly time that opens no week, which gives an empty range.
        EXPECT_EQ(r.bounds(c.time, Timeframe::M5, Market::Us), std::make_pair(c.day, c.day + 1));
        std::vector<Bar> one = {{c.time, 10, 10, 10, 10, 100}};
        auto adj = r.adjusted(one, Timeframe::M5, Market::Us, AdjustmentMode::Qfq);
        ASSERT_EQ(adj.size(), 1u);
        // The bar's factor is divided by the anchor's, so Friday's 0.5 / 0.5 = 1 leaves even a bar
        // before the split unchanged.
        EXPECT_EQ(adj[0], one[0]) << "a single bar is its own anchor";
        EXPECT_EQ(r.adjusted(one, Timeframe::M5, Market::Us, AdjustmentMode::None), one);
    }
    EXPECT_TRUE(r.adjusted({}, Timeframe::M5, Market::Us, AdjustmentMode::Qfq).empty());
    // an evening bar next to a regular one: the evening one already carries the split
    std::vector<Bar> pair = {{ny(2024, 1, 12, 10, 0), 100, 100, 100, 100, 10},
                             {ny(2024, 1, 15, 20, 0), 50, 50, 50, 50, 20}};
    // If the evening bar were counted to Friday, both bars would share one factor and the first
    // would stay at 100 instead of becoming 50.
    auto adj = r.adjusted(pair, Timeframe::M5, Market::Us, AdjustmentMode::Qfq);
    ASSERT_EQ(adj.size(), 2u);
    EXPECT_DOUBLE_EQ(adj[0].close, 50);
    EXPECT_DOUBLE_EQ(adj[0].volume, 20);
    EXPECT_EQ(adj[1], pair[1]);
}

} // namespace
} // namespace kx_datahub::daily_reference_test
