#pragma once

// Subscribing an open chart to its live stream: the chart session under the key must still show
// the requested series from the hub's current price source; the hub subscription continues from
// the session's last raw bar, and the stream's pump and status task serve the window.

#include <cstdint>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "kx_datahub/rt/executor.hpp"
#include "kx_model/adjustment.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"
#include "nuvor_desktop/ipc.hpp"

namespace nuvor_desktop {
class AppState;
}

namespace nuvor_desktop::live {

inline constexpr std::string_view kSessionChanged = "chart session changed";

struct ChartStreamRequest {
    std::string sub_key; // the chart's session key
    kx_model::SymbolId symbol;
    kx_model::Timeframe timeframe;
    kx_model::AdjustmentMode adjustment = kx_model::AdjustmentMode::None;
    Channel on_event;
    Channel on_status;
};

// The subscription id, also when a newer subscribe or a release of the key overtook this one
// while it waited for the hub (its stream then ends at once, its status with "disconnected").
// Fails with the hub's error text, "chart session closed", "chart session changed" or
// "CHART_SOURCE_CHANGED".
kx_datahub::rt::Task<tl::expected<std::uint64_t, std::string>>
subscribe_live_chart_stream(std::shared_ptr<AppState> state, ChartStreamRequest request);

} // namespace nuvor_desktop::live
