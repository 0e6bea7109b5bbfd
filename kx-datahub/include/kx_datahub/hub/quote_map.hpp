#pragma once

// The hub's latest quote per symbol, the quote bus that announces each new quote, and the one
// precedence rule every writer of the map applies.

#include "kx_datahub/rt/broadcast.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/quote.hpp"
#include "kx_model/symbol.hpp"

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kx_datahub {

// At most one quote per symbol; the key equals the quote's symbol.
struct QuoteMap {
    // Writers that apply a size limit keep the map below this many quotes.
    static constexpr std::size_t limit = 2000;

    std::mutex mu;
    std::unordered_map<kx_model::SymbolId, kx_model::QuoteSnapshot> quotes;
};

// The symbols each watchlist panel shows, by watcher id: one entry per watcher with a
// non-empty list of at most `limit` distinct symbols, in the order the watcher gave them.
struct ViewportMap {
    static constexpr std::size_t limit = 60;

    std::mutex mu;
    std::map<std::string, std::vector<kx_model::SymbolId>, std::less<>> viewports;
};

using QuoteBus = rt::BroadcastSender<kx_model::QuoteSnapshot>;
inline constexpr std::size_t quote_bus_capacity = 2048;

namespace hub {

// Whether `incoming` may replace `stored`: a "cache" quote never replaces one of another
// source; two different market times decide by time; otherwise the later receipt wins.
bool quote_may_replace(const kx_model::QuoteSnapshot& stored, const kx_model::QuoteSnapshot& incoming);

// The size limit of the quote map, for a caller that holds the map's lock: at `QuoteMap::limit`
// quotes or more, only the quotes of symbols some viewport shows stay, and when that still
// leaves the limit reached, none. Takes the viewport lock inside the quote map's.
void prune_quote_map_if_needed(std::unordered_map<kx_model::SymbolId, kx_model::QuoteSnapshot>& quotes,
                               ViewportMap& viewports);

// Turns a live bar of a provider without tickers into a "candle" quote: stored under the
// precedence rule (emptying a full map that lacks the symbol first) and published on the bus.
// A bar with a non-finite close or volume gives no quote.
void emit_bar_derived_quote(const kx_model::SymbolId& symbol, const kx_model::Bar& bar, QuoteMap& quotes,
                            std::string_view provider_id, const QuoteBus& bus);

} // namespace hub
} // namespace kx_datahub
