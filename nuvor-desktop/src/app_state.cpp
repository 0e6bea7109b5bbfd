/*
 * Hands out ids for window subscriptions and viewports, and tears down what a window or a pane
 * held. A teardown makes one Release, passes it through the registries in a fixed order while they
 * drop their entries and queue events on it, and publishes those events on the sync bus only after
 * the last registry is done. The two factories at the end build the hub over the stores and
 * connect its quote service to the viewport registry before the state is handed out.
 */
#include "nuvor_desktop/app_state.hpp"

#include <initializer_list>

namespace nuvor_desktop {

std::pair<std::uint64_t, AppState::CancelReceiver>
AppState::register_sync_bus_sub(const std::string& window) {
    return sync_bus_sub_registry.add(window, take_id());
}

void AppState::unregister_sync_bus_sub(const std::string& window, std::optional<std::uint64_t> sub_id) {
    sync_bus_sub_registry.remove(window, sub_id);
}

std::pair<std::uint64_t, AppState::CancelReceiver>
AppState::register_watchlist_sub(const std::string& watcher) {
    return watchlist_sub_registry.add(watcher, take_id());
}

void AppState::unregister_watchlist_sub(const std::string& watcher, std::optional<std::uint64_t> sub_id) {
    // The viewport goes only if the registry accepted the id. When subscription 7 has been
    // replaced by 9, a late unsubscribe for 7 gets false and the viewport stays for 9. Without an
    // id the answer is true even if nothing was registered, so the viewport is cleared then too.
    if (watchlist_sub_registry.remove(watcher, sub_id))
        clear_watchlist_viewport_locked(watcher);
}

std::pair<std::uint64_t, std::vector<kx_model::SymbolId>>
AppState::register_watchlist_viewport(const std::string& watcher, std::vector<kx_model::SymbolId> symbols) {
    const std::uint64_t seq = take_id();
    return {seq, watchlist_viewport_registry.install(watcher, seq, std::move(symbols))};
}

void AppState::clear_watchlist_viewport_locked(const std::string& watcher) {
    watchlist_viewport_registry.clear(watcher);
}

Release AppState::new_release() {
    Release release;
    release.cancellation = take_id();
    // The callback captures this, so a Release must not outlive the state. It runs only when an
    // event needs a time.
    release.clock = [this] { return sync_sent_at_ms(); };
    return release;
}

void AppState::publish(Release& release) const {
    for (auto& event : release.published)
        sync_bus->publish(std::move(event));
    // The events were moved from, so they are dropped; publishing the same release twice sends
    // nothing more.
    release.published.clear();
}

std::array<WindowScoped*, 7> AppState::window_scoped() {
    // A window's quote subscriptions end before their viewports go; the panes' crosshairs and
    // previews are withdrawn last.
    return {
        live_subscriptions.get(), &chart_sessions,   &watchlist_sub_registry, &watchlist_viewport_registry,
        &sync_bus_sub_registry,   &pane_link_groups, &drawing_previews};
}

void AppState::cleanup_window(const std::string& label) {
    Release release = new_release();
    for (WindowScoped* registry : window_scoped())
        registry->release_window(label, release);
    publish(release);
}

void AppState::release_pane(std::string_view session_key) {
    Release release = new_release();
    const PaneRef pane = PaneRef::of(session_key);
    for (WindowScoped* registry : window_scoped())
        registry->release_pane(pane, release);
    publish(release);
}

// Withdraws the pane's crosshair and previews but leaves its sessions and subscriptions running.
// No cancellation id is taken, because the two registries used here read only the clock and the
// event list.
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
    // The bars pointer is copied here because the state keeps it as well.
    state->hub = kx_datahub::UnifiedDataHub::create(std::move(registry), bars, std::move(executor),
                                                    std::move(options.clock), options.timing);
    state->bars = std::move(bars);
    state->watchlist_viewport_registry.attach(state->hub->quote_service());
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
    // Each role above shares this one store object. The move must stay last, since it leaves the
    // parameter null.
    state->sqlite = std::move(store);
    return state;
}

} // namespace nuvor_desktop
