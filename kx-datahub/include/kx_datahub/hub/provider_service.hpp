#pragma once

// The hub's providers: their configuration and the routing it decides, their statuses, the
// connection checks, the symbol catalogs and the symbol search.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kx_datahub/catalog_directories.hpp"
#include "kx_datahub/error.hpp"
#include "kx_datahub/hub/connection_status.hpp"
#include "kx_datahub/hub/context.hpp"
#include "kx_datahub/hub/provider_status.hpp"
#include "kx_datahub/provider.hpp"
#include "kx_datahub/registry.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_datahub/rt/semaphore.hpp"
#include "kx_model/symbol.hpp"

namespace kx_datahub {

class LiveService;
class QuoteService;

// A provider's configuration change as the settings hand it over. An absent key or endpoint
// keeps what applies; `clear_api_key` removes the key and an empty endpoint removes the endpoint.
struct ProviderConfigChange {
    std::string provider_id;
    bool enabled = false;
    std::optional<std::string> api_key;
    bool clear_api_key = false;
    std::optional<std::string> endpoint_url;
};

// One connection group's check: the sample it shares with its task. Dropping it aborts the task.
class ConnectionCheck {
public:
    struct Sample {
        mutable std::mutex mu;
        ConnectionStatus status;
        std::optional<Clock::Instant> finished_at;
    };

    ConnectionCheck(std::shared_ptr<Sample> sample, rt::JoinHandle<void> task)
        : sample_(std::move(sample)), task_(std::move(task)) {}
    ~ConnectionCheck();
    ConnectionCheck(const ConnectionCheck&) = delete;
    ConnectionCheck& operator=(const ConnectionCheck&) = delete;

    ConnectionStatus status() const;
    std::optional<Clock::Instant> finished_at() const;

private:
    std::shared_ptr<Sample> sample_;
    rt::JoinHandle<void> task_;
};

class ProviderService {
public:
    ProviderService(HubContext& context, QuoteService& quotes, LiveService& live);
    ProviderService(const ProviderService&) = delete;
    ProviderService& operator=(const ProviderService&) = delete;

    // Seeds one configuration per registered provider, applies the stored configurations and
    // chart-source preferences to the registry, builds the limiters and publishes the routing.
    // Never fails: store failures and unusable stored records are skipped.
    void apply_stored_configs();

    // ---- configuration
    HubResult<void> apply_config(const ProviderConfigChange& change);
    HubResult<ProviderStatus> update_provider_config(const ProviderConfigChange& change);
    HubResult<void> forget_endpoint(std::string_view provider_id, std::string_view endpoint_url);
    HubResult<void> prefer_chart_source(kx_model::Market market, std::string_view provider_id);
    // Drops the quotes and the live upstreams of the routes' symbols, then tells the ticker
    // streams and the watchlist poller that routing changed (also for an empty list).
    void invalidate_routed_symbols(const std::vector<RouteKey>& routes);

    // ---- statuses
    std::vector<ProviderStatus> list_provider_statuses() const;

    // ---- connection checks
    // Starts a check for every enabled provider's connection group that is due; returns at once.
    void refresh_connection_checks();
    // Drops every check (aborting running ones), then refreshes.
    void reset_connection_checks();
    // How many checks have been started; whether a refresh starts one is decided before it
    // returns.
    std::uint64_t connection_checks_started() const;
    // How many probe phases wait for one of the probe permits.
    std::size_t connection_probes_waiting() const;
    // The adapter's connection group, or none when another enabled provider shares it.
    static std::optional<std::string> unshared_connection_group(const AdapterRegistry& registry,
                                                                const ProviderAdapter& adapter);

    // ---- symbol catalogs and search
    rt::Task<void> prepare_symbol_catalogs(std::optional<std::string> provider_id);
    // Prepares the catalogs, then sleeps `catalog_refresh` after each pass, for ever.
    rt::Task<void> run_catalog_refresh();
    // How many catalog preparations wait for a permit of their pass.
    std::size_t catalog_preparations_waiting() const;
    rt::Task<HubResult<std::vector<kx_model::SymbolInfo>>>
    search_symbols(std::string query, std::optional<kx_model::Market> market);
    rt::Task<HubResult<std::vector<kx_model::SymbolInfo>>>
    search_provider_symbols(std::string provider_id, std::string query,
                            std::optional<kx_model::Market> market);
    std::vector<kx_model::SymbolInfo> cached_symbol_matches(std::string_view query,
                                                            std::optional<kx_model::Market> market) const;
    // The local bridge's entry for the symbol: what the bridge adapter of the symbol's market
    // lists under the exchange "BRIDGE" with the symbol's code, asked at foreground priority.
    rt::Task<HubResult<kx_model::SymbolInfo>> bridge_listing(kx_model::SymbolId symbol);

private:
    // This service, keeping the hub alive, for the tasks that outlive a call.
    std::shared_ptr<ProviderService> shared() { return ctx_.share(*this); }

    HubContext& ctx_;
    QuoteService& quotes_;
    LiveService& live_;
    // Shorthands of the context's parts.
    const std::shared_ptr<kx_storage::BarsStore>& store_ = ctx_.store();
    const std::shared_ptr<const Clock>& clock_ = ctx_.clock();
    const rt::Executor& executor_ = ctx_.executor();
    const LimiterMap& limiters_ = ctx_.limiters();
    const HubTiming& timing_ = ctx_.timing();

    mutable SymbolDirectories symbol_directories_;
    mutable std::mutex checks_mu_;
    std::map<std::string, std::unique_ptr<ConnectionCheck>, std::less<>> connection_checks_;
    std::uint64_t connection_checks_started_ = 0; // under checks_mu_
    std::shared_ptr<rt::Semaphore> connection_permits_;
    std::atomic<std::size_t> catalog_preparations_waiting_{0};
};

} // namespace kx_datahub
