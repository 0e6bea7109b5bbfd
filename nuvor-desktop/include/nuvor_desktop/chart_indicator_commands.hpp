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
                                                  std::string_view error);

// Registers compute_chart_indicators; its handler reads the registered AppState.
void register_chart_indicator_commands(Dispatcher& dispatcher);

// The bars an indicator needs before its first valid value; a custom one the recommended
// warm-up of its formula.
std::uint64_t indicator_warmup(const kx_math::IndicatorSpec& spec);

// The largest warm-up of the requests, 0 for none. A built-in request the engine refuses fails
// with its text; a custom one adds nothing without a store, or when its formula is gone or fails.
tl::expected<std::uint64_t, std::string>
indicator_warmup_bars(kx_storage::CustomIndicatorStore* store,
                      std::span<const kx_math::IndicatorSpecRequest> requests);

// The JSON array of every catalog entry: the built-in kinds, then the store's saved formulas that
// compile (none without a store).
std::string indicator_catalog_json(kx_storage::CustomIndicatorStore* store);

// Registers list_indicators (the catalog as a JSON array of IndicatorMetadata) and
// indicator_warmup_bars; both read the registered AppState's database.
void register_indicator_catalog_commands(Dispatcher& dispatcher);

// Registers evaluate_drawing_prices_cmd: a drawing's named price levels at a bar position.
void register_drawing_price_command(Dispatcher& dispatcher);

} // namespace nuvor_desktop
