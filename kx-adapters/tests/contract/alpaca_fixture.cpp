// The Alpaca provider in the contract suite: its bars protocol on the loopback server, its IEX
// trade stream on the loopback WebSocket server. The suite's key becomes the secret of a key
// pair, so that it is sent (in its header) and must stay out of every text.

#include "provider_fixture.hpp"

#include "kx_adapters/alpaca/adapter.hpp"

#include "testkit/alpaca_fake.hpp"

namespace contract::alpaca_fixture {
namespace {

namespace al = kx_adapters::alpaca_us;
using kx_datahub::AdapterPtr;
using kx_datahub::HubResult;

// Five daily bars, newest first as asked, whatever was asked.
testkit::HttpReply daily_bars(const testkit::RecordedRequest&) {
    std::string body = R"({"bars":[)";
    for (int d = 7; d >= 3; --d)
        body += testkit::AlpacaFake::bar("2024-06-0" + std::to_string(d) + "T04:00:00Z", d, d + 1, d - 1,
                                         d + 0.5, d * 10) +
                (d > 3 ? "," : "");
    return testkit::HttpReply::json(body + R"(],"symbol":"AAPL","next_page_token":null})");
}

std::string pair_with(const std::optional<std::string>& secret) {
    return "PKCONTRACT:" + secret.value_or(kSecret);
}

HubResult<AdapterPtr> configured(al::AlpacaOptions options, std::optional<std::string> endpoint) {
    auto base = al::AlpacaUsAdapter::create(std::move(options));
    if (!base)
        return kx_datahub::hub_error(std::move(base.error()));
    return (*base)->with_config(pair_with(std::nullopt), std::move(endpoint));
}

const bool joined = join(ProviderFixture{
    .name = "Alpaca",
    .provider_id = std::string(al::kProviderId),
    .make = [](std::string endpoint, std::optional<std::string> key) -> HubResult<AdapterPtr> {
        return al::AlpacaUsAdapter::make()->with_config(pair_with(key), std::move(endpoint));
    },
    .call =
        [](kx_datahub::ProviderAdapter& a) {
            return five_daily_bars(a,
                                   kx_model::SymbolId::make(kx_model::Market::Us, "NASDAQ", "AAPL").value());
        },
    .good_reply = daily_bars,
    .good_records = 5,
    .key_header = "APCA-API-SECRET-KEY",
    .teapot_is_rate_limit = false,
    // The REST base given is the preset, so the stream given is the one it streams from.
    .with_stream =
        [](std::string endpoint, std::string stream_url) {
            return configured({.rest_base = endpoint, .stream = std::move(stream_url)}, std::nullopt);
        },
    .stream_error_prefix = "Alpaca WS: ",
    .empty_catalog = std::nullopt, // its catalog is built in and searched, not downloaded
    .with_tickers =
        [](std::string endpoint, std::string stream_url, std::optional<kx_datahub::rt::Executor> ex) {
            al::AlpacaOptions o{.rest_base = endpoint, .stream = std::move(stream_url)};
            o.ticker_executor = std::move(ex);
            return configured(std::move(o), std::nullopt);
        },
    .ticker_symbol = kx_model::SymbolId::make(kx_model::Market::Us, "NASDAQ", "AAPL").value(),
    .ticker_frame =
        [](const kx_model::SymbolId& s, double last) {
            return testkit::AlpacaFake::trades({{s.code(), last, 100, "2025-03-04T16:00:00.123456789Z"}});
        },
});

} // namespace
} // namespace contract::alpaca_fixture
