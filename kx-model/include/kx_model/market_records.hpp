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

template <>
struct json::Codec<MarketMeta> : json::DeclaredCodec<MarketMeta> {};
extern template struct json::DeclaredCodec<MarketMeta>;
template <>
struct json::Codec<SymbolInfo> : json::DeclaredCodec<SymbolInfo> {};
extern template struct json::DeclaredCodec<SymbolInfo>;

// A list of entries (a stored catalog, a search reply) from JSON text: one array, blanks around it.
json::Result<std::vector<SymbolInfo>> symbol_infos_from_text(std::string_view text);
// The same from raw bytes, which must be valid UTF-8.
json::Result<std::vector<SymbolInfo>> symbol_infos_from_bytes(std::string_view bytes);
// The JSON array of a list of entries.
std::string symbol_infos_to_text(const std::vector<SymbolInfo>& list);

} // namespace kx_model
