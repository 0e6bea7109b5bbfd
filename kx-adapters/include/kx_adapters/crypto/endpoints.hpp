#pragma once
// The public addresses of the crypto exchanges: the REST bases of Binance spot and of the
// OKX, Bitget and Binance futures venues, and the stream endpoint of every exchange feed. The defaults are
// the real services; tests point them at loopback servers.

#include <string>
#include <string_view>

namespace kx_adapters::crypto {

// The public market-data REST bases, without path or trailing slash.
inline constexpr std::string_view kBinanceSpotRest = "https://data-api.binance.vision";
inline constexpr std::string_view kOkxRest = "https://www.okx.com";
inline constexpr std::string_view kBitgetRest = "https://api.bitget.com";
inline constexpr std::string_view kBinanceUsdmRest = "https://fapi.binance.com";
inline constexpr std::string_view kBinanceCoinmRest = "https://dapi.binance.com";

struct CryptoEndpoints {
    std::string binance_spot_rest{kBinanceSpotRest};
    // The venues' official REST bases; the venue adapter normalises what it is given.
    std::string okx_rest{kOkxRest};
    std::string bitget_rest{kBitgetRest};
    std::string binance_usdm_rest{kBinanceUsdmRest};
    std::string binance_coinm_rest{kBinanceCoinmRest};
    std::string binance_spot_stream{"wss://data-stream.binance.vision/ws"};
    std::string binance_usd_stream{"wss://fstream.binance.com/market/ws"};
    std::string binance_coin_stream{"wss://dstream.binance.com/ws"};
    std::string okx_business_stream{"wss://ws.okx.com/ws/v5/business"};
    std::string okx_public_stream{"wss://ws.okx.com/ws/v5/public"};
    std::string bitget_stream{"wss://ws.bitget.com/v2/ws/public"};
};

} // namespace kx_adapters::crypto
