// The Eastmoney China provider in the contract suite: its kline protocol on the loopback server.

#include "provider_fixture.hpp"

#include "kx_adapters/eastmoney/cn_adapter.hpp"

namespace contract::eastmoney_fixture {
namespace {

namespace cn = kx_adapters::eastmoney_cn;
using kx_datahub::AdapterPtr;
using kx_datahub::HubResult;

// Five daily rows for any kline request; no quote for the observed-through time.
testkit::HttpReply daily_klines(const testkit::RecordedRequest& r) {
    if (r.target.starts_with("/api/qt/stock/kline/get?"))
        return testkit::HttpReply::json(
            R"({"rc":0,"data":{"code":"600519","decimal":2,"klines":["2024-06-03,1,1.5,2,0.5,10,100.0",)"
            R"("2024-06-04,2,2.5,3,1,20,100.0","2024-06-05,3,3.5,4,2,30,100.0","2024-06-06,4,4.5,5,3,40,100.0",)"
            R"("2024-06-07,5,5.5,6,4,50,100.0"]}})");
    return testkit::HttpReply::json(R"({"rc":0,"data":null})");
}

// Five daily bars of one symbol. The request is made before it is awaited.
kx_datahub::rt::Task<HubResult<std::size_t>> five_daily_bars(kx_datahub::ProviderAdapter& a) {
    kx_datahub::BarRequest request{kx_model::SymbolId::make(kx_model::Market::Cn, "SSE", "600519").value(),
                                   kx_model::Timeframe::D1, 5};
    auto op = a.fetch_bars(std::move(request));
    auto bars = co_await std::move(op);
    if (!bars)
        co_return kx_datahub::hub_error(std::move(bars.error()));
    co_return bars->size();
}

const bool joined = join(ProviderFixture{
    .name = "EastmoneyCn",
    .provider_id = std::string(cn::kProviderId),
    .make = [](std::string endpoint, std::optional<std::string> key) -> HubResult<AdapterPtr> {
        return cn::EastMoneyCnAdapter::make()->with_config(std::move(key), std::move(endpoint));
    },
    .call = five_daily_bars,
    .good_reply = daily_klines,
    .good_records = 5,
    .key_header = "authorization",
    .teapot_is_rate_limit = false,
    .with_stream = nullptr,
    .stream_error_prefix = "",
    .empty_catalog = std::nullopt, // its catalog is built in and searched, not downloaded whole
});

} // namespace
} // namespace contract::eastmoney_fixture
