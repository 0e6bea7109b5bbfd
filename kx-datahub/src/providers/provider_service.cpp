// The providers' configuration and the routing it decides: the stored configurations applied at
// start, the settings' changes with what they drop (quotes, upstreams, checks, telemetry), the
// chart-source preference, and the providers' statuses.

#include "kx_datahub/hub/provider_service.hpp"
#include "kx_datahub/hub/live_service.hpp"
#include "kx_datahub/hub/quote_service.hpp"
#include "text_space.hpp"

#include <algorithm>
#include <cmath>

namespace kx_datahub {
namespace {

using detail::trim_unicode_space;

// NaN needs its own test because every comparison with it is false. With a floor of 5, both NaN
// and 2 give 5, and 8 stays 8.
double at_least(double v, double floor) {
    return std::isnan(v) || v < floor ? floor : v;
}

} // namespace

// The other initialisers read ctx_, so it has to be declared before those members.
ProviderService::ProviderService(HubContext& context, QuoteService& quotes, LiveService& live)
    : ctx_(context), quotes_(quotes), live_(live), symbol_directories_(ctx_.executor(), ctx_.clock()),
      connection_permits_(std::make_shared<rt::Semaphore>(ctx_.timing().connection_permits)) {}

// The order of the steps matters: defaults first, then stored records over them, then limiters,
// since a configured copy may bring its own, and last the enabled flags and chosen sources.
// Routing is published once, after the registry change is complete.
void ProviderService::apply_stored_configs() {
    const std::int64_t now = clock_->now_utc_ms();
    ctx_.change_registry([&](AdapterRegistry& reg) {
        // Seed one configuration per registered provider.
        for (const std::string& id : reg.ids()) {
            auto adapter = reg.get(id);
            if (!adapter)
                continue;
            const ProviderCapabilities caps = (*adapter)->capabilities();
            ctx_.set_config(caps.id,
                            kx_storage::ProviderConfigRecord{caps.id, caps.enabled_by_default, std::nullopt,
                                                             caps.preset_endpoint, now});
        }

        // Apply the stored configurations with configured adapter copies.
        if (auto stored = store_->load_provider_configs()) {
            for (kx_storage::ProviderConfigRecord& record : *stored) {
                auto adapter = reg.get(record.provider_id);
                // A record whose provider is not registered is passed over.
                if (!adapter)
                    continue;
                const ProviderCapabilities caps = (*adapter)->capabilities();
                // A record in use that lacks an endpoint its adapter depends on is skipped whole.
                // The provider then keeps the default seeded above, including its enabled flag.
                const bool in_use = record.enabled || record.api_key.has_value();
                if (caps.supports_endpoint_config && in_use &&
                    ((*adapter)->traits().needs_stored_endpoint || !caps.preset_endpoint)) {
                    if (!record.endpoint_url || trim_unicode_space(*record.endpoint_url).empty())
                        continue;
                }
                // Three outcomes: an error skips the record, a copy replaces the registered
                // adapter, and null means there is no copy, so the present adapter stays
                // registered.
                auto configured = (*adapter)->with_config(record.api_key, record.endpoint_url);
                if (!configured)
                    continue;
                if (*configured)
                    reg.register_adapter(*configured, {});
                // Copied out because the record is moved in the same call that needs the id.
                const std::string id = record.provider_id;
                ctx_.set_config(id, std::move(record));
            }
        }

        // Limiters: the adapter's own, else one of the hub's from its capabilities.
        for (const std::string& id : reg.ids()) {
            auto adapter = reg.get(id);
            if (!adapter)
                continue;
            std::shared_ptr<TokenBucketLimiter> limiter = (*adapter)->rate_limiter();
            if (!limiter) {
                const ProviderCapabilities caps = (*adapter)->capabilities();
                // The floors keep a hub limiter usable: capabilities of 0 and 0 give a capacity of
                // 5 and a refill of 1 per second, where a refill of 0 would never recover.
                limiter = std::make_shared<TokenBucketLimiter>(at_least(caps.rate_limit_capacity, 5.0),
                                                               at_least(caps.rate_limit_refill_per_sec, 1.0),
                                                               clock_);
            }
            ctx_.limiters().insert(id, std::move(limiter));
        }

        // Reads the merged configurations, so a stored record skipped above has no influence here.
        for (const auto& [id, record] : ctx_.provider_configs())
            reg.set_enabled(id, record.enabled);

        if (auto prefs = store_->chart_source_preferences()) {
            // The exchange goes through upper_exchange so that the key takes the form used for
            // routes.
            for (const kx_storage::ChartSourcePreference& p : *prefs)
                reg.set_chosen(RouteKey{p.market, upper_exchange(p.exchange)}, p.provider_id);
        }
    });
    ctx_.publish_routing();
}

// ---- configuration

HubResult<void> ProviderService::apply_config(const ProviderConfigChange& change) {
    const std::string& id = change.provider_id;
    auto got = ctx_.with_registry([&](const AdapterRegistry& registry) { return registry.get(id); });
    if (!got)
        return hub_error(std::move(got.error()));
    const AdapterPtr adapter = std::move(*got);
    const ProviderCapabilities caps = adapter->capabilities();
    // The former values decide below what can be kept, and they are needed to roll back a failed
    // write.
    const std::optional<kx_storage::ProviderConfigRecord> old = ctx_.config_of(id);
    const std::optional<std::string> old_endpoint = old ? old->endpoint_url : std::nullopt;
    const std::optional<std::string> old_key = old ? old->api_key : std::nullopt;

    // A given endpoint replaces the old one after trimming: host/api// becomes host/api, and a
    // lone slash clears it. If none is given, the old one stays; without an old one, enabling
    // takes the preset and disabling leaves it unset.
    std::optional<std::string> endpoint;
    if (change.endpoint_url) {
        std::string_view e = trim_unicode_space(*change.endpoint_url);
        while (!e.empty() && e.back() == '/')
            e.remove_suffix(1);
        if (!e.empty())
            endpoint = std::string(e);
    } else if (old_endpoint) {
        endpoint = old_endpoint;
    } else if (change.enabled) {
        endpoint = caps.preset_endpoint;
    }
    if (caps.supports_endpoint_config && !caps.preset_endpoint && change.enabled && !endpoint)
        return hub_error(
            DataHubError::invalid_config("Enter the market API address before enabling this source."));

    std::optional<std::string> key;
    // The order is the rule: clearing beats a key sent along with it, and a blank key counts as
    // not given. The old key is carried over only while the endpoint is unchanged. A different
    // endpoint gets the key saved for it, if there is one, never the key of the previous address.
    if (change.clear_api_key) {
        key = std::nullopt;
    } else if (change.api_key && !trim_unicode_space(*change.api_key).empty()) {
        key = std::string(trim_unicode_space(*change.api_key));
    } else if (endpoint == old_endpoint) {
        key = old_key;
    } else if (!endpoint) {
        key = std::nullopt;
    } else {
        auto saved = store_->saved_endpoint_key(id, *endpoint);
        if (!saved)
            return hub_error(DataHubError::storage(saved.error().message()));
        key = std::move(*saved);
    }

    auto configured = adapter->with_config(key, endpoint);
    if (!configured)
        return hub_error(std::move(configured.error()));
    AdapterPtr copy = std::move(*configured);

    kx_storage::ProviderConfigRecord record{id, change.enabled, key, endpoint, clock_->now_utc_ms()};
    if (auto written = store_->upsert_provider_config(record); !written) {
        // Without a copy, the registered adapter itself may already carry the new settings, so the
        // old ones are put back. With a copy, it is enough not to register it.
        if (!copy)
            (void)adapter->configure(old_key, old_endpoint);
        return hub_error(DataHubError::storage(written.error().message()));
    }

    std::shared_ptr<TokenBucketLimiter> limiter = copy ? copy->rate_limiter() : nullptr;
    // True when an enabled provider ends up with the endpoint and key it had before; streams,
    // quotes, checks and telemetry can then stay. Disabling is never like for like, even with
    // equal values.
    const bool like_for_like = endpoint == old_endpoint && key == old_key && change.enabled;

    std::vector<kx_model::SymbolId> quoted;
    // Collected before the registry change; which of these to drop is decided inside it, once the
    // new routing is known.
    if (!like_for_like)
        quoted = quotes_.quoted_symbols();

    std::optional<std::string> discard_group;
    std::vector<RouteKey> changed_routes;
    std::vector<kx_model::SymbolId> dropped_quotes;
    ctx_.change_registry([&](AdapterRegistry& registry) {
        if (copy)
            registry.register_adapter(copy, {});
        // Holds pointers to the keys of registry.routes(), so those entries must survive until the
        // comparison below. For that reason the copy is registered before this list is filled.
        std::vector<std::pair<const RouteKey*, std::optional<std::string>>> before;
        for (const auto& [key, candidates] : registry.routes()) {
            if (std::find(candidates.begin(), candidates.end(), id) != candidates.end())
                before.emplace_back(&key, registry.selected(key, candidates));
        }
        registry.set_enabled(id, change.enabled);
        // A route counts as changed only if its selected provider differs. With candidates A and B
        // and A selected, disabling A moves the route to B; disabling B changes nothing.
        for (const auto& [key, was] : before) {
            if (registry.selected(*key, registry.routes().at(*key)) != was)
                changed_routes.push_back(*key);
        }
        // Evaluated after set_enabled, so it sees the new state. Symbols still routed to this
        // provider would keep quotes from the former endpoint or key; those that moved to another
        // provider are covered by changed_routes.
        if (!like_for_like) {
            discard_group = unshared_connection_group(registry, *adapter);
            for (kx_model::SymbolId& symbol : quoted) {
                const AdapterPtr* now = registry.find_for_symbol(symbol);
                if (now && (*now)->id() == id)
                    dropped_quotes.push_back(std::move(symbol));
            }
        }
    });
    ctx_.set_config(id, std::move(record));
    ctx_.publish_routing();
    // Only a copy can bring a new limiter; otherwise the one in place stays.
    if (limiter)
        ctx_.limiters().insert(id, std::move(limiter));
    if (!changed_routes.empty())
        invalidate_routed_symbols(changed_routes);
    if (discard_group) {
        // Moved out under the lock and destroyed after it, since destroying a check may abort its
        // task. The next refresh finds no entry and starts anew.
        std::unique_ptr<ConnectionCheck> dropped;
        {
            std::lock_guard lock(checks_mu_);
            auto it = connection_checks_.find(*discard_group);
            if (it != connection_checks_.end()) {
                dropped = std::move(it->second);
                connection_checks_.erase(it);
            }
        }
    }
    if (!like_for_like) {
        // Without this, the new settings would have to wait out a backoff earned under the old
        // ones.
        if (auto old_limiter = limiters_.get(id))
            old_limiter->clear_backoff();
        // Unlike the route-based removal, this goes by the provider that feeds the upstream,
        // whatever its symbol.
        live_.remove_upstreams_if(
            [&](const UpstreamKey&, const UpstreamEntry& entry) { return entry.provider_id == id; });
        quotes_.forget(dropped_quotes);
        quotes_.remove_quote_streams(id);
        // The former adapter's cache id is used, as the last error and sync time were recorded
        // under it.
        ctx_.forget_telemetry(adapter->cache_id());
    }
    quotes_.announce_viewport_change();
    return {};
}

void ProviderService::invalidate_routed_symbols(const std::vector<RouteKey>& routes) {
    if (!routes.empty()) {
        // A symbol is affected if both its market and its exchange match one of the routes.
        const auto routed = [&](const kx_model::SymbolId& symbol) {
            return std::any_of(routes.begin(), routes.end(), [&](const RouteKey& route) {
                return route.first == symbol.market() && route.second == symbol.exchange();
            });
        };
        // The upstreams first, then the quotes (also those their feeds stored meanwhile); the
        // quote map is never held with the upstream map.
        live_.remove_upstreams_if(
            [&](const UpstreamKey& key, const UpstreamEntry&) { return routed(key.symbol); });
        quotes_.forget_if(routed);
    }
    quotes_.announce_viewport_change();
    // Wakes the poller so that the forgotten quotes need not wait for its next turn.
    quotes_.poller_wake()->notify_one();
}

// Applies the change and then builds the full status list to return the one entry, so the caller
// sees the resulting state and not an echo of the request.
HubResult<ProviderStatus> ProviderService::update_provider_config(const ProviderConfigChange& change) {
    if (auto applied = apply_config(change); !applied)
        return hub_error(std::move(applied.error()));
    for (ProviderStatus& status : list_provider_statuses()) {
        if (status.id == change.provider_id)
            return std::move(status);
    }
    return hub_error(DataHubError::adapter_not_found(change.provider_id));
}

HubResult<void> ProviderService::forget_endpoint(std::string_view provider_id,
                                                 std::string_view endpoint_url) {
    const auto record = ctx_.config_of(provider_id);
    // The endpoint in use is part of the live configuration and can be removed only while the
    // provider is disabled. It goes through apply_config with a present but blank endpoint, which
    // clears it; an absent one would keep it. The key is cleared along with it.
    if (record && record->endpoint_url && *record->endpoint_url == endpoint_url) {
        if (record->enabled)
            return hub_error(DataHubError::invalid_config("Disable the source before removing it."));
        return apply_config(
            ProviderConfigChange{std::string(provider_id), false, std::nullopt, true, std::string()});
    }
    // Any other endpoint exists only as a saved entry, so no routing or stream is affected.
    if (auto forgotten = store_->forget_saved_endpoint(provider_id, endpoint_url); !forgotten)
        return hub_error(DataHubError::storage(forgotten.error().message()));
    return {};
}

HubResult<void> ProviderService::prefer_chart_source(kx_model::Market market, std::string_view provider_id) {
    std::vector<std::string> exchanges;
    auto usable = ctx_.with_registry([&](const AdapterRegistry& registry) -> HubResult<void> {
        if (auto got = registry.get(provider_id); !got)
            return hub_error(std::move(got.error()));
        if (registry.disabled().contains(provider_id))
            return hub_error(DataHubError::provider_disabled(std::string(provider_id)));
        for (const auto& [key, candidates] : registry.routes()) {
            // A preference makes sense only where there is a choice. With candidates A and B on
            // one exchange and A alone on another, preferring A covers just the first.
            if (key.first == market && candidates.size() >= 2 &&
                std::find(candidates.begin(), candidates.end(), provider_id) != candidates.end())
                exchanges.push_back(key.second);
        }
        return {};
    });
    if (!usable)
        return usable;
    if (exchanges.empty())
        return hub_error(DataHubError::market_unsupported(market));
    // Stored before the registry changes, so a failed write leaves the routing as it was.
    if (auto stored = store_->prefer_chart_source(market, exchanges, provider_id); !stored)
        return hub_error(DataHubError::storage(stored.error().message()));
    ctx_.change_registry([&](AdapterRegistry& registry) {
        for (const std::string& exchange : exchanges)
            registry.set_chosen(RouteKey{market, exchange}, std::string(provider_id));
    });
    ctx_.publish_routing();
    std::vector<RouteKey> routes;
    for (std::string& exchange : exchanges)
        routes.emplace_back(market, std::move(exchange));
    // Applies to each collected route, also those that had this provider selected already.
    invalidate_routed_symbols(routes);
    return {};
}

// ---- statuses

std::vector<ProviderStatus> ProviderService::list_provider_statuses() const {
    std::map<std::string, std::vector<SavedEndpoint>, std::less<>> saved;
    // If the store cannot be read, the statuses are still built, just without saved endpoints.
    if (auto entries = store_->saved_endpoints()) {
        for (kx_storage::SavedEndpointEntry& e : *entries)
            saved[e.provider_id].push_back(SavedEndpoint{std::move(e.endpoint_url), e.has_key});
    }

    // Copies of what is needed from the registry, so that the statuses can be put together after
    // the registry call has ended.
    struct Row {
        ProviderCapabilities caps;
        std::string cache_id;
        std::string group;
        std::optional<std::uint64_t> catalog_size;
        std::vector<ChartRoute> routes;
        std::vector<TimeframeRange> ranges;
    };
    std::vector<Row> rows;
    ctx_.with_registry([&](const AdapterRegistry& registry) {
        for (const std::string& id : registry.ids()) {
            auto adapter = registry.get(id);
            if (!adapter)
                continue;
            Row row{(*adapter)->capabilities(),
                    std::string((*adapter)->cache_id()),
                    std::string((*adapter)->connection_group()),
                    std::nullopt,
                    {},
                    {}};
            if ((*adapter)->traits().catalog_mode == CatalogMode::FullList) {
                // Without a count the size stays unset, which differs from a catalog of 0 symbols.
                if (auto n = symbol_directories_.count(row.cache_id))
                    row.catalog_size = *n;
            }
            for (const auto& [key, candidates] : registry.routes()) {
                if (std::find(candidates.begin(), candidates.end(), row.caps.id) == candidates.end())
                    continue;
                // The two flags tell whether this provider is the selected one and whether the
                // route has an alternative.
                row.routes.push_back(ChartRoute{key.first, key.second,
                                                registry.selected(key, candidates) == row.caps.id,
                                                candidates.size() > 1});
            }
            // Sorted by exchange name alone; being stable, it leaves equal names from different
            // markets in route order.
            std::stable_sort(
                row.routes.begin(), row.routes.end(),
                [](const ChartRoute& a, const ChartRoute& b) { return a.exchange < b.exchange; });
            if (const auto* ranges = registry.timeframe_ranges(row.caps.id))
                row.ranges = *ranges;
            rows.push_back(std::move(row));
        }
    });
    const ProviderConfigs configs = ctx_.provider_configs();
    std::map<std::string, std::pair<double, double>, std::less<>> buckets;
    for (const Row& row : rows) {
        if (auto limiter = limiters_.get(row.caps.id))
            buckets[row.caps.id] = {limiter->tokens(), limiter->capacity()};
    }
    const std::map<std::string, ProviderTelemetry, std::less<>> telemetry = ctx_.telemetry();
    std::map<std::string, ConnectionStatus, std::less<>> checks;
    {
        // The statuses are copied under the lock. Each status() call also takes the mutex of its
        // sample, so the order is checks_mu_ first, then the sample.
        std::lock_guard lock(checks_mu_);
        for (const auto& [group, check] : connection_checks_)
            checks.emplace(group, check->status());
    }

    std::vector<ProviderStatus> out;
    out.reserve(rows.size());
    // The sources use different keys: configurations, saved endpoints and limiters go by provider
    // id, checks by connection group, and telemetry by cache id.
    for (Row& row : rows) {
        ProviderStatus s;
        s.chart_routes = std::move(row.routes);
        s.timeframe_ranges = std::move(row.ranges);
        s.id = row.caps.id;
        s.display_name = row.caps.display_name;
        s.markets = row.caps.markets;
        s.supports_websocket = row.caps.supports_websocket;
        s.requires_api_key = row.caps.requires_api_key;
        s.supports_endpoint_config = row.caps.supports_endpoint_config;
        if (auto it = configs.find(s.id); it != configs.end()) {
            s.enabled = it->second.enabled;
            // Shows the preset where no endpoint is stored, so the field can be filled without one
            // having been entered.
            s.endpoint_url = it->second.endpoint_url ? it->second.endpoint_url : row.caps.preset_endpoint;
            // A stored but empty key counts as no key.
            s.has_api_key = it->second.api_key && !it->second.api_key->empty();
        } else {
            s.enabled = row.caps.enabled_by_default;
            s.endpoint_url = row.caps.preset_endpoint;
            s.has_api_key = false;
        }
        if (auto it = saved.find(s.id); it != saved.end())
            s.saved_endpoints = it->second;
        s.preset_endpoint = row.caps.preset_endpoint;
        // A group's check may belong to another adapter, so a disabled provider must not show its
        // result.
        if (s.enabled) {
            if (auto it = checks.find(row.group); it != checks.end())
                s.connection = it->second;
        }
        if (auto it = buckets.find(s.id); it != buckets.end()) {
            s.rate_limit_remaining = it->second.first;
            s.rate_limit_capacity = it->second.second;
        }
        if (auto it = telemetry.find(row.cache_id); it != telemetry.end()) {
            s.last_error = it->second.last_error;
            s.last_sync_ms = it->second.last_sync_ms;
        }
        s.catalog_size = row.catalog_size;
        out.push_back(std::move(s));
    }
    return out;
}

} // namespace kx_datahub
