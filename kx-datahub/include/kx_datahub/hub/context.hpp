#pragma once

// What every service of the hub looks up: the routing of symbols to enabled adapters, the store,
// the clock, the executor, the limiters, the hub's durations and the telemetry sink. Lookups
// only: the provider service changes the routing, the other services do the work.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kx_datahub/clock.hpp"
#include "kx_datahub/error.hpp"
#include "kx_datahub/provider.hpp"
#include "kx_datahub/rate_limiter.hpp"
#include "kx_datahub/registry.hpp"
#include "kx_datahub/rt/executor.hpp"
#include "kx_model/adjustment.hpp"
#include "kx_model/symbol.hpp"
#include "kx_storage/bars_store.hpp"

namespace kx_datahub {

namespace detail {
// What resolving a symbol reads, as one immutable copy (defined with the routing).
struct RoutingSnapshot;
} // namespace detail

// Durations of the live side, with the product's values as defaults.
struct LiveTiming {
    // The first wait after a failed gap repair; each further wait doubles, up to `repair_max`.
    std::chrono::nanoseconds repair_first = std::chrono::seconds(1);
    std::chrono::nanoseconds repair_max = std::chrono::seconds(30);
};

// Durations of the watchlist's quote tasks, with the product's values as defaults.
struct WatchlistTiming {
    // The poller's longest wait while nothing is visible or nobody listens.
    std::chrono::nanoseconds idle_wait = std::chrono::seconds(5);
    // Quiet time after the last wake-up before the poller polls.
    std::chrono::nanoseconds settle = std::chrono::milliseconds(120);
    // The poller's longest rest after a pass.
    std::chrono::nanoseconds rest = std::chrono::seconds(2);
    // Quiet time after the last viewport change before the reconciler reconciles.
    std::chrono::nanoseconds stream_settle = std::chrono::milliseconds(120);
    // The reconciler's longest wait between runs.
    std::chrono::nanoseconds reconcile_every = std::chrono::seconds(5);
    // A ticker push younger than this (in whole seconds) spares the symbol a poll request.
    std::chrono::nanoseconds recent_push = std::chrono::seconds(15);
};

// The hub's own durations and limits, with the product's values as defaults.
struct HubTiming {
    // Pause after each pass of the catalog refresh task.
    std::chrono::nanoseconds catalog_refresh = std::chrono::seconds(900);
    // Catalog preparations of one pass that run at once.
    std::size_t catalog_preparations = 2;
    // A finished connection check younger than this is kept as it is; one at least
    // `check_restart` old starts over from "checking"; in between the old result stays shown
    // while a new check runs.
    std::chrono::nanoseconds check_keep = std::chrono::seconds(30);
    std::chrono::nanoseconds check_restart = std::chrono::seconds(42);
    std::chrono::nanoseconds rest_probe_limit = std::chrono::seconds(12);
    std::chrono::nanoseconds stream_probe_limit = std::chrono::seconds(10);
    std::chrono::nanoseconds probe_retry_pause = std::chrono::seconds(1);
    std::size_t connection_permits = 3;
    LiveTiming live;
    WatchlistTiming watchlist;
};

// Last success and last error per cache id, and the live bars and ticks dropped for a time
// too far ahead of the hub's clock.
struct ProviderTelemetry {
    std::optional<std::int64_t> last_sync_ms;
    std::optional<std::string> last_error;
    std::uint64_t future_times_dropped = 0;
};

using ProviderConfigs = std::map<std::string, kx_storage::ProviderConfigRecord, std::less<>>;

class HubContext {
public:
    HubContext(AdapterRegistry registry, std::shared_ptr<kx_storage::BarsStore> store, rt::Executor executor,
               std::shared_ptr<const Clock> clock, HubTiming timing);
    HubContext(const HubContext&) = delete;
    HubContext& operator=(const HubContext&) = delete;

    // ---- routing
    HubResult<AdapterPtr> resolve_enabled_adapter(const kx_model::SymbolId& symbol) const;
    // True when the provider has no configuration or its configuration is enabled.
    bool is_provider_enabled(std::string_view provider_id) const;
    HubResult<std::string> provider_for(const kx_model::SymbolId& symbol) const;
    HubResult<AdapterPtr> price_source(const kx_model::SymbolId& symbol, kx_model::AdjustmentMode mode) const;
    HubResult<std::string> price_source_id(const kx_model::SymbolId& symbol,
                                           kx_model::AdjustmentMode mode) const;
    bool native_price_basis(const kx_model::SymbolId& symbol, kx_model::AdjustmentMode mode) const;
    std::vector<AdapterPtr> enabled_adapters(std::optional<std::string_view> provider,
                                             std::optional<kx_model::Market> market) const;
    std::optional<Duration> retry_after(const kx_model::SymbolId& symbol) const;
    std::optional<kx_storage::ProviderConfigRecord> config_of(std::string_view provider_id) const;
    // A copy of every provider configuration.
    ProviderConfigs provider_configs() const;
    // Runs `insert` under the registry's read lock when the provider is still enabled and the
    // symbol still routes to the very adapter object `resolved`; else the reason it does not.
    HubResult<void> insert_if_still_routed(const kx_model::SymbolId& symbol, const ProviderAdapter* resolved,
                                           std::string_view provider_id,
                                           const std::function<void()>& insert) const;
    // `read(registry)` under the registry's read lock.
    template <class Read>
    decltype(auto) with_registry(Read&& read) const {
        std::shared_lock lock(registry_mu_);
        return std::forward<Read>(read)(static_cast<const AdapterRegistry&>(registry_));
    }

    // ---- routing changes, the provider service's alone
    // `change(registry)` under the registry's write lock; publish_routing makes it seen.
    template <class Change>
    decltype(auto) change_registry(Change&& change) {
        std::unique_lock lock(registry_mu_);
        return std::forward<Change>(change)(registry_);
    }
    void set_config(const std::string& provider_id, kx_storage::ProviderConfigRecord record);
    // Publishes the registry and the enabled flags to the resolving readers; called after every
    // change of either, with no registry lock held.
    void publish_routing();

    // ---- the hub's parts
    const std::shared_ptr<kx_storage::BarsStore>& store() const noexcept { return store_; }
    const std::shared_ptr<const Clock>& clock() const noexcept { return clock_; }
    const rt::Executor& executor() const noexcept { return executor_; }
    const LimiterMap& limiters() const noexcept { return limiters_; }
    LimiterMap& limiters() noexcept { return limiters_; }
    const HubTiming& timing() const noexcept { return timing_; }

    // ---- telemetry sink
    void record_sync_ok(std::string_view cache_id);
    void record_sync_err(std::string_view cache_id, std::string_view message);
    // Counts `n` live bars or ticks dropped for a time too far ahead of the clock.
    void record_future_times(std::string_view cache_id, std::uint64_t n);
    // A copy of the cache id's telemetry; empty when none was recorded.
    ProviderTelemetry telemetry_of(std::string_view cache_id) const;
    // A copy of every cache id's telemetry.
    std::map<std::string, ProviderTelemetry, std::less<>> telemetry() const;
    void forget_telemetry(std::string_view cache_id);

    // ---- lifetime
    // Called once by the owner of the context and its services.
    void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
    // A handle to `part` (the context or a service beside it) that keeps their owner alive, for
    // the tasks that outlive a call. Throws std::bad_weak_ptr once the owner is gone.
    template <class Part>
    std::shared_ptr<Part> share(Part& part) const {
        return std::shared_ptr<Part>(std::shared_ptr<void>(owner_), &part);
    }

private:
    mutable std::shared_mutex registry_mu_;
    AdapterRegistry registry_;
    mutable std::shared_mutex configs_mu_;
    ProviderConfigs provider_configs_;
    // Readers resolve symbols without a lock: each thread keeps the snapshot of the version it
    // saw last and takes the new one, under `routing_mu_`, only when the version moved on.
    mutable std::mutex routing_mu_;
    std::shared_ptr<const detail::RoutingSnapshot> routing_;
    std::atomic<std::uint64_t> routing_version_{0};

    std::shared_ptr<kx_storage::BarsStore> store_;
    LimiterMap limiters_;
    rt::Executor executor_;
    std::shared_ptr<const Clock> clock_;
    HubTiming timing_;

    mutable std::mutex telemetry_mu_;
    std::map<std::string, ProviderTelemetry, std::less<>> telemetry_;

    std::weak_ptr<void> owner_;
};

} // namespace kx_datahub
