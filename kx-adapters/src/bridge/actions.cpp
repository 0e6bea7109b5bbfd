// Corporate actions from the bridge's "/actions": every action must belong to the requested
// symbol and be a usable dividend or split, else the whole reply fails.

#include "kx_adapters/bridge/adapter.hpp"

#include "replies.hpp"

#include <cmath>

namespace kx_adapters::bridge {

using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_model::CorporateAction;
namespace rt = kx_datahub::rt;

namespace {

bool usable(const CorporateAction& a, const kx_model::SymbolId& symbol) {
    return a.symbol_id == symbol && std::isfinite(a.dividend_per_share) && a.split_numerator > 0.0 &&
           a.split_denominator > 0.0;
}

} // namespace

rt::Task<HubResult<std::vector<CorporateAction>>>
LocalhostBridgeAdapter::fetch_corporate_actions(kx_model::SymbolId symbol) {
    const BridgeConfig config = current_config();
    auto req = get(config, "/actions");
    if (!req)
        co_return kx_datahub::hub_error(std::move(req.error()));
    req->query("symbol", symbol.canonical());

    auto sending = send(std::move(*req));
    http::Result reply = co_await std::move(sending);
    if (!reply)
        co_return kx_datahub::hub_error(detail::transport_error(reply.error(), detail::Operation::Actions));
    // A rate limit is one more client error here; a redirect, not followed, is read as a body.
    if (reply->status >= 400 && reply->status <= 599)
        co_return kx_datahub::hub_error(DataHubError::network(detail::client_status_text(reply->status)));

    auto actions = detail::read_array<CorporateAction>(reply->body);
    if (!actions)
        co_return kx_datahub::hub_error(std::move(actions.error()));
    for (const CorporateAction& a : *actions) {
        if (!usable(a, symbol))
            co_return kx_datahub::hub_error(
                DataHubError::parse("Invalid corporate action in Bridge response"));
    }
    co_return std::move(*actions);
}

} // namespace kx_adapters::bridge
