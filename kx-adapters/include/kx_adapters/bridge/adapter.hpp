#pragma once
// The local bridge: a data service of the user's own on this machine that answers bars
// ("/bars"), symbols ("/symbols") and corporate actions ("/actions") in the model's JSON forms.
// One adapter per market ("bridge-crypto", "bridge-us", "bridge-cn"). A bridge adapter holds its
// own HTTP client, which never goes through a proxy and never follows a redirect, and its own
// request budget; its endpoint may only ever be a loopback address.

#include "kx_adapters/bridge/endpoint.hpp"
#include "kx_adapters/http.hpp"

#include "kx_datahub/clock.hpp"
#include "kx_datahub/provider.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace kx_adapters::bridge {

// The exchange of the bridge's own routes: a symbol on BRIDGE is served by its market's bridge.
inline constexpr std::string_view kBridgeExchange = "BRIDGE";
inline constexpr std::string_view kUnboundId = "localhost-bridge";
inline constexpr std::string_view kDisplayName = "Localhost Bridge (Python / AkShare / Custom)";
inline constexpr std::string_view kUserAgent = "Nuvor-Bridge/0.1";
// The whole exchange: connecting, sending and reading the reply.
inline constexpr std::chrono::milliseconds kTimeout{8000};
inline constexpr double kBucketCapacity = 30.0;
inline constexpr double kBucketRefillPerSec = 15.0;
inline constexpr std::uint32_t kBarsPerPage = 10000;
inline constexpr std::chrono::seconds kPollInterval{2};
inline constexpr std::string_view kTokenMessage =
    "The API key must not contain line breaks or other control characters.";

// The client every request to a bridge goes through, the adapter's and detection's probe of a
// bridge alike: no proxy of any kind (none set, every host exempt), so neither the proxy setting
// nor the environment can route a bridge request, or its token, anywhere but the loopback address.
std::shared_ptr<const http::Client> loopback_client();

// The connection settings of one bridge adapter.
struct BridgeConfig {
    std::string endpoint{kDefaultEndpoint}; // as typed, trimmed, without trailing "/"
    std::optional<std::string> token;       // sent as a bearer token when present

    friend bool operator==(const BridgeConfig&, const BridgeConfig&) = default;
};

// "bridge-cn", "bridge-us", "bridge-crypto", or "localhost-bridge" without a market.
std::string_view bridge_id(std::optional<kx_model::Market> market) noexcept;

class LocalhostBridgeAdapter final : public kx_datahub::ProviderAdapter {
    struct Private {};

public:
    // The settings that every copy sharing them sees at once.
    struct ConfigCell {
        mutable std::shared_mutex mu;
        BridgeConfig config;
    };

    // The market-free adapter: the default endpoint, no token, a new client, budget and settings.
    // Its limiter's refills and the polling of its live bars run on `clock`.
    static std::shared_ptr<LocalhostBridgeAdapter>
    create(std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system());
    // The adapter of one market, as registered.
    static std::shared_ptr<LocalhostBridgeAdapter>
    for_market(kx_model::Market market,
               std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system());

    LocalhostBridgeAdapter(Private, std::string cache_id,
                           std::shared_ptr<kx_datahub::TokenBucketLimiter> limiter,
                           std::shared_ptr<const http::Client> client, std::shared_ptr<ConfigCell> config,
                           std::optional<kx_model::Market> market,
                           std::shared_ptr<const kx_datahub::Clock> clock);

    // A copy of the settings.
    BridgeConfig current_config() const;
    std::optional<kx_model::Market> market() const noexcept { return market_; }
    const std::shared_ptr<const http::Client>& http_client() const noexcept { return client_; }

    // ---- contract ----
    std::string_view id() const override { return bridge_id(market_); }
    kx_datahub::ProviderCapabilities capabilities() const override;
    kx_datahub::ProviderTraits traits() const override;
    std::string_view cache_id() const override { return cache_id_; }
    std::shared_ptr<kx_datahub::TokenBucketLimiter> rate_limiter() const override { return limiter_; }

    // The key is the bridge's token. A non-blank endpoint must pass the loopback rule and
    // replaces the stored one; the token is always replaced (a blank or absent key clears it). A
    // key holding a control character is refused. A failure changes nothing.
    kx_datahub::HubResult<void> configure(std::optional<std::string> api_key,
                                          std::optional<std::string> endpoint) override;
    // A new adapter of the same market with its own client and settings, configured as
    // `configure` would, sharing only this adapter's budget; its cache id names its endpoint.
    kx_datahub::HubResult<std::shared_ptr<kx_datahub::ProviderAdapter>>
    with_config(std::optional<std::string> api_key, std::optional<std::string> endpoint) const override;

    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::Bar>>>
    fetch_bars(kx_datahub::BarRequest request) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::SymbolInfo>>>
    search_symbols(std::string query, std::optional<kx_model::Market> market) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::CorporateAction>>>
    fetch_corporate_actions(kx_model::SymbolId symbol) override;
    // Live bars polled from "/bars" every two seconds, on a copy sharing the settings: a later
    // configure applies from the next poll on.
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::SubHandle>>
    subscribe(kx_model::SymbolId symbol, kx_model::Timeframe tf, kx_datahub::EventSender sender) override;

private:
    // A GET of the endpoint's `path`, its query still empty, with the bearer token when set.
    kx_datahub::HubResult<http::Request> get(const BridgeConfig& config, std::string_view path) const;
    // Sends once the shared budget admits it.
    kx_datahub::rt::Task<http::Result> send(http::Request req) const;

    std::string cache_id_;
    std::shared_ptr<kx_datahub::TokenBucketLimiter> limiter_;
    std::shared_ptr<const http::Client> client_;
    std::shared_ptr<ConfigCell> config_;
    std::optional<kx_model::Market> market_;
    std::shared_ptr<const kx_datahub::Clock> clock_;
};

} // namespace kx_adapters::bridge
