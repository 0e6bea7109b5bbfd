// The watchlist viewports: the symbols each watchlist panel shows, which decide what the
// poller polls, what the ticker streams stream and which quotes a full quote table keeps.

#include <algorithm>
#include <unordered_set>

#include "kx_datahub/hub/quote_service.hpp"

namespace kx_datahub {

// Replaces one panel's symbols and returns the list as kept, without duplicates and cut to the
// limit. With a limit of 3, the input A, A, B, C, D gives A, B, C.
std::vector<kx_model::SymbolId>
QuoteService::update_watchlist_viewport_only(std::string watcher_id,
                                             std::vector<kx_model::SymbolId> symbols) {
    std::vector<kx_model::SymbolId> kept;
    std::unordered_set<kx_model::SymbolId> seen;
    for (kx_model::SymbolId& symbol : symbols) {
        if (kept.size() == ViewportMap::limit)
            break;
        // The set takes its copy before the symbol is moved into the list; the other order would
        // record a moved-from value.
        if (seen.insert(symbol).second)
            kept.push_back(std::move(symbol));
    }
    {
        std::lock_guard lock(viewports_->mu);
        if (kept.empty())
            viewports_->viewports.erase(watcher_id);
        else
            viewports_->viewports.insert_or_assign(std::move(watcher_id), kept);
    }
    // Waking the poller comes after the lock is released, since the poller takes the same lock to
    // collect symbols. An emptied viewport does not wake it, but is still announced below.
    if (!kept.empty()) {
        ensure_watchlist_poller_running();
        poller_wake_->notify_one();
    }
    announce_viewport_change();
    return kept;
}

void QuoteService::remove_watchlist_viewport(std::string_view watcher_id) {
    {
        std::lock_guard lock(viewports_->mu);
        if (const auto found = viewports_->viewports.find(watcher_id); found != viewports_->viewports.end())
            viewports_->viewports.erase(found);
    }
    poller_wake_->notify_one();
    announce_viewport_change();
}

rt::BroadcastReceiver<kx_model::QuoteSnapshot> QuoteService::subscribe_watchlist_quotes() {
    // Called on each subscription because a call from outside the runtime's threads starts
    // nothing, and a later one has to.
    ensure_watchlist_poller_running();
    poller_wake_->notify_one();
    rt::BroadcastReceiver<kx_model::QuoteSnapshot> receiver = quote_bus_.subscribe();
    announce_viewport_change();
    return receiver;
}

bool QuoteService::is_symbol_in_watcher_viewport(std::string_view watcher_id,
                                                 const kx_model::SymbolId& symbol) const {
    std::lock_guard lock(viewports_->mu);
    const auto found = viewports_->viewports.find(watcher_id);
    return found != viewports_->viewports.end() &&
           std::find(found->second.begin(), found->second.end(), symbol) != found->second.end();
}

// Merges all panels into one list for the poller, each symbol once: panels showing A, B and B, C
// give three symbols. The result is a copy, so it can be used after the lock is gone.
std::vector<kx_model::SymbolId> QuoteService::collect_visible_watchlist_symbols() const {
    std::vector<kx_model::SymbolId> out;
    std::unordered_set<kx_model::SymbolId> seen;
    std::lock_guard lock(viewports_->mu);
    for (const auto& [watcher, symbols] : viewports_->viewports) {
        for (const kx_model::SymbolId& symbol : symbols) {
            if (seen.insert(symbol).second)
                out.push_back(symbol);
        }
    }
    return out;
}

} // namespace kx_datahub
