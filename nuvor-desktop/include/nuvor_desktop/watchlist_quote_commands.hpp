#pragma once

// The watchlist quote commands: set_watchlist_viewport, subscribe_watchlist_quotes,
// unsubscribe_watchlist_quotes, fetch_quote_round and quote_issues. A watcher (a watchlist
// panel, named by an id that is its window's label or begins with the label and ":") tells the
// core which symbols it shows; the hub polls and streams them, and the watcher's channel gets
// every quote of a symbol its viewport holds when the quote is delivered.

#include "nuvor_desktop/dispatcher.hpp"

namespace nuvor_desktop {

void register_watchlist_quote_commands(Dispatcher& dispatcher);

} // namespace nuvor_desktop
