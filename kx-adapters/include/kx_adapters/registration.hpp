#pragma once
// The built-in provider adapters registered at start-up, and the symbol search over the
// built-in seed catalogs.

#include "kx_datahub/registry.hpp"
#include "kx_model/market_records.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace kx_adapters {

// The US group of exchanges, in route order.
inline constexpr std::string_view kUsExchanges[] = {"NASDAQ", "NYSE", "ARCA", "AMEX"};
// The China A-share exchanges, in route order.
inline constexpr std::string_view kCnExchanges[] = {"SSE", "SZSE", "BSE"};

// Fills an empty registry with every built-in adapter, in its fixed order: each route's first
// candidate is its default provider.
void register_default_adapters(kx_datahub::AdapterRegistry& registry);

// Seed entries whose code, display name or exchange holds the query (trimmed, lower-cased, a
// few Chinese names standing for their tickers), optionally of one market, in catalog order.
std::vector<kx_model::SymbolInfo> local_symbols(std::string_view query,
                                                std::optional<kx_model::Market> market);

} // namespace kx_adapters
