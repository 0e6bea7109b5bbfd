// The Yahoo provider in the contract suite: its chart protocol on the loopback servers.

#include "provider_fixture.hpp"

#include "kx_adapters/yahoo/adapter.hpp"

#include "testkit/yahoo_streamer.hpp"

namespace contract::yahoo_fixture {
namespace {

namespace y = kx_adapters::yahoo;
using kx_datahub::AdapterPtr;
using kx_datahub::HubResult;

// A daily chart of five bars, whatever was asked.
testkit::HttpReply daily_chart(const testkit::RecordedRequest&) {
    return testkit::HttpReply::json(
        R"({"chart":{"result":[{"meta":{"dataGranularity":"1d"},)"
        R"("timestamp":[1717507800,1717594200,1717680600,1717767000,1718026200],)"
        R"("indicators":{"quote":[{"open":[1,2,3,4,5],"high":[2,3,4,5,6],"low":[0.5,1,2,3,4],)"
        R"("close":[1.5,2.5,3.5,4.5,5.5],"volume":[10,20,30,40,50]}]}}],"error":null}})");
}

HubResult<AdapterPtr> configured(y::YahooEndpoints endpoints, std::optional<std::string> key,
                                 std::optional<std::string> endpoint) {
    auto base = y::YahooUsAdapter::create(std::move(endpoints));
    if (!base)
        return kx_datahub::hub_error(std::move(base.error()));
    return (*base)->with_config(std::move(key), std::move(endpoint));
}

const bool joined = join(ProviderFixture{
    .name = "Yahoo",
    .provider_id = std::string(y::kProviderId),
    .make =
        [](std::string endpoint, std::optional<std::string> key) {
            return configured(y::YahooEndpoints{}, std::move(key), std::move(endpoint));
        },
    .call =
        [](kx_datahub::ProviderAdapter& a) {
            return five_daily_bars(a,
                                   kx_model::SymbolId::make(kx_model::Market::Us, "NASDAQ", "AAPL").value());
        },
    .good_reply = daily_chart,
    .good_records = 5,
    .key_header = "authorization",
    .teapot_is_rate_limit = false,
    // The stream runs only on the public endpoint, so the endpoint given stands in for it.
    .with_stream =
        [](std::string endpoint, std::string stream_url) {
            return configured({endpoint, stream_url}, std::nullopt, endpoint);
        },
    .stream_error_prefix = "Yahoo WS: ",
    .empty_catalog = std::nullopt, // its catalog is built in, not downloaded
    // Streamed quotes run only on the public endpoint, which the endpoint given stands in for.
    .with_tickers =
        [](std::string endpoint, std::string stream_url, std::optional<kx_datahub::rt::Executor> ex) {
            y::YahooEndpoints e{endpoint, std::move(stream_url)};
            e.ticker_executor = std::move(ex);
            return configured(std::move(e), std::nullopt, endpoint);
        },
    .ticker_symbol = kx_model::SymbolId::make(kx_model::Market::Us, "NASDAQ", "AAPL").value(),
    .ticker_frame =
        [](const kx_model::SymbolId& s, double last) {
            testkit::PricingMessage m;
            m.id = s.code();
            m.price = static_cast<float>(last);
            m.time = 1'741'104'000'000; // 11:00 New York, a Tuesday
            m.market_hours = 1;
            return m.frame();
        },
});

} // namespace
} // namespace contract::yahoo_fixture
