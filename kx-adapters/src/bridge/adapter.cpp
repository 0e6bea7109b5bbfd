// The bridge adapter: construction, its settings and their configuration, identity, and the
// request builder every bridge operation uses.

#include "kx_adapters/bridge/adapter.hpp"

#include "kx_adapters/user_api.hpp"

#include "kx_datahub/rate_limiter.hpp"
#include "kx_model/text.hpp"

#include <fmt/format.h>

#include <mutex>
#include <stdexcept>

namespace kx_adapters::bridge {

using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_model::Market;
namespace rt = kx_datahub::rt;

namespace {

// Builds adapters for a bridge on the local machine, keeps their endpoint and token, and prepares
// and sends their HTTP requests. create makes an adapter for all markets, and for_market narrows
// one to a single market. with_config derives a new adapter with its own settings but the same
// rate limiter. Settings sit in a cell behind a reader-writer lock: configure checks its input
// before writing, and current_config returns a copy. An operation takes that copy, passes it to
// get to build the request, then gives the request to send.
bool has_control(std::string_view s) {
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        // Where char is signed, bytes from 0x80 up are negative and would compare below 0x20. The
        // cast keeps UTF-8 text from being taken for control characters.
        if (u < 0x20 || u == 0x7F)
            return true;
    }
    return false;
}

} // namespace

// The views point to constant text, so callers may keep them. No market, or a value outside the
// enumerators, gives the unbound id.
std::string_view bridge_id(std::optional<Market> market) noexcept {
    if (!market)
        return kUnboundId;
    switch (*market) {
    case Market::Cn:
        return "bridge-cn";
    case Market::Us:
        return "bridge-us";
    case Market::Crypto:
        return "bridge-crypto";
    }
    return kUnboundId;
}

// ---- construction ---------------------------------------------------------------------------

std::shared_ptr<const http::Client> loopback_client() {
    // Requests go straight to the local machine: no proxy is set, and the "*" exclusion covers
    // every host.
    http::ClientConfig config;
    config.timeout = kTimeout;
    config.user_agent = std::string(kUserAgent);
    config.proxy = std::nullopt;
    config.no_proxy = "*";
    auto built = http::Client::build(std::move(config));
    // The configuration is built entirely from constants, so a failure is thrown as a logic error
    // and not returned as a result the user could act on.
    if (!built)
        throw std::logic_error("local bridge HTTP client: " + built.error());
    return *built;
}

// The cache id and the market belong together: create passes the unbound id with no market, and
// for_market replaces both.
LocalhostBridgeAdapter::LocalhostBridgeAdapter(Private, std::string cache_id,
                                               std::shared_ptr<kx_datahub::TokenBucketLimiter> limiter,
                                               std::shared_ptr<const http::Client> client,
                                               std::shared_ptr<ConfigCell> config,
                                               std::optional<Market> market,
                                               std::shared_ptr<const kx_datahub::Clock> clock)
    : cache_id_(std::move(cache_id)), limiter_(std::move(limiter)), client_(std::move(client)),
      config_(std::move(config)), market_(market), clock_(std::move(clock)) {}

std::shared_ptr<LocalhostBridgeAdapter>
LocalhostBridgeAdapter::create(std::shared_ptr<const kx_datahub::Clock> clock) {
    // The limiter gets a copy of the clock, so this has to come before the clock is moved into the
    // adapter below.
    auto limiter =
        std::make_shared<kx_datahub::TokenBucketLimiter>(kBucketCapacity, kBucketRefillPerSec, clock);
    // Each adapter gets a new ConfigCell, so configuring one does not change another.
    return std::make_shared<LocalhostBridgeAdapter>(Private{}, std::string(kUnboundId), std::move(limiter),
                                                    loopback_client(), std::make_shared<ConfigCell>(),
                                                    std::nullopt, std::move(clock));
}

std::shared_ptr<LocalhostBridgeAdapter>
LocalhostBridgeAdapter::for_market(Market market, std::shared_ptr<const kx_datahub::Clock> clock) {
    // Starts from an unbound adapter and sets the market and cache id before anyone else can see
    // it.
    auto adapter = create(std::move(clock));
    adapter->market_ = market;
    adapter->cache_id_ = std::string(bridge_id(market));
    return adapter;
}

// ---- settings -------------------------------------------------------------------------------

BridgeConfig LocalhostBridgeAdapter::current_config() const {
    // Returns a copy made under the shared lock, so an operation works with one matching endpoint
    // and token even if configure runs meanwhile.
    std::shared_lock lock(config_->mu);
    return config_->config;
}

HubResult<void> LocalhostBridgeAdapter::configure(std::optional<std::string> api_key,
                                                  std::optional<std::string> endpoint) {
    // All checks come before the lock and before any write, so a refused endpoint or token leaves
    // the old settings whole.
    std::optional<std::string> checked;
    // An absent or blank endpoint is not an error; it keeps the current one.
    if (endpoint && !kx_model::trim_unicode_space(*endpoint).empty()) {
        auto valid = validate_loopback_endpoint(kx_model::trim_unicode_space(*endpoint));
        if (!valid)
            return kx_datahub::hub_error(std::move(valid.error()));
        checked = std::move(*valid);
    }
    // A line break in the token would end its header and start another.
    if (api_key && has_control(*api_key))
        return kx_datahub::hub_error(DataHubError::invalid_config(std::string(kTokenMessage)));
    // Unlike the endpoint, an absent or blank token clears the stored one. Spaces around a token
    // are trimmed, but the control check saw the raw text, so a token ending in a line break is
    // refused, not repaired.
    std::optional<std::string> token;
    if (api_key && !kx_model::trim_unicode_space(*api_key).empty())
        token = std::string(kx_model::trim_unicode_space(*api_key));

    // Both values change under one exclusive lock, so a reader cannot get the new endpoint with
    // the old token.
    std::unique_lock lock(config_->mu);
    if (checked)
        config_->config.endpoint = std::move(*checked);
    config_->config.token = std::move(token);
    return {};
}

HubResult<std::shared_ptr<kx_datahub::ProviderAdapter>>
LocalhostBridgeAdapter::with_config(std::optional<std::string> api_key,
                                    std::optional<std::string> endpoint) const {
    // The new adapter keeps the market and clock but starts from default settings. If no endpoint
    // is given, it has the default one, not the one set on this adapter.
    auto fresh = market_ ? for_market(*market_, clock_) : create(clock_);
    fresh->limiter_ = limiter_; // every adapter derived from this one spends one budget
    if (auto done = fresh->configure(std::move(api_key), std::move(endpoint)); !done)
        return kx_datahub::hub_error(std::move(done.error()));
    // Must follow configure, since it reads the endpoint just stored. Adapters on different
    // endpoints get different cache ids; a change of token alone does not alter the id.
    fresh->cache_id_ = fmt::format("{}@{}", fresh->id(), fresh->current_config().endpoint);
    return fresh;
}

// ---- identity -------------------------------------------------------------------------------

kx_datahub::ProviderCapabilities LocalhostBridgeAdapter::capabilities() const {
    kx_datahub::ProviderCapabilities c;
    c.id = std::string(id());
    c.display_name = std::string(kDisplayName);
    // An adapter bound to a market reports only that one. The unbound adapter reports all three
    // and also offers the default endpoint as a preset.
    if (market_) {
        c.markets = {*market_};
    } else {
        c.markets = {Market::Cn, Market::Us, Market::Crypto};
        c.preset_endpoint = std::string(kDefaultEndpoint);
    }
    c.max_bars_per_request = kBarsPerPage;
    c.rate_limit_capacity = kBucketCapacity;
    c.rate_limit_refill_per_sec = kBucketRefillPerSec;
    c.supports_websocket = false;
    c.requires_api_key = false;
    c.supports_endpoint_config = true;
    c.enabled_by_default = false;
    return c;
}

kx_datahub::ProviderTraits LocalhostBridgeAdapter::traits() const {
    kx_datahub::ProviderTraits t;
    t.supports_equity_sessions = false;
    return t;
}

// ---- requests -------------------------------------------------------------------------------

HubResult<http::Request> LocalhostBridgeAdapter::get(const BridgeConfig& config,
                                                     std::string_view path) const {
    // Built from the URL the loopback rule checked, never by pasting the endpoint's text.
    auto target = loopback_request_url(config.endpoint, path);
    // An endpoint that fails the loopback rule stops here, before a request or its token header
    // exists.
    if (!target)
        return kx_datahub::hub_error(std::move(target.error()));
    http::Request req;
    req.client = client_;
    req.url = target->href();
    // Without a token the Authorization header is left out altogether, not sent empty.
    if (config.token && !config.token->empty())
        req.header("Authorization", fmt::format("Bearer {}", *config.token), true);
    return req;
}

// Passes the limiter that with_config shares, so requests from derived adapters draw on the same
// budget.
rt::Task<http::Result> LocalhostBridgeAdapter::send(http::Request req) const {
    auto sending = user_api::send_budgeted(std::move(req), limiter_);
    co_return co_await std::move(sending);
}

} // namespace kx_adapters::bridge
