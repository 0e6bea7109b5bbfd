#pragma once

#include "nuvor_desktop/dispatcher.hpp"

namespace nuvor_desktop {

// Registers get_adjustment_scale: how the interface maps drawing prices onto the chart it shows.
// The reply is null (no scale: crypto, or an unadjusted chart), a factor, or for an A-share whose
// provider keeps a native basis history that history with the basis of the requested adjustment.
// The handler reads the registered AppState.
void register_adjustment_scale_command(Dispatcher& dispatcher);

} // namespace nuvor_desktop
