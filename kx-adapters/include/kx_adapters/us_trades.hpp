#pragma once
// What the keyed US trade streams share: the ticker of a symbol, the remembered previous close and
// regular-session price of each ticker, and the quote a streamed trade becomes against them.

#include "kx_model/quote.hpp"
#include "kx_model/session.hpp"
#include "kx_model/symbol.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace kx_adapters {

// A symbol's code as the US providers know it: Unicode white space trimmed, ASCII letters
// upper-cased.
std::string us_ticker(const kx_model::SymbolId& symbol);

// A price per ticker behind its own mutex, held for one lookup or one insert.
class UsPriceMap {
public:
    std::optional<double> find(const std::string& ticker) const;
    void store(const std::string& ticker, double price);

private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, double> prices_;
};

// The previous regular close and the last regular-session price of each ticker: written by quote
// snapshots and regular-session trades, read by the trade streams; shared by every copy of an
// adapter and every stream it starts.
struct UsPriceMaps {
    std::shared_ptr<UsPriceMap> previous_closes = std::make_shared<UsPriceMap>();
    std::shared_ptr<UsPriceMap> regular_prices = std::make_shared<UsPriceMap>();
};

// The quote of a streamed trade against the remembered closes and regular prices; a regular
// trade becomes the ticker's regular price first. In the regular session the change runs from
// the trade's price; outside it, from the last regular price, which the quote also carries as
// its regular and extended-hours base.
kx_model::QuoteSnapshot us_trade_quote(const UsPriceMaps& maps, const kx_model::SymbolId& symbol,
                                       const std::string& ticker, double price, std::int64_t time_ms,
                                       kx_model::SessionKind session, std::int64_t received_at_ms);

} // namespace kx_adapters
