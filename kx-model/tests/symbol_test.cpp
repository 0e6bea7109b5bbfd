/*
 * Checks how symbol ids are parsed, normalised, compared, hashed and printed, along with the
 * markets and errors they rely on. An id can come from one `MARKET:EXCHANGE:CODE` text or from
 * separate parts, and both ways must end in the same trimmed, upper-case form. Market names get no
 * such leniency and must match exactly. Failures are compared by their full display text, which
 * quotes the offending input or its normalised parts.
 */
#include <sstream>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "kx_model/symbol.hpp"

using kx_model::Market;
using kx_model::market_from_str;
using kx_model::ModelError;
using kx_model::SymbolId;

namespace {

// One row of the parse table; which fields matter depends on whether `canonical` is empty.
struct ParseCase {
    std::string input;
    std::string canonical; // empty when parsing must fail
    std::string message;   // the expected display text on failure
};

class SymbolParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SymbolParse, GivesCanonicalTextOrExactMessage) {
    const ParseCase& c = GetParam();
    const auto id = SymbolId::from_str(c.input);
    if (c.canonical.empty()) {
        // The streamed text is evaluated only when the assertion fails, that is, when an id does
        // exist, so the dereference is sound. The success branch reads the error in the same way.
        ASSERT_FALSE(id.has_value()) << id->canonical();
        EXPECT_EQ(id.error().message(), c.message);
    } else {
        ASSERT_TRUE(id.has_value()) << id.error().message();
        EXPECT_EQ(id->canonical(), c.canonical);
        // The canonical text parses back to the same id.
        EXPECT_EQ(SymbolId::from_str(id->canonical()).value(), *id);
    }
}

// The rows also fix the order of checks. The number of parts comes first, so an empty text is an
// invalid id, while `::` has three parts and fails on its empty market. Exchange and code are
// trimmed and upper-cased only after that, which is why `US: :AAPL` is quoted back as `US::AAPL`.
// The market part is not trimmed, so ` US` is unsupported.
INSTANTIATE_TEST_SUITE_P(
    Table, SymbolParse,
    ::testing::Values(
        ParseCase{"US:NASDAQ:AAPL", "US:NASDAQ:AAPL", ""}, ParseCase{"CN:SSE:600519", "CN:SSE:600519", ""},
        ParseCase{"CRYPTO:binance:btcusdt", "CRYPTO:BINANCE:BTCUSDT", ""},
        ParseCase{"US: nasdaq \t: aapl ", "US:NASDAQ:AAPL", ""},
        ParseCase{"US:NEW YORK:BRK B", "US:NEW YORK:BRK B", ""},
        ParseCase{"us:NASDAQ:AAPL", "", "unsupported market 'us'"},
        ParseCase{" US:NASDAQ:AAPL", "", "unsupported market ' US'"},
        ParseCase{"US:NASDAQ", "", "invalid canonical SymbolId 'US:NASDAQ', expected MARKET:EXCHANGE:CODE"},
        ParseCase{"US:NASDAQ:BRK:B", "",
                  "invalid canonical SymbolId 'US:NASDAQ:BRK:B', expected MARKET:EXCHANGE:CODE"},
        ParseCase{"US: :AAPL", "", "invalid canonical SymbolId 'US::AAPL', expected MARKET:EXCHANGE:CODE"},
        ParseCase{"US:NASDAQ:", "", "invalid canonical SymbolId 'US:NASDAQ:', expected MARKET:EXCHANGE:CODE"},
        ParseCase{"", "", "invalid canonical SymbolId '', expected MARKET:EXCHANGE:CODE"},
        ParseCase{"::", "", "unsupported market ''"},
        // Unicode white space (no-break space, ideographic space) is trimmed; inner spaces stay.
        ParseCase{"US:\u00a0nyse\u3000:a b\u2003", "US:NYSE:A B", ""},
        // Full case mapping: one letter may become several.
        ParseCase{"CN:stra\u00dfe:\u00e9cole", "CN:STRASSE:\u00c9COLE", ""},
        // Invalid UTF-8 is refused, and the message shows it as U+FFFD.
        ParseCase{"US:NAS\xff:AAPL", "",
                  "invalid canonical SymbolId 'US:NAS\xef\xbf\xbd:AAPL', expected MARKET:EXCHANGE:CODE"}));

TEST(SymbolId, MakeNormalisesAndChecksEachPart) {
    const auto id = SymbolId::make(Market::Us, "  nasdaq ", " aapl  ");
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->market(), Market::Us);
    EXPECT_EQ(id->exchange(), "NASDAQ");
    EXPECT_EQ(id->code(), "AAPL");
    EXPECT_EQ(id->canonical(), "US:NASDAQ:AAPL");
    EXPECT_EQ(fmt::format("{}", *id), "US:NASDAQ:AAPL");
    std::ostringstream os;
    // Covers the stream operators of id, market and error together, which must give the same text
    // as their formatted forms.
    os << *id << ' ' << Market::Crypto << ' ' << ModelError::unsupported_market("x");
    EXPECT_EQ(os.str(), "US:NASDAQ:AAPL CRYPTO unsupported market 'x'");

    // The error carries the normalised parts.
    const auto colon = SymbolId::make(Market::Crypto, " okx ", " btc:usdt ");
    ASSERT_FALSE(colon.has_value());
    EXPECT_EQ(colon.error().kind(), ModelError::Kind::InvalidSymbolId);
    EXPECT_EQ(colon.error().text(), "CRYPTO:OKX:BTC:USDT");

    // U+2028, the line separator, counts as white space, so the code trims to nothing and the
    // error text ends in a bare colon.
    const auto empty = SymbolId::make(Market::Cn, "SSE", "\u2028 ");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().text(), "CN:SSE:");
}

TEST(SymbolId, EqualityAndHashingUseAllThreeMembers) {
    const auto a = SymbolId::from_str("US:NASDAQ:AAPL").value();
    // Lower-case parts normalise to the same id as `a`, so equality works on the normalised form,
    // not on what was passed in.
    const auto b = SymbolId::make(Market::Us, "nasdaq", "aapl").value();
    const auto c = SymbolId::from_str("CN:NASDAQ:AAPL").value();
    const auto d = SymbolId::from_str("US:NYSE:AAPL").value();
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_NE(a, d);
    std::unordered_set<SymbolId> set{a, b, c, d};
    // Four ids go in, but `a` and `b` are equal and must hash alike, which leaves three.
    EXPECT_EQ(set.size(), 3u);
    EXPECT_TRUE(set.contains(b));
}

TEST(Market, ParsesOnlyExactNames) {
    EXPECT_EQ(market_from_str("CN").value(), Market::Cn);
    EXPECT_EQ(market_from_str("US").value(), Market::Us);
    EXPECT_EQ(market_from_str("CRYPTO").value(), Market::Crypto);
    // Near misses of each kind: wrong case, a space on either side, nothing at all, and a valid
    // name with a letter added.
    for (const char* bad : {"cn", "Us", " US", "US ", "", "CRYPTOS"}) {
        const auto m = market_from_str(bad);
        ASSERT_FALSE(m.has_value()) << bad;
        EXPECT_EQ(m.error().message(), fmt::format("unsupported market '{}'", bad));
    }
    EXPECT_EQ(kx_model::as_str(Market::Crypto), "CRYPTO");
    EXPECT_EQ(kx_model::debug_name(Market::Crypto), "Crypto");
}

TEST(ModelError, DisplayAndDebugForms) {
    EXPECT_EQ(ModelError::invalid_value_ref("x").message(), "invalid ValueRef 'x'");
    EXPECT_EQ(ModelError::invalid_timeframe("5x").message(), "invalid timeframe '5x'");
    EXPECT_EQ(fmt::format("{}", ModelError::unsupported_market("us")), "unsupported market 'us'");
    // The debug form names the error kind and quotes its text with escapes, unlike the display
    // form, which inserts the text as it is.
    EXPECT_EQ(ModelError::invalid_timeframe("5x").debug(), "InvalidTimeframe(\"5x\")");
    EXPECT_EQ(ModelError::invalid_symbol_id("a\"b\\c\n").debug(), "InvalidSymbolId(\"a\\\"b\\\\c\\n\")");
    EXPECT_EQ(ModelError::invalid_timeframe(std::string("\x01\0\x7f", 3)).debug(),
              "InvalidTimeframe(\"\\u{1}\\0\\u{7f}\")");
}

} // namespace
