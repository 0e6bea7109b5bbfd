#pragma once
// What the venue tests share: the fake's dialect of a venue and the venue options with every
// REST base at one loopback address.

#include "kx_adapters/crypto/exchange_rest/adapter.hpp"

#include "kx_datahub/clock.hpp"

#include "testkit/venue_fake.hpp"

#include <memory>
#include <string>

namespace venue_test {

inline testkit::VenueFake::Dialect dialect_of(kx_adapters::exchange_rest::Venue v) {
    namespace er = kx_adapters::exchange_rest;
    switch (er::family(v)) {
    case er::Family::Okx:
        return testkit::VenueFake::Dialect::Okx;
    case er::Family::BitgetSpot:
    case er::Family::BitgetFutures:
        return testkit::VenueFake::Dialect::Bitget;
    case er::Family::BinanceFutures:
        break;
    }
    return v == er::Venue::BinanceUsdm ? testkit::VenueFake::Dialect::BinanceUsdm
                                       : testkit::VenueFake::Dialect::BinanceCoinm;
}

// Every venue's official REST base at `base`, on `clock`.
inline kx_adapters::exchange_rest::VenueOptions
options_at(const std::string& base,
           std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system()) {
    kx_adapters::exchange_rest::VenueOptions o;
    auto& e = o.streams.endpoints;
    e.okx_rest = e.bitget_rest = e.binance_usdm_rest = e.binance_coinm_rest = base;
    o.streams.clock = std::move(clock);
    return o;
}

} // namespace venue_test
