/*
 * Normalises the configured host addresses and describes the provider to the hub, taking names,
 * market and rate limits from the identity and the preset endpoint from the kline host.
 */
#include "kx_adapters/eastmoney/hosts.hpp"

#include "kx_adapters/eastmoney/klines.hpp"
#include "kx_adapters/user_api.hpp"

#include <fmt/format.h>

#include <utility>

namespace kx_adapters::eastmoney {

// Each host is rewritten in place as soon as it passes, in the order kline, suggest, quote. A
// failure on suggest therefore leaves kline normalised and quote as it was, and the error names
// the failing host by its label.
kx_datahub::HubResult<void> normalise_hosts(EastmoneyHosts& hosts) {
    for (auto [what, host] : {std::pair{"kline", &hosts.kline}, std::pair{"suggest", &hosts.suggest},
                              std::pair{"quote", &hosts.quote}}) {
        auto base = user_api::normalize_endpoint(*host);
        if (!base)
            return kx_datahub::hub_error(kx_datahub::DataHubError::invalid_config(
                fmt::format("Eastmoney public {} host: {}", what, base.error().text())));
        *host = std::move(*base);
    }
    return {};
}

kx_datahub::ProviderCapabilities capabilities_of(const EastmoneyIdentity& identity,
                                                 const EastmoneyHosts& hosts) {
    kx_datahub::ProviderCapabilities c;
    c.id = std::string(identity.provider_id);
    c.display_name = std::string(identity.display_name);
    c.markets = {identity.market};
    c.preset_endpoint = hosts.kline;
    c.max_bars_per_request = eastmoney_cn::kMaxKlines;
    c.rate_limit_capacity = identity.bucket_capacity;
    c.rate_limit_refill_per_sec = identity.bucket_refill_per_sec;
    c.supports_websocket = false;
    c.requires_api_key = false;
    c.supports_endpoint_config = true;
    return c;
}

} // namespace kx_adapters::eastmoney
