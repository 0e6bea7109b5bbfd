/*
 * Turns provider state into JSON, in the writing direction. Each codec streams one object into the
 * writer as key and value pairs, so a key must be followed by exactly one value before the next
 * key. ProviderStatus is the outermost object, and its nested members go through json::write,
 * where the member's type decides which codec runs.
 */
#include "kx_datahub/hub/provider_status.hpp"

namespace json = kx_model::json;

void json::Codec<kx_datahub::ChartRoute>::write(Writer& w, const kx_datahub::ChartRoute& r) {
    w.begin_object();
    w.key("market");
    json::write(w, r.market);
    w.key("exchange");
    w.string(r.exchange);
    w.key("selected");
    w.boolean(r.selected);
    w.key("selectable");
    w.boolean(r.selectable);
    w.end_object();
}

void json::Codec<kx_datahub::SavedEndpoint>::write(Writer& w, const kx_datahub::SavedEndpoint& e) {
    w.begin_object();
    w.key("endpointUrl");
    w.string(e.endpoint_url);
    w.key("hasApiKey");
    // Just the flag goes out here. The key itself must stay out of this object.
    w.boolean(e.has_api_key);
    w.end_object();
}

void json::Codec<kx_datahub::TimeframeRange>::write(Writer& w, const kx_datahub::TimeframeRange& r) {
    w.begin_object();
    w.key("unit");
    // The unit is a single char with no terminator, so the view is given length 1: 'm' becomes the
    // string "m" and nothing past the member is read.
    w.string(std::string_view(&r.unit, 1));
    w.key("min");
    w.uinteger(r.min);
    w.key("max");
    w.uinteger(r.max);
    w.end_object();
}

void json::Codec<kx_datahub::ProviderStatus>::write(Writer& w, const kx_datahub::ProviderStatus& s) {
    w.begin_object();
    w.key("chartRoutes");
    json::write(w, s.chart_routes);
    w.key("timeframeRanges");
    json::write(w, s.timeframe_ranges);
    w.key("id");
    w.string(s.id);
    w.key("displayName");
    w.string(s.display_name);
    w.key("markets");
    json::write(w, s.markets);
    w.key("supportsWebsocket");
    w.boolean(s.supports_websocket);
    w.key("requiresApiKey");
    w.boolean(s.requires_api_key);
    w.key("supportsEndpointConfig");
    w.boolean(s.supports_endpoint_config);
    w.key("enabled");
    w.boolean(s.enabled);
    w.key("endpointUrl");
    json::write(w, s.endpoint_url);
    w.key("hasApiKey");
    w.boolean(s.has_api_key);
    w.key("savedEndpoints");
    json::write(w, s.saved_endpoints);
    w.key("presetEndpoint");
    json::write(w, s.preset_endpoint);
    w.key("connection");
    json::write(w, s.connection);
    w.key("activeUpstreamStreams");
    w.uinteger(s.active_upstream_streams);
    w.key("rateLimitRemaining");
    // Written as floating point, unlike the stream count above, so a fractional allowance keeps
    // its fraction.
    w.f64(s.rate_limit_remaining);
    w.key("rateLimitCapacity");
    w.f64(s.rate_limit_capacity);
    w.key("lastError");
    json::write(w, s.last_error);
    w.key("lastSyncMs");
    json::write(w, s.last_sync_ms);
    w.key("catalogSize");
    json::write(w, s.catalog_size);
    w.end_object();
}
