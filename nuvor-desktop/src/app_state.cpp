#include "nuvor_desktop/app_state.hpp"

#include <algorithm>
#include <initializer_list>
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

Release AppState::new_release() {
    Release release;
    release.cancellation = take_id();
    release.clock = [this] { return sync_sent_at_ms(); };
    return release;
}

void AppState::publish(Release& release) const {
    for (auto& event : release.published)
        sync_bus->publish(std::move(event));
    release.published.clear();
}

void AppState::cleanup_window(const std::string& label) {
    Release release = new_release();
    for (WindowScoped* registry :
         std::initializer_list<WindowScoped*>{live_subscriptions.get(), &chart_sessions})
        registry->release_window(label, release);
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
    for (WindowScoped* registry : std::initializer_list<WindowScoped*>{&pane_link_groups, &drawing_previews})
        registry->release_window(label, release);
    publish(release);
}

void AppState::release_pane(std::string_view session_key) {
    Release release = new_release();
    const PaneRef pane = PaneRef::of(session_key);
    for (WindowScoped* registry : std::initializer_list<WindowScoped*>{
             live_subscriptions.get(), &chart_sessions, &pane_link_groups, &drawing_previews})
        registry->release_pane(pane, release);
    publish(release);
}

void AppState::release_pane_sync(std::string_view session_key) {
    Release release;
    release.clock = [this] { return sync_sent_at_ms(); };
    const PaneRef pane = PaneRef::of(session_key);
    for (WindowScoped* registry : std::initializer_list<WindowScoped*>{&pane_link_groups, &drawing_previews})
        registry->release_pane(pane, release);
    publish(release);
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
    state->drawings = store;
    state->drawing_assets = store;
    state->watchlists = store;
    state->workspace_layouts = store;
    state->sqlite = std::move(store);
    return state;
}

} // namespace nuvor_desktop
