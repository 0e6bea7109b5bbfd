// The venue catalog: the complete instrument list in body order, the rows a venue's rules
// reject left out, and the adapter's own symbol search over a fresh download.

#include "kx_adapters/crypto/exchange_rest/adapter.hpp"

#include "kx_datahub/catalog.hpp"

namespace kx_adapters::exchange_rest {

namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using kx_datahub::HubResult;
using kx_model::SymbolInfo;

// Rows are dropped at two points: a row with empty fields was already refused by contract_fields()
// while the body was read, and symbol() can still refuse one here, for example for a tick of 0.
// Neither case is an error, so a catalog may be shorter than the body.
std::vector<SymbolInfo> catalog_entries(Venue venue, const ExchangeInfo& info) {
    std::vector<SymbolInfo> out;
    out.reserve(info.symbols.size());
    for (const ContractRow& row : info.symbols) {
        if (!row.fields)
            continue;
        const ContractFields& f = *row.fields;
        if (auto entry = symbol(venue, f.code, f.base, f.quote, f.tick, f.precision, f.kind))
            out.push_back(std::move(*entry));
    }
    return out;
}

rt::Task<HubResult<std::vector<SymbolInfo>>> ExchangeRest::fetch_catalog() {
    const std::string path(catalog_request(venue_));
    std::vector<SymbolInfo> out;
    // Binance futures sends one object with a "symbols" array, the other venues a bare list of
    // rows, so the payload type has to be chosen before the request is made.
    if (family(venue_) == Family::BinanceFutures) {
        auto read = get<ExchangeInfo>(path, {});
        auto info = co_await std::move(read);
        if (!info)
            co_return kx_datahub::hub_error(std::move(info.error()));
        co_return catalog_entries(venue_, *info);
    }
    auto read = get<std::vector<json::Value>>(path, {});
    auto rows = co_await std::move(read);
    if (!rows)
        co_return kx_datahub::hub_error(std::move(rows.error()));
    out.reserve(rows->size());
    for (const json::Value& row : *rows)
        if (auto entry = instrument(venue_, row))
            out.push_back(std::move(*entry));
    co_return out;
}

rt::Task<HubResult<std::vector<SymbolInfo>>>
ExchangeRest::search_symbols(std::string query, std::optional<kx_model::Market> market) {
    // A market other than Crypto gives an empty success without any request; no market at all is
    // searched like Crypto.
    if (market && *market != kx_model::Market::Crypto)
        co_return std::vector<SymbolInfo>{};
    auto download = fetch_catalog();
    auto catalog = co_await std::move(download);
    // A failed download is returned as an error, so an empty result means that nothing matched.
    if (!catalog)
        co_return kx_datahub::hub_error(std::move(catalog.error()));
    co_return kx_datahub::catalog::filter_spot_catalog(*catalog, query);
}

} // namespace kx_adapters::exchange_rest
