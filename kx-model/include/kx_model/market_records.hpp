#pragma once

// Catalog entries as providers list them, with the trading conventions of their market.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx_model/json.hpp"
#include "kx_model/session.hpp"
#include "kx_model/symbol.hpp"

namespace kx_model {

// The trading conventions of an instrument's market. The sessions are given in minutes from local
// midnight in `timezone` and are kept in the order given; nothing here checks them.
struct MarketMeta {
    Market market = Market::Cn;
    std::string timezone;
    std::uint8_t price_precision = 0;
    double tick_size = 0.0;
    std::vector<SessionRule> sessions;
    bool supports_adjustment = false;

    friend bool operator==(const MarketMeta&, const MarketMeta&) = default;
};

// One instrument as a provider's catalog or search lists it. The market is held twice (in `id`
// and in `meta`); the two are independent.
struct SymbolInfo {
    SymbolId id;
    std::string display_name;
    std::optional<std::string> base_asset;
    std::optional<std::string> quote_asset;
    MarketMeta meta;

    friend bool operator==(const SymbolInfo&, const SymbolInfo&) = default;
};

// JSON: {"market","timezone","pricePrecision","tickSize","sessions","supportsAdjustment"} and
// {"id","displayName","baseAsset","quoteAsset","meta"}, every member written (absent assets as
// null), also read from positional arrays of 6 and 5. Only the two assets may be missing or null.
inline constexpr json::Member<MarketMeta> market_meta_members[] = {
    json::field<&MarketMeta::market>("market"),
    json::field<&MarketMeta::timezone>("timezone"),
    json::field<&MarketMeta::price_precision>("pricePrecision"),
    json::field<&MarketMeta::tick_size>("tickSize"),
    json::field<&MarketMeta::sessions>("sessions"),
    json::field<&MarketMeta::supports_adjustment>("supportsAdjustment"),
};
inline constexpr json::RecordDesc<MarketMeta> market_meta_desc{"MarketMeta", market_meta_members};

inline constexpr json::Member<SymbolInfo> symbol_info_members[] = {
    json::field<&SymbolInfo::id>("id"),
    json::field<&SymbolInfo::display_name>("displayName"),
    json::field<&SymbolInfo::base_asset>("baseAsset"),
    json::field<&SymbolInfo::quote_asset>("quoteAsset"),
    json::field<&SymbolInfo::meta>("meta"),
};
inline constexpr json::RecordDesc<SymbolInfo> symbol_info_desc{"SymbolInfo", symbol_info_members};

template <>
struct json::Codec<MarketMeta> : json::RecordCodec<MarketMeta, market_meta_desc> {};
template <>
struct json::Codec<SymbolInfo> : json::RecordCodec<SymbolInfo, symbol_info_desc> {};

// A list of entries (a stored catalog, a search reply) from JSON text: one array, blanks around it.
json::Result<std::vector<SymbolInfo>> symbol_infos_from_text(std::string_view text);
// The same from raw bytes, which must be valid UTF-8.
json::Result<std::vector<SymbolInfo>> symbol_infos_from_bytes(std::string_view bytes);
// The JSON array of a list of entries.
std::string symbol_infos_to_text(const std::vector<SymbolInfo>& list);

} // namespace kx_model
