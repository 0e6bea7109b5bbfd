#include "kx_model/market_records.hpp"

#include "kx_model/json_define.hpp"

namespace kx_model {

constexpr json::Member<MarketMeta> market_meta_members[] = {
    json::field<&MarketMeta::market>("market"),
    json::field<&MarketMeta::timezone>("timezone"),
    json::field<&MarketMeta::price_precision>("pricePrecision"),
    json::field<&MarketMeta::tick_size>("tickSize"),
    json::field<&MarketMeta::sessions>("sessions"),
    json::field<&MarketMeta::supports_adjustment>("supportsAdjustment"),
};

constexpr json::Member<SymbolInfo> symbol_info_members[] = {
    json::field<&SymbolInfo::id>("id"),
    json::field<&SymbolInfo::display_name>("displayName"),
    json::field<&SymbolInfo::base_asset>("baseAsset"),
    json::field<&SymbolInfo::quote_asset>("quoteAsset"),
    json::field<&SymbolInfo::meta>("meta"),
};

constexpr json::RecordDesc<MarketMeta> market_meta_desc{"MarketMeta", market_meta_members};

constexpr json::RecordDesc<SymbolInfo> symbol_info_desc{"SymbolInfo", symbol_info_members};

template <>
struct json::Definition<MarketMeta> : json::RecordCodec<MarketMeta, market_meta_desc> {};
template <>
struct json::Definition<SymbolInfo> : json::RecordCodec<SymbolInfo, symbol_info_desc> {};
template struct json::DeclaredCodec<MarketMeta>;
template struct json::DeclaredCodec<SymbolInfo>;

json::Result<std::vector<SymbolInfo>> symbol_infos_from_text(std::string_view text) {
    return json::from_text<std::vector<SymbolInfo>>(text);
}

json::Result<std::vector<SymbolInfo>> symbol_infos_from_bytes(std::string_view bytes) {
    // The text reader checks every string for well-formed UTF-8; bytes outside strings can only
    // be JSON punctuation, so nothing else needs checking here.
    return json::from_text<std::vector<SymbolInfo>>(bytes);
}

std::string symbol_infos_to_text(const std::vector<SymbolInfo>& list) {
    return json::to_text(list);
}

} // namespace kx_model
