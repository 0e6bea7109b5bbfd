/*
 * Keeps the number last installed for each watcher and passes viewport changes on to the quote
 * service. One mutex is held over both the number map and the calls to the service, so a number
 * and its viewport change together. A caller can later ask is_current whether its number has been
 * replaced or dropped.
 */
#include "nuvor_desktop/watcher_viewports.hpp"

#include <algorithm>

#include "kx_datahub/hub/quote_service.hpp"
#include "nuvor_desktop/ipc.hpp"

namespace nuvor_desktop {

std::vector<kx_model::SymbolId> WatcherViewports::install(const std::string& watcher, std::uint64_t seq,
                                                          std::vector<kx_model::SymbolId> symbols) {
    std::lock_guard lock(mu);
    entries.insert_or_assign(watcher, seq);
    if (!quotes_)
        return {};
    return quotes_->update_watchlist_viewport_only(watcher, std::move(symbols));
}

bool WatcherViewports::is_current(const std::string& watcher, std::uint64_t seq) {
    std::lock_guard lock(mu);
    const auto found = entries.find(watcher);
    return found != entries.end() && found->second == seq;
}

void WatcherViewports::clear(const std::string& watcher) {
    std::lock_guard lock(mu);
    entries.erase(watcher);
    if (quotes_)
        quotes_->remove_watchlist_viewport(watcher);
}

void WatcherViewports::release_window(std::string_view label, Release&) {
    std::lock_guard lock(mu);
    std::vector<std::string> gone;
    std::erase_if(entries, [&](const auto& entry) {
        if (!belongs_to_window(entry.first, label))
            return false;
        gone.push_back(entry.first);
        return true;
    });
    // Without a quote service there are no viewports to remove, but the window's numbers are
    // already erased by now.
    if (!quotes_)
        return;
    // A viewport the hub holds without a number here goes too.
    {
        // Names are only gathered under the hub's lock; the removals wait until this block has
        // released it.
        kx_datahub::ViewportMap& hub = *quotes_->watchlist_viewports();
        std::lock_guard hub_lock(hub.mu);
        for (const auto& [watcher, symbols] : hub.viewports) {
            if (belongs_to_window(watcher, label) &&
                std::find(gone.begin(), gone.end(), watcher) == gone.end())
                gone.push_back(watcher);
        }
    }
    for (const std::string& watcher : gone)
        quotes_->remove_watchlist_viewport(watcher);
}

} // namespace nuvor_desktop
