// The three local bridges in the contract suite: their "/bars" protocol on the loopback server.

#include "provider_fixture.hpp"

#include "kx_adapters/bridge/adapter.hpp"
#include "kx_adapters/http.hpp"

#include "testkit/bridge_fake.hpp"

#include <fmt/format.h>

namespace contract::bridge_fixture {
namespace {

namespace bridge = kx_adapters::bridge;
using kx_datahub::AdapterPtr;
using kx_datahub::HubResult;
using kx_model::Market;

// Five daily bars for any bar request, as positional arrays.
testkit::HttpReply five_bars(const testkit::RecordedRequest& r) {
    if (!r.target.starts_with("/bars?"))
        return testkit::BridgeFake::status(404);
    std::vector<kx_model::Bar> bars;
    for (std::int64_t day = 1; day <= 5; ++day)
        bars.push_back({day * 86'400'000, 10, 12, 9, 11, 1000});
    return testkit::HttpReply::json(
        testkit::BridgeFake::bars_json(bars, testkit::BridgeFake::BarForm::Arrays));
}

ProviderFixture bridge_row(const char* name, Market market) {
    return ProviderFixture{
        .name = name,
        .provider_id = std::string(bridge::bridge_id(market)),
        .make = [market](std::string endpoint, std::optional<std::string> key) -> HubResult<AdapterPtr> {
            return bridge::LocalhostBridgeAdapter::for_market(market)->with_config(std::move(key),
                                                                                   std::move(endpoint));
        },
        .call =
            [market](kx_datahub::ProviderAdapter& a) {
                return five_daily_bars(a, kx_model::SymbolId::make(market, "BRIDGE", "X1").value());
            },
        .good_reply = five_bars,
        .good_records = 5,
        .key_header = "authorization",
        .teapot_is_rate_limit = false,
        .with_stream = nullptr,
        .stream_error_prefix = "",
        .empty_catalog = std::nullopt, // it searches the bridge; it downloads no catalog
        .with_tickers = nullptr,
        .ticker_symbol = std::nullopt,
        .ticker_frame = nullptr,
        .without_tickers = nullptr,
        .status_text =
            [](int status) {
                return fmt::format("Bridge HTTP {} {}", status, kx_adapters::http::reason_phrase(status));
            },
        // A body is read after its head: past the cap it is a body that could not be read.
        .oversized_kind = kx_datahub::DataHubError::Kind::Parse,
        .loopback_only = true,
    };
}

const bool joined_crypto = join(bridge_row("BridgeCrypto", Market::Crypto));
const bool joined_us = join(bridge_row("BridgeUs", Market::Us));
const bool joined_cn = join(bridge_row("BridgeCn", Market::Cn));

} // namespace
} // namespace contract::bridge_fixture
