#pragma once

// The shared state behind the core's commands: the market-data hub, the store and the
// registries that tie subscriptions and windows together. Created once by the setup hook and
// never replaced.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kx_datahub/clock.hpp"
#include "kx_datahub/hub.hpp"
#include "kx_datahub/registry.hpp"
#include "kx_datahub/rt/executor.hpp"
#include "kx_datahub/rt/oneshot.hpp"
#include "kx_datahub/rt/semaphore.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/sync_bus_event.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/app_state_registries.hpp"
#include "nuvor_desktop/chart/sessions.hpp"
#include "nuvor_desktop/subscriptions.hpp"
#include "nuvor_desktop/sync_bus.hpp"
#include "nuvor_desktop/watcher_viewports.hpp"

namespace nuvor_desktop {

// How the hub of a new AppState is made. The defaults are the program's.
struct HubOptions {
    // Fills the new, empty adapter registry before the hub takes it.
    std::function<void(kx_datahub::AdapterRegistry&)> register_adapters;
    std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system();
    kx_datahub::HubTiming timing;
};

class AppState {
public:
    // A state whose hub runs on `executor` and caches bars in `bars`; no database.
    static std::shared_ptr<AppState> with_stores(kx_datahub::rt::Executor executor,
                                                 std::shared_ptr<kx_storage::BarsStore> bars,
                                                 HubOptions options = {});
    // A state whose stores are all views of `store`.
    static std::shared_ptr<AppState> with_sqlite(kx_datahub::rt::Executor executor,
                                                 std::shared_ptr<kx_storage::SqliteStore> store,
                                                 HubOptions options = {});

    std::shared_ptr<kx_datahub::UnifiedDataHub> hub;
    // The database behind the stores; null after with_stores.
    std::shared_ptr<kx_storage::SqliteStore> sqlite;
    std::shared_ptr<kx_storage::BarsStore> bars;
    // Drawings, drawing templates and images, watchlists and layouts; null after with_stores.
    std::shared_ptr<kx_storage::DrawingsStore> drawings;
    std::shared_ptr<kx_storage::DrawingAssetsStore> drawing_assets;
    std::shared_ptr<kx_storage::WatchlistStore> watchlists;
    std::shared_ptr<kx_storage::WorkspaceLayoutStore> workspace_layouts;

    // The chart sessions by session key; their load tokens come from next_id.
    chart::ChartSessions chart_sessions;
    // Live-bar subscriptions by subscription key.
    std::shared_ptr<SubscriptionTable> live_subscriptions = std::make_shared<SubscriptionTable>();
    // Each watcher's one quote subscription. Here and below, the two references after a registry
    // name its lock and its entries for the code that reads them directly.
    CancellableSubs watchlist_sub_registry;
    std::mutex& watchlist_subs_mu = watchlist_sub_registry.mu;
    std::unordered_map<std::string, CancellableSub>& watchlist_subs = watchlist_sub_registry.entries;
    // The sequence number of each watcher's latest viewport, in step with the hub's viewports;
    // its lock is taken before the hub's viewport lock.
    WatcherViewports watchlist_viewport_registry;
    std::mutex& watchlist_viewport_seqs_mu = watchlist_viewport_registry.mu;
    std::unordered_map<std::string, std::uint64_t>& watchlist_viewport_seqs =
        watchlist_viewport_registry.entries;
    // The cross-window event bus.
    std::shared_ptr<StarSyncBus> sync_bus = std::make_shared<StarSyncBus>();
    // Each window's one sync-bus subscription, by window label.
    CancellableSubs sync_bus_sub_registry;
    std::mutex& sync_bus_subs_mu = sync_bus_sub_registry.mu;
    std::unordered_map<std::string, CancellableSub>& sync_bus_subs = sync_bus_sub_registry.entries;
    // The panes whose crosshair is shown in a link group.
    using PaneLinkGroups = PaneLinkGroupRegistry::Panes;
    PaneLinkGroupRegistry pane_link_groups;
    // The drawing previews each window shows on other windows.
    using PanePreviews = DrawingPreviewRegistry::Previews;
    DrawingPreviewRegistry drawing_previews;
    // Held by each drawing change from before its store call until after its announcement, so
    // that the changes are stored and announced one at a time, in arrival order. Guards no data.
    kx_datahub::rt::AsyncMutex drawing_write_lock;

    using CancelReceiver = nuvor_desktop::CancelReceiver;

    // A new sync-bus subscription of a window, replacing (and cancelling) its previous one.
    std::pair<std::uint64_t, CancelReceiver> register_sync_bus_sub(const std::string& window);
    // Ends the window's sync-bus subscription (only when its id is `sub_id`, if given); a stale
    // id changes nothing.
    void unregister_sync_bus_sub(const std::string& window, std::optional<std::uint64_t> sub_id);
    // A new quote subscription of a watcher, replacing (and cancelling) its previous one.
    std::pair<std::uint64_t, CancelReceiver> register_watchlist_sub(const std::string& watcher);
    // Ends the watcher's quote subscription (only when its id is `sub_id`, if given) and then
    // drops its viewport; a stale id changes nothing.
    void unregister_watchlist_sub(const std::string& watcher, std::optional<std::uint64_t> sub_id);
    // A new viewport of a watcher: its sequence number (from next_id) and the symbols the hub
    // keeps, its first 60 distinct ones in the given order (none removes the viewport). The
    // number is stored and the hub's viewport replaced under the sequence lock.
    std::pair<std::uint64_t, std::vector<kx_model::SymbolId>>
    register_watchlist_viewport(const std::string& watcher, std::vector<kx_model::SymbolId> symbols);
    // Drops the watcher's sequence number and, under the same lock, its viewport in the hub.
    void clear_watchlist_viewport_locked(const std::string& watcher);
    // Every window-scoped registry, in the order a release goes through them.
    std::array<WindowScoped*, 7> window_scoped();
    // Releases what a destroyed window registered in every window-scoped registry: its live-bar
    // subscriptions (a setup still running finds its id replaced and abandons its subscription),
    // its chart sessions, its quote subscriptions, then the viewports of all its watchers (in
    // the hub too, so that nothing of the window is polled or streamed any more), its sync-bus
    // subscription; then hides the crosshairs of its linked panes and withdraws its drawing
    // previews in the other windows. A key belongs to the window when it is the label or begins
    // with the label and ":". Safe for a label that registered nothing.
    void cleanup_window(const std::string& label);
    // Releases what one chart pane registered, named by its session key (window label, ":",
    // pane id), in every window-scoped registry: its live-bar subscription (one still being set
    // up is abandoned), its chart session, its link group and its drawing previews; the other
    // windows hide its crosshair and drop its previews. A key without ":" names no pane of a
    // window: only its subscription and session go.
    void release_pane(std::string_view session_key);
    // The sync-bus half of release_pane: the pane leaves its link group and its previews.
    void release_pane_sync(std::string_view session_key);

    // The wall-clock time of a published event, in ms since the Unix epoch (0 before it).
    std::int64_t sync_sent_at_ms() const { return hub->clock()->now_utc_ms(); }

    // Subscription ids, viewport sequence numbers and chart-load tokens: unique, from 1.
    std::uint64_t take_id() noexcept { return next_id.fetch_add(1, std::memory_order_relaxed); }
    // The number of the next detached window, from 1.
    std::uint64_t take_window_number() noexcept {
        return window_counter.fetch_add(1, std::memory_order_relaxed);
    }

    std::atomic<std::uint64_t> next_id{1};
    std::atomic<std::uint64_t> window_counter{1};

private:
    // A release whose events carry this state's clock time.
    Release new_release();
    // Publishes what a release tells the other windows; called without any registry lock.
    void publish(Release& release) const;
};

} // namespace nuvor_desktop
