#pragma once
// The Finnhub provider of US equities ("us-finnhub"), for a user with a Finnhub API key: quotes,
// symbol search and candles from the REST API with the key in its header, a trade stream that
// drives the hybrid live bars and the watchlist quotes, and an embedded public Yahoo adapter
// that knows the sessions, the daily references, the corporate actions and the overnight bars,
// and answers history whenever Finnhub has no candles.

#include "kx_adapters/ticker_streams.hpp"
#include "kx_adapters/us_trades.hpp"
#include "kx_adapters/user_api.hpp"
#include "kx_adapters/yahoo/adapter.hpp"
#include "kx_adapters/yahoo/live.hpp"

#include "kx_datahub/clock.hpp"
#include "kx_datahub/provider.hpp"
#include "kx_datahub/rt/channel.hpp"
#include "kx_model/json_value.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kx_adapters::finnhub {

inline constexpr std::string_view kProviderId = "us-finnhub";
inline constexpr std::string_view kDisplayName = "Finnhub \u00B7 Real-Time US WebSocket";
// The public REST base (requests add "/api/v1/...") and the public trade stream.
inline constexpr std::string_view kPublicRestBase = "https://finnhub.io";
inline constexpr std::string_view kPublicStream = "wss://ws.finnhub.io";
inline constexpr std::string_view kKeyHeader = "X-Finnhub-Token";
inline constexpr std::string_view kKeyMessage =
    "Enter your Finnhub API key in Data Sources to enable Finnhub real-time US streams.";

inline constexpr double kBucketCapacity = 15.0;
inline constexpr double kBucketRefillPerSec = 1.0;
inline constexpr std::uint32_t kBarLimit = 5000;
// Quote requests in flight together, one chunk after the other.
inline constexpr std::size_t kQuoteChunk = 4;
inline constexpr std::size_t kSearchCap = 30;

// The stream's pace (10 s connect, 20 s pings, silence over 54 s, waits of 1 s doubling to
// 30 s) and the live bars' polls: 5 s while the market trades and 20 s otherwise with a key,
// 4 s without one.
yahoo::YahooLiveTimings default_timings();

// What the adapter is built with: the public REST base and stream it talks to when the user has
// set no endpoint, the CA its stream trusts, its pace, where its ticker streams run, and the
// endpoints of the embedded public Yahoo adapter. Tests point all of them at loopback services.
struct FinnhubEndpoints {
    std::string rest{kPublicRestBase};
    std::string stream{kPublicStream};
    std::optional<std::string> stream_ca_file;
    yahoo::YahooLiveTimings timings = default_timings();
    TickerExecutor ticker_executor;
    yahoo::YahooEndpoints yahoo;
};

// The trades of one ticker in one stream message folded into one: the price of the latest time
// (the later element on equal times) and the summed volume.
struct FinnhubTrade {
    std::string symbol;
    double price = 0.0;
    std::int64_t time = 0; // UTC ms
    double volume = 0.0;
    friend bool operator==(const FinnhubTrade&, const FinnhubTrade&) = default;
};

// The trades of a parsed stream message, one per ticker in no particular order; empty for every
// message that is not {"type":"trade","data":[...]}. Malformed elements are skipped one by one.
std::vector<FinnhubTrade> parse_finnhub_trades(const kx_model::json::Value& message);

// The subscription frame of one ticker: {"symbol":"AAPL","type":"subscribe"}.
std::string subscribe_frame(std::string_view ticker);

// Where a trade stream connects and how.
struct TradeStreamTarget {
    std::string url; // carries the key: never shown
    std::optional<std::string> ca_file;
    yahoo::YahooLiveTimings timings;
    std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system();
};

// Starts the trade stream of `symbols` (one subscription per distinct ticker; a repeated ticker
// stands for the later symbol) and returns its handle at once. Each message's folded trades go
// as ticks to `ticks` and as quote snapshots to `quotes` (whichever are given); a consumer that
// is gone ends the stream with a Close frame, as does releasing the handle. With no symbols the
// stream ends at once.
kx_datahub::SubHandle spawn_ws_trades(const kx_datahub::rt::Executor& ex, const TradeStreamTarget& target,
                                      const std::vector<kx_model::SymbolId>& symbols, UsPriceMaps prices,
                                      std::optional<kx_datahub::QuoteSender> quotes,
                                      std::optional<kx_datahub::rt::Sender<yahoo::LivePriceTick>> ticks);

class FinnhubUsAdapter final : public kx_datahub::ProviderAdapter {
    struct Private {};

public:
    // The registered adapter: no base URL and no key until the hub applies a configuration.
    // Fails only when a given public endpoint is not a valid endpoint.
    static kx_datahub::HubResult<std::shared_ptr<FinnhubUsAdapter>>
    create(FinnhubEndpoints endpoints = {},
           std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system());
    // create() with the built-in endpoints, which always validate.
    static std::shared_ptr<FinnhubUsAdapter> make();

    FinnhubUsAdapter(Private, UserMarketApi api, std::shared_ptr<yahoo::YahooUsAdapter> yahoo,
                     std::shared_ptr<const FinnhubEndpoints> endpoints, UsPriceMaps prices,
                     std::shared_ptr<const kx_datahub::Clock> clock);

    const UserMarketApi& api() const noexcept { return api_; }
    const std::shared_ptr<yahoo::YahooUsAdapter>& embedded_yahoo() const noexcept { return yahoo_; }
    const UsPriceMaps& prices() const noexcept { return prices_; }

    // A GET of the REST base + path with the key in its header; fails without a usable key.
    kx_datahub::HubResult<http::Request> get_authed(std::string_view path) const;
    // The trade stream's URL with the key in its "token" query; fails without a usable key.
    kx_datahub::HubResult<std::string> ws_url() const;
    // One quote; none when the provider gives no usable price. Records the ticker's previous
    // close and price in the price maps.
    kx_datahub::rt::Task<kx_datahub::HubResult<std::optional<kx_model::QuoteSnapshot>>>
    fetch_single_quote(kx_model::SymbolId symbol) const;

    // ---- contract ----
    std::string_view id() const override { return kProviderId; }
    kx_datahub::ProviderCapabilities capabilities() const override;
    kx_datahub::ProviderTraits traits() const override;
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::Duration>> connection_latency() override;
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::Duration>> websocket_latency() override;
    std::string_view cache_id() const override { return api_.cache_id; }
    std::shared_ptr<kx_datahub::TokenBucketLimiter> rate_limiter() const override { return api_.limiter; }
    kx_datahub::HubResult<std::shared_ptr<kx_datahub::ProviderAdapter>>
    with_config(std::optional<std::string> api_key, std::optional<std::string> endpoint) const override;
    kx_datahub::HubResult<void> validate_timeframe(kx_model::Timeframe tf) const override;

    std::optional<kx_model::SessionKind> session_kind(const kx_model::SymbolId& symbol,
                                                      std::int64_t time) const override;
    std::shared_ptr<const kx_datahub::DailyReference>
    daily_reference(const kx_model::SymbolId& symbol) const override;
    std::optional<std::int64_t> candle_close_time(const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                                                  std::int64_t open) const override;
    std::optional<kx_datahub::SessionCalendar>
    observed_sessions(const kx_model::SymbolId& symbol, std::int64_t from, std::int64_t to) const override;

    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::Bar>>>
    fetch_bars(kx_datahub::BarRequest request) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::ObservedBars>>
    fetch_observed_bars(kx_datahub::BarRequest request) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::CorporateAction>>>
    fetch_corporate_actions(kx_model::SymbolId symbol) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::SymbolInfo>>>
    search_symbols(std::string query, std::optional<kx_model::Market> market) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::QuoteSnapshot>>>
    fetch_quote_snapshots(std::vector<kx_model::SymbolId> symbols) override;

    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::SubHandle>>
    subscribe(kx_model::SymbolId symbol, kx_model::Timeframe tf, kx_datahub::EventSender sender) override;
    std::optional<kx_datahub::SubHandle> subscribe_tickers(std::vector<kx_model::SymbolId> symbols,
                                                           kx_datahub::QuoteSender sender) override;

private:
    // Bars of the candle endpoint with the newest open time; none when Finnhub has no usable
    // candles.
    kx_datahub::rt::Task<kx_datahub::HubResult<std::optional<kx_datahub::ObservedBars>>>
    fetch_native_candles(kx_datahub::BarRequest request) const;
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::ObservedBars>>
    observed_bars(kx_datahub::BarRequest request) const;
    kx_datahub::rt::Task<std::vector<kx_model::SymbolInfo>>
    search(std::string query, std::optional<kx_model::Market> market) const;
    TradeStreamTarget stream_target(std::string url) const;

    UserMarketApi api_;
    std::shared_ptr<yahoo::YahooUsAdapter> yahoo_;
    std::shared_ptr<const FinnhubEndpoints> endpoints_;
    UsPriceMaps prices_;
    std::shared_ptr<const kx_datahub::Clock> clock_;
};

} // namespace kx_adapters::finnhub
