#include "kx_adapters/crypto/binance_catalog.hpp"
#include "kx_adapters/default_adapters.hpp"
#include "kx_adapters/eastmoney/cn_catalog.hpp"
#include "kx_adapters/registration.hpp"
#include "kx_adapters/yahoo/catalog.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using kx_model::Market;

namespace {

std::vector<std::string> canonicals(const std::vector<kx_model::SymbolInfo>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.id.canonical());
    return out;
}

template <class... Lists>
std::vector<kx_model::SymbolInfo> chained(const Lists&... lists) {
    std::vector<kx_model::SymbolInfo> out;
    (out.insert(out.end(), lists.begin(), lists.end()), ...);
    return out;
}

const std::vector<std::string> kRegistered{
    "binance",   "binance-usdm", "binance-coinm", "okx",           "okx-swap",    "okx-futures",
    "bitget",    "bitget-usdt",  "bitget-usdc",   "bitget-coin",   "us-equities", "us-finnhub",
    "us-alpaca", "us-eastmoney", "cn-equities",   "bridge-crypto", "bridge-us",   "bridge-cn"};

TEST(DefaultRegistration, TheCryptoVenuesLeadThenUsAndChinaEquitiesThenTheLocalBridges) {
    kx_datahub::AdapterRegistry registry;
    kx_adapters::register_default_adapters(registry);
    EXPECT_EQ(registry.ids(), kRegistered);
    std::map<kx_datahub::RouteKey, std::vector<std::string>> expected;
    expected[{Market::Crypto, "BINANCE"}] = {"binance"};
    const std::pair<const char*, const char*> venues[] = {{"BINANCE-USDM", "binance-usdm"},
                                                          {"BINANCE-COINM", "binance-coinm"},
                                                          {"OKX", "okx"},
                                                          {"OKX-SWAP", "okx-swap"},
                                                          {"OKX-FUTURES", "okx-futures"},
                                                          {"BITGET", "bitget"},
                                                          {"BITGET-USDT-FUTURES", "bitget-usdt"},
                                                          {"BITGET-USDC-FUTURES", "bitget-usdc"},
                                                          {"BITGET-COIN-FUTURES", "bitget-coin"}};
    for (const auto& [exchange, id] : venues)
        expected[{Market::Crypto, exchange}] = {id};
    for (const char* exchange : {"NASDAQ", "NYSE", "ARCA", "AMEX"})
        expected[{Market::Us, exchange}] = {"us-equities", "us-finnhub", "us-alpaca", "us-eastmoney",
                                            "bridge-us"};
    for (const char* exchange : {"SSE", "SZSE", "BSE"})
        expected[{Market::Cn, exchange}] = {"cn-equities", "bridge-cn"};
    expected[{Market::Crypto, "BRIDGE"}] = {"bridge-crypto"};
    expected[{Market::Us, "BRIDGE"}] = {"bridge-us"};
    expected[{Market::Cn, "BRIDGE"}] = {"bridge-cn"};
    EXPECT_EQ(registry.routes(), expected);

    const auto nyse = kx_model::SymbolId::make(Market::Us, "nyse", "ibm").value();
    EXPECT_EQ(registry.resolve_for_symbol(nyse).value()->id(), "us-equities");
    // Eastmoney is a US source the user may choose, not a route of its own.
    registry.set_chosen({Market::Us, "NYSE"}, "us-eastmoney");
    EXPECT_EQ(registry.resolve_for_symbol(nyse).value()->id(), "us-eastmoney");
    registry.set_chosen({Market::Us, "NYSE"}, std::nullopt);
    // The registered adapter starts without an address.
    const auto adapter = registry.get("us-equities").value();
    EXPECT_FALSE(adapter->validate_timeframe(kx_model::Timeframe::S1));
    const auto btc = kx_model::SymbolId::make(Market::Crypto, "binance", "btcusdt").value();
    EXPECT_EQ(registry.resolve_for_symbol(btc).value()->id(), "binance");
    const auto bse = kx_model::SymbolId::make(Market::Cn, "BSE", "830799").value();
    EXPECT_EQ(registry.resolve_for_symbol(bse).value()->id(), "cn-equities");
    EXPECT_EQ(registry.resolve_for_symbol(kx_model::SymbolId::make(Market::Crypto, "OKX", "BTC-USDT").value())
                  .value()
                  ->id(),
              "okx");
    // Each market's bridge serves its BRIDGE symbols; the crypto bridge serves those alone.
    for (const auto& [market, id] :
         {std::pair{Market::Crypto, "bridge-crypto"}, std::pair{Market::Us, "bridge-us"},
          std::pair{Market::Cn, "bridge-cn"}}) {
        const auto on_bridge = kx_model::SymbolId::make(market, "bridge", "X1").value();
        EXPECT_EQ(registry.resolve_for_symbol(on_bridge).value()->id(), id);
        EXPECT_EQ(registry.get(id).value()->capabilities().markets, std::vector<Market>{market});
    }
    registry.set_chosen({Market::Cn, "SSE"}, "bridge-cn");
    EXPECT_EQ(registry.resolve_for_symbol(kx_model::SymbolId::make(Market::Cn, "SSE", "600519").value())
                  .value()
                  ->id(),
              "bridge-cn");
}

// The construction records of a test build: each public endpoint given is the adapter's preset,
// normalised, in the same registration; an endpoint that is not one fails the registration.
TEST(DefaultRegistration, TheGivenPublicEndpointsAreThePresets) {
    kx_adapters::DefaultAdapters records;
    records.yahoo.query = "http://127.0.0.2:8001/";
    records.binance.streams.endpoints.binance_spot_rest = "http://127.0.0.1:8002";
    records.eastmoney = {"http://127.0.0.1:8003", "http://127.0.0.1:8003", "http://127.0.0.1:8003"};
    records.eastmoney_us.hosts = {"http://127.0.0.1:8006/", "http://127.0.0.1:8006", "http://127.0.0.1:8006"};
    records.finnhub.rest = "http://127.0.0.1:8007/";
    records.venues.streams.endpoints.okx_rest = "http://127.0.0.1:8004/";
    records.venues.streams.endpoints.binance_coinm_rest = "http://127.0.0.1:8005";
    kx_datahub::AdapterRegistry registry;
    kx_adapters::register_default_adapters(registry, records);
    EXPECT_EQ(registry.ids(), kRegistered);
    EXPECT_EQ(registry.get("okx-futures").value()->capabilities().preset_endpoint, "http://127.0.0.1:8004");
    EXPECT_EQ(registry.get("binance-coinm").value()->capabilities().preset_endpoint, "http://127.0.0.1:8005");
    EXPECT_TRUE(registry.get("okx-futures").value()->capabilities().supports_websocket);
    const auto preset = [&](const char* id) {
        return registry.get(id).value()->capabilities().preset_endpoint.value_or("<none>");
    };
    EXPECT_EQ(preset("us-equities"), "http://127.0.0.2:8001");
    EXPECT_EQ(preset("binance"), "http://127.0.0.1:8002");
    EXPECT_EQ(preset("cn-equities"), "http://127.0.0.1:8003");
    EXPECT_EQ(preset("us-eastmoney"), "http://127.0.0.1:8006");
    EXPECT_EQ(preset("us-finnhub"), "http://127.0.0.1:8007");

    // The built-in records are the real services.
    kx_datahub::AdapterRegistry shipped;
    kx_adapters::register_default_adapters(shipped, kx_adapters::DefaultAdapters{});
    EXPECT_EQ(shipped.get("us-equities").value()->capabilities().preset_endpoint,
              "https://query1.finance.yahoo.com");

    EXPECT_EQ(shipped.get("us-alpaca").value()->capabilities().preset_endpoint,
              "https://data.alpaca.markets");
    EXPECT_EQ(shipped.get("us-eastmoney").value()->capabilities().preset_endpoint,
              "https://push2his.eastmoney.com");
    EXPECT_EQ(shipped.get("us-finnhub").value()->capabilities().preset_endpoint, "https://finnhub.io");
    EXPECT_EQ(shipped.get("okx-swap").value()->capabilities().preset_endpoint, "https://www.okx.com");
    EXPECT_EQ(shipped.get("bitget-coin").value()->capabilities().preset_endpoint, "https://api.bitget.com");

    kx_adapters::DefaultAdapters bad_venue;
    bad_venue.venues.streams.endpoints.bitget_rest = "http://bitget.example.com";
    kx_datahub::AdapterRegistry refused_venue;
    EXPECT_THROW(kx_adapters::register_default_adapters(refused_venue, bad_venue), std::invalid_argument);

    records.yahoo.query = "http://quotes.example.com";
    kx_datahub::AdapterRegistry refused;
    EXPECT_THROW(kx_adapters::register_default_adapters(refused, records), std::invalid_argument);
}

TEST(LocalSymbols, QueriesAliasesAndMarkets) {
    const std::vector<std::string> btc{"CRYPTO:BINANCE:BTCUSDT"};
    const struct {
        const char* query;
        std::optional<Market> market;
        std::vector<std::string> ids;
    } cases[] = {
        {"  AAPL\t", std::nullopt, {"US:NASDAQ:AAPL"}},
        {"\u82F9\u679C", std::nullopt, {"US:NASDAQ:AAPL"}},           // 苹果
        {"\u860B\u679C", Market::Us, {"US:NASDAQ:AAPL"}},             // 蘋果
        {"\u82F1\u4F1F\u8FBE", std::nullopt, {"US:NASDAQ:NVDA"}},     // 英伟达
        {"\u8F1D\u9054", std::nullopt, {"US:NASDAQ:NVDA"}},           // 輝達
        {"\u5FAE\u8F6F", std::nullopt, {"US:NASDAQ:MSFT"}},           // 微软
        {"\u5FAE\u8EDF", std::nullopt, {"US:NASDAQ:MSFT"}},           // 微軟
        {"apple", std::nullopt, {"US:NASDAQ:AAPL"}},                  // display name
        {"\u3000Apple Inc.\u3000", std::nullopt, {"US:NASDAQ:AAPL"}}, // ideographic spaces trimmed
        {"\u82F9\u679C\u516C\u53F8", std::nullopt, {}}, // 苹果公司: an alias only as the whole query
        {"\u6BD4\u7279\u5E01", Market::Us, {}},         // 比特币 -> btc: no US entry
        {"\u6BD4\u7279\u5E01", Market::Crypto, btc},    // 比特币
        {"\u6BD4\u7279\u5E63", std::nullopt, btc},      // 比特幣
        {" BTC ", Market::Crypto, btc},
        {"\u6BD4\u7279\u5E01\u4EF7", std::nullopt, {}}, // 比特币价
        {"aapl", Market::Crypto, {}},
        {"brk-b", std::nullopt, {"US:NYSE:BRK-B"}},
        {"Doge / USDT", std::nullopt, {"CRYPTO:BINANCE:DOGEUSDT"}}, // crypto display name
        {"\u8305\u53F0", std::nullopt, {"CN:SSE:600519"}},          // 茅台: CN display name
        {"\u8305\u53F0", Market::Us, {}},
        {"600519", Market::Cn, {"CN:SSE:600519"}},
        // The bank on SZSE and the index on SSE share a code: both, in catalog order.
        {"000001", std::nullopt, {"CN:SZSE:000001", "CN:SSE:000001"}},
        // Name matches across catalogs come back in chain order: US, then CN.
        {"etf",
         std::nullopt,
         {"US:NASDAQ:NFLX", "US:ARCA:SPY", "US:ARCA:IWM", "US:ARCA:DIA", "US:NASDAQ:TLT", "CN:SSE:510300",
          "CN:SSE:510050", "CN:SSE:588000", "CN:SZSE:159915"}},
        // The exchange field: SZSE entries only (SSE is no part of "szse").
        {"szse",
         std::nullopt,
         {"CN:SZSE:300750", "CN:SZSE:002594", "CN:SZSE:000858", "CN:SZSE:300059", "CN:SZSE:002475",
          "CN:SZSE:000333", "CN:SZSE:000001", "CN:SZSE:300308", "CN:SZSE:002230", "CN:SZSE:159915",
          "CN:SZSE:399001"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(canonicals(kx_adapters::local_symbols(c.query, c.market)), c.ids) << c.query;

    // The alias gives the same entries as the ticker it stands for.
    EXPECT_EQ(kx_adapters::local_symbols("\u6BD4\u7279\u5E01", Market::Crypto),
              kx_adapters::local_symbols("btc", Market::Crypto));
}

TEST(LocalSymbols, BlankQueryAndExchangeMatchesKeepCatalogOrder) {
    const auto us = kx_adapters::yahoo::default_us_catalog();
    const auto crypto = kx_adapters::binance::default_binance_catalog();
    const auto cn = kx_adapters::eastmoney_cn::default_cn_catalog();
    ASSERT_EQ(us.size(), 36u);
    ASSERT_EQ(crypto.size(), 20u);
    ASSERT_EQ(cn.size(), 30u);

    const auto all = kx_adapters::local_symbols("", std::nullopt);
    EXPECT_EQ(all.size(), 86u);
    EXPECT_EQ(all, chained(us, crypto, cn));
    EXPECT_EQ(kx_adapters::local_symbols(" \n ", Market::Us), us);
    EXPECT_EQ(kx_adapters::local_symbols("\u3000", Market::Crypto), crypto);
    EXPECT_EQ(kx_adapters::local_symbols("\t", Market::Cn), cn);

    std::vector<kx_model::SymbolInfo> nasdaq;
    for (const auto& s : us)
        if (s.id.exchange() == "NASDAQ")
            nasdaq.push_back(s);
    EXPECT_EQ(nasdaq.size(), 22u);
    EXPECT_EQ(kx_adapters::local_symbols("nasdaq", std::nullopt), nasdaq);
    EXPECT_EQ(kx_adapters::local_symbols("Binance", std::nullopt), crypto);

    const auto& spy = us[13];
    EXPECT_EQ(spy.id.canonical(), "US:ARCA:SPY");
    EXPECT_EQ(spy.display_name, "SPDR S&P 500 ETF");
    EXPECT_EQ(spy.base_asset, "SPY");
    EXPECT_EQ(spy.quote_asset, "USD");
    EXPECT_EQ(spy.meta.timezone, "America/New_York");
}

TEST(SeedCatalogs, CryptoPairs) {
    const auto meta = kx_adapters::binance::crypto_meta(2, 0.01);
    EXPECT_EQ(meta.market, Market::Crypto);
    EXPECT_EQ(meta.timezone, "UTC");
    EXPECT_EQ(meta.price_precision, 2);
    EXPECT_EQ(meta.tick_size, 0.01);
    EXPECT_EQ(meta.sessions,
              (std::vector<kx_model::SessionRule>{{kx_model::SessionKind::Continuous, 0, 1440}}));
    EXPECT_FALSE(meta.supports_adjustment);

    const auto seeds = kx_adapters::binance::default_binance_catalog();
    ASSERT_EQ(seeds.size(), 20u);
    EXPECT_EQ(seeds.back().id.canonical(), "CRYPTO:BINANCE:WIFUSDT");
    const struct {
        std::size_t index;
        const char* id;
        const char* name;
        const char* base;
        std::uint8_t precision;
        double tick;
    } rows[] = {
        {0, "CRYPTO:BINANCE:BTCUSDT", "BTC / USDT", "BTC", 2, 0.01},
        {5, "CRYPTO:BINANCE:DOGEUSDT", "DOGE / USDT", "DOGE", 5, 0.00001},
        {6, "CRYPTO:BINANCE:PEPEUSDT", "PEPE / USDT", "PEPE", 8, 0.00000001},
        {11, "CRYPTO:BINANCE:LINKUSDT", "LINK / USDT", "LINK", 3, 0.001},
        {14, "CRYPTO:BINANCE:OPUSDT", "OP / USDT", "OP", 4, 0.0001},
    };
    for (const auto& r : rows) {
        const auto& e = seeds[r.index];
        EXPECT_EQ(e.id.canonical(), r.id);
        EXPECT_EQ(e.display_name, r.name);
        EXPECT_EQ(e.base_asset, r.base);
        EXPECT_EQ(e.quote_asset, "USDT");
        EXPECT_EQ(e.meta, kx_adapters::binance::crypto_meta(r.precision, r.tick)) << r.id;
    }
}

TEST(SeedCatalogs, ChinaEntries) {
    const auto meta = kx_adapters::eastmoney_cn::cn_meta();
    EXPECT_EQ(meta.market, Market::Cn);
    EXPECT_EQ(meta.timezone, "Asia/Shanghai");
    EXPECT_EQ(meta.price_precision, 2);
    EXPECT_EQ(meta.tick_size, 0.01);
    using K = kx_model::SessionKind;
    EXPECT_EQ(meta.sessions, (std::vector<kx_model::SessionRule>{
                                 {K::Regular, 570, 690}, {K::LunchBreak, 690, 780}, {K::Regular, 780, 900}}));
    EXPECT_TRUE(meta.supports_adjustment);

    const auto seeds = kx_adapters::eastmoney_cn::default_cn_catalog();
    ASSERT_EQ(seeds.size(), 30u);
    for (const auto& e : seeds) {
        EXPECT_EQ(e.base_asset, e.id.code());
        EXPECT_EQ(e.quote_asset, "CNY");
        EXPECT_EQ(e.meta, meta);
    }
    EXPECT_EQ(seeds[0].id.canonical(), "CN:SSE:600519");
    EXPECT_EQ(seeds[0].display_name, "\u8D35\u5DDE\u8305\u53F0"); // 贵州茅台
    EXPECT_EQ(seeds[16].id.canonical(), "CN:SZSE:000001");
    EXPECT_EQ(seeds[24].display_name, "\u6CAA\u6DF1300ETF"); // 沪深300ETF
    EXPECT_EQ(seeds[28].id.canonical(), "CN:SSE:000001");
    EXPECT_NE(seeds[16].id, seeds[28].id);
    EXPECT_EQ(seeds[29].id.canonical(), "CN:SZSE:399001");
}

} // namespace
