#pragma once
// The construction records of the built-in adapters: the public endpoints each talks to when
// the user has set none, and the CA its streams trust. The defaults are the real services; the
// program's test build points them at loopback services.

#include "kx_adapters/crypto/binance_adapter.hpp"
#include "kx_adapters/crypto/exchange_rest/adapter.hpp"
#include "kx_adapters/eastmoney/cn_adapter.hpp"
#include "kx_adapters/yahoo/adapter.hpp"
#include "kx_datahub/registry.hpp"

namespace kx_adapters {

struct DefaultAdapters {
    yahoo::YahooEndpoints yahoo;
    binance::BinanceOptions binance;
    // The nine OKX, Bitget and Binance futures venues: their official REST bases and streams.
    exchange_rest::VenueOptions venues;
    eastmoney_cn::EastmoneyHosts eastmoney;
};

// register_default_adapters with the adapters built from `records`. Throws
// std::invalid_argument when a given public endpoint is not a valid endpoint.
void register_default_adapters(kx_datahub::AdapterRegistry& registry, const DefaultAdapters& records);

} // namespace kx_adapters
