#pragma once

// Ranking of a provider's instrument directory for a search.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kx_model/market_records.hpp"

namespace kx_datahub::catalog {

// Results kept for a non-empty and for an empty search key.
inline constexpr std::size_t search_result_limit = 60;
inline constexpr std::size_t browse_result_limit = 24;

// The entries whose exchange or code (dashes removed) contains the query's search key (trimmed,
// upper-cased, without spaces, "-" and "/"), best first: exact code or base asset, then USDT
// quotes, then codes starting with the key, then BTC, ETH, SOL, then by code; ties keep catalog
// order. An empty key lists every entry. At most 60 entries, 24 for an empty key.
std::vector<kx_model::SymbolInfo> filter_spot_catalog(const std::vector<kx_model::SymbolInfo>& catalog,
                                                      std::string_view query);

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::int64_t now_ms();

} // namespace kx_datahub::catalog
