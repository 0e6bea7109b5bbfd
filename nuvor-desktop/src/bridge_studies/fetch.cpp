// One studies request to the local bridge of a symbol's market, and the command that makes it.

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "../commands/store_call.hpp"
#include "kx_adapters/bridge/endpoint.hpp"
#include "kx_adapters/http.hpp"
#include "kx_datahub/rt/co_try.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/json_define.hpp"
#include "kx_model/text.hpp"
#include "nuvor_desktop/bridge_studies/fetch.hpp"
#include "nuvor_desktop/command_args.hpp"

namespace nuvor_desktop::bridge_studies {

namespace {

namespace http = kx_adapters::http;
namespace rt = kx_datahub::rt;
using kx_storage::ProviderConfigRecord;
using kx_storage::SqliteStore;

// The client library's text for a body that is no payload; the reader's own detail stays out.
constexpr std::string_view kDecodingFailed = "error decoding response body";

// Reports the bridge as enabled without setting studies or markers. It is the whole answer when no
// bridge responds, and the base that a successful fetch fills in.
BridgeStudiesResponse quiet_response(std::string endpoint) {
    BridgeStudiesResponse out;
    out.enabled = true;
    out.endpoint = std::move(endpoint);
    return out;
}

tl::unexpected<IpcReply> invalid_body(std::string_view detail) {
    return rejection(fmt::format("Invalid /studies JSON: {}", detail));
}

bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Without the cast, a platform with signed char would see the bytes of non-ASCII text as
        // negative and count them as below 0x20.
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

// A client for this one request: no proxy of any kind, nothing read from the environment.
tl::expected<std::shared_ptr<const http::Client>, std::string>
studies_client(std::chrono::milliseconds timeout) {
    http::ClientConfig config;
    config.timeout = timeout;
    config.user_agent = std::string(kStudiesUserAgent);
    config.proxy.reset();
    config.no_proxy = "*";
    config.max_body_bytes = kMaxStudiesBody;
    return http::Client::build(std::move(config));
}

// Gives the first enabled record of the provider, passing over disabled ones, or null. The pointer
// leads into configs and is valid only while that vector lives unchanged.
const ProviderConfigRecord* enabled_config(const std::vector<ProviderConfigRecord>& configs,
                                           std::string_view provider_id) {
    const auto it = std::find_if(configs.begin(), configs.end(), [&](const ProviderConfigRecord& c) {
        return c.provider_id == provider_id && c.enabled;
    });
    return it == configs.end() ? nullptr : &*it;
}

} // namespace

std::string_view bridge_provider_id(kx_model::Market market) {
    switch (market) {
    case kx_model::Market::Cn:
        return "bridge-cn";
    case kx_model::Market::Us:
        return "bridge-us";
    case kx_model::Market::Crypto:
        return "bridge-crypto";
    }
    // Reached only by a value outside the listed markets, which is treated like the US market.
    return "bridge-us";
}

// Symbol, configuration, endpoint and key are checked before anything is sent. The outcome has
// three forms: a default response when the provider has no enabled configuration, a quiet one when
// no bridge answers or it has no studies, and a rejection for bad input or a bad reply. The
// parameters are taken by value because the coroutine may still need them after the caller's own
// arguments are gone.
rt::Task<Outcome<BridgeStudiesResponse>> fetch_bridge_studies(std::shared_ptr<SqliteStore> store,
                                                              std::string symbol, std::string timeframe,
                                                              StudiesTiming timing) {
    auto id = kx_model::SymbolId::from_str(kx_model::trim_unicode_space(symbol));
    if (!id)
        co_return rejection(fmt::format("invalid symbol: {}", id.error().message()));

    // The store is read on the blocking pool, so the coroutine's thread does not wait on it. The
    // closure owns the store pointer, which keeps the store alive until the read is done.
    auto loading = commands::on_blocking_pool(
        [store = std::move(store)] { return store->load_provider_configs(); }, "provider configuration");
    // configs has to remain a local of the coroutine: config, endpoint_text and key below all
    // point into its records.
    KX_CO_TRY_ASSIGN(configs, co_await std::move(loading));
    const ProviderConfigRecord* config = enabled_config(configs, bridge_provider_id(id->market()));
    // A provider that is absent or switched off is a normal state, so it is no rejection.
    if (!config)
        co_return BridgeStudiesResponse{};

    // An endpoint of blanks only counts as not set and gives way to the default one.
    const bool typed = config->endpoint_url && !kx_model::trim_unicode_space(*config->endpoint_url).empty();
    const std::string_view endpoint_text =
        typed ? std::string_view(*config->endpoint_url) : kx_adapters::bridge::kDefaultEndpoint;
    // From here on the validated endpoint is used, both to build the request URL and to report
    // back to the caller.
    auto endpoint = kx_adapters::bridge::validate_loopback_endpoint(endpoint_text);
    if (!endpoint)
        co_return rejection(endpoint.error().message());
    auto url = kx_adapters::bridge::loopback_request_url(*endpoint, kStudiesPath);
    if (!url)
        co_return rejection(url.error().message());

    // Trimming comes before the check, so a line break pasted after the key does no harm, while
    // one in the middle is refused: it cannot be part of a header value.
    const std::string_view key =
        config->api_key ? kx_model::trim_unicode_space(*config->api_key) : std::string_view();
    if (has_control_character(key))
        co_return rejection("the bridge API key must not contain control characters");

    auto client = studies_client(timing.timeout);
    if (!client)
        co_return rejection(client.error());
    http::Request request;
    request.client = std::move(*client);
    request.url = url->href();
    // The bridge gets the canonical form of the parsed symbol, not the text that was passed in.
    request.query("symbol", id->canonical());
    request.query("timeframe", kx_model::trim_unicode_space(timeframe));
    // Without a key the header is left out altogether, rather than sent as "Bearer" with nothing
    // after it.
    if (!key.empty())
        request.header("Authorization", fmt::format("Bearer {}", key), true);

    http::Result reply = co_await http::async_send(std::move(request), rt::use_task);
    if (!reply) {
        // Down, refused, or silent until the time-out: no bridge to speak of. A failure once
        // the head was in is a body that could not be read.
        if (reply.error().head_received)
            co_return invalid_body(reply.error().message);
        co_return quiet_response(std::move(*endpoint));
    }
    const int status = reply->status;
    // Something answers at the endpoint but does not offer this path or method, which is treated
    // like having no bridge.
    if (status == 404 || status == 405)
        co_return quiet_response(std::move(*endpoint));
    // Any other status outside 200 to 299 is reported, for example as "Bridge /studies HTTP 500
    // Internal Server Error".
    if (status < 200 || status > 299)
        co_return rejection(fmt::format("Bridge /studies HTTP {} {}", status, http::reason_phrase(status)));
    auto payload = read_studies_payload(reply->body);
    if (!payload)
        co_return invalid_body(kDecodingFailed);
    // Only the sanitized lists go into the response; the payload as read is consumed here.
    auto sanitized = sanitize_studies_payload(std::move(*payload));
    // The endpoint is moved only now, because the returns above that report it need it intact.
    BridgeStudiesResponse out = quiet_response(std::move(*endpoint));
    out.studies = std::move(sanitized.studies);
    out.markers = std::move(sanitized.markers);
    co_return out;
}

namespace {

// The command's arguments, held by value so that the handler can move them on into the fetch.
struct FetchBridgeStudiesArgs {
    std::shared_ptr<SqliteStore> store;
    std::string symbol;
    std::string timeframe;
};

} // namespace

} // namespace nuvor_desktop::bridge_studies

namespace nuvor_desktop {

// The specialization has to stand in the namespace of the primary template, hence the closing and
// reopening of namespaces around it. It must also come before add_async, which uses the table for
// this type.
template <>
inline constexpr auto args_table<bridge_studies::FetchBridgeStudiesArgs> =
    std::tuple{needs("store", &bridge_studies::FetchBridgeStudiesArgs::store),
               arg("symbol", &bridge_studies::FetchBridgeStudiesArgs::symbol),
               arg("timeframe", &bridge_studies::FetchBridgeStudiesArgs::timeframe)};

} // namespace nuvor_desktop

namespace nuvor_desktop::bridge_studies {

namespace {

// The invocation is not needed and stays unnamed. No timing is passed on, so the default one
// applies.
rt::Task<Outcome<IpcReply>> fetch_bridge_studies_reply(std::shared_ptr<Invocation>,
                                                       FetchBridgeStudiesArgs a) {
    auto fetching = fetch_bridge_studies(std::move(a.store), std::move(a.symbol), std::move(a.timeframe));
    KX_CO_TRY_ASSIGN(response, co_await std::move(fetching));
    co_return json_reply(response);
}

} // namespace

void register_bridge_studies_command(Dispatcher& dispatcher) {
    dispatcher.add_async<FetchBridgeStudiesArgs>("fetch_bridge_studies", fetch_bridge_studies_reply);
}

} // namespace nuvor_desktop::bridge_studies

namespace kx_model::json {
namespace {

using nuvor_desktop::bridge_studies::BridgeStudiesResponse;

// The strings are the keys of the JSON object that the interface receives. Renaming a C++ member
// leaves them as they are, while changing a string changes what the interface has to read.
constexpr Member<BridgeStudiesResponse> studies_response_members[] = {
    field<&BridgeStudiesResponse::enabled>("enabled"),
    field<&BridgeStudiesResponse::endpoint>("endpoint"),
    field<&BridgeStudiesResponse::studies>("studies"),
    field<&BridgeStudiesResponse::markers>("markers"),
};
constexpr RecordDesc<BridgeStudiesResponse> studies_response_desc{"BridgeStudiesResponse",
                                                                  studies_response_members};

} // namespace

// This specialization must be visible before the explicit instantiation below it, which generates
// the codec in this source file.
template <>
struct Definition<BridgeStudiesResponse> : RecordCodec<BridgeStudiesResponse, studies_response_desc> {};
template struct DeclaredCodec<BridgeStudiesResponse>;

} // namespace kx_model::json
