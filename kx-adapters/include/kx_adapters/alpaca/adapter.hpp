#pragma once
// The Alpaca provider of US equities ("us-alpaca"): bars, snapshots and the latest-trade probe
// from the market-data REST API on the IEX feed, and the IEX trade stream feeding the hybrid
// live bars and the watchlist quotes. The user's key id and secret travel as one key text
// "ID:SECRET", split anew at every use.

#include "kx_adapters/ticker_streams.hpp"
#include "kx_adapters/us_trades.hpp"
#include "kx_adapters/user_api.hpp"
#include "kx_adapters/ws.hpp"
#include "kx_adapters/yahoo/live.hpp"

#include "kx_datahub/clock.hpp"
#include "kx_datahub/provider.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kx_adapters::alpaca_us {

inline constexpr std::string_view kProviderId = "us-alpaca";
inline constexpr std::string_view kDisplayName = "Alpaca \u00B7 Real-Time US WebSocket (IEX)";
// The public market-data REST base and the IEX trade stream.
inline constexpr std::string_view kDefaultRestBase = "https://data.alpaca.markets";
inline constexpr std::string_view kDefaultStreamEndpoint = "wss://stream.data.alpaca.markets/v2/iex";
inline constexpr double kBucketCapacity = 20.0;
inline constexpr double kBucketRefillPerSec = 3.0;
inline constexpr std::uint32_t kBarLimit = 5000;
inline constexpr std::uint32_t kResampledBarLimit = 10000;
inline constexpr std::size_t kSnapshotChunk = 40;

inline constexpr std::string_view kCredentialsMessage =
    "Enter Alpaca credentials as KEY_ID:SECRET_KEY in Data Sources.";

// The pace of the trade stream, the live bars and the stream probe. Tests scale them down.
struct AlpacaTimings {
    // Stream connect, heartbeat, silence and reconnect waits, and the hybrid and plain polls.
    yahoo::YahooLiveTimings live = [] {
        yahoo::YahooLiveTimings t;
        t.fast_poll = std::chrono::seconds(4);
        t.slow_poll = std::chrono::seconds(20);
        t.polled = std::chrono::seconds(3);
        return t;
    }();
    // The probe's wait for each reply frame.
    std::chrono::nanoseconds probe_read = std::chrono::seconds(5);
};

// What the adapter is built with: the public REST base it compares against and talks to when
// no endpoint is set, the stream it then uses, and where its ticker streams run (none: no
// ticker stream). Tests point both at loopback servers.
struct AlpacaOptions {
    std::string rest_base{kDefaultRestBase};
    std::string stream{kDefaultStreamEndpoint};
    // Trust this CA bundle for the stream instead of the system's (tests).
    std::optional<std::string> stream_ca_file;
    AlpacaTimings timings;
    TickerExecutor ticker_executor;
    // Tests: wraps each stream connection as it opens.
    proxy::WsStreamWrap wrap;
};

struct AlpacaCredentials {
    std::string key_id;
    std::string secret_key;
    friend bool operator==(const AlpacaCredentials&, const AlpacaCredentials&) = default;
};

// The key id and secret of a key text: split at its first ":", else its first ",", else its
// first Unicode white space; both halves trimmed and non-empty. None otherwise.
std::optional<AlpacaCredentials> parse_alpaca_credentials(const std::optional<std::string>& key);

// RFC 3339 date-time with an offset ("2024-03-01T14:30:00.123456Z", "...-04:00") as UTC ms,
// digits below the millisecond cut off. None when the text is not one.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);
// UTC ms as "2024-03-01T14:30:00Z" (milliseconds dropped); none outside years 0 to 9999.
std::optional<std::string> format_rfc3339_seconds(std::int64_t utc_ms);

class AlpacaUsAdapter final : public kx_datahub::ProviderAdapter {
    struct Private {};

public:
    // The registered adapter: no base URL and no key until the hub applies a configuration.
    // Fails only when the given REST base is not a valid endpoint.
    static kx_datahub::HubResult<std::shared_ptr<AlpacaUsAdapter>>
    create(AlpacaOptions options = {},
           std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system());
    // create() with the built-in endpoints, which always validate.
    static std::shared_ptr<AlpacaUsAdapter> make();

    AlpacaUsAdapter(Private, UserMarketApi api, std::shared_ptr<const AlpacaOptions> options,
                    std::shared_ptr<const kx_datahub::Clock> clock,
                    std::shared_ptr<const std::vector<kx_model::SymbolInfo>> catalog, UsPriceMaps maps);

    const UserMarketApi& api() const noexcept { return api_; }
    const UsPriceMaps& price_maps() const noexcept { return maps_; }
    std::optional<AlpacaCredentials> credentials() const { return parse_alpaca_credentials(api_.api_key); }

    // A GET of base URL + path with the two credential headers, marked sensitive.
    kx_datahub::HubResult<http::Request> get_authed(std::string_view path) const;
    // Where the trade stream connects.
    std::string ws_url() const;
    // The bars request path and query of a request, as of `now_ms`; fails for a timeframe
    // Alpaca does not serve or a code that is no ticker.
    kx_datahub::HubResult<std::string> bars_path(const kx_datahub::BarRequest& request,
                                                 std::int64_t now_ms) const;

    // ---- contract ----
    std::string_view id() const override { return kProviderId; }
    kx_datahub::ProviderCapabilities capabilities() const override;
    kx_datahub::ProviderTraits traits() const override;
    std::string_view cache_id() const override { return api_.cache_id; }
    std::shared_ptr<kx_datahub::TokenBucketLimiter> rate_limiter() const override { return api_.limiter; }
    kx_datahub::HubResult<std::shared_ptr<kx_datahub::ProviderAdapter>>
    with_config(std::optional<std::string> api_key, std::optional<std::string> endpoint) const override;
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::Duration>> connection_latency() override;
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::Duration>> websocket_latency() override;
    kx_datahub::HubResult<void> validate_timeframe(kx_model::Timeframe tf) const override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::SymbolInfo>>>
    search_symbols(std::string query, std::optional<kx_model::Market> market) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::Bar>>>
    fetch_bars(kx_datahub::BarRequest request) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::ObservedBars>>
    fetch_observed_bars(kx_datahub::BarRequest request) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::QuoteSnapshot>>>
    fetch_quote_snapshots(std::vector<kx_model::SymbolId> symbols) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::SubHandle>>
    subscribe(kx_model::SymbolId symbol, kx_model::Timeframe tf, kx_datahub::EventSender sender) override;
    // Streamed quotes on the executor the adapter was built with; none without credentials.
    std::optional<kx_datahub::SubHandle> subscribe_tickers(std::vector<kx_model::SymbolId> symbols,
                                                           kx_datahub::QuoteSender sender) override;

private:
    std::shared_ptr<AlpacaUsAdapter> clone() const;
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::ObservedBars>>
    observed_bars(kx_datahub::BarRequest request) const;

    UserMarketApi api_;
    std::shared_ptr<const AlpacaOptions> options_;
    std::shared_ptr<const kx_datahub::Clock> clock_;
    std::shared_ptr<const std::vector<kx_model::SymbolInfo>> catalog_;
    UsPriceMaps maps_;
};

} // namespace kx_adapters::alpaca_us
