#pragma once

// The failure value of the commands that load chart bars, and the metadata of the last
// installed fetch of a chart session. Both reach the interface as JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kx_datahub/error.hpp"
#include "kx_datahub/provider.hpp"
#include "kx_model/session.hpp"
#include "kx_model/symbol.hpp"

namespace kx_datahub {
class UnifiedDataHub;
}

namespace nuvor_desktop::chart {

// The codes the interface switches on.
inline constexpr std::string_view kCodeNetwork = "NETWORK";
inline constexpr std::string_view kCodeRateLimited = "RATE_LIMITED";
inline constexpr std::string_view kCodeSourceDisabled = "SOURCE_DISABLED";
inline constexpr std::string_view kCodeMarketData = "MARKET_DATA";
inline constexpr std::string_view kCodeLoad = "LOAD";
inline constexpr std::string_view kCodeHistory = "HISTORY";

// Without a reported back-off, a rate-limited load is worth retrying after this long.
inline constexpr std::uint64_t kDefaultRateLimitRetryMs = 2000;
inline constexpr std::uint64_t kNetworkRetryMs = 30000;

struct ChartLoadError {
    std::string code;
    std::string message;
    std::optional<std::uint64_t> retry_after_ms;

    // A failure outside the hub: bad symbol text, session bookkeeping, installation.
    static ChartLoadError load(std::string message);
    // A hub failure. `backoff` is the remaining back-off of the symbol's provider, read only
    // for RateLimited.
    static ChartLoadError from_hub(const kx_datahub::DataHubError& error,
                                   std::optional<kx_datahub::Duration> backoff);
    // As from_hub, asking the hub for the provider's back-off when the error is RateLimited.
    static ChartLoadError market(const kx_datahub::UnifiedDataHub& hub, const kx_model::SymbolId& symbol,
                                 const kx_datahub::DataHubError& error);

    // {"code":…,"message":…,"retryAfterMs":…}, retryAfterMs null when absent.
    std::string to_json() const;

    friend bool operator==(const ChartLoadError&, const ChartLoadError&) = default;
};

// Whole milliseconds of a back-off, the fraction dropped, never 0; 2000 without one.
std::uint64_t rate_limit_retry_ms(std::optional<kx_datahub::Duration> backoff) noexcept;

// How the bars of a chart session were obtained.
struct BarFetchMeta {
    bool extended_volume_incomplete = false;
    std::vector<std::pair<std::int64_t, double>> reported_volumes;
    std::vector<kx_model::SessionBand> session_bands;
    bool supports_extended_hours = false;
    bool from_cache = false;
    bool delta_pending = false;
    std::optional<std::string> cache_notice;
    std::string provider_id; // the source key up to its first "@"
    bool supports_websocket = false;
    // Kept in the session, never written: the store's key of the series, whole, and the id
    // of the price source that served the bars.
    std::string source_key;
    std::string price_source_id;

    // Sets source_key and provider_id from the hub's provider text.
    void set_source(std::string source);

    // Compact JSON with the nine visible members in order; non-finite volumes as null.
    std::string to_json() const;
};

// The provider text up to (not including) its first "@"; the whole text without one.
std::string_view provider_id_of(std::string_view source) noexcept;

} // namespace nuvor_desktop::chart
