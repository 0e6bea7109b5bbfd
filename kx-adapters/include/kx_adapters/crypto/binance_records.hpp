#pragma once
// What the Binance spot REST requests answer: the exchange information that lists the spot
// pairs, and the kline rows of the history requests.

#include "kx_datahub/error.hpp"

#include "kx_model/bar.hpp"
#include "kx_model/json.hpp"
#include "kx_model/market_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kx_adapters::binance {

struct BinanceSymbolFilter {
    std::string filter_type;
    std::optional<std::string> tick_size;
};

struct BinanceExchangeSymbol {
    std::string symbol;
    std::string status;
    std::string base_asset;
    std::string quote_asset;
    std::vector<BinanceSymbolFilter> filters;
};

struct BinanceExchangeInfo {
    std::vector<BinanceExchangeSymbol> symbols;
};

kx_model::json::Result<BinanceExchangeInfo> read_exchange_info(std::string_view body);

// (price precision, tick size) from the first price filter with a usable tick size; 4 and
// 0.0001 without one.
std::pair<std::uint8_t, double> extract_binance_precision(const std::vector<BinanceSymbolFilter>& filters);

// The trading pairs of the exchange information, in body order; a pair whose code is no
// valid symbol code is left out.
std::vector<kx_model::SymbolInfo> catalog_from_info(const BinanceExchangeInfo& info);

// Kline rows in order; the first bad row fails the page.
kx_datahub::HubResult<std::vector<kx_model::Bar>>
parse_klines(const std::vector<std::vector<kx_model::json::Value>>& rows);

} // namespace kx_adapters::binance
