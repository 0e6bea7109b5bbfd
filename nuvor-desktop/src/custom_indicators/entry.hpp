#pragma once

// The catalog entry of a saved record, shared by the catalog and the save command.

#include "kx_math/formula/compile.hpp"
#include "kx_math/indicators/metadata.hpp"
#include "kx_storage/custom_indicator_store.hpp"

namespace nuvor_desktop::custom_indicators {

// The entry of `record` with `compiled`, its formula compiled with the default parameter values:
// placed in a pane of its own when its placement is "SUB_PANE" in any ASCII case, described only
// when its description is not blank.
kx_math::IndicatorMetadata metadata_of(const kx_storage::CustomIndicatorRecord& record,
                                       const kx_math::formula::CompiledFormula& compiled);

} // namespace nuvor_desktop::custom_indicators
