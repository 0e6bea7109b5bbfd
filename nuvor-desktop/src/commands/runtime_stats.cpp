/*
 * Answers get_core_runtime_stats by reading current counts from AppState, its hub and its sync
 * bus, and writing them as one JSON object.
 */
#include "nuvor_desktop/runtime_stats.hpp"

#include <fmt/format.h>

namespace nuvor_desktop {

// The doubled braces are fmt's escape for a literal brace, and each single pair takes the next
// argument, so the argument order must follow the order of the keys.
std::string CoreRuntimeStats::to_json() const {
    return fmt::format(
        R"({{"activeUpstreamStreams":{},"activeChartSessions":{},"activeWatchlistSymbols":{},"syncBusReceivers":{}}})",
        active_upstream_streams, active_chart_sessions, active_watchlist_symbols, sync_bus_receivers);
}

// The sources are read one after another, so the counts need not belong to the same instant.
CoreRuntimeStats core_runtime_stats(const AppState& state) {
    CoreRuntimeStats stats;
    stats.active_chart_sessions = state.chart_sessions.size();
    stats.active_watchlist_symbols = state.hub->active_watchlist_symbol_count();
    stats.sync_bus_receivers = state.sync_bus->receiver_count();
    return stats;
}

void register_runtime_stats_command(Dispatcher& dispatcher) {
    dispatcher.add_sync("get_core_runtime_stats", [](Invocation& inv) -> Outcome<IpcReply> {
        auto state = inv.state<AppState>("state");
        if (!state)
            return tl::unexpected(std::move(state.error()));
        return IpcReply::json(core_runtime_stats(**state).to_json());
    });
}

} // namespace nuvor_desktop
