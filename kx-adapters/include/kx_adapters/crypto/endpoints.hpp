#pragma once
// The public addresses of the crypto exchanges: the Binance spot REST base and the stream
// endpoint of every exchange feed. The defaults are the real services; tests point them at
// loopback servers.

#include <string>
#include <string_view>

namespace kx_adapters::crypto {

// The Binance spot public market-data REST base, without path or trailing slash.
inline constexpr std::string_view kBinanceSpotRest = "https://data-api.binance.vision";

struct CryptoEndpoints {
    std::string binance_spot_rest{kBinanceSpotRest};
    std::string binance_spot_stream{"wss://data-stream.binance.vision/ws"};
    std::string binance_usd_stream{"wss://fstream.binance.com/market/ws"};
    std::string binance_coin_stream{"wss://dstream.binance.com/ws"};
    std::string okx_business_stream{"wss://ws.okx.com/ws/v5/business"};
    std::string okx_public_stream{"wss://ws.okx.com/ws/v5/public"};
    std::string bitget_stream{"wss://ws.bitget.com/v2/ws/public"};
};

} // namespace kx_adapters::crypto
