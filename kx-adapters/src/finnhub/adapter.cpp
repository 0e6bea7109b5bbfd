// The Finnhub adapter: construction and configuration, identity, the keyed request builder, the
// probes, and the operations answered by the embedded Yahoo adapter.

#include "kx_adapters/finnhub/adapter.hpp"

#include "kx_adapters/url.hpp"
#include "kx_adapters/ws.hpp"

#include "../yahoo/text.hpp"

#include "kx_model/text.hpp"

#include <fmt/format.h>

namespace kx_adapters::finnhub {

using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_model::SymbolId;
using kx_model::Timeframe;
namespace rt = kx_datahub::rt;

// Some of these values belong together. The silence limit of 54 s leaves room for two heartbeats
// of 20 s, with 14 s over; below 20 s, a quiet connection could be given up between two
// heartbeats. The delays run from 1 s up to 30 s, so first_delay has to stay below max_delay.
yahoo::YahooLiveTimings default_timings() {
    yahoo::YahooLiveTimings t;
    t.connect_limit = std::chrono::seconds(10);
    t.heartbeat = std::chrono::seconds(20);
    t.silence_limit = std::chrono::seconds(54);
    t.first_delay = std::chrono::seconds(1);
    t.max_delay = std::chrono::seconds(30);
    t.fast_poll = std::chrono::seconds(5);
    t.slow_poll = std::chrono::seconds(20);
    t.polled = std::chrono::seconds(4);
    return t;
}

// ---- construction ---------------------------------------------------------------------------

FinnhubUsAdapter::FinnhubUsAdapter(Private, UserMarketApi api, std::shared_ptr<yahoo::YahooUsAdapter> yahoo,
                                   std::shared_ptr<const FinnhubEndpoints> endpoints, UsPriceMaps prices,
                                   std::shared_ptr<const kx_datahub::Clock> clock)
    : api_(std::move(api)), yahoo_(std::move(yahoo)), endpoints_(std::move(endpoints)),
      prices_(std::move(prices)), clock_(std::move(clock)) {}

HubResult<std::shared_ptr<FinnhubUsAdapter>>
FinnhubUsAdapter::create(FinnhubEndpoints endpoints, std::shared_ptr<const kx_datahub::Clock> clock) {
    // The normalised form replaces the given one because ws_url compares the configured base URL
    // with it as text, and two spellings of one address would not match.
    auto rest = user_api::normalize_endpoint(endpoints.rest);
    if (!rest)
        return kx_datahub::hub_error(
            DataHubError::invalid_config(fmt::format("Finnhub public endpoint: {}", rest.error().text())));
    endpoints.rest = std::move(*rest);
    // Built from the public preset with the same clock, so both adapters measure time alike. A
    // failure here fails the whole creation, since the calls passed to Yahoo need yahoo_ to be
    // set.
    auto yahoo = yahoo::YahooUsAdapter::public_preset(endpoints.yahoo, clock);
    if (!yahoo)
        return kx_datahub::hub_error(std::move(yahoo.error()));
    // Starts without configuration; with_config makes the copy that carries a key, and until then
    // get_authed and ws_url refuse.
    auto api = UserMarketApi::empty(kProviderId, kBucketCapacity, kBucketRefillPerSec, clock);
    return std::make_shared<FinnhubUsAdapter>(Private{}, std::move(api), std::move(*yahoo),
                                              std::make_shared<const FinnhubEndpoints>(std::move(endpoints)),
                                              UsPriceMaps{}, std::move(clock));
}

// Unwraps create with its default arguments, leaving the caller no error to handle.
std::shared_ptr<FinnhubUsAdapter> FinnhubUsAdapter::make() {
    return create().value();
}

HubResult<std::shared_ptr<kx_datahub::ProviderAdapter>>
FinnhubUsAdapter::with_config(std::optional<std::string> api_key, std::optional<std::string> endpoint) const {
    // Without an endpoint the preset REST address is used. A given one is passed on even when
    // blank, and is not replaced by the preset.
    auto api = api_.configured(api_key, endpoint ? endpoint : std::optional<std::string>(endpoints_->rest));
    if (!api)
        return kx_datahub::hub_error(std::move(api.error()));
    // Only the API layer is new. The Yahoo adapter, the endpoints and the price maps are handed on
    // from this adapter, and the key goes into the new layer alone, never to Yahoo.
    return std::make_shared<FinnhubUsAdapter>(Private{}, std::move(*api), yahoo_, endpoints_, prices_,
                                              clock_);
}

// ---- identity -------------------------------------------------------------------------------

kx_datahub::ProviderCapabilities FinnhubUsAdapter::capabilities() const {
    // The answer depends on the copy asked: the adapter from create reports no websocket, and one
    // configured with a key does.
    kx_datahub::ProviderCapabilities c;
    c.id = std::string(kProviderId);
    c.display_name = std::string(kDisplayName);
    c.markets = {kx_model::Market::Us};
    c.preset_endpoint = endpoints_->rest;
    c.max_bars_per_request = kBarLimit;
    c.rate_limit_capacity = kBucketCapacity;
    c.rate_limit_refill_per_sec = kBucketRefillPerSec;
    // Any key streams, even one of white space only (which every request then refuses).
    c.supports_websocket = api_.api_key.has_value();
    c.requires_api_key = true;
    c.supports_endpoint_config = true;
    c.enabled_by_default = false;
    return c;
}

kx_datahub::ProviderTraits FinnhubUsAdapter::traits() const {
    kx_datahub::ProviderTraits t;
    t.catalog_mode = kx_datahub::CatalogMode::CachedSearch;
    t.provides_tickers = true;
    t.uses_daily_reference = true;
    t.supports_equity_sessions = true;
    t.includes_extended_bars = true;
    // The embedded adapter is the public preset in every copy.
    t.includes_overnight_bars = yahoo_->traits().includes_overnight_bars;
    t.verifies_minute_volume = false;
    t.extended_volume_incomplete = false;
    return t;
}

HubResult<void> FinnhubUsAdapter::validate_timeframe(Timeframe tf) const {
    // Refuses the one-second timeframe and every custom one counted in seconds, such as 30
    // seconds; all others pass. unit() is read only after is_custom() has held.
    if (tf == Timeframe::S1 || (tf.is_custom() && tf.unit() == kx_model::CustomTimeframeUnit::Second))
        return kx_datahub::hub_error(DataHubError::unsupported_timeframe(std::string(kProviderId), tf));
    return {};
}

// ---- the key --------------------------------------------------------------------------------

namespace {

// The key trimmed, or the Data Sources error.
HubResult<std::string> usable_key(const UserMarketApi& api) {
    // A missing key becomes an empty view, so it ends in the same error as one of white space
    // only. The view points into api, which is why the function returns a copy.
    const std::string_view key =
        api.api_key ? kx_model::trim_unicode_space(*api.api_key) : std::string_view{};
    if (key.empty())
        return kx_datahub::hub_error(DataHubError::invalid_config(std::string(kKeyMessage)));
    return std::string(key);
}

} // namespace

HubResult<http::Request> FinnhubUsAdapter::get_authed(std::string_view path) const {
    // Checked before the request is built, so a missing key is reported as such whatever the path
    // is.
    auto key = usable_key(api_);
    if (!key)
        return kx_datahub::hub_error(std::move(key.error()));
    // Taken without authentication because the key is added below, trimmed and under the
    // provider's own header name.
    auto req = api_.get_unauthed(path);
    if (!req)
        return req;
    // Refused here rather than by the HTTP library, which would send it on or fail obscurely.
    if (!user_api::header_value_ok(*key))
        return kx_datahub::hub_error(
            DataHubError::network("the API key holds a character that cannot be sent in a request header"));
    req->header(std::string(kKeyHeader), std::move(*key), true);
    return req;
}

HubResult<std::string> FinnhubUsAdapter::ws_url() const {
    auto key = usable_key(api_);
    if (!key)
        return kx_datahub::hub_error(std::move(key.error()));
    // The one key in a URL, as the provider wants it; encoded so that it stays one query value.
    const std::string token = url::percent_encode_unreserved(*key);
    const std::string& rest = endpoints_->rest;
    // An unset base URL counts as the preset, and so selects the public stream.
    const std::string base = api_.base_url.value_or(rest);
    std::string www = rest;
    if (const auto scheme_end = www.find("://"); scheme_end != std::string::npos)
        www.insert(scheme_end + 3, "www.");
    const auto public_stream = [&] {
        // The configured stream address may already have a query; a second "?" would make the
        // token part of the last value.
        const char* join = endpoints_->stream.find('?') == std::string::npos ? "?" : "&";
        return fmt::format("{}{}token={}", endpoints_->stream, join, token);
    };
    // Compared by prefix, so a base with a longer path under the preset address still selects the
    // public stream.
    if (base.starts_with(rest) || base.starts_with(www))
        return public_stream();
    // Drops the 8 characters of the scheme; the host and any path that follow are kept in front of
    // /ws. The http case below drops 7.
    if (base.starts_with("https://"))
        return fmt::format("wss://{}/ws?token={}", std::string_view(base).substr(8), token);
    // Plain http is accepted only on a loopback host, so the key never crosses a network in clear.
    if (base.starts_with("http://"))
        return fmt::format("ws://{}/ws?token={}", std::string_view(base).substr(7), token);
    // Reached by a base with neither scheme.
    return public_stream();
}

// ---- probes ---------------------------------------------------------------------------------

rt::Task<HubResult<kx_datahub::Duration>> FinnhubUsAdapter::connection_latency() {
    // Copied into the coroutine frame so that the clock lives through the await.
    const auto clock = clock_;
    const auto started = clock->now_steady();
    // Times a real quote instead of a bare connection, so a refused key fails the probe too. The
    // symbol is a fixed, well-formed text, which is why its result is unwrapped unchecked.
    auto quoting = fetch_single_quote(SymbolId::from_str("US:NASDAQ:AAPL").value());
    auto quote = co_await std::move(quoting);
    if (!quote)
        co_return kx_datahub::hub_error(std::move(quote.error()));
    // The request succeeded but brought no quote; for a symbol this heavily traded, that counts as
    // a failure.
    if (!*quote)
        co_return kx_datahub::hub_error(DataHubError::parse("Finnhub returned empty AAPL quote"));
    co_return std::chrono::duration_cast<kx_datahub::Duration>(clock->now_steady() - started);
}

rt::Task<HubResult<kx_datahub::Duration>> FinnhubUsAdapter::websocket_latency() {
    // Settled before the clock starts: a missing key ends the probe without opening a connection,
    // and building the address is not timed.
    auto url = ws_url();
    if (!url)
        co_return kx_datahub::hub_error(std::move(url.error()));
    const auto clock = clock_;
    const auto started = clock->now_steady();
    proxy::WsOptions options;
    // The same CA file setting is used whichever address ws_url chose.
    options.ca_file = endpoints_->stream_ca_file;
    auto connecting = proxy::connect_ws(std::move(*url), std::move(options));
    auto connected = co_await std::move(connecting);
    // The connection's error names neither the URL nor its token.
    if (!connected)
        co_return kx_datahub::hub_error(
            DataHubError::network(fmt::format("Finnhub WS: {}", connected.error().message)));
    // Read before the close below, so that closing does not count as latency.
    const auto elapsed = std::chrono::duration_cast<kx_datahub::Duration>(clock->now_steady() - started);
    // The probe keeps no connection: it is closed and the close awaited before the result is
    // returned.
    auto closing = connected->stream->close();
    co_await std::move(closing);
    co_return elapsed;
}

// ---- answered by the embedded Yahoo adapter -------------------------------------------------

std::optional<kx_model::SessionKind> FinnhubUsAdapter::session_kind(const SymbolId& symbol,
                                                                    std::int64_t time) const {
    // This and the methods after it need no Finnhub key, since the shared Yahoo adapter answers
    // them. All configured copies hold the same yahoo_, so they give the same answers.
    return yahoo_->session_kind(symbol, time);
}

std::shared_ptr<const kx_datahub::DailyReference>
FinnhubUsAdapter::daily_reference(const SymbolId& symbol) const {
    return yahoo_->daily_reference(symbol);
}

std::optional<std::int64_t> FinnhubUsAdapter::candle_close_time(const SymbolId& symbol, Timeframe tf,
                                                                std::int64_t open) const {
    // Asked of Yahoo so that closing times agree with the sessions reported by session_kind and
    // observed_sessions, which come from the same adapter.
    return yahoo_->candle_close_time(symbol, tf, open);
}

std::optional<kx_datahub::SessionCalendar>
FinnhubUsAdapter::observed_sessions(const SymbolId& symbol, std::int64_t from, std::int64_t to) const {
    return yahoo_->observed_sessions(symbol, from, to);
}

rt::Task<HubResult<std::vector<kx_model::CorporateAction>>>
FinnhubUsAdapter::fetch_corporate_actions(SymbolId symbol) {
    // The symbol is moved into the task, which this coroutine then awaits; an error from Yahoo
    // reaches the caller unchanged.
    auto op = yahoo_->fetch_corporate_actions(std::move(symbol));
    co_return co_await std::move(op);
}

} // namespace kx_adapters::finnhub
