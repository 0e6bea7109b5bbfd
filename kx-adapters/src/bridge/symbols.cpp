// Symbol search on the bridge's "/symbols": the reply kept to the routes the bridge adapters
// serve, in reply order.

#include "kx_adapters/bridge/adapter.hpp"

#include "replies.hpp"

#include "kx_adapters/registration.hpp"

#include "kx_model/text.hpp"

#include <algorithm>
#include <iterator>

namespace kx_adapters::bridge {

using kx_datahub::HubResult;
using kx_model::Market;
using kx_model::SymbolInfo;
namespace rt = kx_datahub::rt;

namespace {

template <std::size_t N>
bool one_of(std::string_view exchange, const std::string_view (&list)[N]) {
    return std::find(std::begin(list), std::end(list), exchange) != std::end(list);
}

// An entry on a BRIDGE route; or, for the CN and US bridges, on their market's exchanges, which
// they serve as an alternative source.
bool served(const SymbolInfo& entry, std::optional<Market> bound, std::optional<Market> effective) {
    if (effective && entry.id.market() != *effective)
        return false;
    const std::string& exchange = entry.id.exchange();
    if (exchange == kBridgeExchange)
        return true;
    if (bound == Market::Cn)
        return one_of(exchange, kCnExchanges);
    if (bound == Market::Us)
        return one_of(exchange, kUsExchanges);
    return false;
}

} // namespace

rt::Task<HubResult<std::vector<SymbolInfo>>>
LocalhostBridgeAdapter::search_symbols(std::string query, std::optional<Market> market) {
    const BridgeConfig config = current_config();
    const std::optional<Market> effective = market_ ? market_ : market;
    auto req = get(config, "/symbols");
    if (!req)
        co_return kx_datahub::hub_error(std::move(req.error()));
    req->query("q", kx_model::trim_unicode_space(query));
    if (effective)
        req->query("market", kx_model::as_str(*effective));

    auto reading = detail::listing_body(send(std::move(*req)), detail::Operation::Symbols, id());
    auto body = co_await std::move(reading);
    if (!body)
        co_return kx_datahub::hub_error(std::move(body.error()));
    auto listed = detail::read_array<SymbolInfo>(*body);
    if (!listed)
        co_return kx_datahub::hub_error(std::move(listed.error()));
    std::erase_if(*listed, [&](const SymbolInfo& entry) { return !served(entry, market_, effective); });
    co_return std::move(*listed);
}

} // namespace kx_adapters::bridge
