// The hub's context: the routing snapshot each thread resolves with, the provider
// configurations behind it, and the telemetry sink.

#include "kx_datahub/hub/context.hpp"
#include "redact.hpp"

#include <algorithm>
#include <set>

namespace kx_datahub {
namespace {

// Versions are unique across hubs, so a thread's cached snapshot is never taken for another
// hub's.
std::atomic<std::uint64_t> next_routing_version{1};

} // namespace

namespace detail {
struct RoutingSnapshot {
    AdapterRegistry registry;
    // Providers whose configuration is disabled.
    std::set<std::string, std::less<>> disabled;
};

namespace {
// One thread's view of the routing it resolved with last. The adapter handles it gives out
// share a control block of this thread's own, so that resolving on many threads at once does
// not count references on one shared counter.
struct RoutingView {
    std::uint64_t version = 0;
    std::shared_ptr<const RoutingSnapshot> routing;
    std::vector<std::pair<const ProviderAdapter*, AdapterPtr>> handles;

    void take(std::shared_ptr<const RoutingSnapshot> r, std::uint64_t v) {
        handles.clear();
        for (const std::string& id : r->registry.ids()) {
            if (auto adapter = r->registry.get(id)) {
                auto owner = std::make_shared<AdapterPtr>(std::move(*adapter));
                ProviderAdapter* raw = owner->get();
                handles.emplace_back(raw, AdapterPtr(std::move(owner), raw));
            }
        }
        routing = std::move(r);
        version = v;
    }

    AdapterPtr handle(const AdapterPtr& adapter) const {
        for (const auto& [raw, h] : handles) {
            if (raw == adapter.get())
                return h;
        }
        return adapter;
    }
};
} // namespace
} // namespace detail

HubContext::HubContext(AdapterRegistry registry, std::shared_ptr<kx_storage::BarsStore> store,
                       rt::Executor executor, std::shared_ptr<const Clock> clock, HubTiming timing)
    : registry_(std::move(registry)), store_(std::move(store)), executor_(std::move(executor)),
      clock_(std::move(clock)), timing_(timing) {}

// ---- routing

std::optional<kx_storage::ProviderConfigRecord> HubContext::config_of(std::string_view provider_id) const {
    std::shared_lock lock(configs_mu_);
    auto it = provider_configs_.find(provider_id);
    if (it == provider_configs_.end())
        return std::nullopt;
    return it->second;
}

bool HubContext::is_provider_enabled(std::string_view provider_id) const {
    std::shared_lock lock(configs_mu_);
    auto it = provider_configs_.find(provider_id);
    return it == provider_configs_.end() || it->second.enabled;
}

void HubContext::publish_routing() {
    auto snapshot = std::make_shared<detail::RoutingSnapshot>();
    // Held across the copy, so that two changes publish in the order they copied.
    std::lock_guard publish(routing_mu_);
    {
        std::shared_lock registry(registry_mu_);
        snapshot->registry = registry_;
        std::shared_lock configs(configs_mu_);
        for (const auto& [id, record] : provider_configs_) {
            if (!record.enabled)
                snapshot->disabled.insert(id);
        }
    }
    routing_ = std::move(snapshot);
    routing_version_.store(next_routing_version.fetch_add(1), std::memory_order_release);
}

HubResult<AdapterPtr> HubContext::resolve_enabled_adapter(const kx_model::SymbolId& symbol) const {
    thread_local detail::RoutingView view;
    if (view.version != routing_version_.load(std::memory_order_acquire)) {
        std::lock_guard lock(routing_mu_);
        view.take(routing_, routing_version_.load(std::memory_order_relaxed));
    }
    const detail::RoutingSnapshot& routing = *view.routing;
    const AdapterPtr* adapter = routing.registry.find_for_symbol(symbol);
    if (!adapter)
        return routing.registry.resolve_for_symbol(symbol); // its error
    const std::string_view id = (*adapter)->id();
    if (!routing.disabled.contains(id))
        return view.handle(*adapter);
    return hub_error(DataHubError::provider_disabled(std::string(id)));
}

HubResult<std::string> HubContext::provider_for(const kx_model::SymbolId& symbol) const {
    auto adapter = resolve_enabled_adapter(symbol);
    if (!adapter)
        return hub_error(std::move(adapter.error()));
    return std::string((*adapter)->cache_id());
}

HubResult<AdapterPtr> HubContext::price_source(const kx_model::SymbolId& symbol,
                                               kx_model::AdjustmentMode mode) const {
    auto adapter = resolve_enabled_adapter(symbol);
    if (!adapter)
        return adapter;
    if (AdapterPtr basis = (*adapter)->price_basis(mode))
        return basis;
    return adapter;
}

HubResult<std::string> HubContext::price_source_id(const kx_model::SymbolId& symbol,
                                                   kx_model::AdjustmentMode mode) const {
    auto adapter = price_source(symbol, mode);
    if (!adapter)
        return hub_error(std::move(adapter.error()));
    return std::string((*adapter)->cache_id());
}

bool HubContext::native_price_basis(const kx_model::SymbolId& symbol, kx_model::AdjustmentMode mode) const {
    auto adapter = resolve_enabled_adapter(symbol);
    return adapter && (*adapter)->price_basis(mode) != nullptr;
}

std::vector<AdapterPtr> HubContext::enabled_adapters(std::optional<std::string_view> provider,
                                                     std::optional<kx_model::Market> market) const {
    std::vector<AdapterPtr> out;
    std::shared_lock lock(registry_mu_);
    for (const std::string& id : registry_.ids()) {
        auto adapter = registry_.get(id);
        if (!adapter)
            continue;
        const ProviderCapabilities caps = (*adapter)->capabilities();
        if (provider && caps.id != *provider)
            continue;
        if (market && std::find(caps.markets.begin(), caps.markets.end(), *market) == caps.markets.end())
            continue;
        if (!is_provider_enabled(caps.id))
            continue;
        auto by_id = registry_.get(caps.id);
        if (by_id)
            out.push_back(std::move(*by_id));
    }
    return out;
}

std::optional<Duration> HubContext::retry_after(const kx_model::SymbolId& symbol) const {
    auto adapter = resolve_enabled_adapter(symbol);
    if (!adapter)
        return std::nullopt;
    if (auto own = (*adapter)->retry_after())
        return own;
    if (auto limiter = limiters_.get(std::string((*adapter)->id())))
        return limiter->retry_after();
    return std::nullopt;
}

ProviderConfigs HubContext::provider_configs() const {
    std::shared_lock lock(configs_mu_);
    return provider_configs_;
}

void HubContext::set_config(const std::string& provider_id, kx_storage::ProviderConfigRecord record) {
    std::unique_lock lock(configs_mu_);
    provider_configs_.insert_or_assign(provider_id, std::move(record));
}

HubResult<void> HubContext::insert_if_still_routed(const kx_model::SymbolId& symbol,
                                                   const ProviderAdapter* resolved,
                                                   std::string_view provider_id,
                                                   const std::function<void()>& insert) const {
    std::shared_lock lock(registry_mu_);
    if (!is_provider_enabled(provider_id)) {
        return hub_error(DataHubError::provider_disabled(std::string(provider_id)));
    }
    auto now = registry_.resolve_for_symbol(symbol);
    if (!now) {
        return hub_error(std::move(now.error()));
    }
    if (now->get() != resolved) {
        return hub_error(DataHubError::invalid_config("Source settings changed while connecting."));
    }
    insert();
    return {};
}

// ---- telemetry

void HubContext::record_sync_ok(std::string_view cache_id) {
    const std::int64_t now = clock_->now_utc_ms();
    std::lock_guard lock(telemetry_mu_);
    ProviderTelemetry& t = telemetry_[std::string(cache_id)];
    t.last_error.reset();
    t.last_sync_ms = now;
}

void HubContext::record_sync_err(std::string_view cache_id, std::string_view message) {
    std::lock_guard lock(telemetry_mu_);
    telemetry_[std::string(cache_id)].last_error = detail::redact_urls(message);
}

void HubContext::record_future_times(std::string_view cache_id, std::uint64_t n) {
    std::lock_guard lock(telemetry_mu_);
    telemetry_[std::string(cache_id)].future_times_dropped += n;
}

ProviderTelemetry HubContext::telemetry_of(std::string_view cache_id) const {
    std::lock_guard lock(telemetry_mu_);
    auto it = telemetry_.find(cache_id);
    return it == telemetry_.end() ? ProviderTelemetry{} : it->second;
}

std::map<std::string, ProviderTelemetry, std::less<>> HubContext::telemetry() const {
    std::lock_guard lock(telemetry_mu_);
    return telemetry_;
}

void HubContext::forget_telemetry(std::string_view cache_id) {
    std::lock_guard lock(telemetry_mu_);
    telemetry_.erase(std::string(cache_id));
}

} // namespace kx_datahub
