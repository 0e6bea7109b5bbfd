// The Eastmoney China and US providers in the contract suite: their kline protocol on the
// loopback server.

#include "provider_fixture.hpp"

#include "kx_adapters/eastmoney/cn_adapter.hpp"
#include "kx_adapters/eastmoney/us_adapter.hpp"

namespace contract::eastmoney_fixture {
namespace {

namespace cn = kx_adapters::eastmoney_cn;
namespace us = kx_adapters::eastmoney_us;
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

// One provider of the family: its name, id, adapter and the symbol it is asked for.
template <class Adapter>
ProviderFixture eastmoney_row(const char* name, std::string_view id, const char* symbol) {
    return ProviderFixture{
        .name = name,
        .provider_id = std::string(id),
        .make = [](std::string endpoint, std::optional<std::string> key) -> HubResult<AdapterPtr> {
            return Adapter::make()->with_config(std::move(key), std::move(endpoint));
        },
        .call =
            [symbol](kx_datahub::ProviderAdapter& a) {
                return five_daily_bars(a, kx_model::SymbolId::from_str(symbol).value());
            },
        .good_reply = daily_klines,
        .good_records = 5,
        .key_header = "authorization",
        .teapot_is_rate_limit = false,
        .with_stream = nullptr,
        .stream_error_prefix = "",
        .empty_catalog = std::nullopt, // its catalog is built in and searched, not downloaded whole
    };
}

const bool joined_cn =
    join(eastmoney_row<cn::EastMoneyCnAdapter>("EastmoneyCn", cn::kProviderId, "CN:SSE:600519"));
const bool joined_us =
    join(eastmoney_row<us::EastMoneyUsAdapter>("EastmoneyUs", us::kProviderId, "US:NASDAQ:AAPL"));

} // namespace
} // namespace contract::eastmoney_fixture
