// The venue adapter's connection probes: the venue stream's latency, and the REST latency of
// the server-time request on the official endpoint or of a catalog download elsewhere.

#include "kx_adapters/crypto/exchange_rest/adapter.hpp"

#include "kx_adapters/crypto/server_time.hpp"

namespace kx_adapters::exchange_rest {

namespace rt = kx_datahub::rt;
using kx_datahub::HubResult;

namespace {

struct TimeRequest {
    std::string_view path;
    std::string_view pointer;
};

TimeRequest time_request(Venue v) {
    switch (family(v)) {
    case Family::Okx:
        return {"/api/v5/public/time", "/data/0/ts"};
    case Family::BitgetSpot:
    case Family::BitgetFutures:
        return {"/api/v2/public/time", "/data/serverTime"};
    case Family::BinanceFutures:
        break;
    }
    return {v == Venue::BinanceUsdm ? "/fapi/v1/time" : "/dapi/v1/time", "/serverTime"};
}

} // namespace

rt::Task<HubResult<kx_datahub::Duration>> ExchangeRest::websocket_latency() {
    // The feed lives in this frame: its probe refers to it until the reply.
    const exchange_ws::Feed feed = feed_of(venue_);
    auto probe = feed.websocket_latency(options_->streams);
    co_return co_await std::move(probe);
}

rt::Task<HubResult<kx_datahub::Duration>> ExchangeRest::connection_latency() {
    const auto clock = options_->streams.clock;
    const auto started = clock->now_steady();
    if (official_endpoint()) {
        // On the time request a 418 is a plain HTTP failure, not the venue's rate limit.
        UserMarketApi api = api_;
        api.teapot_is_rate_limit = false;
        const TimeRequest t = time_request(venue_);
        auto probe = crypto::check_server_time(std::move(api), t.path, t.pointer);
        auto checked = co_await std::move(probe);
        if (!checked)
            co_return kx_datahub::hub_error(std::move(checked.error()));
    } else {
        // Off the official endpoint the catalog download is what is timed; the list is dropped.
        auto download = fetch_catalog();
        auto catalog = co_await std::move(download);
        if (!catalog)
            co_return kx_datahub::hub_error(std::move(catalog.error()));
    }
    co_return std::chrono::duration_cast<kx_datahub::Duration>(clock->now_steady() - started);
}

} // namespace kx_adapters::exchange_rest
