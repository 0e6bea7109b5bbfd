/*
 * Decides which of two quotes of a symbol the table keeps, holds the table to its size limit, and
 * turns a bar into a quote that is stored and broadcast. A bar's quote must pass the
 * keep-or-replace test before it reaches the bus. The prune locks only the viewports, so its
 * caller must already hold the table's lock.
 */
#include "kx_datahub/hub/quote_map.hpp"

#include "kx_math/session.hpp"

#include <cmath>
#include <unordered_set>

namespace kx_datahub::hub {

using kx_model::QuoteSnapshot;
using kx_model::QuoteSource;

bool quote_may_replace(const QuoteSnapshot& stored, const QuoteSnapshot& incoming) {
    if (incoming.source == QuoteSource::Cache && stored.source != QuoteSource::Cache) {
        return false;
    }
    // Differing market times decide alone: 2,000 beats 1,000 even if it was received earlier.
    // Otherwise the receipt time decides, and a tie goes to the incoming quote.
    if (stored.ts && incoming.ts && *stored.ts != *incoming.ts) {
        return *incoming.ts > *stored.ts;
    }
    return incoming.received_at >= stored.received_at;
}

void prune_quote_map_if_needed(std::unordered_map<kx_model::SymbolId, QuoteSnapshot>& quotes,
                               ViewportMap& viewports) {
    if (quotes.size() < QuoteMap::limit) {
        return;
    }
    std::unordered_set<kx_model::SymbolId> shown;
    {
        std::lock_guard lock(viewports.mu);
        for (const auto& [watcher, symbols] : viewports.viewports) {
            shown.insert(symbols.begin(), symbols.end());
        }
    }
    std::erase_if(quotes, [&](const auto& entry) { return !shown.contains(entry.first); });
    // If the visible symbols alone fill the table, it is emptied so that the next insertion has
    // room.
    if (quotes.size() >= QuoteMap::limit) {
        quotes.clear();
    }
}

void emit_bar_derived_quote(const kx_model::SymbolId& symbol, const kx_model::Bar& bar, QuoteMap& quotes,
                            std::string_view provider_id, const QuoteBus& bus) {
    if (!std::isfinite(bar.close) || !std::isfinite(bar.volume)) {
        return;
    }
    QuoteSnapshot quote;
    quote.facts.provider = std::string(provider_id);
    quote.facts.session = kx_math::classify_session(symbol.market(), bar.time);
    quote.facts.market_closed = false;
    {
        std::lock_guard lock(quotes.mu);
        if (auto it = quotes.quotes.find(symbol); it != quotes.quotes.end()) {
            // A bar's volume covers that bar alone, so the quote keeps the table's volume.
            quote.volume = it->second.volume;
        }
    }
    quote.symbol = symbol;
    quote.last = bar.close;
    quote.ts = bar.time;
    quote.received_at = QuoteSnapshot::received_now();
    quote.source = QuoteSource::Candle;
    {
        std::lock_guard lock(quotes.mu);
        auto it = quotes.quotes.find(symbol);
        if (it == quotes.quotes.end() && quotes.quotes.size() >= QuoteMap::limit) {
            quotes.quotes.clear();
            it = quotes.quotes.end();
        }
        if (it != quotes.quotes.end()) {
            if (!quote_may_replace(it->second, quote)) {
                return;
            }
            it->second = quote;
        } else {
            quotes.quotes.emplace(symbol, quote);
        }
    }
    bus.send(std::move(quote));
}

} // namespace kx_datahub::hub
