#pragma once
// The built-in US seed catalog: the starting list of US symbols.

#include "kx_model/market_records.hpp"

#include <vector>

namespace kx_adapters::yahoo {

// A new list of the 36 seed entries, always in the same order.
std::vector<kx_model::SymbolInfo> default_us_catalog();

} // namespace kx_adapters::yahoo
