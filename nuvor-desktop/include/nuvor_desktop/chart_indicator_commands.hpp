#pragma once

// compute_chart_indicators: the complete columns of a chart's indicators over the bars its
// chart session holds, as one KXI1 packet. The columns and the streaming indicators behind
// them are installed in the session, where live updates and older pages continue from them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "kx_datahub/rt/runtime.hpp"
#include "kx_math/indicators/spec_request.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/chart/indicator_columns.hpp"
#include "nuvor_desktop/dispatcher.hpp"

namespace nuvor_desktop {

// One request: the packet bytes, or the error text the call is rejected with. The whole-history
// computation runs on the blocking pool.
kx_datahub::rt::Task<tl::expected<std::vector<std::uint8_t>, std::string>>
compute_chart_indicators(std::shared_ptr<AppState> state, std::string session_key,
                         std::vector<kx_math::IndicatorSpecRequest> requests,
                         chart::IndicatorComputeHooks hooks = {});

// Registers compute_chart_indicators; its handler reads the registered AppState.
void register_chart_indicator_commands(Dispatcher& dispatcher);

} // namespace nuvor_desktop
