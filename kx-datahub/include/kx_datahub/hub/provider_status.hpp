#pragma once

// What the provider settings show for one provider.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kx_datahub/hub/connection_status.hpp"
#include "kx_datahub/registry.hpp"
#include "kx_model/json.hpp"
#include "kx_model/symbol.hpp"

namespace kx_datahub {

// A (market, exchange) key the provider is a candidate for.
struct ChartRoute {
    kx_model::Market market = kx_model::Market::Cn;
    std::string exchange;
    bool selected = false;   // the registry selects this provider for the key
    bool selectable = false; // the key has more than one candidate

    friend bool operator==(const ChartRoute&, const ChartRoute&) = default;
};

// An endpoint remembered for the provider; the key itself never leaves the store.
struct SavedEndpoint {
    std::string endpoint_url;
    bool has_api_key = false;

    friend bool operator==(const SavedEndpoint&, const SavedEndpoint&) = default;
};

struct ProviderStatus {
    std::vector<ChartRoute> chart_routes;
    std::vector<TimeframeRange> timeframe_ranges;
    std::string id;
    std::string display_name;
    std::vector<kx_model::Market> markets;
    bool supports_websocket = false;
    bool requires_api_key = false;
    bool supports_endpoint_config = false;
    bool enabled = false;
    std::optional<std::string> endpoint_url;
    bool has_api_key = false;
    std::vector<SavedEndpoint> saved_endpoints;
    std::optional<std::string> preset_endpoint;
    std::optional<ConnectionStatus> connection;
    std::uint64_t active_upstream_streams = 0;
    double rate_limit_remaining = 0.0;
    double rate_limit_capacity = 0.0;
    std::optional<std::string> last_error;
    std::optional<std::int64_t> last_sync_ms;
    std::optional<std::uint64_t> catalog_size;

    friend bool operator==(const ProviderStatus&, const ProviderStatus&) = default;
};

} // namespace kx_datahub

// JSON (written only): every member in declared order, absent values as null.
template <>
struct kx_model::json::Codec<kx_datahub::ChartRoute> {
    static void write(Writer& w, const kx_datahub::ChartRoute& r);
};
template <>
struct kx_model::json::Codec<kx_datahub::SavedEndpoint> {
    static void write(Writer& w, const kx_datahub::SavedEndpoint& e);
};
template <>
struct kx_model::json::Codec<kx_datahub::TimeframeRange> {
    static void write(Writer& w, const kx_datahub::TimeframeRange& r);
};
template <>
struct kx_model::json::Codec<kx_datahub::ProviderStatus> {
    static void write(Writer& w, const kx_datahub::ProviderStatus& s);
};
