#pragma once

// The event pump of a live chart stream: each event of the hub subscription is applied to the
// chart session (its daily reference, its relative-strength benchmark tails, its bars and
// indicators, its reported volumes) and sent to the window as a ChartLiveStreamEvent. The stored
// minute of a closed bar and the cached quotes of the benchmarks are read on the blocking pool
// before the session lock is taken. The pump ends when the source of the symbol changes, the
// session goes or is loaded anew, the queue closes, and then removes its own table entry.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kx_datahub/rt/executor.hpp"
#include "kx_model/adjustment.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/market_event.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"
#include "nuvor_desktop/chart/session_filter.hpp"
#include "nuvor_desktop/chart/sessions.hpp"
#include "nuvor_desktop/chart/volume.hpp"
#include "nuvor_desktop/ipc.hpp"
#include "nuvor_desktop/live/benchmark_tails.hpp"
#include "nuvor_desktop/live/chart_stream_event.hpp"
#include "nuvor_desktop/live/live_bars.hpp"
#include "nuvor_desktop/subscriptions.hpp"

namespace kx_datahub {
class UnifiedDataHub;
}

namespace nuvor_desktop::live {

// What one stream's pump keeps from its subscribe.
struct ChartPump {
    std::shared_ptr<kx_datahub::UnifiedDataHub> hub;
    // The sessions of the program (sharing the ownership of their state).
    std::shared_ptr<const chart::ChartSessions> sessions;
    kx_model::SymbolId symbol;
    kx_model::Timeframe timeframe;
    std::string sub_key;
    // The hub's provider text of the symbol at subscription.
    std::string provider;
    std::uint64_t load_id = 0;
    std::uint64_t sub_id = 0;
    // Whether the hub had a daily reference of the symbol at subscription.
    bool daily_reference = false;
    kx_model::AdjustmentMode adjustment = kx_model::AdjustmentMode::None;
    chart::SessionFilterMode filter;
    // The store's key of the session's series (its fetch metadata's), read with load_id.
    std::string source_key;
    // Reads the store's closed minutes for the reported volumes.
    chart::ClosedMinutesReader closed_minutes;
    BenchmarkRefreshTiming benchmark_refresh;
};

// The stored closed minute of a closed bar, read for its reported volume before the event is
// applied, so that no store is read on a worker or under the session lock.
struct StoredMinutes {
    // Whether the provider's minute volumes are verified; without, no volume is reported.
    bool verified = false;
    std::vector<kx_model::Bar> minutes;
};

// Reads the stored closed minute that opens at `time` under the pump's source key: a store
// read, made on the blocking pool.
StoredMinutes read_stored_minutes(const ChartPump& pump, std::int64_t time);

// The benchmarks other than the chart's own symbol whose tails the session keeps, each once;
// none when the session is gone or was loaded anew. Takes the session lock briefly.
std::vector<kx_model::SymbolId> followed_benchmarks(const ChartPump& pump);

// What one event comes to: the message to send, nothing (the session filter dropped it), or the
// end of the stream; and the benchmarks whose quotes are to be refreshed.
struct PumpStep {
    bool end = false;
    std::optional<ChartLiveStreamEvent> message;
    std::vector<kx_model::SymbolId> benchmark_refresh;
};

// Applies one event, a closed bar with the stored minutes read for it and a bar event with the
// cached quotes of the followed benchmarks; takes the session lock, never the table lock, and
// reads no store.
PumpStep pump_event(const ChartPump& pump, kx_model::InternalMarketEvent event,
                    const StoredMinutes& stored = {}, const BenchmarkQuotes& quotes = {});

// Runs the pump until it ends, then removes the key's table entry while it is still this
// stream's.
kx_datahub::rt::Task<void> chart_event_pump(ChartPump pump, EventQueue queue, Channel on_event,
                                            std::shared_ptr<SubscriptionTable> table);

} // namespace nuvor_desktop::live
