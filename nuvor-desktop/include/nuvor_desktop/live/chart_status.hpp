#pragma once

// The feed status of a live chart stream: a short text on the stream's status channel that
// says whether bars arrive ("waiting", "receiving", "quiet", "stale"), names an unrepaired gap
// ("gap:{from}:{to}"), and finally "disconnected" once the hub's side has ended. A stall counts
// only while a session that the chart shows is live.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kx_datahub/feed.hpp"
#include "kx_datahub/hub/live.hpp"
#include "kx_datahub/rt/executor.hpp"
#include "kx_datahub/rt/watch.hpp"
#include "kx_model/session.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"
#include "nuvor_desktop/chart/session_filter.hpp"
#include "nuvor_desktop/ipc.hpp"

namespace kx_datahub {
class UnifiedDataHub;
}

namespace nuvor_desktop::live {

inline constexpr std::string_view kStatusWaiting = "waiting";
inline constexpr std::string_view kStatusReceiving = "receiving";
inline constexpr std::string_view kStatusQuiet = "quiet";
inline constexpr std::string_view kStatusStale = "stale";
inline constexpr std::string_view kStatusDisconnected = "disconnected";

struct ChartStatusTiming {
    // How often the status is evaluated when nothing else wakes it; missed ticks are skipped.
    std::chrono::milliseconds interval{15'000};
    // In OVERNIGHT, PRE and POST a silent feed whose transport showed life this recently is
    // "quiet" rather than "stale".
    std::int64_t quiet_transport_window_ms = 60'000;
};

// The session of the chart that is live at `now_ms` (UTC ms), or none when no session the chart
// shows is live: CONTINUOUS for crypto and for sources without equity sessions; for a chart of a
// day or longer only REGULAR; otherwise the hub's session of the minute as the filter keeps it.
std::optional<kx_model::SessionKind> active_chart_session(const kx_datahub::UnifiedDataHub& hub,
                                                          const kx_model::SymbolId& symbol,
                                                          kx_model::Timeframe tf,
                                                          chart::SessionFilterMode mode, std::int64_t now_ms);

// What one stream's status is worked out from, besides the two watches.
struct ChartStatusInputs {
    std::shared_ptr<kx_datahub::UnifiedDataHub> hub;
    kx_model::SymbolId symbol;
    kx_model::Timeframe timeframe;
    chart::SessionFilterMode filter;
    std::shared_ptr<kx_datahub::FeedActivity> activity;
    ChartStatusTiming timing;
};

struct ChartStatus {
    std::string_view word; // "waiting", "receiving", "quiet" or "stale"
    std::string text;      // the word, or the gap notice while a gap is known
};

// The status at the hub clock's current time.
ChartStatus evaluate_chart_status(const ChartStatusInputs& in, bool received,
                                  const kx_datahub::HubSubscription::Gap& gap);

// Sends the status whenever it changes: evaluated at once, on every interval tick, on every
// change of either watch and, while the feed is "stale" or "quiet" without a known gap, on its
// next sign of life. Sends "disconnected" and ends once the hub drops the watches.
kx_datahub::rt::Task<void>
chart_status_task(ChartStatusInputs in, kx_datahub::rt::WatchReceiver<bool> received,
                  kx_datahub::rt::WatchReceiver<kx_datahub::HubSubscription::Gap> gap, Channel on_status);

} // namespace nuvor_desktop::live
