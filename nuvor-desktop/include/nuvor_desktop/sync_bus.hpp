#pragma once

// The cross-window sync bus: crosshair, viewport, link-group, drawing and watchlist events
// between the program's windows. Every window subscribes once with its label and receives, on
// its channel, every event that another window or the core publishes. A second, small channel
// carries the symbol of every committed drawing change, for the readers that reload a symbol's
// drawings.

#include <cstddef>

#include "kx_datahub/rt/broadcast.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/sync_bus_event.hpp"

namespace nuvor_desktop {

class Dispatcher;

class StarSyncBus {
public:
    // Events kept for a receiver that falls behind; beyond that it loses the oldest.
    static constexpr std::size_t kEventCapacity = 2048;
    // Committed symbols kept for a receiver that falls behind.
    static constexpr std::size_t kCommittedSymbolCapacity = 32;

    StarSyncBus();

    // Offers the event to every current receiver and returns how many will see it (0 with
    // none). A committed drawing change first sends its symbol on the committed-symbol channel,
    // so a reader of that channel learns of the symbol no later than any window sees the event.
    // Never blocks; safe from any thread.
    std::size_t publish(kx_model::SyncBusEvent event) const;

    // A receiver of every event published from now on.
    kx_datahub::rt::BroadcastReceiver<kx_model::SyncBusEvent> subscribe() const;
    std::size_t receiver_count() const { return events_.receiver_count(); }
    // A receiver of the symbol of every drawing change committed from now on.
    kx_datahub::rt::BroadcastReceiver<kx_model::SymbolId> subscribe_committed_symbols() const;

private:
    kx_datahub::rt::BroadcastSender<kx_model::SyncBusEvent> events_;
    kx_datahub::rt::BroadcastSender<kx_model::SymbolId> committed_symbols_;
};

// Registers subscribe_sync_bus, unsubscribe_sync_bus, publish_crosshair_sync,
// publish_viewport_sync, publish_link_group_sync, publish_drawing_preview and
// publish_drawing_preview_cleared. Their handlers read the registered AppState; the dispatcher
// has already refused a window id that is not the caller's own label.
void register_sync_bus_commands(Dispatcher& dispatcher);

} // namespace nuvor_desktop
