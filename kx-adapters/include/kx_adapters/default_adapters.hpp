#pragma once
// The construction records of the built-in adapters: the public endpoints each talks to when
// the user has set none, and the CA its streams trust. The defaults are the real services; the
// program's test build points them at loopback services.

#include "kx_adapters/alpaca/adapter.hpp"
#include "kx_adapters/crypto/binance_adapter.hpp"
#include "kx_adapters/crypto/exchange_rest/adapter.hpp"
#include "kx_adapters/eastmoney/cn_adapter.hpp"
#include "kx_adapters/eastmoney/us_adapter.hpp"
#include "kx_adapters/finnhub/adapter.hpp"
#include "kx_adapters/yahoo/adapter.hpp"
#include "kx_datahub/registry.hpp"
#include "kx_storage/error.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kx_adapters {

struct DefaultAdapters {
    yahoo::YahooEndpoints yahoo;
    binance::BinanceOptions binance;
    // The nine OKX, Bitget and Binance futures venues: their official REST bases and streams.
    exchange_rest::VenueOptions venues;
    eastmoney_cn::EastmoneyHosts eastmoney;
    // The Eastmoney US source: its public hosts and the suggest service's search token.
    eastmoney_us::EastmoneyUsOptions eastmoney_us;
    // Finnhub: its REST base, trade stream and embedded public Yahoo endpoints.
    finnhub::FinnhubEndpoints finnhub;
    alpaca_us::AlpacaOptions alpaca;
};

// Reads one application setting: its stored text, none when it is not set.
using SettingReader =
    std::function<kx_storage::StorageResult<std::optional<std::string>>(std::string_view key)>;

// Fills the parts of `records` that are application settings (the Eastmoney US search token);
// a stored value that cannot be used leaves the built-in one.
void read_adapter_settings(DefaultAdapters& records, const SettingReader& setting);

// register_default_adapters with the adapters built from `records`. Throws
// std::invalid_argument when a given public endpoint is not a valid endpoint.
void register_default_adapters(kx_datahub::AdapterRegistry& registry, const DefaultAdapters& records);

} // namespace kx_adapters
