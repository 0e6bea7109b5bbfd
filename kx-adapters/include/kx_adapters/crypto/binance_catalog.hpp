#pragma once
// The crypto market description and the built-in Binance seed catalog: the starting list of
// Binance spot pairs.

#include "kx_model/market_records.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace kx_adapters::binance {

// Market CRYPTO in UTC with the given precision and tick size, trading round the clock.
kx_model::MarketMeta crypto_meta(std::uint8_t price_precision, double tick_size);

// A new list of the 20 seed USDT pairs on BINANCE, always in the same order.
std::vector<kx_model::SymbolInfo> default_binance_catalog();

// A code that may be sent to the exchange: not empty, and every character a letter or a
// number of any script. Neither trims nor changes case.
bool valid_spot_code(std::string_view code);

} // namespace kx_adapters::binance
