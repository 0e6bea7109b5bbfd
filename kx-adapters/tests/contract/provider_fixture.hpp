#pragma once
// What a provider brings to the contract suite: a factory pointed at loopback servers and the
// scripted replies of its own protocol. Every provider joins the suite with one fixture file
// that registers itself (see yahoo_fixture.cpp); the cases are written once, in
// contract_test.cpp.

#include "kx_datahub/provider.hpp"
#include "kx_datahub/rt/executor.hpp"

#include "kx_model/symbol.hpp"

#include "testkit/http_server.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace contract {

// The key the suite configures providers with, and looks for in every text it is shown: a fixture
// that needs a key of its own to stream or to answer at all uses this one too.
inline constexpr char kSecret[] = "sekrit-key-0451";

using Reply = std::function<testkit::HttpReply(const testkit::RecordedRequest&)>;

struct ProviderFixture {
    std::string name; // the test-name suffix
    std::string provider_id;
    // The provider configured for the REST endpoint and its API key (none: no key).
    std::function<kx_datahub::HubResult<kx_datahub::AdapterPtr>(std::string endpoint,
                                                                std::optional<std::string> api_key)>
        make;
    // One REST operation of the provider, answering how many records it got.
    std::function<kx_datahub::rt::Task<kx_datahub::HubResult<std::size_t>>(kx_datahub::ProviderAdapter&)>
        call;
    // A good answer to every request `call` makes, and how many records `call` then gives.
    Reply good_reply;
    std::size_t good_records = 0;
    // The request header that carries the API key; none when the key travels otherwise.
    std::optional<std::string> key_header;
    // A 418 reply means "rate limited" to this provider (otherwise it is a network error).
    bool teapot_is_rate_limit = false;

    // Streaming providers: the provider with its REST endpoint at `endpoint` and its
    // stream at `stream_url`, and the text its stream probe puts before a connect error.
    std::function<kx_datahub::HubResult<kx_datahub::AdapterPtr>(std::string endpoint, std::string stream_url)>
        with_stream;
    std::string stream_error_prefix;

    // Providers that download a catalog: the reply that lists no instrument.
    std::optional<Reply> empty_catalog;

    // Providers that stream tickers: the provider on its streaming endpoint (REST at
    // `endpoint`) with its ticker stream at `stream_url`, starting ticker streams on
    // `executor`; the symbol to subscribe, and the stream's text frame that prices it at
    // `last`.
    std::function<kx_datahub::HubResult<kx_datahub::AdapterPtr>(
        std::string endpoint, std::string stream_url, std::optional<kx_datahub::rt::Executor> executor)>
        with_tickers;
    std::optional<kx_model::SymbolId> ticker_symbol;
    std::function<std::string(const kx_model::SymbolId&, double last)> ticker_frame;
    // A copy of that provider which offers no ticker stream; none: the key given without an
    // endpoint, which leaves the streaming endpoint.
    std::function<kx_datahub::HubResult<kx_datahub::AdapterPtr>(const kx_datahub::ProviderAdapter&)>
        without_tickers;

    // The network error's text for a status the provider does not read; none: "Market API
    // returned HTTP {} {}" (the code and its reason phrase).
    std::function<std::string(int status)> status_text;
    // What a body larger than the client takes is: a failure of the network, or of a body that
    // could not be read after the reply's head.
    kx_datahub::DataHubError::Kind oversized_kind = kx_datahub::DataHubError::Kind::Network;
    // The provider talks only to loopback addresses and never through a proxy.
    bool loopback_only = false;
};

// The number of bars a provider gives for five daily bars of `symbol`: the `call` of the fixtures
// whose REST side is a bar history.
kx_datahub::rt::Task<kx_datahub::HubResult<std::size_t>> five_daily_bars(kx_datahub::ProviderAdapter& a,
                                                                         kx_model::SymbolId symbol);

// Adds a fixture to the suite; call it from a namespace-scope initialiser.
bool join(ProviderFixture fixture);
const std::vector<ProviderFixture>& fixtures();
void PrintTo(const ProviderFixture& fixture, std::ostream* os);

} // namespace contract
