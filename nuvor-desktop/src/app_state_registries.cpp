/*
 * Keeps what each window holds, namely cancellable subscriptions, the link groups of its panes and
 * its drawing previews, with a mutex around each map. Releasing a subscription sends its cancel
 * signal under the lock. Link groups and previews are instead taken out of the map under the lock
 * and turned into events on the caller's Release after the lock is dropped, for the caller to
 * publish.
 */
#include "nuvor_desktop/app_state_registries.hpp"

#include <stdexcept>

#include "nuvor_desktop/ipc.hpp"

namespace nuvor_desktop {

using kx_model::SyncBusEvent;

// Splits at the first colon: "main:p1:x" gives the window "main" and the pane "p1:x". Without a
// colon the whole key is the window and the pane stays unset, which makes the pane releases below
// do nothing. Both parts are views into session_key, so the ref must not outlive that text.
PaneRef PaneRef::of(std::string_view session_key) {
    PaneRef ref{session_key, {}, std::nullopt};
    if (const auto colon = session_key.find(':'); colon != std::string_view::npos) {
        ref.window = session_key.substr(0, colon);
        ref.pane = session_key.substr(colon + 1);
    }
    return ref;
}

// The clock is read at the first call and the value kept, so events of one release carry the same
// time. Without a clock the time is 0.
std::int64_t Release::sent_at_ms() {
    if (!sent_at_)
        sent_at_ = clock ? clock() : 0;
    return *sent_at_;
}

// Registries keyed by window label or watcher.

template <class V>
void WindowKeyedMap<V>::release_window(std::string_view label, Release&) {
    std::lock_guard lock(mu);
    for (auto it = entries.begin(); it != entries.end();) {
        // Keys can be watcher ids that merely begin with the label, so the whole map is scanned
        // instead of looking up one key.
        if (belongs_to_window(it->first, label)) {
            on_release(it->second);
            // erase returns the next entry; stepping on from the erased iterator would be
            // undefined.
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
}

// The member template is defined in this source file, so a map of another value type needs its own
// instantiation here to link.
template class WindowKeyedMap<CancellableSub>;

std::pair<std::uint64_t, CancelReceiver> CancellableSubs::add(const std::string& key, std::uint64_t id) {
    auto [tx, rx] = kx_datahub::rt::oneshot<kx_datahub::rt::Unit>();
    std::lock_guard lock(mu);
    // A new key gets a default-made slot, so the same cancel-and-replace steps serve a first and a
    // repeated subscription.
    CancellableSub& slot = entries[key];
    // The previous subscription of the same key stops.
    slot.cancel.send(kx_datahub::rt::Unit{});
    // The new id is stored under the same lock as the cancel, so from here on a remove with the
    // old id no longer matches.
    slot = CancellableSub{id, std::move(tx)};
    return {id, std::move(rx)};
}

bool CancellableSubs::remove(const std::string& key, std::optional<std::uint64_t> sub_id) {
    std::lock_guard lock(mu);
    const auto it = entries.find(key);
    // With an id, a missing or already replaced entry is left alone and reported as false. Without
    // one, whatever is there goes, and an absent entry still counts as removed.
    if (sub_id && (it == entries.end() || it->second.id != *sub_id))
        return false;
    if (it != entries.end()) {
        on_release(it->second);
        entries.erase(it);
    }
    return true;
}

void CancellableSubs::on_release(CancellableSub& sub) {
    sub.cancel.send(kx_datahub::rt::Unit{});
}

// Link groups.

void PaneLinkGroupRegistry::link(const std::string& window, const std::string& pane,
                                 kx_model::LinkGroup group) {
    std::lock_guard lock(mu_);
    // Linking a pane again replaces its group.
    by_window_[window][pane] = group;
}

void PaneLinkGroupRegistry::unlink(const std::string& window, const std::string& pane) {
    std::lock_guard lock(mu_);
    if (auto it = by_window_.find(window); it != by_window_.end()) {
        it->second.erase(pane);
        // A window whose last pane was unlinked is dropped, so that empty() and contains() do not
        // report it.
        if (it->second.empty())
            by_window_.erase(it);
    }
}

bool PaneLinkGroupRegistry::empty() const {
    std::lock_guard lock(mu_);
    return by_window_.empty();
}

bool PaneLinkGroupRegistry::contains(const std::string& window) const {
    std::lock_guard lock(mu_);
    return by_window_.contains(window);
}

// Returns a copy, which stays valid after the lock is released. A window without an entry makes
// the map's at throw std::out_of_range.
PaneLinkGroupRegistry::Panes PaneLinkGroupRegistry::at(const std::string& window) const {
    std::lock_guard lock(mu_);
    return by_window_.at(window);
}

// Queues one event for each pane, addressed to the group it was linked to. With no panes nothing
// is queued and the clock is not read.
void PaneLinkGroupRegistry::hide(std::string_view window, const Panes& panes, Release& release) const {
    for (const auto& [pane, group] : panes)
        release.published.emplace_back(SyncBusEvent::CrosshairMoved{
            std::string(window), pane, group, std::nullopt, false, release.sent_at_ms()});
}

void PaneLinkGroupRegistry::release_window(std::string_view label, Release& release) {
    Panes gone;
    {
        std::lock_guard lock(mu_);
        // The label is matched exactly, because panes sit in the inner map and not in the key. An
        // unknown window gives an empty node, hence no events.
        if (auto node = by_window_.extract(std::string(label)))
            gone = std::move(node.mapped());
    }
    hide(label, gone, release);
}

void PaneLinkGroupRegistry::release_pane(const PaneRef& pane, Release& release) {
    if (!pane.pane)
        return;
    Panes gone;
    {
        std::lock_guard lock(mu_);
        if (auto it = by_window_.find(std::string(pane.window)); it != by_window_.end()) {
            // Moving the node into a map of its own lets hide() treat one pane as it treats a
            // whole window.
            if (auto node = it->second.extract(std::string(*pane.pane)))
                gone.insert(std::move(node));
            if (it->second.empty())
                by_window_.erase(it);
        }
    }
    hide(pane.window, gone, release);
}

// Drawing previews.

void DrawingPreviewRegistry::show(const std::string& window, const std::string& pane,
                                  const std::string& drawing, kx_model::SymbolId symbol) {
    std::lock_guard lock(mu_);
    // The key is the pane and the drawing together, so showing the same drawing again in a pane
    // only replaces the symbol.
    by_window_[window].insert_or_assign({pane, drawing}, std::move(symbol));
}

void DrawingPreviewRegistry::forget_drawing(const std::string& window, const std::string& drawing) {
    std::lock_guard lock(mu_);
    const auto it = by_window_.find(window);
    if (it == by_window_.end())
        return;
    // Removes the drawing from each pane of the window. This is silent: no Release is passed in,
    // so no cleared event is queued.
    std::erase_if(it->second, [&](const auto& entry) { return entry.first.second == drawing; });
}

void DrawingPreviewRegistry::clear(const std::string& window, const std::string& pane,
                                   const std::string& drawing) {
    std::lock_guard lock(mu_);
    if (auto it = by_window_.find(window); it != by_window_.end()) {
        it->second.erase({pane, drawing});
        if (it->second.empty())
            by_window_.erase(it);
    }
}

bool DrawingPreviewRegistry::empty() const {
    std::lock_guard lock(mu_);
    return by_window_.empty();
}

bool DrawingPreviewRegistry::contains(const std::string& window) const {
    std::lock_guard lock(mu_);
    return by_window_.contains(window);
}

DrawingPreviewRegistry::Previews DrawingPreviewRegistry::at(const std::string& window) const {
    std::lock_guard lock(mu_);
    return by_window_.at(window);
}

// The symbol in each event is the one stored by show(), so the caller need not know it at release
// time.
void DrawingPreviewRegistry::withdraw(std::string_view window, const Previews& previews, Release& release) {
    for (const auto& [key, symbol] : previews)
        release.published.emplace_back(
            SyncBusEvent::DrawingPreviewCleared{std::string(window), key.first, symbol, key.second});
}

void DrawingPreviewRegistry::release_window(std::string_view label, Release& release) {
    Previews gone;
    {
        std::lock_guard lock(mu_);
        if (auto node = by_window_.extract(std::string(label)))
            gone = std::move(node.mapped());
    }
    withdraw(label, gone, release);
}

void DrawingPreviewRegistry::release_pane(const PaneRef& pane, Release& release) {
    if (!pane.pane)
        return;
    Previews gone;
    {
        std::lock_guard lock(mu_);
        if (auto it = by_window_.find(std::string(pane.window)); it != by_window_.end()) {
            Previews& shown = it->second;
            const std::string id(*pane.pane);
            // Keys are ordered by pane, then drawing, so the previews of a pane form one run that
            // starts at its smallest possible key. For "p1" the loop takes ("p1", "a") and ("p1",
            // "b") and stops at ("p10", "a"). The iterator steps on before extract takes the node
            // away from under it.
            for (auto p = shown.lower_bound({id, std::string()}); p != shown.end() && p->first.first == id;)
                gone.insert(shown.extract(p++));
            if (shown.empty())
                by_window_.erase(it);
        }
    }
    withdraw(pane.window, gone, release);
}

} // namespace nuvor_desktop
