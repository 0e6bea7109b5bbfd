// The detection round: the market's probes and the bridge probe together, then the keyed US
// probes one after the other, or the derivative venue probes together; each group is awaited in
// full and the results are decided in list order.

#include "kx_adapters/detect/detect.hpp"

#include "kx_adapters/alpaca/adapter.hpp"
#include "kx_adapters/bridge/adapter.hpp"
#include "kx_adapters/bridge/endpoint.hpp"

#include "kx_datahub/request_priority.hpp"
#include "kx_model/json.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace kx_adapters::detect {

namespace json = kx_model::json;
namespace rt = kx_datahub::rt;
using kx_model::Market;

namespace {

using Answer = tl::expected<json::Value, std::string_view>;

// A request that got no usable answer: a body too large to read is an answer of the wrong
// format; anything else (connection, TLS, time-out) means nothing answered.
std::string_view transport_outcome(const http::Error& e) {
    return e.kind == http::ErrorKind::TooLarge && e.head_received ? outcome::kUnsupportedFormat
                                                                  : outcome::kUnreachable;
}

// Sends once the handle's bucket admits it, with the probe time-out counted on the bucket's
// clock (the client's own time-out is the same figure); a 418 or 429 reply blocks the bucket
// for the back-off and Retry-After time, so the probes still waiting for a token wait for it.
rt::Task<http::Result> send_probe(UserMarketApi handle, http::Request req) {
    req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout);
    const auto limiter = handle.limiter;
    co_await limiter->acquire(kx_datahub::http_priority());
    const auto clock = limiter->clock();
    using namespace boost::asio::experimental::awaitable_operators;
    auto race = http::async_send(std::move(req), rt::use_task) || clock->sleep_for(kProbeTimeout);
    auto first = co_await std::move(race);
    if (first.index() == 1)
        co_return tl::unexpected(http::Error{http::ErrorKind::Timeout, "the probe timed out"});
    http::Result r = std::get<0>(std::move(first));
    if (r && (r->status == 418 || r->status == 429))
        limiter->rate_limited(user_api::retry_hint(r->header("Retry-After"), clock->now_utc_ms()));
    co_return r;
}

// How a common probe reads its reply.
Answer read_common(const http::Result& r) {
    if (!r)
        return tl::unexpected(transport_outcome(r.error()));
    if (r->status != 200)
        return tl::unexpected(common_status_outcome(r->status));
    auto value = json::parse(r->body);
    if (!value)
        return tl::unexpected(outcome::kUnsupportedFormat);
    return std::move(*value);
}

ProbeResult judged(const Answer& answer, bool holds, std::string_view provider_id) {
    if (!answer)
        return ProbeResult::outcome(answer.error());
    return holds ? ProbeResult::provider(provider_id) : ProbeResult::outcome(outcome::kUnsupportedFormat);
}

rt::Task<ProbeResult> market_probe(UserMarketApi handle, Probe probe) {
    auto sampling = sample(handle, std::string(probe.path));
    const Answer answer = co_await std::move(sampling);
    co_return judged(answer, answer && probe.check(*answer), probe.provider_id);
}

rt::Task<ProbeResult> venue_probe(UserMarketApi handle, VenueProbe probe) {
    auto sampling = sample(handle, std::string(exchange_rest::catalog_request(probe.venue)));
    const Answer answer = co_await std::move(sampling);
    co_return judged(answer, answer && venue_catalog(probe, *answer), venue_provider_id(probe));
}

// The bridge's symbol list. The request goes to the URL the loopback check parsed, never to a
// text pasted together, so a base URL that another parser would read differently cannot send it
// elsewhere; and through the bridge's own client, so no proxy carries it (or the token) away from
// this machine.
rt::Task<ProbeResult> bridge_list_probe(UserMarketApi handle, Market market) {
    const BridgeProbe probe = bridge_probe(market);
    auto target = bridge::loopback_request_url(handle.base_url.value_or(""), probe.path);
    auto req = handle.get("");
    if (!target || !req)
        co_return ProbeResult::outcome(outcome::kInvalidAddress);
    req->url = target->href();
    req->client = bridge::loopback_client();
    req->query("market", probe.market);
    auto sending = send_probe(handle, std::move(*req));
    const http::Result r = co_await std::move(sending);
    const Answer answer = read_common(r);
    co_return judged(answer, answer && bridge_symbols(*answer, market), probe.provider_id);
}

// A US probe that carries the key in headers of its own (no bearer token) and reads statuses
// its own way.
rt::Task<ProbeResult> keyed_probe(UserMarketApi handle, std::string_view path,
                                  std::vector<http::Header> headers, std::string_view provider_id,
                                  Check check) {
    auto req = handle.get_unauthed(path);
    if (!req)
        co_return ProbeResult::outcome(outcome::kInvalidAddress);
    for (http::Header& h : headers)
        req->header(std::move(h.name), std::move(h.value), true);
    auto sending = send_probe(handle, std::move(*req));
    const http::Result r = co_await std::move(sending);
    if (!r)
        co_return ProbeResult::outcome(transport_outcome(r.error()));
    if (r->status != 200)
        co_return ProbeResult::outcome(keyed_status_outcome(r->status));
    const auto value = json::parse(r->body);
    if (value && check(*value))
        co_return ProbeResult::provider(provider_id);
    co_return ProbeResult::outcome(outcome::kUnsupportedFormat);
}

// Runs the probes together and waits for every one; the results keep the order of `probes`,
// whatever the order in which the answers came.
rt::Task<std::vector<ProbeResult>> all_of(std::vector<rt::Task<ProbeResult>> probes) {
    if (probes.empty())
        co_return std::vector<ProbeResult>{};
    const rt::Executor ex = co_await boost::asio::this_coro::executor;
    using Op = decltype(boost::asio::co_spawn(ex, std::move(probes.front()), boost::asio::deferred));
    std::vector<Op> ops;
    ops.reserve(probes.size());
    for (auto& p : probes)
        ops.push_back(boost::asio::co_spawn(ex, std::move(p), boost::asio::deferred));
    auto group = boost::asio::experimental::make_parallel_group(std::move(ops));
    auto waiting = group.async_wait(boost::asio::experimental::wait_for_all(), rt::use_task);
    auto [order, errors, results] = co_await std::move(waiting);
    for (const std::exception_ptr& e : errors)
        if (e)
            std::rethrow_exception(e);
    co_return std::move(results);
}

bool any_recognised(const std::vector<ProbeResult>& results) {
    return std::any_of(results.begin(), results.end(), [](const ProbeResult& r) { return r.recognised; });
}

} // namespace

rt::Task<tl::expected<json::Value, std::string_view>> sample(const UserMarketApi& handle, std::string path) {
    auto req = handle.get(path);
    if (!req)
        co_return tl::unexpected(outcome::kInvalidAddress);
    auto sending = send_probe(handle, std::move(*req));
    const http::Result r = co_await std::move(sending);
    co_return read_common(r);
}

rt::Task<Detection> detect_market_api_for(Market market, std::string endpoint, std::optional<std::string> key,
                                          std::optional<std::string> hint,
                                          std::shared_ptr<const kx_datahub::Clock> clock) {
    auto normalised = user_api::normalize_endpoint(endpoint);
    if (!normalised)
        co_return tl::unexpected(outcome::kInvalidAddress);
    // A key that cannot go out as a header (a line break or another control character) makes
    // the handle refuse its configuration: nothing is sent.
    auto configured = UserMarketApi::empty(kBucketId, kBucketCapacity, kBucketRefillPerSec, std::move(clock))
                          .configured(key, *normalised);
    if (!configured)
        co_return tl::unexpected(outcome::kInvalidAddress);
    const UserMarketApi handle = std::move(*configured);
    const auto wanted = [&](std::string_view provider_id) { return !hint || *hint == provider_id; };

    std::vector<rt::Task<ProbeResult>> first;
    for (const Probe& p : market_probes(market))
        if (wanted(p.provider_id))
            first.push_back(market_probe(handle, p));
    if (bridge::validate_loopback_endpoint(*normalised) && wanted(bridge_probe(market).provider_id))
        first.push_back(bridge_list_probe(handle, market));
    auto running = all_of(std::move(first));
    std::vector<ProbeResult> results = co_await std::move(running);

    if (market == Market::Us && !any_recognised(results) && handle.api_key) {
        const std::string& k = *handle.api_key;
        if (wanted("us-finnhub")) {
            auto finnhub = keyed_probe(handle, "/api/v1/quote?symbol=AAPL", {{"X-Finnhub-Token", k, true}},
                                       "us-finnhub", &finnhub_quote);
            const ProbeResult found = co_await std::move(finnhub);
            results.push_back(found);
        }
        if (wanted("us-alpaca")) {
            if (auto credentials = alpaca_us::parse_alpaca_credentials(handle.api_key)) {
                std::vector<http::Header> headers{{"APCA-API-KEY-ID", credentials->key_id, true},
                                                  {"APCA-API-SECRET-KEY", credentials->secret_key, true}};
                auto alpaca = keyed_probe(handle, "/v2/stocks/AAPL/trades/latest?feed=iex",
                                          std::move(headers), "us-alpaca", &alpaca_trade);
                const ProbeResult found = co_await std::move(alpaca);
                results.push_back(found);
            }
        }
    }
    if (market == Market::Crypto && !any_recognised(results)) {
        std::vector<rt::Task<ProbeResult>> venues;
        for (const VenueProbe& v : venue_probes())
            if (!hint || *hint == venue_provider_id(v))
                venues.push_back(venue_probe(handle, v));
        auto venue_running = all_of(std::move(venues));
        const std::vector<ProbeResult> venue_results = co_await std::move(venue_running);
        results.insert(results.end(), venue_results.begin(), venue_results.end());
    }

    const auto decided = decide(results);
    if (!decided)
        co_return tl::unexpected(decided.error());
    co_return Detected{std::string(*decided), std::move(*normalised)};
}

} // namespace kx_adapters::detect
