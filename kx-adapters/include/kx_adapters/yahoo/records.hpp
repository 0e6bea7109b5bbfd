/*
 * Mirrors the JSON answers of the chart, quote and spark endpoints as plain structs and maps each
 * struct to its JSON keys through compile-time tables. A chart body passed to read_chart becomes a
 * YahooChartResponse, whose results carry meta, timestamps, price columns and events; sessions()
 * then turns the periods in meta into a PeriodMap. Public spark series reuse YahooChartResult,
 * while the custom spark answer has a flat item type of its own. The codec half is built from the
 * leaves upward, because a record's codec has to be declared before a table that contains that
 * record uses it. The trading calendar is the one hand-written codec, since its JSON comes in two
 * shapes.
 */
#pragma once
// The documents of the Yahoo Finance chart, quote and spark endpoints as the provider reads
// them. Every key not listed in a record's table is skipped; the first fault fails the whole
// document. Member tables are in declaration order, which is also the order of the
// positional (array) form.

#include "kx_model/json.hpp"
#include "kx_model/session.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kx_adapters::yahoo {

// Trading periods: start (UTC ms) -> (end UTC ms, kind); each period is [start, end).
using PeriodMap = std::map<std::int64_t, std::pair<std::int64_t, kx_model::SessionKind>>;

// ---- chart ------------------------------------------------------------------------------

struct YahooSession {
    // Seconds here, but milliseconds in PeriodMap: a start of 1700000000 has to become
    // 1700000000000 before the two can be compared.
    std::int64_t start = 0; // epoch seconds
    // Epoch seconds like `start`. In a PeriodMap the end is exclusive, so a session whose start
    // equals its end covers no time at all.
    std::int64_t end = 0;
    friend bool operator==(const YahooSession&, const YahooSession&) = default;
};

// One session of each kind at most, unlike the calendar, which holds lists. An absent kind is
// nullopt, which keeps it apart from a session with zero times.
struct YahooTradingPeriod {
    std::optional<YahooSession> regular;
    std::optional<YahooSession> pre;
    std::optional<YahooSession> post;
    std::optional<YahooSession> overnight;
};

using YahooSessionLists = std::vector<std::vector<YahooSession>>;

// The object shape of `tradingPeriods`.
struct YahooExtendedCalendar {
    // The nesting matches the plain-list shape, so both shapes share the YahooSessionLists type
    // and its codec.
    YahooSessionLists regular;
    YahooSessionLists pre;
    YahooSessionLists post;
    YahooSessionLists overnight;
};

// `tradingPeriods`: either a plain list of lists of regular sessions, or the extended object.
// The shape is recognised from the value itself, plain list first.
struct YahooTradingCalendar {
    // The order of the alternatives is part of the contract: is_regular(), regular(), extended()
    // and the codec rely on index 0 being the plain list and index 1 the extended object. A
    // default-built calendar holds an empty plain list, so is_regular() is true for it.
    std::variant<YahooSessionLists, YahooExtendedCalendar> shape;

    bool is_regular() const noexcept { return shape.index() == 0; }
    // Null when the extended object is held. The pointer refers into `shape`, so it must not be
    // used after `shape` is assigned again or the calendar is gone.
    const YahooSessionLists* regular() const noexcept { return std::get_if<0>(&shape); }
    const YahooExtendedCalendar* extended() const noexcept { return std::get_if<1>(&shape); }
};

// The fields are independent optionals, so a caller has to test each one it needs; a price being
// present says nothing about its time, high or low being there.
struct YahooChartMeta {
    std::optional<std::int64_t> regular_market_time; // epoch seconds
    std::optional<double> regular_market_price;
    std::optional<double> fullday_price;
    std::optional<double> regular_market_day_high;
    std::optional<double> regular_market_day_low;
    std::optional<double> regular_market_volume;
    std::optional<double> chart_previous_close;
    std::optional<double> previous_close;
    std::optional<std::string> symbol;
    // The only field of this record that is not optional; a default-built meta holds an empty text
    // here. Compare it with the interval asked for before trusting the bar spacing.
    std::string data_granularity; // the interval the endpoint actually used
    // The second source of sessions(). Because it is applied after the calendar, a period here
    // with the same start as a calendar entry replaces that entry's end and kind.
    std::optional<YahooTradingPeriod> current_trading_period;
    std::optional<YahooTradingCalendar> trading_periods;

    // The reported trading periods: the calendar first (plain lists as REGULAR; else pre,
    // regular, post, overnight), then the current period, later entries replacing earlier
    // ones with the same start. Empty periods are left out.
    PeriodMap sessions() const;
};

// Five columns parallel to `timestamp`; a null entry is an empty entry at its place.
struct YahooQuoteSeries {
    // Index i in every column belongs to timestamp[i]. With timestamps [100, 160] and closes
    // [10.5, null], close[1] is nullopt and is not removed, so later rows keep their place. The
    // struct does not tie the column lengths together, so compare an index with each column's size
    // first.
    std::vector<std::optional<double>> open;
    std::vector<std::optional<double>> high;
    std::vector<std::optional<double>> low;
    std::vector<std::optional<double>> close;
    std::vector<std::optional<double>> volume;
};

// A list, so it can be empty; check that before taking the first series.
struct YahooIndicators {
    std::vector<YahooQuoteSeries> quote;
};

struct YahooSplit {
    std::int64_t date = 0; // epoch seconds
    // Split ratio as two numbers: 4 and 1 give a factor of 4 / 1 = 4, while 1 and 10 give 0.1 for
    // a reverse split. Both default to 0, so a zero denominator has to be excluded before
    // dividing.
    double numerator = 0.0;
    double denominator = 0.0;
};

struct YahooDividend {
    std::int64_t date = 0; // epoch seconds
    double amount = 0.0;
};

// Keys are taken as written; a repeated key keeps its later entry.
struct YahooEvents {
    // The map sorts by key text, not by time: the key "10" comes before "9". Code that needs the
    // events in time order has to sort by the `date` inside each entry.
    std::optional<std::map<std::string, YahooSplit>> splits;
    std::optional<std::map<std::string, YahooDividend>> dividends;
};

struct YahooChartResult {
    YahooChartMeta meta;
    // The list as a whole may be absent, but its entries cannot be null, unlike the entries of the
    // price columns that run parallel to it.
    std::optional<std::vector<std::int64_t>> timestamp; // epoch seconds
    YahooIndicators indicators;
    std::optional<YahooEvents> events;
};

struct YahooChartBody {
    // Nullopt and an empty list are different states, and neither has a first result to read, so
    // both need a test.
    std::optional<std::vector<YahooChartResult>> result;
};

struct YahooChartResponse {
    YahooChartBody chart;
};

// ---- quote ------------------------------------------------------------------------------

struct YahooQuote {
    std::string symbol;
    std::optional<double> regular_market_price;
    std::optional<std::int64_t> regular_market_time;
    std::optional<double> regular_market_previous_close;
    std::optional<double> pre_market_price;
    std::optional<std::int64_t> pre_market_time;
    std::optional<double> post_market_price;
    std::optional<std::int64_t> post_market_time;
    // Unsigned and 32 bits wide, so convert it to a 64-bit type before scaling it to milliseconds:
    // 15 minutes are 900000 ms, but 71583 minutes already exceed the 32-bit range.
    std::optional<std::uint32_t> exchange_data_delayed_by; // minutes
    // Kept as text instead of an enum, so a state name that the program does not know still reads
    // and is left to the caller to interpret.
    std::optional<std::string> market_state;
};

struct YahooQuoteRows {
    std::vector<YahooQuote> result;
};

struct YahooQuotes {
    YahooQuoteRows quote_response;
};

// ---- spark ------------------------------------------------------------------------------

struct YahooSparkSeries {
    std::string symbol;
    // The same record as a chart result, so the closes sit under indicators.quote and the previous
    // closes under meta, not directly on the series as in YahooSparkItem.
    std::vector<YahooChartResult> response;
};

struct YahooSparkResults {
    std::vector<YahooSparkSeries> result;
};

// The public spark answer.
struct YahooSparkResponse {
    YahooSparkResults spark;
};

// One entry of the custom spark answer.
struct YahooSparkItem {
    // Runs parallel to `close`, where only the closes may hold null entries. Either list can be
    // missing without the other, so both have to be present before they are paired.
    std::optional<std::vector<std::int64_t>> timestamp;
    std::optional<std::vector<std::optional<double>>> close;
    std::optional<double> chart_previous_close;
    std::optional<double> previous_close;
};

// The custom spark answer: ticker -> item; a repeated ticker keeps its later item.
using YahooSparkMap = std::map<std::string, YahooSparkItem>;

// ---- readers ----------------------------------------------------------------------------

kx_model::json::Result<YahooChartResponse> read_chart(std::string_view body);
// `body` is only a view and must stay alive during the call; the returned records own their
// strings, lists and maps.
kx_model::json::Result<YahooQuotes> read_quotes(std::string_view body);
kx_model::json::Result<YahooSparkResponse> read_spark(std::string_view body);
// Expects the tickers as keys of the outermost object, with no "spark" wrapper around them. The
// two spark layouts have separate readers, so the caller has to know which kind of endpoint
// answered.
kx_model::json::Result<YahooSparkMap> read_custom_spark(std::string_view body);

} // namespace kx_adapters::yahoo

// ---- codecs -----------------------------------------------------------------------------

namespace kx_model::json {

// The untagged calendar: the value is buffered whole, then tried as the plain list of lists
// and as the extended object; the errors of both attempts are dropped. Declared ahead of the
// record tables that use it, defined after the codecs it relies on.
template <>
struct Codec<kx_adapters::yahoo::YahooTradingCalendar> {
    // A template, so it serves any source type. Its body has to follow the codec of
    // YahooExtendedCalendar, because it names that type in a from_value call and the
    // specialization must be declared before that use.
    template <class Src>
    static void read(Src& s, kx_adapters::yahoo::YahooTradingCalendar& out);
    // Not a template, as the class is fully specialized; the definition at the end of the header
    // therefore needs `inline` to be allowed in several translation units.
    static void write(Writer& w, const kx_adapters::yahoo::YahooTradingCalendar& v);
};

// Ties a record to its table by deriving its Codec from RecordCodec. Use it directly in
// kx_model::json, where the unqualified names Codec and yahoo_detail resolve. The expansion ends
// with its own semicolon, so the uses below have none.
#define KX_YAHOO_RECORD(T, desc)                                                                             \
    template <>                                                                                              \
    struct Codec<kx_adapters::yahoo::T> : RecordCodec<kx_adapters::yahoo::T, yahoo_detail::desc> {};

namespace yahoo_detail {
namespace y = kx_adapters::yahoo;

// The quoted text is the exact JSON key. The tables are inline constexpr, which gives them one
// identity across translation units, so each Codec built on them is the same type everywhere.
inline constexpr Member<y::YahooSession> session_members[] = {
    field<&y::YahooSession::start>("start"),
    field<&y::YahooSession::end>("end"),
};
inline constexpr RecordDesc<y::YahooSession> session_desc{"YahooSession", session_members};
} // namespace yahoo_detail
// The namespace is closed and reopened around each use because a Codec specialization cannot be
// declared inside yahoo_detail. It stands before the next table, since a specialization declared
// after its first implicit use is ill-formed.
KX_YAHOO_RECORD(YahooSession, session_desc)
namespace yahoo_detail {

inline constexpr Member<y::YahooTradingPeriod> trading_period_members[] = {
    field<&y::YahooTradingPeriod::regular>("regular"),
    field<&y::YahooTradingPeriod::pre>("pre"),
    field<&y::YahooTradingPeriod::post>("post"),
    field<&y::YahooTradingPeriod::overnight>("overnight"),
};
inline constexpr RecordDesc<y::YahooTradingPeriod> trading_period_desc{"YahooTradingPeriod",
                                                                       trading_period_members};
} // namespace yahoo_detail
KX_YAHOO_RECORD(YahooTradingPeriod, trading_period_desc)
namespace yahoo_detail {

inline constexpr Member<y::YahooExtendedCalendar> extended_calendar_members[] = {
    field<&y::YahooExtendedCalendar::regular>("regular").optional(),
    field<&y::YahooExtendedCalendar::pre>("pre").optional(),
    field<&y::YahooExtendedCalendar::post>("post").optional(),
    field<&y::YahooExtendedCalendar::overnight>("overnight").optional(),
};
// With the positional form off, a JSON array cannot be taken for this record. Otherwise a list
// that failed as plain session lists could be tried again as the four members in order.
inline constexpr RecordDesc<y::YahooExtendedCalendar> extended_calendar_desc{
    "variant YahooTradingCalendar::Extended", extended_calendar_members, /*positional=*/false};
} // namespace yahoo_detail
KX_YAHOO_RECORD(YahooExtendedCalendar, extended_calendar_desc)
namespace yahoo_detail {

// A new meta field needs an entry here as well as in the struct, at the same place in both.
// Position counts in the array form: "regularMarketTime" is entry 0 and "tradingPeriods" is entry
// 11, so inserting in the middle shifts the entries after it.
inline constexpr Member<y::YahooChartMeta> chart_meta_members[] = {
    field<&y::YahooChartMeta::regular_market_time>("regularMarketTime"),
    field<&y::YahooChartMeta::regular_market_price>("regularMarketPrice"),
    field<&y::YahooChartMeta::fullday_price>("fulldayPrice"),
    field<&y::YahooChartMeta::regular_market_day_high>("regularMarketDayHigh"),
    field<&y::YahooChartMeta::regular_market_day_low>("regularMarketDayLow"),
    field<&y::YahooChartMeta::regular_market_volume>("regularMarketVolume"),
    field<&y::YahooChartMeta::chart_previous_close>("chartPreviousClose"),
    field<&y::YahooChartMeta::previous_close>("previousClose"),
    field<&y::YahooChartMeta::symbol>("symbol"),
    field<&y::YahooChartMeta::data_granularity>("dataGranularity"),
    field<&y::YahooChartMeta::current_trading_period>("currentTradingPeriod"),
    field<&y::YahooChartMeta::trading_periods>("tradingPeriods"),
};
inline constexpr RecordDesc<y::YahooChartMeta> chart_meta_desc{"YahooChartMeta", chart_meta_members};
} // namespace yahoo_detail
KX_YAHOO_RECORD(YahooChartMeta, chart_meta_desc)
namespace yahoo_detail {

// All five columns are marked optional(), as their plain vectors have no nullopt state of their
// own; an empty column is the state to test for.
inline constexpr Member<y::YahooQuoteSeries> quote_series_members[] = {
    field<&y::YahooQuoteSeries::open>("open").optional(),
    field<&y::YahooQuoteSeries::high>("high").optional(),
    field<&y::YahooQuoteSeries::low>("low").optional(),
    field<&y::YahooQuoteSeries::close>("close").optional(),
    field<&y::YahooQuoteSeries::volume>("volume").optional(),
};
inline constexpr RecordDesc<y::YahooQuoteSeries> quote_series_desc{"YahooQuoteSeries", quote_series_members};
} // namespace yahoo_detail
KX_YAHOO_RECORD(YahooQuoteSeries, quote_series_desc)
namespace yahoo_detail {

inline constexpr Member<y::YahooIndicators> indicators_members[] = {
    field<&y::YahooIndicators::quote>("quote").optional(),
};
inline constexpr RecordDesc<y::YahooIndicators> indicators_desc{"YahooIndicators", indicators_members};
} // namespace yahoo_detail
KX_YAHOO_RECORD(YahooIndicators, indicators_desc)
namespace yahoo_detail {

inline constexpr Member<y::YahooSplit> split_members[] = {
    field<&y::YahooSplit::date>("date"),
    field<&y::YahooSplit::numerator>("numerator"),
    field<&y::YahooSplit::denominator>("denominator"),
};
inline constexpr RecordDesc<y::YahooSplit> split_desc{"YahooSplit", split_members};
} // namespace yahoo_detail
KX_YAHOO_RECORD(YahooSplit, split_desc)
namespace yahoo_detail {

inline constexpr Member<y::YahooDividend> dividend_members[] = {
    field<&y::YahooDividend::date>("date"),
    field<&y::YahooDividend::amount>("amount"),
};
inline constexpr RecordDesc<y::YahooDividend> dividend_desc{"YahooDividend", dividend_members};
} // namespace yahoo_detail
KX_YAHOO_RECORD(YahooDividend, dividend_desc)
namespace yahoo_detail {

inline constexpr Member<y::YahooEvents> events_members[] = {
    field<&y::YahooEvents::splits>("splits"),
    field<&y::YahooEvents::dividends>("dividends"),
};
inline constexpr RecordDesc<y::YahooEvents> events_desc{"YahooEvents", events_members};
} // namespace yahoo_detail
KX_YAHOO_RECORD(YahooEvents, events_desc)
namespace yahoo_detail {

// This table joins the meta, indicators and events records, so it has to stay below the three
// codecs for them.
inline constexpr Member<y::YahooChartResult> chart_result_members[] = {
    field<&y::YahooChartResult::meta>("meta"),
    field<&y::YahooChartResult::timestamp>("timestamp"),
    field<&y::YahooChartResult::indicators>("indicators"),
    field<&y::YahooChartResult::events>("events"),
};
inline constexpr RecordDesc<y::YahooChartResult> chart_result_desc{"YahooChartResult", chart_result_members};
} // namespace yahoo_detail
KX_YAHOO_RECORD(YahooChartResult, chart_result_desc)
namespace yahoo_detail {

inline constexpr Member<y::YahooChartBody> chart_body_members[] = {
    field<&y::YahooChartBody::result>("result"),
};
inline constexpr RecordDesc<y::YahooChartBody> chart_body_desc{"YahooChartBody", chart_body_members};
} // namespace yahoo_detail
KX_YAHOO_RECORD(YahooChartBody, chart_body_desc)
namespace yahoo_detail {

// Outermost layer of the chart document: {"chart":{"result":[{"meta":{...},"timestamp":[...]}]}}.
inline constexpr Member<y::YahooChartResponse> chart_response_members[] = {
    field<&y::YahooChartResponse::chart>("chart"),
};
inline constexpr RecordDesc<y::YahooChartResponse> chart_response_desc{"YahooChartResponse",
                                                                       chart_response_members};
} // namespace yahoo_detail
KX_YAHOO_RECORD(YahooChartResponse, chart_response_desc)
namespace yahoo_detail {

inline constexpr Member<y::YahooQuote> quote_members[] = {
    field<&y::YahooQuote::symbol>("symbol"),
    field<&y::YahooQuote::regular_market_price>("regularMarketPrice"),
    field<&y::YahooQuote::regular_market_time>("regularMarketTime"),
    field<&y::YahooQuote::regular_market_previous_close>("regularMarketPreviousClose"),
    field<&y::YahooQuote::pre_market_price>("preMarketPrice"),
    field<&y::YahooQuote::pre_market_time>("preMarketTime"),
    field<&y::YahooQuote::post_market_price>("postMarketPrice"),
    field<&y::YahooQuote::post_market_time>("postMarketTime"),
    field<&y::YahooQuote::exchange_data_delayed_by>("exchangeDataDelayedBy"),
    field<&y::YahooQuote::market_state>("marketState"),
};
inline constexpr RecordDesc<y::YahooQuote> quote_desc{"YahooQuote", quote_members};
} // namespace yahoo_detail
KX_YAHOO_RECORD(YahooQuote, quote_desc)
namespace yahoo_detail {

// `result` is a plain list here and is not marked optional(), in contrast to the chart body, where
// it is a std::optional.
inline constexpr Member<y::YahooQuoteRows> quote_rows_members[] = {
    field<&y::YahooQuoteRows::result>("result"),
};
inline constexpr RecordDesc<y::YahooQuoteRows> quote_rows_desc{"YahooQuoteRows", quote_rows_members};
} // namespace yahoo_detail
KX_YAHOO_RECORD(YahooQuoteRows, quote_rows_desc)
namespace yahoo_detail {

// The wrapper key differs from the chart and spark documents:
// {"quoteResponse":{"result":[{"symbol":"ABC"}]}}.
inline constexpr Member<y::YahooQuotes> quotes_members[] = {
    field<&y::YahooQuotes::quote_response>("quoteResponse"),
};
inline constexpr RecordDesc<y::YahooQuotes> quotes_desc{"YahooQuotes", quotes_members};
} // namespace yahoo_detail
KX_YAHOO_RECORD(YahooQuotes, quotes_desc)
namespace yahoo_detail {

inline constexpr Member<y::YahooSparkSeries> spark_series_members[] = {
    field<&y::YahooSparkSeries::symbol>("symbol"),
    field<&y::YahooSparkSeries::response>("response"),
};
inline constexpr RecordDesc<y::YahooSparkSeries> spark_series_desc{"YahooSparkSeries", spark_series_members};
} // namespace yahoo_detail
KX_YAHOO_RECORD(YahooSparkSeries, spark_series_desc)
namespace yahoo_detail {

inline constexpr Member<y::YahooSparkResults> spark_results_members[] = {
    field<&y::YahooSparkResults::result>("result"),
};
inline constexpr RecordDesc<y::YahooSparkResults> spark_results_desc{"YahooSparkResults",
                                                                     spark_results_members};
} // namespace yahoo_detail
KX_YAHOO_RECORD(YahooSparkResults, spark_results_desc)
namespace yahoo_detail {

// The public layout is {"spark":{"result":[{"symbol":"ABC","response":[...]}]}}, so a price is
// reached through two lists, the series and then its responses.
inline constexpr Member<y::YahooSparkResponse> spark_response_members[] = {
    field<&y::YahooSparkResponse::spark>("spark"),
};
inline constexpr RecordDesc<y::YahooSparkResponse> spark_response_desc{"YahooSparkResponse",
                                                                       spark_response_members};
} // namespace yahoo_detail
KX_YAHOO_RECORD(YahooSparkResponse, spark_response_desc)
namespace yahoo_detail {

// Describes only the value behind a ticker, as in {"ABC":{"timestamp":[100],"close":[10.5]}}. The
// ticker itself is the key in YahooSparkMap, which is why the item has no symbol field.
inline constexpr Member<y::YahooSparkItem> spark_item_members[] = {
    field<&y::YahooSparkItem::timestamp>("timestamp"),
    field<&y::YahooSparkItem::close>("close"),
    field<&y::YahooSparkItem::chart_previous_close>("chartPreviousClose"),
    field<&y::YahooSparkItem::previous_close>("previousClose"),
};
inline constexpr RecordDesc<y::YahooSparkItem> spark_item_desc{"YahooSparkItem", spark_item_members};
} // namespace yahoo_detail
KX_YAHOO_RECORD(YahooSparkItem, spark_item_desc)
#undef KX_YAHOO_RECORD

template <class Src>
void Codec<kx_adapters::yahoo::YahooTradingCalendar>::read(Src& s,
                                                           kx_adapters::yahoo::YahooTradingCalendar& out) {
    // Two attempts have to see the same value, and a streaming source cannot be rewound after the
    // first one, hence the buffering.
    read_buffered(s, [&](ValueReader& r) {
        // [[{"start":1,"end":2}]] matches here. {"regular":[[{"start":1,"end":2}]]} is an object,
        // fails as a list and goes on to the extended attempt.
        if (auto plain = from_value<kx_adapters::yahoo::YahooSessionLists>(r.current())) {
            out.shape = std::move(*plain);
        } else if (auto ext = from_value<kx_adapters::yahoo::YahooExtendedCalendar>(r.current())) {
            // Assigning an extended object switches the variant to index 1, after which
            // is_regular() is false and regular() returns null.
            out.shape = std::move(*ext);
        } else {
            // Reached only when both attempts failed; `out.shape` then keeps what it held before
            // the call.
            r.fail("data did not match any variant of untagged enum YahooTradingCalendar");
        }
        // Runs on every path. The attempts work on r.current() and leave `r` standing at the
        // value, so it still has to be stepped over.
        r.skip_value();
    });
}

// Writes the held alternative without a tag, so the output has the same two shapes that read()
// tells apart.
inline void
Codec<kx_adapters::yahoo::YahooTradingCalendar>::write(Writer& w,
                                                       const kx_adapters::yahoo::YahooTradingCalendar& v) {
    // A null regular() means index 1 is held, which is what allows extended() to be dereferenced
    // below. The json:: prefix is needed because this member function, also named write, would
    // hide the namespace-level one.
    if (const auto* plain = v.regular())
        json::write(w, *plain);
    else
        json::write(w, *v.extended());
}

} // namespace kx_model::json
