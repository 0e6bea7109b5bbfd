#pragma once

// compute_chart_indicators: the complete columns of a chart's indicators over the bars its
// chart session holds, as one KXI1 packet. The columns and the streaming indicators behind
// them are installed in the session, where live updates and older pages continue from them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// The rejection of a request refused because this build cannot compute some of its kinds:
// {"message": the engine's text, as a plain rejection would carry it, "refusedKinds": every
// kind of the request refused that way, in request order}. None when `error` is not such a
// refusal (a closed session, a parameter out of range, …): that error is rejected as its text.
std::optional<std::string> indicator_refusal_json(std::span<const kx_math::IndicatorSpecRequest> requests,
                                                  bool custom_store, std::string_view error);

// Registers compute_chart_indicators; its handler reads the registered AppState.
void register_chart_indicator_commands(Dispatcher& dispatcher);

// Registers list_indicators: the indicator catalog as a JSON array of IndicatorMetadata.
void register_indicator_catalog_commands(Dispatcher& dispatcher);

} // namespace nuvor_desktop
