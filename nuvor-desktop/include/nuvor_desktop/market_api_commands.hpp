#pragma once

// Adding a market API by its address: add_market_api probes the address for the known APIs of
// the chosen market and, when one is recognised, switches that provider on with the normalised
// address and the key as typed (announcing "market-provider-changed"). When none is, the reply
// is the detection's outcome code ("invalid-address", "unreachable", "access-denied",
// "rate-limited" or "unsupported-format") and nothing changes.

#include "nuvor_desktop/dispatcher.hpp"

namespace nuvor_desktop {

// Registers add_market_api. Its handler reads the registered AppState and the application
// handle.
void register_market_api_commands(Dispatcher& dispatcher);

} // namespace nuvor_desktop
