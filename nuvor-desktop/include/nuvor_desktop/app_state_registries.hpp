#pragma once

// The window-scoped registries of AppState share one release protocol: a destroyed window
// releases everything it registered, a closed chart pane what that pane registered. AppState's
// clean-up and close_chart_session loop over the registries; what a release must tell the
// other windows comes back as sync-bus events, published once the registry is unlocked.
//
// This file holds the protocol, the registries keyed by window label or watcher (the sync-bus
// and quote subscriptions; the watchers' viewports are in watcher_viewports.hpp) and the two registries of
// the sync bus's pane state: the link group of every pane whose crosshair is shown, and the drawing previews
// a window shows on the others. The live-bar subscriptions (subscriptions.hpp) and the chart sessions
// (chart/sessions.hpp) follow the same protocol.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kx_datahub/rt/oneshot.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/sync_bus_event.hpp"

namespace nuvor_desktop {

// A chart pane as its session key names it: "<window label>:<pane id>". A key without ":"
// (the default "main-pane") names no pane of a window: only the registries keyed by the whole
// key release anything for it.
struct PaneRef {
    std::string_view session_key;
    std::string_view window;
    std::optional<std::string_view> pane;

    static PaneRef of(std::string_view session_key);
};

// One release in progress.
struct Release {
    // A fresh id that no subscription holds: a subscription still being set up under a released
    // key finds it in place of its own and is not installed.
    std::uint64_t cancellation = 0;
    // The wall-clock time of the events, in ms since the Unix epoch; read once, when first needed.
    std::function<std::int64_t()> clock;
    // What the other windows are told, in order.
    std::vector<kx_model::SyncBusEvent> published;

    std::int64_t sent_at_ms();

private:
    std::optional<std::int64_t> sent_at_;
};

class WindowScoped {
public:
    virtual ~WindowScoped() = default;
    // Everything registered under the window `label`.
    virtual void release_window(std::string_view label, Release& release) = 0;
    // Everything registered for one pane.
    virtual void release_pane(const PaneRef& pane, Release& release) = 0;
};

// The one subscription a window or a watcher holds: its id and the signal that ends its
// forwarding task (sending, or dropping the sender, ends it).
struct CancellableSub {
    std::uint64_t id = 0;
    kx_datahub::rt::OneShotSender<kx_datahub::rt::Unit> cancel;
};

using CancelReceiver = kx_datahub::rt::OneShotReceiver<kx_datahub::rt::Unit>;

// Values by a key that is a window's label or begins with the label and ":" (a watcher of the
// window). A window's close drops every key of it; a chart pane registers nothing here, so a
// pane's close leaves them. `mu` guards `entries`.
template <class V>
class WindowKeyedMap : public WindowScoped {
public:
    std::mutex mu;
    std::unordered_map<std::string, V> entries;

    void release_window(std::string_view label, Release& release) override;
    void release_pane(const PaneRef&, Release&) override {}

protected:
    // Called with `mu` held on each value a window's close drops, before it goes.
    virtual void on_release(V&) {}
};

// Each key's one cancellable subscription: each window's sync-bus subscription, each watcher's
// quote subscription.
class CancellableSubs final : public WindowKeyedMap<CancellableSub> {
public:
    // Subscription `id` of the key, replacing (and cancelling) the key's previous one.
    std::pair<std::uint64_t, CancelReceiver> add(const std::string& key, std::uint64_t id);
    // Ends the key's subscription, only when its id is `sub_id` if that is given; returns false
    // (and changes nothing) when `sub_id` is given and the key holds no subscription of that id.
    bool remove(const std::string& key, std::optional<std::uint64_t> sub_id);

private:
    void on_release(CancellableSub& sub) override;
};

extern template class WindowKeyedMap<CancellableSub>;

// The link group of every pane whose crosshair is shown, by window label then pane id.
class PaneLinkGroupRegistry final : public WindowScoped {
public:
    using Panes = std::map<std::string, kx_model::LinkGroup>;

    void link(const std::string& window, const std::string& pane, kx_model::LinkGroup group);
    void unlink(const std::string& window, const std::string& pane);

    bool empty() const;
    bool contains(const std::string& window) const;
    // A copy of the window's panes; std::out_of_range when it has none.
    Panes at(const std::string& window) const;

    // Each linked pane that goes hides its crosshair in the other windows.
    void release_window(std::string_view label, Release& release) override;
    void release_pane(const PaneRef& pane, Release& release) override;

private:
    void hide(std::string_view window, const Panes& panes, Release& release) const;

    mutable std::mutex mu_;
    std::unordered_map<std::string, Panes> by_window_;
};

// The drawing previews each window shows on the other windows: by window label, then
// (pane id, drawing id) to the drawing's symbol.
class DrawingPreviewRegistry final : public WindowScoped {
public:
    using Previews = std::map<std::pair<std::string, std::string>, kx_model::SymbolId>;

    void show(const std::string& window, const std::string& pane, const std::string& drawing,
              kx_model::SymbolId symbol);
    void clear(const std::string& window, const std::string& pane, const std::string& drawing);
    // Drops the window's previews of a drawing whose change was stored, in every pane, without
    // telling the other windows (the stored change supersedes the preview). The window's entry
    // stays, also when it is left empty.
    void forget_drawing(const std::string& window, const std::string& drawing);

    bool empty() const;
    bool contains(const std::string& window) const;
    // A copy of the window's previews; std::out_of_range when it has none.
    Previews at(const std::string& window) const;

    // Each preview that goes is cleared in the other windows.
    void release_window(std::string_view label, Release& release) override;
    void release_pane(const PaneRef& pane, Release& release) override;

private:
    static void withdraw(std::string_view window, const Previews& previews, Release& release);

    mutable std::mutex mu_;
    std::unordered_map<std::string, Previews> by_window_;
};

} // namespace nuvor_desktop
