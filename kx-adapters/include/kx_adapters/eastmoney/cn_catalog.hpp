#pragma once
// The China market description and the built-in CN seed catalog: the starting list of China
// A-share stocks, funds and indexes.

#include "kx_model/market_records.hpp"

#include <vector>

namespace kx_adapters::eastmoney_cn {

// Shanghai time, two decimals, REGULAR 09:30-11:30, LUNCH_BREAK 11:30-13:00, REGULAR 13:00-15:00.
kx_model::MarketMeta cn_meta();

// A new list of the 30 seed entries on SSE and SZSE, always in the same order.
std::vector<kx_model::SymbolInfo> default_cn_catalog();

} // namespace kx_adapters::eastmoney_cn
