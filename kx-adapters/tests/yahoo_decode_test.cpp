/*
 * Checks how Yahoo chart JSON becomes bars, using hand-built documents and no network. The
 * decoding tests pass text through read_chart and then parse_yahoo_bars, and compare either the
 * resulting bars or the exact error message. The split tests skip the JSON: they hand ready-made
 * bars to intraday_share_units, which rewrites them in place using a daily reference and a map of
 * session periods. Row times are given in New York time and held as milliseconds, while the JSON
 * carries seconds.
 */
#include "kx_adapters/yahoo/decode.hpp"
#include "kx_adapters/yahoo/sessions.hpp"

#include "kx_datahub/daily_reference.hpp"

#include "yahoo_test_util.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace y = kx_adapters::yahoo;
using kx_model::Bar;
using kx_model::SessionKind;
using yahoo_test::chart_doc;
using yahoo_test::ny;
using yahoo_test::Row;
using yahoo_test::row;

namespace {

// A parse failure is recorded with EXPECT rather than ASSERT, because this helper returns a value.
// The caller then carries on with an empty response instead of dereferencing a failed result.
y::YahooChartResponse doc_of(const std::string& text) {
    auto r = y::read_chart(text);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : y::YahooChartResponse{};
}

// Folds success and failure into one string, so a test can expect "no error" or a full message
// with the same comparison.
std::string decode_error(const std::string& text, std::string_view interval) {
    auto r = y::parse_yahoo_bars(doc_of(text), interval);
    return r ? std::string("no error") : r.error().message();
}

// A meta member announcing a regular period in whole seconds.
std::string regular_period(std::int64_t start_ms, std::int64_t end_ms) {
    // The leading comma lets the text be appended inside a meta object that already has a member.
    // Doubled braces are fmt's escape for literal ones.
    return fmt::format(R"(,"currentTradingPeriod":{{"regular":{{"start":{},"end":{}}}}})", start_ms / 1000,
                       end_ms / 1000);
}

} // namespace

// Unreserved characters pass through encoding unchanged, and the rest become %XX with uppercase
// hex digits. Interval parsing gives a value only for whole minutes or hours.
TEST(YahooDecode, PctEncodeAndIntervalMinutes) {
    EXPECT_EQ(y::pct_encode("AAPL"), "AAPL");
    EXPECT_EQ(y::pct_encode("BRK-B.A_~z9"), "BRK-B.A_~z9");
    EXPECT_EQ(y::pct_encode("^GSPC"), "%5EGSPC");
    EXPECT_EQ(y::pct_encode("a b/c?d&e"), "a%20b%2Fc%3Fd%26e");
    // One three-byte UTF-8 character becomes three escapes, since encoding works on bytes and not
    // on characters.
    EXPECT_EQ(y::pct_encode("\xE6\xAF\x94"), "%E6%AF%94");
    EXPECT_EQ(y::pct_encode(""), "");

    // Signs are accepted but need digits after them, and other units give no value. The last two
    // rows separate two overflow points: the largest 64-bit number is still valid as minutes, but
    // as hours it parses and then overflows when multiplied by 60.
    struct Case {
        const char* text;
        std::optional<std::int64_t> minutes;
    } cases[] = {
        {"1m", 1},
        {"5m", 5},
        {"15m", 15},
        {"60m", 60},
        {"1h", 60},
        {"+5m", 5},
        {"-5m", -5},
        {"1d", std::nullopt},
        {"1wk", std::nullopt},
        {"1mo", std::nullopt},
        {"m", std::nullopt},
        {"+m", std::nullopt},
        {"5 m", std::nullopt},
        {"", std::nullopt},
        {"99999999999999999999m", std::nullopt},
        {"9223372036854775807m", 9223372036854775807},
        {"9223372036854775807h", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(y::interval_minutes(c.text), c.minutes) << c.text;
}

// Separates documents that are errors from documents that are merely empty. An empty or absent
// result list fails, while a result without a quote block succeeds with no bars.
TEST(YahooDecode, DocumentLevelOutcomes) {
    EXPECT_EQ(decode_error(R"({"chart":{"result":[]}})", "1d"),
              "upstream parse error: empty Yahoo Finance chart result");
    EXPECT_EQ(decode_error(R"({"chart":{}})", "1d"),
              "upstream parse error: empty Yahoo Finance chart result");
    auto no_quote = y::parse_yahoo_bars(
        doc_of(R"({"chart":{"result":[{"meta":{"dataGranularity":"1d"},"timestamp":[1],"indicators":{}}]}})"),
        "1d");
    ASSERT_TRUE(no_quote);
    EXPECT_TRUE(no_quote->empty());

    const std::int64_t t = ny(2024, 6, 12, 10, 0);
    const std::string one_row = chart_doc("1h", {row(t, 1, 1, 1, 1, 1)});
    // 1h and 60m name the same granularity, so either may answer a request for the other.
    EXPECT_EQ(decode_error(one_row, "60m"), "no error");
    EXPECT_EQ(decode_error(chart_doc("60m", {row(t, 1, 1, 1, 1, 1)}), "1h"), "no error");
    // The granularity is compared even when the chart has no rows, so a wrong interval is not
    // mistaken for an empty answer.
    EXPECT_EQ(decode_error(chart_doc("1m", {}), "5m"),
              "upstream parse error: Yahoo returned 1m for requested 5m");
    EXPECT_EQ(decode_error(chart_doc("1d", {}), "1wk"),
              "upstream parse error: Yahoo returned 1d for requested 1wk");
}

TEST(YahooDecode, IntradayRowsOnTheSessionGrid) {
    const std::int64_t open = ny(2024, 6, 12, 9, 30);
    const std::int64_t close = ny(2024, 6, 12, 16, 0);
    const std::vector<Row> rows = {
        row(ny(2024, 6, 12, 3, 0), 1, 1, 1, 1, 1),  // outside every period
        row(open, 10, 11, 9, 10.5, 100),            // on the grid
        row(ny(2024, 6, 12, 9, 32), 1, 1, 1, 1, 1), // not a multiple of 5 minutes from 09:30
        row(ny(2024, 6, 12, 9, 35), 10, 12, 10, 11, 50),
        Row{ny(2024, 6, 12, 9, 40), "10", "10", "10", "null", "5"}, // no close: skipped
        row(ny(2024, 6, 12, 17, 0), 1, 1, 1, 1, 1),                 // post-market, nothing reported
    };
    // Only the regular period is announced here, so the 03:00 and 17:00 rows belong to no period
    // and are dropped without an error.
    auto bars = y::parse_yahoo_bars(doc_of(chart_doc("5m", rows, regular_period(open, close))), "5m");
    ASSERT_TRUE(bars) << bars.error().message();
    EXPECT_EQ(*bars,
              (std::vector<Bar>{{open, 10, 11, 9, 10.5, 100}, {ny(2024, 6, 12, 9, 35), 10, 12, 10, 11, 50}}));

    // The grid runs from each period's own start: a pre period at 04:03 puts 04:08 on it.
    const std::string pre = fmt::format(R"(,"currentTradingPeriod":{{"pre":{{"start":{},"end":{}}}}})",
                                        ny(2024, 6, 12, 4, 3) / 1000, open / 1000);
    // 04:05 is two minutes after the period's start and is dropped, while 04:08 is exactly five
    // minutes after it and stays. A grid aligned to the clock would choose the other row.
    auto pre_bars = y::parse_yahoo_bars(
        doc_of(chart_doc(
            "5m", {row(ny(2024, 6, 12, 4, 5), 1, 1, 1, 1, 1), row(ny(2024, 6, 12, 4, 8), 2, 2, 2, 2, 2)},
            pre)),
        "5m");
    ASSERT_TRUE(pre_bars);
    ASSERT_EQ(pre_bars->size(), 1u);
    EXPECT_EQ(pre_bars->front().time, ny(2024, 6, 12, 4, 8));
}

// A row without a close is skipped, but a missing volume or an inconsistent price range fails the
// whole document. The messages give the row's time in seconds, as in the JSON.
TEST(YahooDecode, RowFaults) {
    const std::int64_t t = ny(2024, 6, 12, 10, 0);
    const std::int64_t s = t / 1000;
    struct Case {
        const char* name;
        Row r;
        std::string message;
    } cases[] = {
        {"volume null", Row{t, "1", "2", "0.5", "1.5", "null"}, fmt::format("missing Yahoo volume at {}", s)},
        {"high below close", row(t, 1, 1.2, 0.5, 1.5, 1), fmt::format("invalid Yahoo OHLCV at {}", s)},
        {"low above open", row(t, 1, 2, 1.1, 1.5, 1), fmt::format("invalid Yahoo OHLCV at {}", s)},
        {"negative volume", row(t, 1, 2, 0.5, 1.5, -1), fmt::format("invalid Yahoo OHLCV at {}", s)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode_error(chart_doc("1d", {c.r}), "1d"), "upstream parse error: " + c.message) << c.name;

    // A column shorter than the timestamps counts as missing at the rows past its end.
    const std::string short_volume =
        R"({"chart":{"result":[{"meta":{"dataGranularity":"1d"},"timestamp":[1,2],)"
        R"("indicators":{"quote":[{"open":[1,1],"high":[1,1],"low":[1,1],"close":[1,1],)"
        R"("volume":[5]}]}}]}})";
    // The first row has its volume of 5 and passes. The error names 2 because that is the second
    // row's raw timestamp, not its index.
    EXPECT_EQ(decode_error(short_volume, "1d"), "upstream parse error: missing Yahoo volume at 2");
}

// The input arrives as b, a, b. The output is ordered by time, and the row with price 2 wins over
// the later one with price 3, so ordering must not swap rows of equal time.
TEST(YahooDecode, EqualTimesKeepTheFirstRow) {
    const std::int64_t a = ny(2024, 6, 11, 9, 30);
    const std::int64_t b = ny(2024, 6, 12, 9, 30);
    auto bars = y::parse_yahoo_bars(
        doc_of(chart_doc("1d", {row(b, 2, 2, 2, 2, 2), row(a, 1, 1, 1, 1, 1), row(b, 3, 3, 3, 3, 3)})), "1d");
    ASSERT_TRUE(bars);
    EXPECT_EQ(*bars, (std::vector<Bar>{{a, 1, 1, 1, 1, 1}, {b, 2, 2, 2, 2, 2}}));
}

// Only blank cells of the current day's row are filled from the meta, and reported values are
// kept. A row whose open is blank, or whose close cannot be filled, is skipped rather than
// reported as a fault.
TEST(YahooDecode, TodaysDailyRowIsCompletedFromTheMeta) {
    const std::int64_t yesterday = ny(2024, 6, 11, 9, 30);
    const std::int64_t today = ny(2024, 6, 12, 9, 30);
    // The market time is 11:00 while the row is stamped 09:30, so the two are matched by day and
    // not by exact time.
    const std::string live =
        fmt::format(R"(,"regularMarketTime":{},"regularMarketPrice":101,"regularMarketDayHigh":102,)"
                    R"("regularMarketDayLow":98,"regularMarketVolume":5000)",
                    ny(2024, 6, 12, 11, 0) / 1000);
    // In the first case the close becomes the meta price 101. The high takes the day high 102 and
    // is then raised to the open, giving 103, while the reported low 99 and volume 10 stay.
    struct Case {
        const char* name;
        Row today_row;
        std::string meta;
        std::optional<Bar> expected; // none: the row is skipped
    } cases[] = {
        {"close and high missing", Row{today, "103", "null", "99", "null", "10"}, live,
         Bar{today, 103, 103, 99, 101, 10}},
        {"everything but the open missing", Row{today, "100", "null", "null", "null", "null"}, live,
         Bar{today, 100, 102, 98, 101, 5000}},
        {"open missing is never filled", Row{today, "null", "null", "null", "null", "null"}, live,
         std::nullopt},
        {"complete row unchanged", row(today, 100, 105, 95, 104, 7), live, Bar{today, 100, 105, 95, 104, 7}},
        {"no meta prices: skipped", Row{today, "100", "101", "99", "null", "1"}, "", std::nullopt},
        {"non-positive meta price ignored", Row{today, "100", "101", "99", "null", "1"},
         fmt::format(R"(,"regularMarketTime":{},"regularMarketPrice":0)", today / 1000), std::nullopt},
        {"close filled widens the range", Row{today, "100", "100.5", "99.5", "null", "1"},
         fmt::format(R"(,"regularMarketTime":{},"regularMarketPrice":101)", today / 1000),
         Bar{today, 100, 101, 99.5, 101, 1}},
    };
    // A complete row for the day before goes first in each document. It must come through
    // untouched, and it makes a skipped row show up as a size of one instead of an empty result.
    for (const auto& c : cases) {
        auto bars = y::parse_yahoo_bars(
            doc_of(chart_doc("1d", {row(yesterday, 1, 2, 0.5, 1.5, 9), c.today_row}, c.meta)), "1d");
        ASSERT_TRUE(bars) << c.name << ": " << bars.error().message();
        ASSERT_GE(bars->size(), 1u) << c.name;
        EXPECT_EQ(bars->front(), (Bar{yesterday, 1, 2, 0.5, 1.5, 9})) << c.name;
        if (c.expected) {
            ASSERT_EQ(bars->size(), 2u) << c.name;
            EXPECT_EQ(bars->back(), *c.expected) << c.name;
        } else {
            EXPECT_EQ(bars->size(), 1u) << c.name;
        }
    }
    // A filled close widens high and low, but only a filled high or low is also held to the
    // open: a reported high below the open stays a fault.
    const Row bad_high{today, "100", "99.8", "99", "null", "1"};
    // The close is filled with 99.5, which the reported high of 99.8 already covers. The high is
    // still under the open of 100, so the row fails.
    EXPECT_EQ(decode_error(chart_doc("1d", {bad_high},
                                     fmt::format(R"(,"regularMarketTime":{},"regularMarketPrice":99.5)",
                                                 today / 1000)),
                           "1d"),
              fmt::format("upstream parse error: invalid Yahoo OHLCV at {}", today / 1000));

    // Only the row of the meta's day is completed.
    auto older = y::parse_yahoo_bars(
        doc_of(chart_doc("1d", {Row{yesterday, "1", "null", "1", "null", "1"}}, live)), "1d");
    // The older row's blank close cannot borrow the current price of 101. The row is skipped, and
    // the call still succeeds with no bars.
    ASSERT_TRUE(older);
    EXPECT_TRUE(older->empty());
}

namespace {

// Shared input for the split tests. Each call builds new values, so a test can change one copy of
// the bars and compare it with a fresh one.
struct SplitFixture {
    // A 2-for-1 split effective on Thursday 2024-06-13: Wednesday's intraday bars arrive on
    // the new share basis (about 50) while its daily bar is on its own day's basis (about 100).
    std::int64_t wed = ny(2024, 6, 12, 9, 30);
    std::int64_t thu = ny(2024, 6, 13, 9, 30);
    kx_model::SymbolId id = kx_model::SymbolId::make(kx_model::Market::Us, "NASDAQ", "ACME").value();

    // Wednesday's low and high are parameters because they form the range that decides which share
    // basis the intraday bars are on.
    kx_datahub::DailyReference reference(double wed_low, double wed_high, double num = 2.0,
                                         double den = 1.0) const {
        std::vector<Bar> daily = {{ny(2024, 6, 11, 9, 30), 100, 101, 99, 100, 1000},
                                  {wed, 100, wed_high, wed_low, 100, 1000},
                                  {thu, 50, 51, 49, 50, 2000}};
        std::vector<kx_model::CorporateAction> actions = {{id, thu, 0.0, num, den}};
        return kx_datahub::DailyReference::make(std::move(daily), std::move(actions));
    }
    // Maps each period's start to its end and kind. Only regular sessions are listed, which leaves
    // the bar an hour before Wednesday's open outside them.
    y::PeriodMap periods() const {
        return {{wed, {wed + y::kDefaultRegularMs, SessionKind::Regular}},
                {thu, {thu + y::kDefaultRegularMs, SessionKind::Regular}}};
    }
    std::vector<Bar> bars() const {
        return {
            {wed - 3'600'000, 10, 10, 10, 10, 1}, // pre-market outlier: no witness
            {wed, 49.8, 50.2, 49.6, 50.0, 400},
            {wed + 300'000, 50.0, 50.4, 49.9, 50.1, 600},
            {thu, 50.0, 50.5, 49.5, 50.2, 300}, // after the split: never tested
        };
    }
};

} // namespace

// Wednesday's regular bars span 49.6 to 50.4, far below the daily range of 99 to 101. Multiplied
// by the split factor 2 they span 99.2 to 100.8 and fit, so prices are doubled and volumes halved.
TEST(YahooDecode, SplitDayShareUnits) {
    const SplitFixture f;
    auto bars = f.bars();
    ASSERT_TRUE(y::intraday_share_units(bars, f.reference(99.0, 101.0), f.periods()));
    // The pre-market bar has no say in the decision, but it is rescaled along with the rest of its
    // day.
    EXPECT_EQ(bars[0], (Bar{f.wed - 3'600'000, 20, 20, 20, 20, 0.5}));
    EXPECT_EQ(bars[1], (Bar{f.wed, 99.6, 100.4, 99.2, 100.0, 200}));
    EXPECT_EQ(bars[2], (Bar{f.wed + 300'000, 100.0, 100.8, 99.8, 100.2, 300}));
    EXPECT_EQ(bars[3], f.bars()[3]);

    // Bars already on the day's basis stay as they are.
    auto own_basis = f.bars();
    // Doubles only Wednesday's two regular bars. They then fit the daily range as they are, and a
    // second doubling would put them near 200, so the call must change nothing.
    for (std::size_t i = 1; i < 3; ++i) {
        own_basis[i].open *= 2;
        own_basis[i].high *= 2;
        own_basis[i].low *= 2;
        own_basis[i].close *= 2;
    }
    auto kept = own_basis;
    ASSERT_TRUE(y::intraday_share_units(kept, f.reference(99.0, 101.0), f.periods()));
    EXPECT_EQ(kept, own_basis);

    // The tolerance band: low x 0.99999 - 0.01 and high x 1.00001 + 0.01.
    auto edge = f.bars();
    // The lower limit is 99 x 0.99999 - 0.01 = 98.98901, or 49.494505 before doubling. The tiny
    // offsets put one low just inside and the other just outside, so rounding does not decide the
    // result.
    edge[1].low = (99.0 * 0.99999 - 0.01) / 2 + 1e-9;
    ASSERT_TRUE(y::intraday_share_units(edge, f.reference(99.0, 101.0), f.periods()));
    auto outside = f.bars();
    outside[1].low = (99.0 * 0.99999 - 0.01) / 2 - 1e-6;
    auto r = y::intraday_share_units(outside, f.reference(99.0, 101.0), f.periods());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              fmt::format("upstream parse error: unverified Yahoo intraday split basis at {}", f.wed));
}

// A day is rewritten only when exactly one basis fits. These messages carry the bar time in
// milliseconds, unlike the row faults, which use seconds.
TEST(YahooDecode, SplitDayFaults) {
    const SplitFixture f;
    const std::string unverified =
        fmt::format("upstream parse error: unverified Yahoo intraday split basis at {}", f.wed);
    // With a range of 40 to 120, both 49.6 to 50.4 and 99.2 to 100.8 fit, so the basis is
    // ambiguous. With 70 to 80, neither does.
    struct Case {
        const char* name;
        kx_datahub::DailyReference reference;
        std::string message;
    } cases[] = {
        {"fits both ways", f.reference(40.0, 120.0), unverified},
        {"fits neither way", f.reference(70.0, 80.0), unverified},
    };
    for (const auto& c : cases) {
        auto bars = f.bars();
        auto r = y::intraday_share_units(bars, c.reference, f.periods());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        EXPECT_EQ(bars, f.bars()) << c.name; // the newer day needed no change
    }

    // No daily bar for the day.
    std::vector<Bar> daily = {{f.thu, 50, 51, 49, 50, 2000}};
    // The split on Thursday still gives Wednesday a factor of 2, but there is no daily bar to test
    // it against. That is an error of its own, not a reason to leave the bars as they are.
    const auto missing = kx_datahub::DailyReference::make(daily, {{f.id, f.thu, 0.0, 2.0, 1.0}});
    auto bars = f.bars();
    auto r = y::intraday_share_units(bars, missing, f.periods());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "upstream parse error: missing Yahoo daily split reference");

    // A factor of exactly one (a split and its reverse) is never tested.
    std::vector<kx_model::CorporateAction> both = {{f.id, f.thu, 0.0, 2.0, 1.0},
                                                   {f.id, f.thu + 1, 0.0, 1.0, 2.0}};
    // The two splits multiply to 2 x 1/2 = 1. This reference also has no daily bar for Wednesday,
    // so success shows that the day was passed over before any lookup.
    const auto neutral = kx_datahub::DailyReference::make({{f.thu, 50, 51, 49, 50, 1}}, both);
    auto untouched = f.bars();
    ASSERT_TRUE(y::intraday_share_units(untouched, neutral, f.periods()));
    EXPECT_EQ(untouched, f.bars());

    // An older day that cannot be settled stops the walk; newer days stay rewritten.
    const std::int64_t tue = ny(2024, 6, 11, 9, 30);
    auto partial = f.bars();
    // Tuesday's price of 30 fits the range of 99 to 101 neither as it is nor doubled to 60.
    // Inserting it at the front moves the other bars up by one, which is why Wednesday's open is
    // read at index 2 below.
    partial.insert(partial.begin(), Bar{tue, 30, 30, 30, 30, 10});
    auto periods = f.periods();
    // Without a regular period of its own, Tuesday's bar could not serve as a witness for its day.
    periods.emplace(tue, std::pair{tue + y::kDefaultRegularMs, SessionKind::Regular});
    auto stopped = y::intraday_share_units(partial, f.reference(99.0, 101.0), periods);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(),
              fmt::format("upstream parse error: unverified Yahoo intraday split basis at {}", tue));
    EXPECT_EQ(partial[0], (Bar{tue, 30, 30, 30, 30, 10}));
    // Days are settled from newest to oldest, so after an error the vector may already be partly
    // rewritten. A caller cannot treat a failed call as having left its input alone.
    EXPECT_EQ(partial[2], (Bar{f.wed, 99.6, 100.4, 99.2, 100.0, 200}));

    // A bar no calendar can place has no trading day.
    std::vector<Bar> unplaceable = {{std::numeric_limits<std::int64_t>::max(), 1, 1, 1, 1, 1}};
    auto no_day = y::intraday_share_units(unplaceable, missing, f.periods());
    ASSERT_FALSE(no_day);
    EXPECT_EQ(no_day.error().message(), "upstream parse error: invalid trading day");

    std::vector<Bar> none;
    // With no bars there is no day to settle, so the call succeeds even though this reference
    // lacks Wednesday.
    EXPECT_TRUE(y::intraday_share_units(none, missing, f.periods()));
}
