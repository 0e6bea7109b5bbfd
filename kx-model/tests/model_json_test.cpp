/*
 * Pins the JSON texts of the core market types: ids, timeframes, bars, corporate actions,
 * checkpoints and events. Expected texts are written out in full, so a change in member order,
 * number form or error wording shows up here. Many failing inputs run through a shared helper that
 * reads once directly from text and once from a parsed value and wants the same message from both.
 * Where the two routes differ, as with surplus elements, the tests call the readers directly. NaN
 * and infinity are written but not expected back, because they turn into null.
 */
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx_model/bar.hpp"
#include "kx_model/market_event.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"

namespace model_json_test {

namespace json = kx_model::json;
using kx_model::Bar;
using kx_model::BarCheckpoint;
using kx_model::CorporateAction;
using kx_model::InternalMarketEvent;
using kx_model::Market;
using kx_model::SymbolId;
using kx_model::Timeframe;

namespace {

// NaN is unequal even to itself, so it is used where texts are compared and not where values are.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The text must be a valid id, since the result is unwrapped at once.
SymbolId sym(std::string_view text) {
    return SymbolId::from_str(text).value();
}

// Reads `text` both from text and from its parsed value; both must fail with `message`
// (text errors add their place after it).
template <typename T>
void expect_read_error(std::string_view text, const std::string& message) {
    const auto from_text = json::from_text<T>(text);
    // A fatal assertion here leaves this helper but not the test that called it, so later checks
    // there still run.
    ASSERT_FALSE(from_text.has_value()) << text;
    EXPECT_EQ(from_text.error().message, message) << text;
    // The input must be well-formed JSON: it has to parse here and then fail as a T.
    const auto value = json::parse(text);
    ASSERT_TRUE(value.has_value()) << text;
    const auto from_value = json::from_value<T>(*value);
    ASSERT_FALSE(from_value.has_value()) << text;
    // An error from a value has no place in a text to report, so even to_string() gives the bare
    // message.
    EXPECT_EQ(from_value.error().to_string(), message) << text;
}

TEST(ModelJson, SymbolIdIsItsCanonicalText) {
    EXPECT_EQ(json::to_text(sym("US:nasdaq:aapl")), R"("US:NASDAQ:AAPL")");
    // Exchange and code are trimmed and upper-cased, but the market is matched exactly: the
    // leading space is enough to make it unsupported, and the message quotes it unchanged.
    EXPECT_EQ(json::from_text<SymbolId>(R"(" CRYPTO:binance :btcusdt")").error().message,
              "unsupported market ' CRYPTO'");
    EXPECT_EQ(json::from_text<SymbolId>(R"("CRYPTO: binance :btcusdt")").value(),
              sym("CRYPTO:BINANCE:BTCUSDT"));
    expect_read_error<SymbolId>(R"("us:NASDAQ:AAPL")", "unsupported market 'us'");
    expect_read_error<SymbolId>(R"("US:NASDAQ")",
                                "invalid canonical SymbolId 'US:NASDAQ', expected MARKET:EXCHANGE:CODE");
    expect_read_error<SymbolId>("5", "invalid type: integer `5`, expected a string");

    const std::vector<SymbolId> ids = {sym("US:NASDAQ:AAPL"), sym("CN:SSE:600519")};
    EXPECT_EQ(json::to_text(ids), R"(["US:NASDAQ:AAPL","CN:SSE:600519"])");
    EXPECT_EQ(json::from_text<std::vector<SymbolId>>(R"(["US:NASDAQ:AAPL","CN:SSE:600519"])").value(), ids);
    // The element's own message comes through as it is, without an index.
    expect_read_error<std::vector<SymbolId>>(
        R"(["US:NASDAQ:AAPL","CN:SSE"])",
        "invalid canonical SymbolId 'CN:SSE', expected MARKET:EXCHANGE:CODE");
}

TEST(ModelJson, MapsKeyedBySymbolIdUseCanonicalTexts) {
    using Issues = std::unordered_map<SymbolId, std::string>;
    // A single entry, since the order of several in an unordered map is not fixed.
    const Issues issues = {{sym("US:NASDAQ:AAPL"), "stale"}};
    EXPECT_EQ(json::to_text(issues), R"({"US:NASDAQ:AAPL":"stale"})");
    // Keys are normalised like plain ids, so the lookup by the upper-case id finds the entry.
    const auto ok = json::from_text<Issues>(R"({"US: nasdaq :aapl":"x"})");
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    EXPECT_EQ(ok->at(sym("US:NASDAQ:AAPL")), "x");
    // The market part stays case-sensitive in keys too.
    expect_read_error<Issues>(R"({"us:NASDAQ:AAPL":"x"})", "unsupported market 'us'");
}

TEST(ModelJson, MarketNames) {
    EXPECT_EQ(json::to_text(Market::Crypto), R"("CRYPTO")");
    EXPECT_EQ(json::from_text<Market>(R"("US")").value(), Market::Us);
    // A name may also come as an object with that one key, but its value must be null; {"CN":1}
    // below fails.
    EXPECT_EQ(json::from_text<Market>(R"({"CN":null})").value(), Market::Cn);
    expect_read_error<Market>(R"("cn")", "unknown variant `cn`, expected one of `CN`, `US`, `CRYPTO`");
    expect_read_error<Market>(R"("Crypto")",
                              "unknown variant `Crypto`, expected one of `CN`, `US`, `CRYPTO`");
    // A number is not taken as an index into the names.
    EXPECT_FALSE(json::from_text<Market>("1").has_value());
    EXPECT_FALSE(json::from_text<Market>(R"({"CN":1})").has_value());

    EXPECT_EQ(json::from_text<std::optional<Market>>("null").value(), std::nullopt);
    EXPECT_EQ(json::to_text(std::optional<Market>{}), "null");
}

TEST(ModelJson, TimeframeIsItsText) {
    // Letter case carries meaning: 1M is Mo1, while 1m further down is M1.
    EXPECT_EQ(json::to_text(Timeframe::Mo1), R"("1M")");
    EXPECT_EQ(json::to_text(Timeframe::custom(3, kx_model::CustomTimeframeUnit::Hour)), R"("3h")");
    // Surrounding spaces are dropped, and 60m becomes the same value as H1.
    EXPECT_EQ(json::from_text<Timeframe>(R"(" 60m ")").value(), Timeframe::H1);
    EXPECT_EQ(json::from_text<Timeframe>(R"("1m")").value(), Timeframe::M1);
    expect_read_error<Timeframe>("5", "invalid type: integer `5`, expected a string");
    expect_read_error<Timeframe>(R"("5x")", "invalid timeframe '5x'");
    EXPECT_EQ(json::from_text<std::optional<Timeframe>>("null").value(), std::nullopt);
    EXPECT_EQ(json::to_text(std::vector<Timeframe>{Timeframe::M5, Timeframe::D1}), R"(["5m","1d"])");
}

TEST(ModelJson, BarObjectAndPositionalForms) {
    // The fields are time, open, high, low, close and volume, the order that the positional form
    // uses too.
    const Bar bar{1, 1, 2, 0.5, 1.5, 10};
    EXPECT_EQ(json::to_text(bar), R"({"time":1,"open":1.0,"high":2.0,"low":0.5,"close":1.5,"volume":10.0})");
    EXPECT_EQ(json::from_text<Bar>(json::to_text(bar)).value(), bar);
    EXPECT_EQ(json::from_text<Bar>("[1,1,2,0.5,1.5,10]").value(), bar);
    EXPECT_EQ(json::from_value<Bar>(json::parse("[1,1,2,0.5,1.5,10]").value()).value(), bar);
    // Members in any order; unknown members are skipped whatever they hold.
    EXPECT_EQ(json::from_text<Bar>(
                  R"({"volume":10,"x":{"y":[1,2]},"close":1.5,"low":0.5,"high":2,"open":1,"time":1})")
                  .value(),
              bar);

    // A non-finite price is written without an error but cannot be read again: the reader refuses
    // null for a required f64 instead of turning it back into NaN.
    Bar nan_close = bar;
    nan_close.close = kNaN;
    const std::string text = json::to_text(nan_close);
    EXPECT_EQ(text, R"({"time":1,"open":1.0,"high":2.0,"low":0.5,"close":null,"volume":10.0})");
    expect_read_error<Bar>(text, "invalid type: null, expected f64");
}

TEST(ModelJson, BarReadingFailures) {
    struct Case {
        const char* text;
        const char* message;
    };
    // 9223372036854775808 is one above the int64 maximum, so it has the right type and a wrong
    // value, whereas 1.5 has the wrong type. Quoted numbers are not converted.
    const Case cases[] = {
        {R"({"time":1,"open":1,"high":2,"low":0.5,"close":1.5})", "missing field `volume`"},
        {R"({"open":1,"high":2,"low":0.5,"close":1.5})", "missing field `time`"},
        {R"({"time":1.5,"open":1,"high":2,"low":0.5,"close":1.5,"volume":1})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"time":9223372036854775808,"open":1,"high":2,"low":0.5,"close":1.5,"volume":1})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"time":1,"open":"1","high":2,"low":0.5,"close":1.5,"volume":1})",
         "invalid type: string \"1\", expected f64"},
        {"[1,1,2]", "invalid length 3, expected struct Bar with 6 elements"},
        {"[]", "invalid length 0, expected struct Bar with 6 elements"},
        {"\"bar\"", "invalid type: string \"bar\", expected struct Bar"},
    };
    for (const auto& c : cases) {
        expect_read_error<Bar>(c.text, c.message);
    }
    // Only text can hold a repeated key, and only text has characters after the last element.
    EXPECT_EQ(
        json::from_text<Bar>(R"({"time":1,"open":1,"open":1,"high":2,"low":0.5,"close":1.5,"volume":1})")
            .error()
            .message,
        "duplicate field `open`");
    // The text reader takes six elements and then meets a comma where the array should close, so
    // it reports trailing characters. The value reader knows the whole length and can name 7.
    EXPECT_EQ(json::from_text<Bar>("[1,1,2,0.5,1.5,10,7]").error().message, "trailing characters");
    EXPECT_EQ(json::from_value<Bar>(json::parse("[1,1,2,0.5,1.5,10,7]").value()).error().message,
              "invalid length 7, expected fewer elements in array");
    // One bad bar fails the whole list.
    EXPECT_FALSE(json::from_text<std::vector<Bar>>("[[1,1,2,0.5,1.5,10],[2,1,2,0.5,1.5]]").has_value());
}

TEST(ModelJson, CorporateActions) {
    // In positional order, 0.24 is the dividend per share and 4 over 1 is the split.
    const CorporateAction action{sym("US:NASDAQ:AAPL"), 1'700'000'000'000, 0.24, 4, 1};
    // The source member is unknown to the record and is skipped.
    const auto read = json::from_text<CorporateAction>(
        R"({"symbolId":"US:NASDAQ:AAPL","exDateUtcMs":1700000000000,"dividendPerShare":0.24,)"
        R"("splitNumerator":4,"splitDenominator":1,"source":"bridge"})");
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(*read, action);
    EXPECT_EQ(json::from_text<CorporateAction>(R"(["US:NASDAQ:AAPL",1700000000000,0.24,4,1])").value(),
              action);

    expect_read_error<CorporateAction>(
        R"({"symbolId":"US:AAPL","exDateUtcMs":1,"dividendPerShare":0,"splitNumerator":1,"splitDenominator":1})",
        "invalid canonical SymbolId 'US:AAPL', expected MARKET:EXCHANGE:CODE");
    expect_read_error<CorporateAction>(
        R"({"symbolId":"US:NASDAQ:AAPL","exDateUtcMs":1,"dividendPerShare":0,"splitNumerator":1})",
        "missing field `splitDenominator`");
    // 1.0 is a whole number, but a literal with a decimal point counts as floating point and is
    // refused for an integer member.
    expect_read_error<CorporateAction>(
        R"({"symbolId":"US:NASDAQ:AAPL","exDateUtcMs":1.0,"dividendPerShare":0,)"
        R"("splitNumerator":1,"splitDenominator":1})",
        "invalid type: floating point `1.0`, expected i64");
    expect_read_error<CorporateAction>(R"(["US:NASDAQ:AAPL",1,0,1])",
                                       "invalid length 4, expected struct CorporateAction with 5 elements");

    // A list may mix both forms. The first element is valid, so the error comes from the second,
    // and the list fails as a whole.
    const auto list = json::from_text<std::vector<CorporateAction>>(
        R"([["US:NASDAQ:AAPL",1,0,2,1],{"symbolId":"us:NASDAQ:AAPL","exDateUtcMs":2,"dividendPerShare":0,)"
        R"("splitNumerator":1,"splitDenominator":1}])");
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().message, "unsupported market 'us'");
}

// A checkpoint is a two-element array, bar then flag. The bar is read in either of its own forms
// and written as an object, and the optional around the pair adds null for no checkpoint.
TEST(ModelJson, BarCheckpointPair) {
    using Checkpoint = std::optional<BarCheckpoint>;
    const Bar flat{1, 1, 1, 1, 1, 0};
    EXPECT_EQ(json::from_text<Checkpoint>("null").value(), std::nullopt);
    EXPECT_EQ(
        json::from_text<Checkpoint>(R"([{"time":1,"open":1,"high":1,"low":1,"close":1,"volume":0},true])")
            .value(),
        BarCheckpoint(flat, true));
    EXPECT_EQ(json::from_text<Checkpoint>("[[1,1,1,1,1,0],false]").value(), BarCheckpoint(flat, false));
    EXPECT_EQ(json::to_text(Checkpoint(BarCheckpoint(flat, true))),
              R"([{"time":1,"open":1.0,"high":1.0,"low":1.0,"close":1.0,"volume":0.0},true])");
    EXPECT_EQ(json::to_text(Checkpoint{}), "null");

    expect_read_error<Checkpoint>("[[1,1,1,1,1,0]]", "invalid length 1, expected a tuple of size 2");
    expect_read_error<Checkpoint>("[]", "invalid length 0, expected a tuple of size 2");
    expect_read_error<Checkpoint>("[[1,1,1,1,1,0],1]", "invalid type: integer `1`, expected a boolean");
    // Unlike the records, the pair has no object form.
    expect_read_error<Checkpoint>(R"({"bar":[1,1,1,1,1,0]})",
                                  "invalid type: map, expected a tuple of size 2");
    // The two routes word a surplus element differently, so the shared helper cannot serve here.
    EXPECT_EQ(json::from_text<Checkpoint>("[[1,1,1,1,1,0],true,1]").error().message, "trailing characters");
    EXPECT_EQ(json::from_value<Checkpoint>(json::parse("[[1,1,1,1,1,0],true,1]").value()).error().message,
              "invalid length 3, expected fewer elements in array");
}

TEST(ModelJson, MarketEvents) {
    const Bar bar{1'700'000'000'000, 1, 2, 0.5, 1.5, 10};
    const SymbolId aapl = sym("US:NASDAQ:AAPL");
    struct Case {
        InternalMarketEvent event;
        const char* json;
    };
    // Order matters: the second loop reads the first three back, so entries with NaN or infinity
    // must stay after them. The type tag comes first and the event's members sit beside it, not in
    // a nested object.
    const Case cases[] = {
        {InternalMarketEvent::StreamInterrupted{}, R"({"type":"StreamInterrupted"})"},
        {InternalMarketEvent::BarUpdated{aapl, Timeframe::M5, bar},
         R"({"type":"BarUpdated","symbol":"US:NASDAQ:AAPL","timeframe":"5m","bar":{"time":1700000000000,)"
         R"("open":1.0,"high":2.0,"low":0.5,"close":1.5,"volume":10.0}})"},
        {InternalMarketEvent::BarClosed{sym("CRYPTO:BINANCE:BTCUSDT"), Timeframe::Mo1, bar},
         R"({"type":"BarClosed","symbol":"CRYPTO:BINANCE:BTCUSDT","timeframe":"1M","bar":{"time":1700000000000,)"
         R"("open":1.0,"high":2.0,"low":0.5,"close":1.5,"volume":10.0}})"},
        {InternalMarketEvent::QuoteSnap{aapl, 187.25, kNaN, 1e6, -5},
         R"({"type":"QuoteSnap","symbol":"US:NASDAQ:AAPL","last":187.25,"changePct":null,"volume":1000000.0,)"
         R"("ts":-5})"},
        {InternalMarketEvent::QuoteSnap{aapl, std::numeric_limits<double>::infinity(), 0.5, 0, 0},
         R"({"type":"QuoteSnap","symbol":"US:NASDAQ:AAPL","last":null,"changePct":0.5,"volume":0.0,"ts":0})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::to_text(c.event), c.json);
    }
    // Finite events read back from their golden text, from text and from a parsed value.
    for (const auto& c : std::span(cases).first(3)) {
        EXPECT_EQ(json::from_text<InternalMarketEvent>(c.json), c.event) << c.json;
        EXPECT_EQ(json::from_value<InternalMarketEvent>(json::parse(c.json).value()), c.event) << c.json;
    }
    // The quotes in the table hold null where a number was, so the way back is checked with this
    // finite quote.
    const InternalMarketEvent quote = InternalMarketEvent::QuoteSnap{aapl, 187.25, -0.5, 1e6, -5};
    EXPECT_EQ(json::from_text<InternalMarketEvent>(json::to_text(quote)), quote);
    // The tag decides which members are required; for BarClosed that includes bar.
    expect_read_error<InternalMarketEvent>(
        R"({"type":"BarClosed","symbol":"US:NASDAQ:AAPL","timeframe":"5m"})", "missing field `bar`");
    // The message lists the accepted tags, so adding an event kind would change this text.
    expect_read_error<InternalMarketEvent>(R"({"type":"Tick"})",
                                           "unknown variant `Tick`, expected one of `StreamInterrupted`, "
                                           "`BarUpdated`, `BarClosed`, `QuoteSnap`");
    // A copy for another receiver is equal member by member.
    const InternalMarketEvent closed = InternalMarketEvent::BarClosed{aapl, Timeframe::H1, bar};
    const InternalMarketEvent copy = closed;
    EXPECT_EQ(copy, closed);
    // type() gives the same name as the tag in the JSON text.
    EXPECT_EQ(copy.type(), "BarClosed");
    EXPECT_TRUE(copy.is<InternalMarketEvent::BarClosed>());
}

} // namespace

} // namespace model_json_test
