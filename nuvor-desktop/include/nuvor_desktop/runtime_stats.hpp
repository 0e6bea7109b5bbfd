#pragma once

// get_core_runtime_stats: what the core currently runs, for the interface's diagnostics.

#include <cstdint>
#include <string>

#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/dispatcher.hpp"

namespace nuvor_desktop {

// The reply, written as {"activeUpstreamStreams", "activeChartSessions",
// "activeWatchlistSymbols", "syncBusReceivers"}, each an unsigned count. The counts are read one
// after another, not as one consistent snapshot.
//
// activeWatchlistSymbols counts each symbol of the hub's watchlist viewports once. This build
// counts no live upstreams yet: activeUpstreamStreams is always 0.
struct CoreRuntimeStats {
    std::uint64_t active_upstream_streams = 0;
    std::uint64_t active_chart_sessions = 0;    // entries of the chart-session map
    std::uint64_t active_watchlist_symbols = 0; // distinct symbols of the watchlist viewports
    std::uint64_t sync_bus_receivers = 0;       // receivers attached to the sync bus's events

    std::string to_json() const;
    friend bool operator==(const CoreRuntimeStats&, const CoreRuntimeStats&) = default;
};

CoreRuntimeStats core_runtime_stats(const AppState& state);

// Registers get_core_runtime_stats; its handler reads the registered AppState.
void register_runtime_stats_command(Dispatcher& dispatcher);

} // namespace nuvor_desktop
