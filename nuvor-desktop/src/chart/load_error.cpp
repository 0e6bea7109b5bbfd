/*
 * Gives chart load failures a code, a message and an optional retry delay, and writes them and the
 * metadata of a bar fetch as JSON. A hub error enters through market, which asks for the backoff
 * only on a rate limit; from_hub then maps the error's kind to code and delay.
 */
#include "nuvor_desktop/chart/load_error.hpp"

#include <limits>

#include "kx_datahub/hub.hpp"
#include "kx_model/json.hpp"

namespace nuvor_desktop::chart {

using kx_datahub::DataHubError;

ChartLoadError ChartLoadError::load(std::string message) {
    return {std::string(kCodeLoad), std::move(message), std::nullopt};
}

// Rounds down to whole milliseconds but gives at least 1: 2,900,000 ns become 2, while 400,000 ns
// or a backoff of zero or less become 1.
std::uint64_t rate_limit_retry_ms(std::optional<kx_datahub::Duration> backoff) noexcept {
    if (!backoff)
        return kDefaultRateLimitRetryMs;
    const auto ns = backoff->count();
    if (ns <= 0)
        return 1;
    // Nanoseconds in 64 bits cannot exceed the largest unsigned millisecond count.
    const auto ms = static_cast<std::uint64_t>(ns / 1'000'000);
    return ms == 0 ? 1 : ms;
}

ChartLoadError ChartLoadError::from_hub(const DataHubError& error,
                                        std::optional<kx_datahub::Duration> backoff) {
    // Kinds without a case of their own below keep this general code and no delay.
    ChartLoadError out{std::string(kCodeMarketData), error.message(), std::nullopt};
    switch (error.kind()) {
    case DataHubError::Kind::RequestTimedOut:
    case DataHubError::Kind::Network:
        out.code = kCodeNetwork;
        out.retry_after_ms = kNetworkRetryMs;
        break;
    case DataHubError::Kind::RateLimited:
        out.code = kCodeRateLimited;
        out.retry_after_ms = rate_limit_retry_ms(backoff);
        break;
    case DataHubError::Kind::ProviderDisabled:
        out.code = kCodeSourceDisabled;
        break;
    default:
        break;
    }
    return out;
}

ChartLoadError ChartLoadError::market(const kx_datahub::UnifiedDataHub& hub, const kx_model::SymbolId& symbol,
                                      const DataHubError& error) {
    std::optional<kx_datahub::Duration> backoff;
    if (error.kind() == DataHubError::Kind::RateLimited)
        backoff = hub.retry_after(symbol);
    return from_hub(error, backoff);
}

std::string ChartLoadError::to_json() const {
    kx_model::json::Writer w;
    w.begin_object();
    w.key("code");
    w.string(code);
    w.key("message");
    w.string(message);
    // The key is written even without a delay, then with null as its value.
    w.key("retryAfterMs");
    if (retry_after_ms)
        w.uinteger(*retry_after_ms);
    else
        w.null();
    w.end_object();
    return w.take();
}

// Cuts at the first @, so abc@x gives abc; without one, find returns npos and the whole text
// stays. The result is a view into the argument and must not outlive its buffer.
std::string_view provider_id_of(std::string_view source) noexcept {
    return source.substr(0, source.find('@'));
}

void BarFetchMeta::set_source(std::string source) {
    // Has to come before the move below, which takes the text out of source.
    provider_id = std::string(provider_id_of(source));
    source_key = std::move(source);
}

// source_key and price_source_id are not part of the JSON.
std::string BarFetchMeta::to_json() const {
    kx_model::json::Writer w;
    w.begin_object();
    w.key("extendedVolumeIncomplete");
    w.boolean(extended_volume_incomplete);
    w.key("reportedVolumes");
    w.begin_array();
    // An entry is a pair with the time first, such as [1000, 12.5].
    for (const auto& [time, volume] : reported_volumes) {
        w.begin_array();
        w.integer(time);
        w.f64(volume);
        w.end_array();
    }
    w.end_array();
    w.key("sessionBands");
    w.begin_array();
    for (const auto& band : session_bands)
        kx_model::json::write(w, band);
    w.end_array();
    w.key("supportsExtendedHours");
    w.boolean(supports_extended_hours);
    w.key("fromCache");
    w.boolean(from_cache);
    w.key("deltaPending");
    w.boolean(delta_pending);
    w.key("cacheNotice");
    if (cache_notice)
        w.string(*cache_notice);
    else
        w.null();
    w.key("providerId");
    w.string(provider_id);
    w.key("supportsWebsocket");
    w.boolean(supports_websocket);
    w.end_object();
    return w.take();
}

} // namespace nuvor_desktop::chart
