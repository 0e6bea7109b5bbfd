/*
 * Turns one US trade into a quote snapshot, using shared ticker-to-price maps for the previous
 * close and the latest regular-session price. A regular trade is stored in its map while its quote
 * is built, and later trades outside the regular session read it back. Each map call takes the
 * lock by itself, and keys match exactly, so writers and readers must spell a ticker the same way.
 */
#include "kx_adapters/us_trades.hpp"

#include "yahoo/text.hpp"

#include "kx_model/text.hpp"

namespace kx_adapters {

using kx_model::QuoteBasis;
using kx_model::QuoteSnapshot;
using kx_model::SessionKind;

std::string us_ticker(const kx_model::SymbolId& symbol) {
    return yahoo::ascii_upper(kx_model::trim_unicode_space(symbol.code()));
}

std::optional<double> UsPriceMap::find(const std::string& ticker) const {
    std::lock_guard lock(mu_);
    const auto it = prices_.find(ticker);
    if (it == prices_.end())
        return std::nullopt;
    return it->second;
}

void UsPriceMap::store(const std::string& ticker, double price) {
    std::lock_guard lock(mu_);
    prices_.insert_or_assign(ticker, price);
}

QuoteSnapshot us_trade_quote(const UsPriceMaps& maps, const kx_model::SymbolId& symbol,
                             const std::string& ticker, double price, std::int64_t time_ms,
                             SessionKind session, std::int64_t received_at_ms) {
    const std::optional<double> previous = maps.previous_closes->find(ticker);
    if (session == SessionKind::Regular)
        maps.regular_prices->store(ticker, price);
    const std::optional<double> regular = maps.regular_prices->find(ticker);

    QuoteSnapshot q;
    q.symbol = symbol;
    q.last = price;
    if (session == SessionKind::Regular) {
        if (previous)
            q.change_pct = (price / *previous - 1.0) * 100.0;
    } else {
        q.facts.regular = QuoteBasis::make(regular, std::nullopt);
        // The change still measures the regular price here, not this trade: with a previous close
        // of 100, a regular price of 103 and a trade at 105, last is 105 and change_pct is 3.
        if (regular && previous)
            q.change_pct = (*regular / *previous - 1.0) * 100.0;
    }
    q.ts = time_ms;
    q.received_at = received_at_ms;
    q.source = kx_model::QuoteSource::Ticker;
    q.facts.session = session;
    q.facts.market_closed = false;
    // Must come after the branch above, which fills facts.regular.
    q.facts.extended_base = q.facts.regular;
    q.facts.day_base = QuoteBasis::make(previous, std::nullopt);
    return q;
}

} // namespace kx_adapters
