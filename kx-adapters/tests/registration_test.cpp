#include "kx_adapters/registration.hpp"
#include "kx_adapters/yahoo/catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kx_model::Market;

namespace {

std::vector<std::string> codes(const std::vector<kx_model::SymbolInfo>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.id.code());
    return out;
}

TEST(DefaultRegistration, UsEquitiesIsTheDefaultOfEveryUsExchange) {
    kx_datahub::AdapterRegistry registry;
    kx_adapters::register_default_adapters(registry);
    EXPECT_EQ(registry.ids(), std::vector<std::string>{"us-equities"});
    std::map<kx_datahub::RouteKey, std::vector<std::string>> expected;
    for (const char* exchange : {"NASDAQ", "NYSE", "ARCA", "AMEX"})
        expected[{Market::Us, exchange}] = {"us-equities"};
    EXPECT_EQ(registry.routes(), expected);

    const auto nyse = kx_model::SymbolId::make(Market::Us, "nyse", "ibm").value();
    EXPECT_EQ(registry.resolve_for_symbol(nyse).value()->id(), "us-equities");
    // The registered adapter starts without an address.
    const auto adapter = registry.get("us-equities").value();
    EXPECT_FALSE(adapter->validate_timeframe(kx_model::Timeframe::S1));
    // No route for crypto or CN symbols until their providers exist.
    EXPECT_FALSE(
        registry.resolve_for_symbol(kx_model::SymbolId::make(Market::Crypto, "OKX", "BTC-USDT").value()));
    EXPECT_FALSE(registry.resolve_for_symbol(kx_model::SymbolId::make(Market::Us, "BRIDGE", "AAPL").value()));
}

TEST(LocalSymbols, QueriesAliasesAndMarkets) {
    const struct {
        const char* query;
        std::optional<Market> market;
        std::vector<std::string> codes;
    } cases[] = {
        {"  AAPL\t", std::nullopt, {"AAPL"}},
        {"\u82F9\u679C", std::nullopt, {"AAPL"}},           // 苹果
        {"\u860B\u679C", Market::Us, {"AAPL"}},             // 蘋果
        {"\u82F1\u4F1F\u8FBE", std::nullopt, {"NVDA"}},     // 英伟达
        {"\u8F1D\u9054", std::nullopt, {"NVDA"}},           // 輝達
        {"\u5FAE\u8F6F", std::nullopt, {"MSFT"}},           // 微软
        {"\u5FAE\u8EDF", std::nullopt, {"MSFT"}},           // 微軟
        {"apple", std::nullopt, {"AAPL"}},                  // display name
        {"\u3000Apple Inc.\u3000", std::nullopt, {"AAPL"}}, // ideographic spaces trimmed
        {"\u82F9\u679C\u516C\u53F8", std::nullopt, {}},     // 苹果公司: an alias only as the whole query
        {"\u6BD4\u7279\u5E01", Market::Us, {}},             // 比特币 -> btc: no US entry
        {"aapl", Market::Crypto, {}},
        {"brk-b", std::nullopt, {"BRK-B"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codes(kx_adapters::local_symbols(c.query, c.market)), c.codes) << c.query;
}

TEST(LocalSymbols, BlankQueryAndExchangeMatchesKeepCatalogOrder) {
    const auto seeds = kx_adapters::yahoo::default_us_catalog();
    ASSERT_EQ(seeds.size(), 36u);
    EXPECT_EQ(kx_adapters::local_symbols("", std::nullopt), seeds);
    EXPECT_EQ(kx_adapters::local_symbols(" \n ", Market::Us), seeds);
    EXPECT_TRUE(kx_adapters::local_symbols("", Market::Cn).empty());

    std::vector<kx_model::SymbolInfo> nasdaq;
    for (const auto& s : seeds)
        if (s.id.exchange() == "NASDAQ")
            nasdaq.push_back(s);
    EXPECT_EQ(nasdaq.size(), 22u);
    EXPECT_EQ(kx_adapters::local_symbols("nasdaq", std::nullopt), nasdaq);

    const auto& spy = seeds[13];
    EXPECT_EQ(spy.id.canonical(), "US:ARCA:SPY");
    EXPECT_EQ(spy.display_name, "SPDR S&P 500 ETF");
    EXPECT_EQ(spy.base_asset, "SPY");
    EXPECT_EQ(spy.quote_asset, "USD");
    EXPECT_EQ(spy.meta.timezone, "America/New_York");
}

} // namespace
