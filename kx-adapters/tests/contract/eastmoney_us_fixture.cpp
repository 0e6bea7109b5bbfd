// The Eastmoney US provider in the contract suite: its kline protocol on the loopback server.

#include "provider_fixture.hpp"

#include "kx_adapters/eastmoney/us_adapter.hpp"

namespace contract::eastmoney_us_fixture {
namespace {

namespace us = kx_adapters::eastmoney_us;
using kx_datahub::AdapterPtr;
using kx_datahub::HubResult;

// Five daily rows in New York dates for any kline request.
testkit::HttpReply us_daily_klines(const testkit::RecordedRequest& r) {
    if (r.target.starts_with("/api/qt/stock/kline/get?"))
        return testkit::HttpReply::json(
            R"({"rc":0,"data":{"code":"AAPL","klines":["2024-06-03,190,191,192,189,10,100.0",)"
            R"("2024-06-04,191,192,193,190,20,100.0","2024-06-05,192,193,194,191,30,100.0",)"
            R"("2024-06-06,193,194,195,192,40,100.0","2024-06-07,194,195,196,193,50,100.0"]}})");
    return testkit::HttpReply::json(R"({"rc":0,"data":null})");
}

// Five daily bars of one symbol. The request is made before it is awaited.
kx_datahub::rt::Task<HubResult<std::size_t>> five_us_daily_bars(kx_datahub::ProviderAdapter& a) {
    kx_datahub::BarRequest request{kx_model::SymbolId::make(kx_model::Market::Us, "NASDAQ", "AAPL").value(),
                                   kx_model::Timeframe::D1, 5};
    auto op = a.fetch_bars(std::move(request));
    auto bars = co_await std::move(op);
    if (!bars)
        co_return kx_datahub::hub_error(std::move(bars.error()));
    co_return bars->size();
}

const bool joined = join(ProviderFixture{
    .name = "EastmoneyUs",
    .provider_id = std::string(us::kProviderId),
    .make = [](std::string endpoint, std::optional<std::string> key) -> HubResult<AdapterPtr> {
        return us::EastMoneyUsAdapter::make()->with_config(std::move(key), std::move(endpoint));
    },
    .call = five_us_daily_bars,
    .good_reply = us_daily_klines,
    .good_records = 5,
    .key_header = "authorization",
    .teapot_is_rate_limit = false,
    .with_stream = nullptr,
    .stream_error_prefix = "",
    .empty_catalog = std::nullopt, // its catalog is built in and searched, not downloaded whole
});

} // namespace
} // namespace contract::eastmoney_us_fixture
