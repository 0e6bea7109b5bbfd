#pragma once

// Finding symbols and checking their sources: list_symbols searches the catalogs of every
// enabled provider (or of one), search_local_symbols answers from the built-in seed symbols and
// the prepared directories without any network call, bridge_listing asks the local bridge for
// its entry of a symbol, and verify_symbol_source probes the provider that serves a symbol.

#include <optional>
#include <string_view>
#include <vector>

#include "kx_model/market_records.hpp"
#include "kx_model/symbol.hpp"
#include "nuvor_desktop/dispatcher.hpp"

namespace kx_datahub {
class UnifiedDataHub;
}

namespace nuvor_desktop {

// The offline search: the seed symbols that match, in their own order, then the matches the
// providers' directories already hold (the hub's offline matches), each symbol only once (the
// seed entry, or the first match, wins). No network call.
std::vector<kx_model::SymbolInfo> local_symbol_search(const kx_datahub::UnifiedDataHub& hub,
                                                      std::string_view query,
                                                      std::optional<kx_model::Market> market);

// Registers list_symbols, search_local_symbols, bridge_listing and verify_symbol_source; their
// handlers read the registered AppState.
void register_symbol_commands(Dispatcher& dispatcher);

} // namespace nuvor_desktop
