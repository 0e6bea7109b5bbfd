#pragma once
// The nine exchange venues that one REST adapter serves (OKX spot, perpetual and expiry; Bitget
// spot and three futures books; Binance USDⓈ-M and COIN-M) with their constant facts: ids and
// names, the interval each timeframe is fetched at, the catalog request and the reading of one
// catalog row into a symbol entry.

#include "kx_adapters/crypto/endpoints.hpp"
#include "kx_adapters/crypto/exchange_ws/feed.hpp"

#include "kx_datahub/error.hpp"

#include "kx_model/json_value.hpp"
#include "kx_model/market_records.hpp"
#include "kx_model/timeframe.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kx_adapters::exchange_rest {

// The order is fixed: the tables below are indexed by it and the families are ranges of it.
enum class Venue : std::uint8_t {
    OkxSpot,
    OkxSwap,
    OkxFutures,
    BitgetSpot,
    BitgetUsdtFutures,
    BitgetUsdcFutures,
    BitgetCoinFutures,
    BinanceUsdm,
    BinanceCoinm,
};

inline constexpr std::array<Venue, 9> kAllVenues = {
    Venue::OkxSpot,           Venue::OkxSwap,           Venue::OkxFutures,
    Venue::BitgetSpot,        Venue::BitgetUsdtFutures, Venue::BitgetUsdcFutures,
    Venue::BitgetCoinFutures, Venue::BinanceUsdm,       Venue::BinanceCoinm,
};

enum class Family : std::uint8_t { Okx, BitgetSpot, BitgetFutures, BinanceFutures };

struct VenueSpec {
    std::string_view id;           // provider id
    std::string_view display_name; // shown in provider lists
    std::string_view exchange;     // the symbols' exchange and the registry key
    Family family;
    // OKX: the instType; Bitget: the productType ("SPOT" for spot); Binance: the path prefix.
    std::string_view product;
    std::uint32_t bars_per_request;
};

const VenueSpec& spec(Venue venue) noexcept;
inline Family family(Venue venue) noexcept {
    return spec(venue).family;
}
// The OKX and Bitget venues wrap their answers in a code/msg/data envelope.
inline bool enveloped(Venue venue) noexcept {
    return family(venue) != Family::BinanceFutures;
}
// The venue's official REST base in `endpoints`, as given there.
const std::string& official_base(Venue venue, const crypto::CryptoEndpoints& endpoints) noexcept;
// The exchange stream that carries the venue's candles and tickers.
exchange_ws::Feed feed_of(Venue venue) noexcept;

// The timeframe the venue delivers bars in, and the venue's name of it.
struct VenueInterval {
    kx_model::Timeframe base;
    std::string_view text;
    friend bool operator==(const VenueInterval&, const VenueInterval&) = default;
};

// The interval a timeframe is fetched at, or UnsupportedTimeframe with the venue's id.
kx_datahub::HubResult<VenueInterval> interval(Venue venue, kx_model::Timeframe tf);
// Requested bar length over base bar length, at least 1.
std::uint64_t aggregation_ratio(kx_model::Timeframe requested, kx_model::Timeframe base);
// The most requested-timeframe bars one history page may ask for; never 0.
std::uint32_t history_page_size(Venue venue, kx_model::Timeframe tf);

// The catalog request: a path with its query text.
std::string_view catalog_request(Venue venue) noexcept;
// One catalog row as a symbol entry; none for a row that breaks a rule of the venue.
std::optional<kx_model::SymbolInfo> instrument(Venue venue, const kx_model::json::Value& row);
// The entry of an accepted row; none for an unusable tick, precision or code.
std::optional<kx_model::SymbolInfo> symbol(Venue venue, std::string_view code, std::string_view base,
                                           std::string_view quote, double tick, std::uint8_t precision,
                                           std::string_view kind);

} // namespace kx_adapters::exchange_rest
