/*
 * Checks how market record structs travel between JSON text, parsed JSON values and C++ objects.
 * Many inputs are built from one shared metadata text and a helper that wraps it in a complete
 * symbol record, so the same strings serve as input and as expected output. Many failing reads go
 * through a helper that tries both the text and the value route and returns the two messages for
 * comparison. The last tests cover numeric limits and whole lists read from text or bytes.
 */
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kx_model/json.hpp"
#include "kx_model/market_records.hpp"

namespace {

namespace json = kx_model::json;
using kx_model::MarketMeta;
using kx_model::SessionKind;
using kx_model::SessionRule;
using kx_model::SymbolInfo;

// Members stand in the writer's order, without spaces and with numbers in their written form,
// because this text is also compared with output. Reordering or reformatting it would break the
// tests that expect identical text.
const std::string kMeta =
    R"({"market":"US","timezone":"America/New_York","pricePrecision":2,)"
    R"("tickSize":0.01,"sessions":[{"kind":"PRE","startMinute":240,"endMinute":570},)"
    R"({"kind":"REGULAR","startMinute":570,"endMinute":960}],"supportsAdjustment":true})";

// The argument goes straight after displayName, so it must be empty or start with a comma, as in
// ,"baseAsset":null.
std::string entry(const std::string& assets) {
    return R"({"id":"US:NASDAQ:AAPL","displayName":"Apple Inc.")" + assets + R"(,"meta":)" + kMeta + "}";
}

// The bare message of a failed read, from text and from the parsed value of the same text.
template <typename T>
std::pair<std::string, std::string> failures(const std::string& text) {
    const auto from_text = json::from_text<T>(text);
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions need a function that
    // returns void.
    EXPECT_FALSE(from_text) << text;
    const auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    // Text that does not parse leaves no value to read, so the first result is used again and
    // nothing empty is dereferenced.
    const auto from_value = value ? json::from_value<T>(*value) : from_text;
    EXPECT_FALSE(from_value) << text;
    // A read that wrongly succeeds yields an empty message, which then fails the caller's
    // comparison too.
    return {from_text ? "" : from_text.error().message, from_value ? "" : from_value.error().message};
}

TEST(SymbolInfoJson, WritesEveryMemberInOrderAndReadsBack) {
    const auto info = json::from_text<SymbolInfo>(entry(R"(,"baseAsset":"AAPL","quoteAsset":"USD")"));
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->id.canonical(), "US:NASDAQ:AAPL");
    EXPECT_EQ(info->display_name, "Apple Inc.");
    EXPECT_EQ(info->base_asset, "AAPL");
    EXPECT_EQ(info->quote_asset, "USD");
    EXPECT_EQ(info->meta.market, kx_model::Market::Us);
    ASSERT_EQ(info->meta.sessions.size(), 2u);
    EXPECT_EQ(info->meta.sessions[1], (SessionRule{SessionKind::Regular, 570, 960}));
    EXPECT_EQ(json::to_text(*info), entry(R"(,"baseAsset":"AAPL","quoteAsset":"USD")"));
    const SymbolInfo copy = *info;
    EXPECT_EQ(copy, *info);
}

TEST(SymbolInfoJson, AbsentAssetsReadAlikeAndAreWrittenAsNull) {
    const std::string written = entry(R"(,"baseAsset":null,"quoteAsset":null)");
    // An absent member and an explicit null both read as an empty optional. The record does not
    // remember which it was, so all three inputs are written with both nulls.
    for (const std::string& text : {entry(""), entry(R"(,"baseAsset":null)"), written}) {
        const auto info = json::from_text<SymbolInfo>(text);
        ASSERT_TRUE(info) << text;
        EXPECT_FALSE(info->base_asset);
        EXPECT_FALSE(info->quote_asset);
        EXPECT_EQ(json::to_text(*info), written);
    }
}

TEST(SymbolInfoJson, MemberOrderUnknownKeysAndMismatchedMarkets) {
    const auto rule = json::from_text<SessionRule>(R"({"endMinute":960,"kind":"REGULAR","startMinute":570})");
    ASSERT_TRUE(rule);
    EXPECT_EQ(json::to_text(*rule), R"({"kind":"REGULAR","startMinute":570,"endMinute":960})");

    // An unknown member is skipped rather than kept, so lotSize is gone after one round trip,
    // while the record read back still compares equal.
    const auto info = json::from_text<SymbolInfo>(R"({"lotSize":100,"meta":)" + kMeta +
                                                  R"(,"displayName":"X","id":"CN:SSE:600000"})");
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->meta.market, kx_model::Market::Us); // independent of the id's market
    const std::string back = json::to_text(*info);
    EXPECT_EQ(back.find("lotSize"), std::string::npos);
    EXPECT_EQ(json::from_text<SymbolInfo>(back), info);
}

TEST(SymbolInfoJson, PositionalForms) {
    EXPECT_EQ(json::from_text<SessionRule>(R"(["REGULAR",570,960])"),
              (SessionRule{SessionKind::Regular, 570, 960}));
    // Elements follow the writer's member order, and nested records may be positional as well. An
    // empty optional still needs its slot: the null keeps the metadata in fifth place.
    const auto info = json::from_text<SymbolInfo>(
        R"(["CRYPTO:BINANCE:BTCUSDT","BTC / USDT","BTC",null,["CRYPTO","UTC",2,0.01,[["CONTINUOUS",0,1440]],false]])");
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->base_asset, "BTC");
    EXPECT_FALSE(info->quote_asset);
    EXPECT_EQ(info->meta.sessions, (std::vector<SessionRule>{{SessionKind::Continuous, 0, 1440}}));

    const std::pair<std::string, std::string> short_forms[] = {
        {R"(["REGULAR",570])", "invalid length 2, expected struct SessionRule with 3 elements"},
    };
    for (const auto& [text, message] : short_forms) {
        const auto [t, v] = failures<SessionRule>(text);
        EXPECT_EQ(t, message);
        EXPECT_EQ(v, message);
    }
    // The two nulls count as elements, so four are present and the metadata is what is absent.
    const auto [t, v] = failures<SymbolInfo>(R"(["US:NASDAQ:AAPL","Apple",null,null])");
    EXPECT_EQ(t, "invalid length 4, expected struct SymbolInfo with 5 elements");
    EXPECT_EQ(v, t);
    const auto [mt, mv] = failures<MarketMeta>(R"(["US","UTC",2,0.01,[]])");
    EXPECT_EQ(mt, "invalid length 5, expected struct MarketMeta with 6 elements");
    EXPECT_EQ(mv, mt);
}

TEST(SymbolInfoJson, RequiredMembersAndTypeFaults) {
    const std::string meta_no_adj =
        R"({"market":"US","timezone":"UTC","pricePrecision":2,"tickSize":1,"sessions":[]})";
    // Names match by exact case, so DisplayName is merely an unknown member and displayName is
    // reported missing. A gap inside the nested metadata is reported by its bare name, with no
    // path.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"id":"US:NASDAQ:AAPL","displayName":"A"})", "missing field `meta`"},
        {R"({"id":"US:NASDAQ:AAPL","DisplayName":"A","meta":)" + kMeta + "}", "missing field `displayName`"},
        {R"({"id":"US:NASDAQ:AAPL","displayName":"A","meta":)" + meta_no_adj + "}",
         "missing field `supportsAdjustment`"},
        {R"({"id":"US:NASDAQ:AAPL","displayName":"A","displayName":"B","meta":)" + kMeta + "}",
         "duplicate field `displayName`"},
    };
    for (const auto& [text, message] : cases) {
        // Read from text alone: a parsed value keeps just the last of two equal keys, so the
        // duplicate case could not fail that way.
        const auto r = json::from_text<SymbolInfo>(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, message) << text;
    }

    // Wrong types and ranges fail; only the kind of message is fixed here.
    const std::pair<std::string, std::string> meta_faults[] = {
        {R"({"market":"US","timezone":"UTC","pricePrecision":256,"tickSize":1,"sessions":[],"supportsAdjustment":true})",
         "invalid value: "},
        {R"({"market":"US","timezone":"UTC","pricePrecision":-1,"tickSize":1,"sessions":[],"supportsAdjustment":true})",
         "invalid value: "},
        {R"({"market":"US","timezone":"UTC","pricePrecision":2,"tickSize":"1","sessions":[],"supportsAdjustment":true})",
         "invalid type: "},
        {R"({"market":"US","timezone":"UTC","pricePrecision":2,"tickSize":null,"sessions":[],"supportsAdjustment":true})",
         "invalid type: "},
        {R"({"market":"US","timezone":"UTC","pricePrecision":2,"tickSize":1,"sessions":null,"supportsAdjustment":true})",
         "invalid type: "},
        {R"({"market":"US","timezone":"UTC","pricePrecision":2,"tickSize":1,"sessions":[],"supportsAdjustment":1})",
         "invalid type: "},
        {R"({"market":"US","timezone":"UTC","pricePrecision":2.5,"tickSize":1,"sessions":[],"supportsAdjustment":true})",
         "invalid type: "},
    };
    // An integer out of range, 256 or -1 for the precision, is an invalid value; 2.5, a string or
    // null is an invalid type.
    for (const auto& [text, prefix] : meta_faults) {
        const auto [t, v] = failures<MarketMeta>(text);
        // rfind with position 0 can match nowhere but at the start, which makes this a starts-with
        // test.
        EXPECT_EQ(t.rfind(prefix, 0), 0u) << text << " -> " << t;
        EXPECT_EQ(v.rfind(prefix, 0), 0u) << text << " -> " << v;
    }
    // Records are read from objects or arrays; for these other values the message must name the
    // struct, whatever it says before that.
    for (const char* text : {"5", "\"x\"", "null", "true"}) {
        const auto [t, v] = failures<SymbolInfo>(text);
        EXPECT_NE(t.find("expected struct SymbolInfo"), std::string::npos) << t;
        EXPECT_NE(v.find("expected struct SymbolInfo"), std::string::npos) << v;
    }
    const auto bad_id =
        json::from_text<SymbolInfo>(R"({"id":"AAPL","displayName":"A","meta":)" + kMeta + "}");
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error().message.rfind("invalid canonical SymbolId 'AAPL'", 0), 0u)
        << bad_id.error().message;
}

TEST(SymbolInfoJson, MinuteAndPrecisionBoundaries) {
    // Minutes are passed as text so that numbers outside the member's range can be tried.
    const auto rule = [](const std::string& start, const std::string& end) {
        return json::from_text<SessionRule>(R"({"kind":"PRE","startMinute":)" + start + R"(,"endMinute":)" +
                                            end + "}");
    };
    // The limit is the 16-bit range, 0 to 65535, not the length of a day: a start of 65535 is read
    // as it stands.
    EXPECT_TRUE(rule("65535", "1440"));
    EXPECT_EQ(rule("900", "30")->start_minute, 900); // end before start reads unchanged
    EXPECT_FALSE(rule("65536", "0"));
    EXPECT_FALSE(rule("-1", "0"));

    const auto meta = json::from_text<MarketMeta>(
        R"({"market":"CRYPTO","timezone":"UTC","pricePrecision":255,"tickSize":1,"sessions":[],"supportsAdjustment":false})");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->tick_size, 1.0);
    EXPECT_EQ(
        json::to_text(*meta),
        R"({"market":"CRYPTO","timezone":"UTC","pricePrecision":255,"tickSize":1.0,"sessions":[],"supportsAdjustment":false})");

    MarketMeta nan_meta = *meta;
    // NaN does not survive a round trip: it is written as null, and a required number refuses
    // null.
    nan_meta.tick_size = std::numeric_limits<double>::quiet_NaN();
    const std::string nan_text = json::to_text(nan_meta);
    EXPECT_NE(nan_text.find(R"("tickSize":null)"), std::string::npos);
    EXPECT_FALSE(json::from_text<MarketMeta>(nan_text));
}

TEST(SymbolInfoList, TextAndBytes) {
    const std::string list = "[" + entry("") + "," + entry(R"(,"baseAsset":"AAPL")") + "]";
    // Whitespace after the list is ignored, so the newline passes while the x further down is
    // refused.
    const auto read = kx_model::symbol_infos_from_text(list + "\n");
    ASSERT_TRUE(read) << read.error().to_string();
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ(kx_model::symbol_infos_from_text(kx_model::symbol_infos_to_text(*read)), *read);
    EXPECT_EQ(kx_model::symbol_infos_to_text({}), "[]");
    EXPECT_EQ(kx_model::symbol_infos_from_text(" [ ] \r\t"), std::vector<SymbolInfo>{});

    const auto trailing = kx_model::symbol_infos_from_text(list + "x");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().message, "trailing characters");
    // One bad element fails the whole list.
    EXPECT_FALSE(kx_model::symbol_infos_from_text("[" + entry("") + R"(,{"id":"US:NASDAQ:AAPL"}])"));
    EXPECT_FALSE(kx_model::symbol_infos_from_text(entry("")));

    std::string bad_utf8 = "[" + entry("") + "]";
    // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte. The damage sits inside a
    // string, so the JSON structure around it is still intact.
    bad_utf8.replace(bad_utf8.find("Apple"), 1, "\xC3\x28");
    EXPECT_FALSE(kx_model::symbol_infos_from_bytes(bad_utf8));
    EXPECT_TRUE(kx_model::symbol_infos_from_bytes(list));
}

} // namespace
