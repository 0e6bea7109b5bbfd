// The Finnhub provider in the contract suite: its quote protocol on the loopback server (the
// connection check, whose failures the provider reports as they are; its candles fall back to
// Yahoo instead) and its trade stream on the loopback WebSocket server.

#include "provider_fixture.hpp"

#include "kx_adapters/finnhub/adapter.hpp"

#include "testkit/finnhub_fake.hpp"

namespace contract::finnhub_fixture {
namespace {

namespace fh = kx_adapters::finnhub;
using kx_datahub::AdapterPtr;
using kx_datahub::HubResult;

// Every Finnhub request needs a key: a fixture made "without one" has the suite's, so the texts the
// suite checks are checked against the key the stream and the requests carry.
constexpr const char* kFixtureKey = kSecret;

kx_datahub::rt::Task<HubResult<std::size_t>> probe(kx_datahub::ProviderAdapter& a) {
    auto op = a.connection_latency();
    auto took = co_await std::move(op);
    if (!took)
        co_return kx_datahub::hub_error(std::move(took.error()));
    co_return std::size_t{1};
}

HubResult<AdapterPtr> configured(fh::FinnhubEndpoints endpoints, std::optional<std::string> key,
                                 std::optional<std::string> endpoint) {
    auto base = fh::FinnhubUsAdapter::create(std::move(endpoints));
    if (!base)
        return kx_datahub::hub_error(std::move(base.error()));
    return (*base)->with_config(key ? std::move(key) : std::optional<std::string>(kFixtureKey),
                                std::move(endpoint));
}

const bool joined = join(ProviderFixture{
    .name = "Finnhub",
    .provider_id = std::string(fh::kProviderId),
    .make =
        [](std::string endpoint, std::optional<std::string> key) {
            return configured(fh::FinnhubEndpoints{}, std::move(key), std::move(endpoint));
        },
    .call = probe,
    .good_reply =
        [](const testkit::RecordedRequest&) {
            return testkit::HttpReply::json(testkit::FinnhubFake::quote(190.5, 188.25, 1.2, 1'717'000'000));
        },
    .good_records = 1,
    .key_header = std::string(fh::kKeyHeader),
    .teapot_is_rate_limit = false,
    // The REST base given is the injected public one, so the stream given is the one used.
    .with_stream =
        [](std::string endpoint, std::string stream_url) {
            return configured(fh::FinnhubEndpoints{.rest = endpoint, .stream = std::move(stream_url)},
                              std::nullopt, endpoint);
        },
    .stream_error_prefix = "Finnhub WS: ",
    .empty_catalog = std::nullopt, // its catalog is built in, not downloaded
    .with_tickers =
        [](std::string endpoint, std::string stream_url, std::optional<kx_datahub::rt::Executor> ex) {
            return configured(fh::FinnhubEndpoints{.rest = endpoint,
                                                   .stream = std::move(stream_url),
                                                   .ticker_executor = std::move(ex)},
                              std::nullopt, endpoint);
        },
    .ticker_symbol = kx_model::SymbolId::make(kx_model::Market::Us, "NASDAQ", "AAPL").value(),
    .ticker_frame =
        [](const kx_model::SymbolId& s, double last) {
            return testkit::FinnhubFake::trades({{s.code(), last, 1'741'104'000'000, 10}});
        },
    // Streams need the key.
    .without_tickers =
        [](const kx_datahub::ProviderAdapter& a) { return a.with_config(std::nullopt, std::nullopt); },
});

} // namespace
} // namespace contract::finnhub_fixture
