#pragma once

// Custom indicators: the glue between the saved formulas of the store and the formula engine.
// The formula editor validates, saves, lists and deletes them through four commands; the chart
// commands read the catalog entries of every saved formula and resolve a saved formula, with the
// parameter values of one instance, to a running indicator. Nothing is cached: a formula is
// compiled again wherever it is needed, and a change is announced to every window.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "kx_datahub/clock.hpp"
#include "kx_math/indicators/metadata.hpp"
#include "kx_math/indicators/spec_request.hpp"
#include "kx_math/indicators/streaming.hpp"
#include "kx_storage/custom_indicator_store.hpp"
#include "nuvor_desktop/dispatcher.hpp"

namespace nuvor_desktop::custom_indicators {

inline constexpr std::string_view kChangedEvent = "custom-indicators-changed";

// The id of a new indicator named `name` at `now_ms` (ms since the epoch): "cf_{slug}_{low 32
// bits of now, hex}", the slug being at most 18 lower-case letters, digits and single "_" taken
// from the name's ASCII letters, digits and separators; "cf_{now, hex}" when the name gives none.
std::string generate_formula_id(std::string_view name, std::uint64_t now_ms);

// The catalog entries of the saved formulas that compile, newest first; none when the store
// cannot be read. Reads the store and compiles on the calling thread.
std::vector<kx_math::IndicatorMetadata>
load_custom_indicator_catalog(kx_storage::CustomIndicatorStore& store);

// A saved formula run with one instance's parameter values.
struct ResolvedCustomIndicator {
    kx_math::IndicatorSpec spec;
    std::unique_ptr<kx_math::StreamingIndicator> engine;
};

// The saved formula of the id with the instance's parameters (clamped to their ranges); none
// when no formula has the id; the store's or the formula's error text otherwise.
tl::expected<std::optional<ResolvedCustomIndicator>, std::string>
resolve_custom_spec_and_engine(kx_storage::CustomIndicatorStore& store, std::string_view formula_id,
                               const kx_math::IndicatorParams& params);

} // namespace nuvor_desktop::custom_indicators

namespace nuvor_desktop {

// Registers validate_custom_indicator, save_custom_indicator, list_custom_indicators and
// delete_custom_indicator; `clock` times the ids of new indicators.
void register_custom_indicator_commands(
    Dispatcher& dispatcher, std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system());

} // namespace nuvor_desktop
