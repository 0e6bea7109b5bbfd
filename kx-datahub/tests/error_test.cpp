/*
 * Pins down how DataHubError values read, copy and travel. Expected texts are compared literally
 * with message(), fmt formatting and debug(), so any change of wording in a listed case fails
 * here. The other tests check that a copy does not depend on its source and that
 * kx_model::collect_quotes() passes a hub error on.
 */
#include "kx_datahub/error.hpp"
#include "kx_model/quote.hpp"

#include <gtest/gtest.h>

namespace kx_datahub {
namespace {
using kx_model::Market;
using kx_model::Timeframe;

TEST(DataHubError, DisplayAndDebugFormOfEveryVariant) {
    struct Case {
        DataHubError error;
        const char* display;
        const char* debug;
    };
    // The display form inserts text as given, while the debug form quotes and escapes it: say "hi"
    // gains backslashes there. An empty detail still leaves the prefix with its trailing space.
    // Timeframes differ as well: 15 custom seconds read 15s in one form and Custom(15, Second) in
    // the other.
    const Case cases[] = {
        {DataHubError::adapter_not_found("US:NYSE:XYZ"), "adapter not found for id 'US:NYSE:XYZ'",
         R"(AdapterNotFound("US:NYSE:XYZ"))"},
        {DataHubError::provider_disabled("us-alpaca"), "provider 'us-alpaca' is disabled in settings",
         R"(ProviderDisabled("us-alpaca"))"},
        {DataHubError::invalid_config("No WebSocket health endpoint"),
         "invalid provider configuration: No WebSocket health endpoint",
         R"(InvalidConfig("No WebSocket health endpoint"))"},
        {DataHubError::invalid_config(""), "invalid provider configuration: ", R"(InvalidConfig(""))"},
        {DataHubError::market_unsupported(Market::Crypto), "no adapter registered for market CRYPTO",
         "MarketUnsupported(Crypto)"},
        {DataHubError::unsupported_timeframe("us-finnhub", Timeframe::S1),
         "provider 'us-finnhub' does not support timeframe 1s", R"(UnsupportedTimeframe("us-finnhub", S1))"},
        {DataHubError::unsupported_timeframe("x",
                                             Timeframe::custom(15, kx_model::CustomTimeframeUnit::Second)),
         "provider 'x' does not support timeframe 15s", R"(UnsupportedTimeframe("x", Custom(15, Second)))"},
        {DataHubError::request_timed_out(), "upstream request timed out", "RequestTimedOut"},
        {DataHubError::network("connection reset"), "upstream network error: connection reset",
         R"(Network("connection reset"))"},
        {DataHubError::incomplete_history("missing 2 bars"), "incomplete candle history: missing 2 bars",
         R"(IncompleteHistory("missing 2 bars"))"},
        {DataHubError::parse("expected value"), "upstream parse error: expected value",
         R"(Parse("expected value"))"},
        {DataHubError::rate_limited("binance"), "rate limited by provider 'binance'",
         R"(RateLimited("binance"))"},
        {DataHubError::rate_limited_over_a_day("binance"),
         "rate limited by provider 'binance' (it asked to wait more than a day; its requests wait one day)",
         R"(RateLimited("binance", over a day))"},
        {DataHubError::storage("storage lock poisoned"), "local storage error: storage lock poisoned",
         R"(Storage("storage lock poisoned"))"},
        {DataHubError::invalid_value_ref("say \"hi\""), "invalid ValueRef subscription: say \"hi\"",
         R"(InvalidValueRef("say \"hi\""))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.display);
        // Formatting through fmt has to give the same text as message(), so log lines and stored
        // messages agree.
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(DataHubError, CopiesAreIndependent) {
    // Held by pointer so that the source can be destroyed before the copy is read; a copy that
    // merely pointed at the source's text would then dangle.
    auto original = std::make_unique<DataHubError>(DataHubError::network("timeout while reading"));
    DataHubError copy = *original;
    EXPECT_EQ(copy, *original);
    original.reset();
    EXPECT_EQ(copy.message(), "upstream network error: timeout while reading");
    EXPECT_EQ(copy.kind(), DataHubError::Kind::Network);
}

// Per-symbol quote results of a provider become one result: the first hub error, unchanged.
TEST(DataHubError, CollectedQuotesPassTheFirstErrorThrough) {
    using Result = tl::expected<kx_model::QuoteSnapshot, DataHubError>;
    kx_model::QuoteSnapshot a;
    a.symbol = *kx_model::SymbolId::from_str("US:NASDAQ:AAPL");
    kx_model::QuoteSnapshot b = a;
    // Makes b differ from a, so the final comparison also proves that the order is kept.
    b.last = 2;
    // Two errors sit among the values. The rate limit comes first and must win over the later
    // timeout, and the good quote before it is not returned.
    auto failed = kx_model::collect_quotes<DataHubError>(
        {Result(a), Result(tl::unexpect, DataHubError::rate_limited("us-equities")), Result(b),
         Result(tl::unexpect, DataHubError::request_timed_out())});
    // Must stop the test if a value came back, since error() may only be read when there is no
    // value.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), DataHubError::Kind::RateLimited);
    EXPECT_EQ(failed.error().message(), DataHubError::rate_limited("us-equities").message());
    auto all = kx_model::collect_quotes<DataHubError>({Result(a), Result(b)});
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<kx_model::QuoteSnapshot>{a, b}));
}

} // namespace
} // namespace kx_datahub
