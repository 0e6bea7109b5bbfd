// Every registered provider's constant facts, one row each. A provider that is registered
// without a row here, or a row whose provider is gone, fails the table.

#include "kx_adapters/registration.hpp"

#include "kx_datahub/provider.hpp"
#include "kx_datahub/registry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace {

using kx_datahub::CatalogMode;
using kx_datahub::ProviderTraits;

struct TraitsRow {
    ProviderTraits registered; // the adapter as registered, before any configuration
    ProviderTraits on_preset;  // the copy the hub makes for the provider's preset endpoint
};

ProviderTraits yahoo(bool on_public_endpoint) {
    ProviderTraits t;
    t.catalog_mode = CatalogMode::CachedSearch;
    t.provides_tickers = true;
    t.uses_daily_reference = true;
    t.includes_extended_bars = true;
    t.includes_overnight_bars = on_public_endpoint;
    t.verifies_minute_volume = true;
    t.extended_volume_incomplete = on_public_endpoint;
    t.needs_stored_endpoint = true;
    return t;
}

// Both Eastmoney sources: the built-in catalog searched and cached, quotes for the watchlist.
ProviderTraits eastmoney() {
    ProviderTraits t;
    t.catalog_mode = CatalogMode::CachedSearch;
    t.provides_tickers = true;
    return t;
}

// Finnhub: the seed catalog, quotes for the watchlist, and the embedded public Yahoo adapter's
// sessions, daily references and overnight bars.
ProviderTraits finnhub() {
    ProviderTraits t;
    t.catalog_mode = CatalogMode::CachedSearch;
    t.provides_tickers = true;
    t.uses_daily_reference = true;
    t.includes_extended_bars = true;
    t.includes_overnight_bars = true;
    return t;
}

ProviderTraits binance() {
    ProviderTraits t;
    t.catalog_mode = CatalogMode::FullList;
    t.provides_tickers = true;
    t.supports_equity_sessions = false;
    t.teapot_is_rate_limit = true;
    return t;
}

// The exchange venues: a full catalog, which only the two spot books refuse empty; a 418 is
// their rate limit; a search may wait out a catalog download.
ProviderTraits venue(bool spot) {
    ProviderTraits t = binance();
    t.accepts_empty_catalog = !spot;
    t.symbol_search_timeout = std::chrono::seconds(46);
    return t;
}

// The local bridges: bars without equity sessions, everything else the contract's defaults.
ProviderTraits local_bridge() {
    ProviderTraits t;
    t.supports_equity_sessions = false;
    return t;
}

const std::map<std::string, TraitsRow>& expected_traits() {
    static const std::map<std::string, TraitsRow> rows{
        {"binance", {binance(), binance()}},
        {"binance-usdm", {venue(false), venue(false)}},
        {"binance-coinm", {venue(false), venue(false)}},
        {"okx", {venue(true), venue(true)}},
        {"okx-swap", {venue(false), venue(false)}},
        {"okx-futures", {venue(false), venue(false)}},
        {"bitget", {venue(true), venue(true)}},
        {"bitget-usdt", {venue(false), venue(false)}},
        {"bitget-usdc", {venue(false), venue(false)}},
        {"bitget-coin", {venue(false), venue(false)}},
        {"us-equities", {yahoo(false), yahoo(true)}},
        {"us-finnhub", {finnhub(), finnhub()}},
        {"us-alpaca", {eastmoney(), eastmoney()}}, // the same facts as the Eastmoney sources
        {"us-eastmoney", {eastmoney(), eastmoney()}},
        {"cn-equities", {eastmoney(), eastmoney()}},
        {"bridge-crypto", {local_bridge(), local_bridge()}},
        {"bridge-us", {local_bridge(), local_bridge()}},
        {"bridge-cn", {local_bridge(), local_bridge()}},
    };
    return rows;
}

TEST(ProviderTraitsTable, EveryRegisteredProviderHasItsRow) {
    kx_datahub::AdapterRegistry registry;
    kx_adapters::register_default_adapters(registry);
    std::map<std::string, TraitsRow> seen;
    for (const std::string& id : registry.ids()) {
        SCOPED_TRACE(id);
        const auto adapter = registry.get(id).value();
        const auto row = expected_traits().find(id);
        ASSERT_NE(row, expected_traits().end()) << "registered provider without a traits row";
        EXPECT_EQ(adapter->traits(), row->second.registered);
        const auto preset = adapter->with_config(std::nullopt, std::nullopt);
        ASSERT_TRUE(preset) << preset.error().message();
        const auto& configured = *preset ? *preset : adapter;
        EXPECT_EQ(configured->traits(), row->second.on_preset);
        seen.insert(*row);
    }
    EXPECT_EQ(seen.size(), expected_traits().size()) << "a traits row names no registered provider";
}

} // namespace
