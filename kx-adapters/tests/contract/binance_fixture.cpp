// The Binance spot provider in the contract suite: its kline and exchange-information
// protocol on the loopback server.

#include "provider_fixture.hpp"

#include "kx_adapters/crypto/binance_adapter.hpp"

#include "testkit/binance_fake.hpp"

namespace contract {
namespace {

namespace bn = kx_adapters::binance;
using kx_datahub::AdapterPtr;
using kx_datahub::HubResult;

// Five one-minute klines, whatever was asked.
testkit::HttpReply five_klines(const testkit::RecordedRequest&) {
    std::vector<kx_model::Bar> bars;
    // Start times step by 60'000 ms: i = 0 gives 1'700'000'040'000 and i = 4 gives
    // 1'700'000'280'000. The first is a whole multiple of 60'000, so every row begins on a minute.
    for (std::int64_t i = 0; i < 5; ++i)
        bars.push_back({1'700'000'040'000 + i * 60'000, 10, 11, 9, 10.5, 2});
    return testkit::HttpReply::json(testkit::BinanceFake::kline_rows(bars));
}

kx_datahub::rt::Task<HubResult<std::size_t>> five_minute_bars(kx_datahub::ProviderAdapter& a) {
    kx_datahub::BarRequest request{
        kx_model::SymbolId::make(kx_model::Market::Crypto, "BINANCE", "BTCUSDT").value(),
        kx_model::Timeframe::M1, 5};
    // The operation gets a name before it is awaited, as in five_daily_bars, so that no temporary
    // lives inside the awaited expression.
    auto op = a.fetch_bars(std::move(request));
    auto bars = co_await std::move(op);
    if (!bars)
        co_return kx_datahub::hub_error(std::move(bars.error()));
    // The count alone goes back; the suite compares it with good_records.
    co_return bars->size();
}

// The adapter with its REST base and its spot stream on the loopback servers.
bn::BinanceOptions at(std::string endpoint, std::string stream_url) {
    bn::BinanceOptions o;
    o.streams.endpoints.binance_spot_rest = std::move(endpoint);
    o.streams.endpoints.binance_spot_stream = std::move(stream_url);
    return o;
}

// The initializer calls join before main starts, which is how this provider enters the suite; the
// constant itself carries no information.
const bool joined = join(ProviderFixture{
    .name = "Binance",
    .provider_id = std::string(bn::kProviderId),
    .make = [](std::string endpoint, std::optional<std::string> key) -> HubResult<AdapterPtr> {
        return bn::BinanceAdapter::make()->with_config(std::move(key), std::move(endpoint));
    },
    .call = five_minute_bars,
    .good_reply = five_klines,
    .good_records = 5,
    .key_header = "authorization",
    .teapot_is_rate_limit = true,
    .with_stream = [](std::string endpoint, std::string stream_url) -> HubResult<AdapterPtr> {
        return bn::BinanceAdapter::make(at(std::move(endpoint), std::move(stream_url)));
    },
    .stream_error_prefix = "WebSocket: ",
    .empty_catalog =
        [](const testkit::RecordedRequest&) { return testkit::HttpReply::json(R"({"symbols":[]})"); },
    .with_tickers = [](std::string endpoint, std::string stream_url,
                       std::optional<kx_datahub::rt::Executor> ex) -> HubResult<AdapterPtr> {
        // The executor is passed on even when it is nullopt: the ticker case uses that to check
        // that an adapter without one offers no tickers.
        bn::BinanceOptions o = at(std::move(endpoint), std::move(stream_url));
        o.ticker_executor = std::move(ex);
        return bn::BinanceAdapter::make(std::move(o));
    },
    .ticker_symbol = kx_model::SymbolId::make(kx_model::Market::Crypto, "BINANCE", "BTCUSDT").value(),
    .ticker_frame =
        [](const kx_model::SymbolId& s, double last) {
            // The symbol's own code goes into the frame, so the snapshot the adapter makes of it
            // can be matched to the subscription.
            return testkit::BinanceFake::ticker_frame(s.code(), last, 1.5, 1'700'000'000'000);
        },
});

} // namespace
} // namespace contract
