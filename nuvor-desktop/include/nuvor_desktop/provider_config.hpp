#pragma once

// The data-source settings: every provider's state, a provider's configuration (enabled flag,
// API key, endpoint address), the provider chosen for the charts of a market, and forgetting a
// saved endpoint address. The hub owns the configuration; these commands add the replies, the
// blocking-pool step, the catalog preparation and the app-wide event "market-provider-changed".

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "kx_datahub/hub/provider_status.hpp"
#include "kx_datahub/rt/executor.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/dispatcher.hpp"
#include "nuvor_desktop/platform.hpp"

namespace nuvor_desktop {

// The app-wide event that announces a change of provider configuration, chart source or proxy;
// its payload is one JSON string (the provider id, or "network-proxy").
inline constexpr std::string_view kMarketProviderChangedEvent = "market-provider-changed";

// Applies one provider's configuration through the hub on the blocking pool and returns the
// provider's new status, or the failure text (the hub's error, or the text of a blocking task
// that failed). After a success it starts the preparation of that provider's symbol catalog
// when the provider is enabled (nobody waits for it) and announces the change. The values go to
// the hub unchanged; the hub trims the endpoint and decides how each one applies.
kx_datahub::rt::Task<tl::expected<kx_datahub::ProviderStatus, std::string>>
apply_market_config(std::shared_ptr<Platform> app, std::shared_ptr<AppState> state, std::string provider_id,
                    bool enabled, std::optional<std::string> api_key, bool clear_api_key,
                    std::optional<std::string> endpoint_url);

// Registers list_provider_statuses, update_provider_config, prefer_chart_source and
// forget_saved_endpoint. Their handlers read the registered AppState and the application
// handle (the Platform registered at start-up).
void register_provider_config_commands(Dispatcher& dispatcher);

} // namespace nuvor_desktop
