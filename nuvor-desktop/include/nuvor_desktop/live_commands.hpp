#pragma once

// The live stream commands: subscribe_live_bars, unsubscribe_live_bars and
// subscribe_live_chart_stream.

#include "nuvor_desktop/dispatcher.hpp"

namespace nuvor_desktop {

void register_live_commands(Dispatcher& dispatcher);

} // namespace nuvor_desktop
