#pragma once

#include "nuvor_desktop/dispatcher.hpp"

namespace nuvor_desktop {

// Registers get_adjustment_scale: how the interface maps drawing prices onto the chart it shows.
// The reply is null for crypto; for an A-share whose provider keeps a native basis history, that
// history with the basis of the requested adjustment; for every other equity the same form built
// from the stored corporate actions: one raw basis per action that takes effect in the chart's
// window, the QFQ factor as the forward basis, and the basis of the requested adjustment (none
// for NONE, the forward one for QFQ, the HFQ factor for HFQ). The handler reads the registered
// AppState.
void register_adjustment_scale_command(Dispatcher& dispatcher);

} // namespace nuvor_desktop
