/*
 * Feeds literal JSON text to read_chart, read_quotes, read_spark and read_custom_spark, then
 * checks either the decoded records or the fault that comes back. Small builders wrap a fragment
 * in the fixed outer text, so a table row shows just the part under test. Fault rows of the chart,
 * quote and spark readers go through one shared check of category, message, line and column.
 * Columns are counted over the whole built text, so changing a builder's wording moves the
 * expected numbers. The tests share no state and can run in any order.
 */
#include "kx_adapters/yahoo/records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace yahoo_records_test {

namespace y = kx_adapters::yahoo;
namespace json = kx_model::json;
using json::Category;

namespace {

// A chart document whose first result's meta, timestamp, indicators and extra members are
// given as JSON text.
std::string chart(const std::string& result) {
    // The text before the fragment is 20 characters long, so a fragment starts at column 21. The
    // columns expected for one-line faults rest on this: {"indicators":{}} has 17 characters,
    // which puts its closing brace at column 37.
    return R"({"chart":{"result":[)" + result + "]}}";
}
// The members are pasted straight after the fixed dataGranularity, so non-empty text must bring
// its own leading comma. After chart() has wrapped the result, that comma lands at column 52; with
// ,"symbol":7 the digit is then at column 62.
std::string result_with_meta(const std::string& meta_members) {
    return R"({"meta":{"dataGranularity":"1d")" + meta_members + R"(},"indicators":{}})";
}

// One faulty input and the error expected for it. The tables fill it by position, so reordering
// the fields would silently change what a row means wherever the types still convert.
struct Fault {
    const char* name;
    std::string doc;
    Category category;
    std::size_t line;
    // Where the reader stood when it gave up, counted from 1 within the line. It is 0 when the
    // fault is raised before a character has been consumed, as with the empty body.
    std::size_t column;
    // Compared in full and without the position, so any rewording in the reader has to be repeated
    // in the tables.
    std::string message;
};

// Uses EXPECT throughout, so one wrong row reports all its differences at once and the caller's
// loop goes on to the next row. The row name is the only link from a failure back to its table
// entry.
void expect_fault(const Fault& c, const json::Error& e) {
    EXPECT_EQ(e.category, c.category) << c.name << ": " << e.to_string();
    EXPECT_EQ(e.message, c.message) << c.name;
    EXPECT_EQ(e.line, c.line) << c.name << ": " << e.to_string();
    EXPECT_EQ(e.column, c.column) << c.name << ": " << e.to_string();
}

} // namespace

TEST(YahooChartRecords, ReadsTheDocumentShape) {
    // The blanks, newline and tab after the closing brace belong to the test: trailing whitespace
    // is accepted, whereas a second value after the root is refused as trailing characters.
    const std::string doc = R"({"chart":{"result":[{
        "meta":{"regularMarketTime":1700000000,"regularMarketPrice":187,"fulldayPrice":187.5,
                "regularMarketVolume":12345,"symbol":"AAPL","dataGranularity":"1m","exchangeName":"NMS",
                "currentTradingPeriod":{"regular":{"start":1,"end":2,"gmtoffset":-18000}},
                "tradingPeriods":{"regular":[[{"start":3,"end":4}]],"pre":[[{"start":1,"end":3}]]}},
        "timestamp":[1700000000,1700000060,1700000120],
        "indicators":{"quote":[{"open":[1.5,null,2],"close":[1,2],"volume":[100,null,7.5]}],
                      "adjclose":[{"adjclose":[1,2,3]}]},
        "events":{"splits":{"1":{"date":10,"numerator":4,"denominator":1,"splitRatio":"4:1"},
                            "1":{"date":11,"numerator":2,"denominator":1}},
                  "dividends":{"9":{"date":9,"amount":0.24}}}
      }],"error":null}}  )"
                            "\n\t ";
    auto r = y::read_chart(doc);
    // ASSERT leaves the test at once, which keeps the dereferences below from running on an error
    // or an empty optional. EXPECT is used where later checks can still go on.
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->chart.result);
    ASSERT_EQ(r->chart.result->size(), 1u);
    const auto& res = r->chart.result->front();
    EXPECT_EQ(res.meta.regular_market_time, 1700000000);
    EXPECT_EQ(res.meta.regular_market_price, 187.0); // an integer where a double is expected
    EXPECT_EQ(res.meta.regular_market_volume, 12345.0);
    EXPECT_EQ(res.meta.symbol, "AAPL");
    EXPECT_EQ(res.meta.data_granularity, "1m");
    EXPECT_EQ(res.meta.regular_market_day_high, std::nullopt);
    ASSERT_TRUE(res.meta.current_trading_period);
    // The JSON session also carries gmtoffset, yet the record equals one built from start and end
    // alone, so that member has no effect. The outer parentheses keep the macro from splitting its
    // arguments at the comma inside the braces.
    EXPECT_EQ(res.meta.current_trading_period->regular, (y::YahooSession{1, 2}));
    EXPECT_EQ(res.meta.current_trading_period->pre, std::nullopt);
    ASSERT_TRUE(res.meta.trading_periods);
    // The object form of tradingPeriods selects the extended shape. The accessor returns a
    // pointer, so it is checked before use.
    const auto* ext = res.meta.trading_periods->extended();
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->regular, (y::YahooSessionLists{{{3, 4}}}));
    EXPECT_EQ(ext->pre, (y::YahooSessionLists{{{1, 3}}}));
    // Lists missing from an extended calendar read as empty, unlike the missing pre session of
    // currentTradingPeriod above, which reads as nullopt.
    EXPECT_TRUE(ext->post.empty());
    EXPECT_TRUE(ext->overnight.empty());
    EXPECT_EQ(res.timestamp, (std::vector<std::int64_t>{1700000000, 1700000060, 1700000120}));
    ASSERT_EQ(res.indicators.quote.size(), 1u);
    const auto& q = res.indicators.quote.front();
    // Nulls stay at their places; columns of different lengths are kept as sent.
    EXPECT_EQ(q.open, (std::vector<std::optional<double>>{1.5, std::nullopt, 2.0}));
    // Here close has two entries for three timestamps, so code that pairs a column with the times
    // by index has to check both sizes.
    EXPECT_EQ(q.close, (std::vector<std::optional<double>>{1.0, 2.0}));
    EXPECT_TRUE(q.high.empty());
    EXPECT_EQ(q.volume, (std::vector<std::optional<double>>{100.0, std::nullopt, 7.5}));
    ASSERT_TRUE(res.events && res.events->splits && res.events->dividends);
    // The input holds two splits under the key "1", and they collapse into a single map entry.
    ASSERT_EQ(res.events->splits->size(), 1u);
    EXPECT_EQ(res.events->splits->at("1").date, 11); // the later entry of a repeated key
    // Exact comparison of doubles works here because the text 0.24 and the literal 0.24 both have
    // to round to the same nearest double.
    EXPECT_EQ(res.events->dividends->at("9").amount, 0.24);
}

// Records may also arrive as arrays, with the members in a fixed order. For a chart result that
// order is meta, timestamp, indicators, events, which is why the positional row has four elements
// with null in the second and fourth places. In [[]] the outer array is the chart body and the
// inner one its empty result list.
TEST(YahooChartRecords, AbsentAndEmptyParts) {
    struct Case {
        const char* name;
        std::string doc;
        // Keeps a missing or null list (nullopt) apart from a list that is present but empty (0).
        std::optional<std::size_t> results; // none: no result list
    } cases[] = {
        {"no result", R"({"chart":{"error":{"code":"Not Found"}}})", std::nullopt},
        {"null result", R"({"chart":{"result":null}})", std::nullopt},
        {"empty result", R"({"chart":{"result":[]}})", 0},
        {"positional body", R"({"chart":[[]]})", 0},
        {"positional result", chart(R"([{"dataGranularity":"1d"},null,{"quote":[]},null])"), 1},
    };
    for (const auto& c : cases) {
        auto r = y::read_chart(c.doc);
        ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
        if (!c.results) {
            EXPECT_FALSE(r->chart.result) << c.name;
        } else {
            ASSERT_TRUE(r->chart.result) << c.name;
            EXPECT_EQ(r->chart.result->size(), *c.results) << c.name;
        }
    }

    // With no added members, meta holds just dataGranularity, which is enough for a valid result.
    // Empty indicators then give an empty quote list, while the missing timestamp stays an unset
    // optional.
    auto empty_ind = y::read_chart(chart(result_with_meta("")));
    ASSERT_TRUE(empty_ind);
    EXPECT_TRUE(empty_ind->chart.result->front().indicators.quote.empty());
    EXPECT_FALSE(empty_ind->chart.result->front().timestamp);

    // An empty object inside quote still counts as one series, with five empty columns. That
    // differs from the case above, where there is no series at all.
    auto one_series =
        y::read_chart(chart(R"({"meta":{"dataGranularity":"1d"},"indicators":{"quote":[{}]}})"));
    ASSERT_TRUE(one_series);
    ASSERT_EQ(one_series->chart.result->front().indicators.quote.size(), 1u);
    const auto& s = one_series->chart.result->front().indicators.quote.front();
    EXPECT_TRUE(s.open.empty() && s.high.empty() && s.low.empty() && s.close.empty() && s.volume.empty());

    // Defaulted lists at the end of the positional form may be left off.
    auto positional = y::read_chart(
        chart(R"({"meta":{"dataGranularity":"1d"},"indicators":[[[[1.5,null],[2]]]],"timestamp":null})"));
    // Read from the outside in, the brackets are the indicators, the quote list, one series and
    // its columns. The first column, [1.5,null], becomes open and the second, [2], becomes high;
    // the columns left off, such as volume, read as empty.
    ASSERT_TRUE(positional) << positional.error().to_string();
    const auto& p = positional->chart.result->front().indicators.quote.front();
    EXPECT_EQ(p.open, (std::vector<std::optional<double>>{1.5, std::nullopt}));
    EXPECT_EQ(p.high, (std::vector<std::optional<double>>{2.0}));
    EXPECT_TRUE(p.volume.empty());
}

// The JSON type picks the shape: an array gives the plain calendar, an object the extended one,
// and null none. This holds for empty values too, so [] and {} end up in different shapes.
TEST(YahooChartRecords, TradingCalendarShapes) {
    struct Case {
        const char* name;
        const char* value;
        int shape; // 0 plain, 1 extended, -1 none
        // Size of the outer list, where an empty inner list counts as well: [[[1,2],{...}],[]]
        // gives 2. For the extended shape it is the size of regular alone, so the row with regular
        // and pre expects 1.
        std::size_t lists;
    } cases[] = {
        {"plain", R"([[{"start":1,"end":2}]])", 0, 1},
        {"plain positional session", R"([[[1,2],{"start":3,"end":4}],[]])", 0, 2},
        {"empty array", "[]", 0, 0},
        {"object with two lists", R"({"regular":[[{"start":1,"end":2}]],"pre":[]})", 1, 1},
        {"empty object", "{}", 1, 0},
        {"null", "null", -1, 0},
    };
    for (const auto& c : cases) {
        // The explicit std::string is needed because the literal and c.value are both character
        // pointers, which cannot be added.
        auto r = y::read_chart(chart(result_with_meta(std::string(R"(,"tradingPeriods":)") + c.value)));
        ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
        const auto& tp = r->chart.result->front().meta.trading_periods;
        if (c.shape < 0) {
            EXPECT_FALSE(tp) << c.name;
            // Without a calendar there is nothing to dereference, so the shape checks below must
            // be skipped.
            continue;
        }
        ASSERT_TRUE(tp) << c.name;
        EXPECT_EQ(tp->is_regular(), c.shape == 0) << c.name;
        // Each accessor is dereferenced only in the branch that is_regular() selects, since the
        // other shape is not held.
        const std::size_t lists = tp->is_regular() ? tp->regular()->size() : tp->extended()->regular.size();
        EXPECT_EQ(lists, c.lists) << c.name;
    }
}

// Each fault: its category, the place where the reader stood, and the message.
TEST(YahooChartRecords, FaultsWithCategoryLineAndColumn) {
    // The calendar is tried against its shapes as a whole, so this message replaces the inner
    // reason, such as a missing end or a repeated key. The position is then one past the calendar:
    // the text "x" ends at column 72 and the fault is reported at 73.
    const std::string untagged = "data did not match any variant of untagged enum YahooTradingCalendar";
    const Fault cases[] = {
        {"root without chart", "{\n  \"charts\": {}\n}", Category::Data, 3, 1, "missing field `chart`"},
        {"result without meta", chart(R"({"indicators":{}})"), Category::Data, 1, 37, "missing field `meta`"},
        {"result without indicators", chart(R"({"meta":{"dataGranularity":"1d"}})"), Category::Data, 1, 53,
         "missing field `indicators`"},
        {"meta without dataGranularity", chart(R"({"meta":{"symbol":"A"},"indicators":{}})"), Category::Data,
         1, 42, "missing field `dataGranularity`"},
        {"null dataGranularity", chart(R"({"meta":{"dataGranularity":null},"indicators":{}})"),
         Category::Data, 1, 51, "invalid type: null, expected a string"},
        {"null quote", chart(R"({"meta":{"dataGranularity":"1d"},"indicators":{"quote":null}})"),
         Category::Data, 1, 79, "invalid type: null, expected a sequence"},
        {"null in timestamp",
         chart(R"({"meta":{"dataGranularity":"1d"},"timestamp":[1,null],"indicators":{}})"), Category::Data,
         1, 72, "invalid type: null, expected i64"},
        {"float time",
         "{\"chart\":{\"result\":[{\"meta\":{\n\"regularMarketTime\":1700000000.0,"
         "\"dataGranularity\":\"1d\"},\"indicators\":{}}]}}",
         Category::Data, 2, 32, "invalid type: floating point `1700000000.0`, expected i64"},
        {"time above i64", chart(result_with_meta(R"(,"regularMarketTime":9223372036854775808)")),
         Category::Data, 1, 91, "invalid value: integer `9223372036854775808`, expected i64"},
        {"text for a price", chart(result_with_meta(R"(,"regularMarketPrice":"187")")), Category::Data, 1, 78,
         "invalid type: string \"187\", expected f64"},
        {"number for a text", chart(result_with_meta(R"(,"symbol":7)")), Category::Data, 1, 62,
         "invalid type: integer `7`, expected a string"},
        {"wrong type under a meta member read whenever present",
         chart(result_with_meta(R"(,"regularMarketDayHigh":true)")), Category::Data, 1, 79,
         "invalid type: boolean `true`, expected f64"},
        {"meta twice", chart(R"({"meta":{"dataGranularity":"1d"},"meta":{},"indicators":{}})"),
         Category::Data, 1, 59, "duplicate field `meta`"},
        {"session without end (current)",
         chart(result_with_meta(R"(,"currentTradingPeriod":{"pre":{"start":1}})")), Category::Data, 1, 93,
         "missing field `end`"},
        {"session without end (calendar)", chart(result_with_meta(R"(,"tradingPeriods":[[{"start":1}]])")),
         Category::Data, 1, 85, untagged},
        {"duplicate key in calendar",
         chart(result_with_meta(R"(,"tradingPeriods":[[{"start":1,"end":2,"end":3}]])")), Category::Data, 1,
         101, untagged},
        {"null list in extended calendar", chart(result_with_meta(R"(,"tradingPeriods":{"pre":null})")),
         Category::Data, 1, 82, untagged},
        {"text calendar", chart(result_with_meta(R"(,"tradingPeriods":"x")")), Category::Data, 1, 73,
         untagged},
        {"float in calendar session",
         chart(result_with_meta(R"(,"tradingPeriods":[[{"start":1.0,"end":2}]])")), Category::Data, 1, 95,
         untagged},
        {"split without numerator",
         chart(
             R"({"meta":{"dataGranularity":"1d"},"indicators":{},"events":{"splits":{"1":{"date":1,"denominator":2}}}})"),
         Category::Data, 1, 119, "missing field `numerator`"},
        {"short positional result", chart(R"([{"dataGranularity":"1d"}])"), Category::Data, 1, 46,
         "invalid length 1, expected struct YahooChartResult with 4 elements"},
        {"empty positional body", R"({"chart":[]})", Category::Data, 1, 11,
         "invalid length 0, expected struct YahooChartBody with 1 element"},
        {"malformed value under an unknown key", chart(result_with_meta(R"(,"extra":{"a":[1,}})")),
         Category::Syntax, 1, 69, "expected value"},
        {"second document", "{\"chart\":{}}\n{}", Category::Syntax, 2, 1, "trailing characters"},
        {"trailing comma", R"({"chart":{"result":[],}})", Category::Syntax, 1, 23, "trailing comma"},
        {"number out of range", chart(result_with_meta(R"(,"regularMarketPrice":1e400)")), Category::Syntax,
         1, 78, "number out of range"},
        {"truncated", R"({"chart":{"result":[{"meta")", Category::Eof, 1, 27, "EOF while parsing an object"},
        {"empty body", "", Category::Eof, 1, 0, "EOF while parsing a value"},
        {"html", "<html><body>busy</body></html>", Category::Syntax, 1, 1, "expected value"},
    };
    // The row with the malformed value under an unknown key shows that skipped values are still
    // parsed: its fault stands at the brace after the comma, column 69.
    for (const auto& c : cases) {
        auto r = y::read_chart(c.doc);
        ASSERT_FALSE(r) << c.name;
        expect_fault(c, r.error());
    }
}

TEST(YahooChartRecords, NestingLimits) {
    // Far above the limit of 127, so a reader that recursed through skipped values without
    // counting them would go 100,000 levels down.
    const std::size_t deep = 100'000;
    // Skipped values count towards the nesting limit like read ones, and cost no stack.
    const std::string skipped =
        chart(result_with_meta(",\"extra\":" + std::string(deep, '[') + std::string(deep, ']')));
    auto refused = y::read_chart(skipped);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().category, Category::Syntax);
    EXPECT_EQ(refused.error().message, "recursion limit exceeded");

    // Unclosed hostile nesting ends in the same clean fault.
    auto unclosed = y::read_chart(R"({"chart":{"result":[{"meta":{"dataGranularity":"1d"},"extra":)" +
                                  std::string(deep, '['));
    // Syntax rather than Eof shows that the limit is reached before the end of the input is
    // noticed.
    ASSERT_FALSE(unclosed);
    EXPECT_EQ(unclosed.error().category, Category::Syntax);
    EXPECT_EQ(unclosed.error().message, "recursion limit exceeded");

    // What is read may nest 127 levels deep, the buffered calendar included: the root, chart,
    // result list, result and meta take five, so 122 nested lists still parse (and then match
    // neither calendar shape) while 123 open the 128th level.
    const auto calendar = [](std::size_t lists) {
        return y::read_chart(chart(
            result_with_meta(",\"tradingPeriods\":" + std::string(lists, '[') + std::string(lists, ']'))));
    };
    auto deepest = calendar(122);
    ASSERT_FALSE(deepest);
    // Data means the text was parsed to its end and then failed to match: 5 + 122 = 127 levels are
    // still allowed.
    EXPECT_EQ(deepest.error().category, Category::Data);
    EXPECT_EQ(deepest.error().message,
              "data did not match any variant of untagged enum YahooTradingCalendar");
    // 123 lists make 5 + 123 = 128 levels, the first depth refused. The much larger count must
    // give the same fault, not a different failure.
    for (std::size_t lists : {123u, 100'000u}) {
        auto too_deep = calendar(lists);
        ASSERT_FALSE(too_deep);
        EXPECT_EQ(too_deep.error().category, Category::Syntax) << lists;
        EXPECT_EQ(too_deep.error().message, "recursion limit exceeded") << lists;
    }
}

TEST(YahooQuoteRecords, QuoteAnswers) {
    auto rows = y::read_quotes(R"({"quoteResponse":{"result":[
        {"symbol":"AAPL","regularMarketPrice":190.5,"regularMarketTime":1700000000,
         "exchangeDataDelayedBy":0,"marketState":"CLOSED","longName":"Apple Inc."},
        {"symbol":"MSFT"}],"error":null}})");
    ASSERT_TRUE(rows) << rows.error().to_string();
    ASSERT_EQ(rows->quote_response.result.size(), 2u);
    const auto& a = rows->quote_response.result[0];
    EXPECT_EQ(a.symbol, "AAPL");
    EXPECT_EQ(a.regular_market_price, 190.5);
    EXPECT_EQ(a.regular_market_time, 1700000000);
    // A delay of 0 is a value that was sent, and must stay distinct from the missing delay in the
    // second row.
    EXPECT_EQ(a.exchange_data_delayed_by, 0u);
    EXPECT_EQ(a.market_state, "CLOSED");
    const auto& m = rows->quote_response.result[1];
    EXPECT_EQ(m.symbol, "MSFT");
    // A row needs nothing but its symbol; the other members stay unset instead of becoming zero or
    // empty text.
    EXPECT_FALSE(m.regular_market_price || m.regular_market_time || m.regular_market_previous_close ||
                 m.pre_market_price || m.pre_market_time || m.post_market_price || m.post_market_time ||
                 m.exchange_data_delayed_by || m.market_state);

    auto none = y::read_quotes(R"({"quoteResponse":{"result":[]}})");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->quote_response.result.empty());

    // The first two rows share column 31 for different reasons: in one it is the brace closing
    // quoteResponse after result was not found, in the other the last letter of null. Unlike in a
    // chart body, result is required here and may not be null.
    const Fault faults[] = {
        {"no result", R"({"quoteResponse":{"error":null}})", Category::Data, 1, 31, "missing field `result`"},
        {"null result", R"({"quoteResponse":{"result":null}})", Category::Data, 1, 31,
         "invalid type: null, expected a sequence"},
        {"row without symbol", R"({"quoteResponse":{"result":[{"regularMarketPrice":1}]}})", Category::Data,
         1, 52, "missing field `symbol`"},
        {"negative delay", R"({"quoteResponse":{"result":[{"symbol":"A","exchangeDataDelayedBy":-1}]}})",
         Category::Data, 1, 68, "invalid value: integer `-1`, expected u32"},
        {"delay above u32",
         R"({"quoteResponse":{"result":[{"symbol":"A","exchangeDataDelayedBy":4294967296}]}})",
         Category::Data, 1, 76, "invalid value: integer `4294967296`, expected u32"},
        {"fractional time", R"({"quoteResponse":{"result":[{"symbol":"A","regularMarketTime":1.5}]}})",
         Category::Data, 1, 65, "invalid type: floating point `1.5`, expected i64"},
    };
    for (const auto& c : faults) {
        auto r = y::read_quotes(c.doc);
        ASSERT_FALSE(r) << c.name;
        expect_fault(c, r.error());
    }
    // The largest value a u32 holds, one below the refused 4294967296, so the two together pin the
    // exact bound.
    auto max_delay =
        y::read_quotes(R"({"quoteResponse":{"result":[{"symbol":"A","exchangeDataDelayedBy":4294967295}]}})");
    ASSERT_TRUE(max_delay);
    EXPECT_EQ(max_delay->quote_response.result[0].exchange_data_delayed_by, 4294967295u);
}

TEST(YahooSparkRecords, PublicAndCustomAnswers) {
    // Each response entry is a full chart result and follows the same rules, including the
    // required dataGranularity. An empty response list is accepted, as for MSFT.
    auto spark = y::read_spark(R"({"spark":{"result":[
        {"symbol":"AAPL","response":[{"meta":{"symbol":"AAPL","dataGranularity":"5m"},
            "timestamp":[1,2],"indicators":{"quote":[{"close":[1.5,null]}]}}]},
        {"symbol":"MSFT","response":[]}],"error":null}})");
    ASSERT_TRUE(spark) << spark.error().to_string();
    ASSERT_EQ(spark->spark.result.size(), 2u);
    EXPECT_EQ(spark->spark.result[0].response.front().meta.data_granularity, "5m");
    EXPECT_EQ(spark->spark.result[0].response.front().indicators.quote.front().close,
              (std::vector<std::optional<double>>{1.5, std::nullopt}));
    EXPECT_TRUE(spark->spark.result[1].response.empty());

    auto custom =
        y::read_custom_spark(R"({"AAPL":{"timestamp":[1,2],"close":[1.5,null],"chartPreviousClose":1,
        "previousClose":2,"symbol":"AAPL"},"MSFT":{},"MSFT":{"previousClose":3},"BRK-B":{}})");
    ASSERT_TRUE(custom) << custom.error().to_string();
    // Four entries were sent, but MSFT appears twice, so three tickers remain.
    ASSERT_EQ(custom->size(), 3u);
    const auto& a = custom->at("AAPL");
    EXPECT_EQ(a.timestamp, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(a.close, (std::vector<std::optional<double>>{1.5, std::nullopt}));
    EXPECT_EQ(a.chart_previous_close, 1.0);
    EXPECT_EQ(custom->at("MSFT").previous_close, 3.0); // the later value of a repeated ticker
    const auto& b = custom->at("BRK-B");
    // A ticker with an empty object keeps its place in the map with all members unset, so callers
    // must test them before use.
    EXPECT_FALSE(b.timestamp || b.close || b.chart_previous_close || b.previous_close);

    auto empty = y::read_custom_spark("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // In the last row meta lacks dataGranularity and the result lacks indicators. Meta is finished
    // first, so its fault is the one reported, at column 56 where meta closes.
    const Fault faults[] = {
        {"series without response", R"({"spark":{"result":[{"symbol":"A"}]}})", Category::Data, 1, 34,
         "missing field `response`"},
        {"null response", R"({"spark":{"result":[{"symbol":"A","response":null}]}})", Category::Data, 1, 49,
         "invalid type: null, expected a sequence"},
        {"chart result rules inside a series",
         R"({"spark":{"result":[{"symbol":"A","response":[{"meta":{}}]}]}})", Category::Data, 1, 56,
         "missing field `dataGranularity`"},
    };
    for (const auto& c : faults) {
        auto r = y::read_spark(c.doc);
        ASSERT_FALSE(r) << c.name;
        expect_fault(c, r.error());
    }
    // The array root is refused before its bracket is consumed, hence column 0.
    const Fault custom_faults[] = {
        {"null timestamp entry", R"({"A":{"timestamp":[1,null]}})", Category::Data, 1, 25,
         "invalid type: null, expected i64"},
        {"custom root not a map", R"([1])", Category::Data, 1, 0, "invalid type: sequence, expected a map"},
    };
    for (const auto& c : custom_faults) {
        auto r = y::read_custom_spark(c.doc);
        ASSERT_FALSE(r) << c.name;
        expect_fault(c, r.error());
    }
}

} // namespace yahoo_records_test
