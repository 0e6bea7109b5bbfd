#pragma once
// The public Eastmoney hosts, shared by the China and the US adapters: the kline (candle
// history), suggest (symbol search) and quote-list services, and what both adapters answer about
// themselves from them.

#include "kx_datahub/error.hpp"
#include "kx_datahub/provider.hpp"
#include "kx_model/symbol.hpp"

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

// Normalises each host as an endpoint; InvalidConfig naming the first host that is not one.
kx_datahub::HubResult<void> normalise_hosts(EastmoneyHosts& hosts);

// The constant facts of an Eastmoney adapter.
struct EastmoneyIdentity {
    std::string_view provider_id;
    std::string_view display_name;
    kx_model::Market market;
    double bucket_capacity;
    double bucket_refill_per_sec;
};

// The capabilities both adapters answer: their market, their bucket, 5000 bars a request, no
// stream, no key needed, a configurable endpoint whose preset is the kline host.
kx_datahub::ProviderCapabilities capabilities_of(const EastmoneyIdentity& identity,
                                                 const EastmoneyHosts& hosts);

} // namespace kx_adapters::eastmoney
