// Bar history from the bridge's "/bars": every bar checked, then ordered by time with exact
// duplicates dropped; two different bars of one time fail the reply.

#include "kx_adapters/bridge/adapter.hpp"

#include "replies.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace kx_adapters::bridge {

using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_model::Bar;
namespace rt = kx_datahub::rt;

namespace {

bool same_values(const Bar& a, const Bar& b) {
    return a.open == b.open && a.high == b.high && a.low == b.low && a.close == b.close &&
           a.volume == b.volume;
}

// In time order, reply order kept among equal times; a run of one time keeps its first bar.
HubResult<void> sanitize_bars(std::vector<Bar>& bars) {
    if (bars.size() < 2)
        return {};
    std::stable_sort(bars.begin(), bars.end(), [](const Bar& a, const Bar& b) { return a.time < b.time; });
    for (std::size_t i = 1; i < bars.size(); ++i) {
        if (bars[i].time == bars[i - 1].time && !same_values(bars[i], bars[i - 1]))
            return kx_datahub::hub_error(
                DataHubError::parse("conflicting bridge candles at the same timestamp"));
    }
    bars.erase(
        std::unique(bars.begin(), bars.end(), [](const Bar& a, const Bar& b) { return a.time == b.time; }),
        bars.end());
    return {};
}

} // namespace

rt::Task<HubResult<std::vector<Bar>>> LocalhostBridgeAdapter::fetch_bars(kx_datahub::BarRequest request) {
    const BridgeConfig config = current_config();
    auto req = get(config, "/bars");
    if (!req)
        co_return kx_datahub::hub_error(std::move(req.error()));
    req->query("symbol", request.symbol.canonical());
    req->query("timeframe", request.timeframe.as_str());
    req->query("limit", std::to_string(request.limit));
    if (request.from_ms)
        req->query("start_time", std::to_string(*request.from_ms));
    if (request.to_ms)
        req->query("end_time", std::to_string(*request.to_ms));

    auto reading = detail::listing_body(send(std::move(*req)), detail::Operation::Bars, id());
    auto body = co_await std::move(reading);
    if (!body)
        co_return kx_datahub::hub_error(std::move(body.error()));
    auto bars = detail::read_array<Bar>(*body);
    if (!bars)
        co_return kx_datahub::hub_error(std::move(bars.error()));
    for (const Bar& bar : *bars) {
        if (!bar.valid_ohlcv())
            co_return kx_datahub::hub_error(
                DataHubError::parse(fmt::format("invalid bridge OHLCV at {}", bar.time)));
    }
    // Neither cut to the limit nor to the range: the bridge is trusted to honour them.
    if (auto clean = sanitize_bars(*bars); !clean)
        co_return kx_datahub::hub_error(std::move(clean.error()));
    co_return std::move(*bars);
}

} // namespace kx_adapters::bridge
