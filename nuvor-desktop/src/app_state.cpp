#include "nuvor_desktop/app_state.hpp"

#include <algorithm>
#include <vector>

#include "nuvor_desktop/ipc.hpp"

namespace nuvor_desktop {

namespace {

std::pair<std::uint64_t, AppState::CancelReceiver>
register_sub(std::mutex& mu, std::unordered_map<std::string, CancellableSub>& subs, const std::string& key,
             std::uint64_t id) {
    auto [tx, rx] = kx_datahub::rt::oneshot<kx_datahub::rt::Unit>();
    std::lock_guard lock(mu);
    CancellableSub& slot = subs[key];
    // The previous subscription of the same key stops.
    slot.cancel.send(kx_datahub::rt::Unit{});
    slot = CancellableSub{id, std::move(tx)};
    return {id, std::move(rx)};
}

} // namespace

std::pair<std::uint64_t, AppState::CancelReceiver>
AppState::register_sync_bus_sub(const std::string& window) {
    return register_sub(sync_bus_subs_mu, sync_bus_subs, window, take_id());
}

void AppState::unregister_sync_bus_sub(const std::string& window, std::optional<std::uint64_t> sub_id) {
    std::lock_guard lock(sync_bus_subs_mu);
    const auto it = sync_bus_subs.find(window);
    if (it == sync_bus_subs.end() || (sub_id && it->second.id != *sub_id))
        return;
    it->second.cancel.send(kx_datahub::rt::Unit{});
    sync_bus_subs.erase(it);
}

std::pair<std::uint64_t, AppState::CancelReceiver>
AppState::register_watchlist_sub(const std::string& watcher) {
    return register_sub(watchlist_subs_mu, watchlist_subs, watcher, take_id());
}

void AppState::unregister_watchlist_sub(const std::string& watcher, std::optional<std::uint64_t> sub_id) {
    {
        std::lock_guard lock(watchlist_subs_mu);
        const auto it = watchlist_subs.find(watcher);
        if (sub_id && (it == watchlist_subs.end() || it->second.id != *sub_id))
            return;
        if (it != watchlist_subs.end()) {
            it->second.cancel.send(kx_datahub::rt::Unit{});
            watchlist_subs.erase(it);
        }
    }
    clear_watchlist_viewport_locked(watcher);
}

void AppState::clear_watchlist_viewport_locked(const std::string& watcher) {
    std::lock_guard lock(watchlist_viewports_mu);
    watchlist_viewports.erase(watcher);
}

void AppState::cleanup_window(const std::string& label) {
    const std::uint64_t cancellation = take_id();
    {
        // Dropped after the lock: ending a subscription runs its own clean-up.
        std::vector<ActiveSubscription> ended;
        std::lock_guard lock(live_subscriptions->mu);
        SubscriptionTable& t = *live_subscriptions;
        std::vector<std::string> keys;
        const auto collect = [&](const auto& map) {
            for (const auto& entry : map) {
                if (belongs_to_window(entry.first, label) &&
                    std::find(keys.begin(), keys.end(), entry.first) == keys.end())
                    keys.push_back(entry.first);
            }
        };
        collect(t.active);
        collect(t.in_flight);
        collect(t.ids);
        for (const std::string& key : keys) {
            if (auto it = t.active.find(key); it != t.active.end()) {
                ended.push_back(std::move(it->second));
                t.active.erase(it);
            }
            if (t.in_flight.contains(key))
                t.ids[key] = cancellation;
            else
                t.ids.erase(key);
        }
    }
    chart_sessions.remove_where([&label](std::string_view key) { return belongs_to_window(key, label); });
    clear_watchlist_viewport_locked(label);
    std::vector<std::string> watchers;
    {
        std::lock_guard lock(watchlist_subs_mu);
        for (const auto& [watcher, sub] : watchlist_subs) {
            if (belongs_to_window(watcher, label))
                watchers.push_back(watcher);
        }
    }
    for (const std::string& w : watchers)
        unregister_watchlist_sub(w, std::nullopt);
    unregister_sync_bus_sub(label, std::nullopt);

    // The other windows hide the crosshairs of the window's linked panes and drop its previews.
    PaneLinkGroups linked;
    {
        std::lock_guard lock(pane_link_groups_mu);
        if (auto node = pane_link_groups.extract(label))
            linked = std::move(node.mapped());
    }
    PanePreviews previews;
    {
        std::lock_guard lock(drawing_previews_mu);
        if (auto node = drawing_previews.extract(label))
            previews = std::move(node.mapped());
    }
    withdraw_panes(label, linked, previews);
}

void AppState::release_pane_sync(std::string_view session_key) {
    const auto colon = session_key.find(':');
    if (colon == std::string_view::npos)
        return;
    const std::string window(session_key.substr(0, colon));
    const std::string pane(session_key.substr(colon + 1));
    PaneLinkGroups linked;
    {
        std::lock_guard lock(pane_link_groups_mu);
        if (auto it = pane_link_groups.find(window); it != pane_link_groups.end()) {
            if (auto node = it->second.extract(pane))
                linked.insert(std::move(node));
            if (it->second.empty())
                pane_link_groups.erase(it);
        }
    }
    PanePreviews previews;
    {
        std::lock_guard lock(drawing_previews_mu);
        if (auto it = drawing_previews.find(window); it != drawing_previews.end()) {
            PanePreviews& shown = it->second;
            for (auto p = shown.lower_bound({pane, std::string()});
                 p != shown.end() && p->first.first == pane;)
                previews.insert(shown.extract(p++));
            if (shown.empty())
                drawing_previews.erase(it);
        }
    }
    withdraw_panes(window, linked, previews);
}

void AppState::withdraw_panes(const std::string& window, const PaneLinkGroups& linked,
                              const PanePreviews& previews) const {
    if (!linked.empty()) {
        const std::int64_t sent_at = sync_sent_at_ms();
        for (const auto& [pane, group] : linked)
            sync_bus->publish(
                kx_model::SyncBusEvent::CrosshairMoved{window, pane, group, std::nullopt, false, sent_at});
    }
    for (const auto& [key, symbol] : previews)
        sync_bus->publish(
            kx_model::SyncBusEvent::DrawingPreviewCleared{window, key.first, symbol, key.second});
}

std::shared_ptr<AppState> AppState::with_stores(kx_datahub::rt::Executor executor,
                                                std::shared_ptr<kx_storage::BarsStore> bars,
                                                HubOptions options) {
    kx_datahub::AdapterRegistry registry;
    if (options.register_adapters)
        options.register_adapters(registry);
    auto state = std::make_shared<AppState>();
    state->hub = kx_datahub::UnifiedDataHub::create(std::move(registry), bars, std::move(executor),
                                                    std::move(options.clock), options.timing);
    state->bars = std::move(bars);
    return state;
}

std::shared_ptr<AppState> AppState::with_sqlite(kx_datahub::rt::Executor executor,
                                                std::shared_ptr<kx_storage::SqliteStore> store,
                                                HubOptions options) {
    auto state = with_stores(std::move(executor), store, std::move(options));
    state->sqlite = std::move(store);
    return state;
}

} // namespace nuvor_desktop
