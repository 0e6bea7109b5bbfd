#pragma once

// The message a live chart stream sends for every event it applied to its chart session.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kx_model/market_event.hpp"
#include "kx_model/session.hpp"
#include "nuvor_desktop/chart/session.hpp"

namespace nuvor_desktop::live {

struct ChartLiveStreamEvent {
    // As the session applied it: a bar event carries the bar as the chart shows it.
    kx_model::InternalMarketEvent event;
    // Only for a closed bar whose volume the verified minute volumes report otherwise.
    std::optional<double> reported_volume;
    std::vector<chart::IndicatorLivePoint> indicator_points;
    // Only for bar events, when the hub knows the session of the bar's time.
    std::optional<kx_model::SessionKind> session_kind;
    std::uint32_t market_revision = 0;
    bool requires_resync = false;

    // {"event":…,"reportedVolume":…,"indicatorPoints":[…],"sessionKind":…,"marketRevision":…,
    // "requiresResync":…}; the two optional members are left out when absent, never null.
    std::string to_json() const;
};

} // namespace nuvor_desktop::live
