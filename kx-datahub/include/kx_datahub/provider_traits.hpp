#pragma once

// The constant facts of a market-data provider: what the hub and the history pipeline ask of
// a provider without arguments. A provider fills one record once, when it is made; copies
// made for another configuration fill their own. The defaults are the answers of a provider
// that states nothing.

#include <chrono>
#include <cstdint>

namespace kx_datahub {

enum class CatalogMode : std::uint8_t { FullList = 0, CachedSearch = 1, LiveSearch = 2 };

struct ProviderTraits {
    // How the hub treats the provider's symbol catalog.
    CatalogMode catalog_mode = CatalogMode::LiveSearch;
    // An empty fetched catalog counts as a valid catalog.
    bool accepts_empty_catalog = false;
    // Quotes are pushed through subscribe_tickers.
    bool provides_tickers = false;
    // The hub builds and applies a daily reference series to intraday bars and quotes.
    bool uses_daily_reference = false;
    // Bars follow equity sessions, so session filters and plan sessions apply.
    bool supports_equity_sessions = true;
    // Intraday bars include the pre- and post-market sessions.
    bool includes_extended_bars = false;
    // Intraday bars include the overnight session; times are then classified by the
    // observed calendar.
    bool includes_overnight_bars = false;
    // One-minute volumes are reconciled against their five-minute parents.
    bool verifies_minute_volume = false;
    // Extended-session volumes are known to be incomplete.
    bool extended_volume_incomplete = false;
    // A stored configuration in use must name an endpoint, even though the provider has a
    // preset one.
    bool needs_stored_endpoint = false;
    // An HTTP 418 reply is the provider's rate limit (its ban warning), like a 429.
    bool teapot_is_rate_limit = false;
    // How long a combined search waits for this provider before leaving it out.
    std::chrono::nanoseconds symbol_search_timeout = std::chrono::milliseconds(2500);

    friend bool operator==(const ProviderTraits&, const ProviderTraits&) = default;
};

} // namespace kx_datahub
