#pragma once
// The public Eastmoney hosts, shared by the China and the US adapters: the kline (candle
// history), suggest (symbol search) and quote-list services.

#include <string>
#include <string_view>

namespace kx_adapters::eastmoney {

inline constexpr std::string_view kPublicKlineHost = "https://push2his.eastmoney.com";
inline constexpr std::string_view kPublicSuggestHost = "https://searchapi.eastmoney.com";
inline constexpr std::string_view kPublicQuoteHost = "https://push2.eastmoney.com";

// The public hosts an adapter talks to when no endpoint is set; tests point them at loopback
// servers. Stored normalised.
struct EastmoneyHosts {
    std::string kline{kPublicKlineHost};
    std::string suggest{kPublicSuggestHost};
    std::string quote{kPublicQuoteHost};
};

} // namespace kx_adapters::eastmoney
