#pragma once
// The Yahoo Finance provider of US equities: identity, configuration, the timeframe map,
// history facts, chart requests and decoding, trading periods remembered per symbol and the
// overnight bars built from streamed ticks.

#include "kx_adapters/ticker_streams.hpp"
#include "kx_adapters/user_api.hpp"
#include "kx_adapters/yahoo/live.hpp"
#include "kx_adapters/yahoo/records.hpp"

#include "kx_datahub/clock.hpp"
#include "kx_datahub/daily_reference.hpp"
#include "kx_datahub/provider.hpp"
#include "kx_datahub/rt/semaphore.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kx_adapters::yahoo {

inline constexpr std::string_view kProviderId = "us-equities";
inline constexpr std::string_view kDisplayName = "US equities \u00B7 Yahoo Finance";
// The public query and streaming endpoints.
inline constexpr std::string_view kPublicQueryEndpoint = "https://query1.finance.yahoo.com";
inline constexpr std::string_view kPublicStreamEndpoint = "wss://streamer.finance.yahoo.com/?version=2";

inline constexpr std::uint32_t kBarLimit = 5000;
inline constexpr double kBucketCapacity = 15.0;
inline constexpr double kBucketRefillPerSec = 5.0;

// The public endpoints the adapter compares against and talks to when no endpoint is set,
// the pace of its live feeds and where its ticker streams run (none: no ticker stream). Tests
// point both endpoints at loopback servers, trust their CA for the streamer and scale the
// timings down.
struct YahooEndpoints {
    std::string query{kPublicQueryEndpoint};
    std::string stream{kPublicStreamEndpoint};
    std::optional<std::string> stream_ca_file;
    YahooLiveTimings timings;
    TickerExecutor ticker_executor;
};

// How a timeframe is asked of Yahoo: the interval, how far back Yahoo serves it, and whether
// the bars must be merged into the requested timeframe afterwards.
struct TimeframeMapping {
    std::string_view interval;
    std::int64_t max_lookback_s = 0;
    bool resample = false;
    friend bool operator==(const TimeframeMapping&, const TimeframeMapping&) = default;
};

// A cached stretch of one-minute bars of one symbol (built by the minute-page path).
struct MinutePage {
    std::optional<std::int64_t> observed_until;
    kx_model::SymbolId symbol;
    std::vector<kx_model::Bar> bars;
    kx_datahub::Clock::Instant fetched_at{};
    std::weak_ptr<const kx_datahub::DailyReference> reference;
    PeriodMap periods;
    std::int64_t start = 0; // window start, UTC ms
    std::int64_t end = 0;   // window end, UTC ms
    bool reaches_start = false;

    // The last `count` bars at or before `time`, on the share basis of their days.
    kx_datahub::HubResult<std::vector<kx_model::Bar>>
    tail_before(std::int64_t time, std::uint32_t count, const kx_datahub::DailyReference& reference) const;
};

struct DailyReferenceEntry {
    std::int64_t minute = 0; // wall-clock minute at the start of the call that stored it
    kx_datahub::Clock::Instant stored_at{};
    std::shared_ptr<const kx_datahub::DailyReference> reference;
};

// One intraday chart decoded: its bars, how far its data reaches, its trading periods.
struct DecodedIntraday {
    std::vector<kx_model::Bar> bars;
    std::optional<std::int64_t> observed_until;
    PeriodMap periods;
};

// A value behind its own mutex, held only for short sections that never await and never take
// a second lock.
template <class T>
struct Guarded {
    std::mutex mu;
    T value;
};

class YahooUsAdapter final : public kx_datahub::ProviderAdapter {
    struct Private {};

public:
    using SessionsCache = std::unordered_map<kx_model::SymbolId, PeriodMap>;
    using OvernightCache = std::unordered_map<kx_model::SymbolId, std::map<std::int64_t, kx_model::Bar>>;
    using ReferenceCache = std::unordered_map<kx_model::SymbolId, DailyReferenceEntry>;
    using ReferenceLocks = std::unordered_map<kx_model::SymbolId, std::shared_ptr<kx_datahub::rt::Semaphore>>;
    using MinutePages = std::deque<std::shared_ptr<const MinutePage>>;
    using StoredReferences =
        std::unordered_map<kx_model::SymbolId, std::shared_ptr<const kx_datahub::DailyReference>>;

    // The registered adapter: no base URL until the hub applies a configuration. Fails only
    // when the given public query endpoint is not a valid endpoint.
    static kx_datahub::HubResult<std::shared_ptr<YahooUsAdapter>>
    create(YahooEndpoints endpoints = {},
           std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system());
    // create() with the built-in endpoints, which always validate.
    static std::shared_ptr<YahooUsAdapter> make();
    // An adapter configured for the public endpoint, with caches of its own.
    static kx_datahub::HubResult<std::shared_ptr<YahooUsAdapter>>
    public_preset(YahooEndpoints endpoints = {},
                  std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system());

    YahooUsAdapter(Private, UserMarketApi api, YahooEndpoints endpoints,
                   std::shared_ptr<const kx_datahub::Clock> clock);

    // A copy that shares the client, the token bucket and every cache.
    std::shared_ptr<YahooUsAdapter> clone() const;

    const UserMarketApi& api() const noexcept { return api_; }
    const YahooEndpoints& endpoints() const noexcept { return endpoints_; }
    // The base URL is the public query endpoint, byte for byte, and no key is set.
    bool uses_public_endpoint() const noexcept;

    static kx_datahub::HubResult<TimeframeMapping> map_timeframe(kx_model::Timeframe tf);
    // Bars per history page: forty extended trading days of hourly bars, else the bar limit.
    static std::uint32_t history_page_size_for(kx_model::Timeframe tf);

    // ---- contract ----
    std::string_view id() const override { return kProviderId; }
    kx_datahub::ProviderCapabilities capabilities() const override;
    kx_datahub::ProviderTraits traits() const override { return traits_; }
    std::string_view connection_group() const override { return kProviderId; }
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::Duration>> websocket_latency() override;
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::Duration>> connection_latency() override;
    std::string_view cache_id() const override { return api_.cache_id; }
    std::shared_ptr<kx_datahub::TokenBucketLimiter> rate_limiter() const override { return api_.limiter; }
    std::optional<std::int64_t> candle_close_time(const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                                                  std::int64_t open) const override;
    std::optional<kx_datahub::SessionCalendar>
    observed_sessions(const kx_model::SymbolId& symbol, std::int64_t from, std::int64_t to) const override;
    std::optional<kx_model::SessionKind> session_kind(const kx_model::SymbolId& symbol,
                                                      std::int64_t time) const override;
    kx_datahub::HubResult<std::shared_ptr<kx_datahub::ProviderAdapter>>
    with_config(std::optional<std::string> api_key, std::optional<std::string> endpoint) const override;
    std::shared_ptr<const kx_datahub::DailyReference>
    daily_reference(const kx_model::SymbolId& symbol) const override;
    // Kept beside the cache: the first reference call of the symbol refreshes it with the
    // five-day chart instead of fetching the whole history.
    void seed_daily_reference(const kx_model::SymbolId& symbol,
                              std::shared_ptr<const kx_datahub::DailyReference> reference) const override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::SymbolInfo>>>
    search_symbols(std::string query, std::optional<kx_model::Market> market) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::SymbolInfo>>> fetch_catalog() override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::QuoteSnapshot>>>
    fetch_quote_snapshots(std::vector<kx_model::SymbolId> symbols) override;
    // subscribe_tickers_on, on the executor the adapter was built with.
    std::optional<kx_datahub::SubHandle> subscribe_tickers(std::vector<kx_model::SymbolId> symbols,
                                                           kx_datahub::QuoteSender sender) override;

    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::Bar>>>
    fetch_bars(kx_datahub::BarRequest request) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::ObservedBars>>
    fetch_observed_bars(kx_datahub::BarRequest request) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::CorporateAction>>>
    fetch_corporate_actions(kx_model::SymbolId symbol) override;
    std::optional<std::string_view> history_boundary(const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                                                     std::int64_t before) const override;
    void discard_incomplete_history(const kx_model::SymbolId& symbol, kx_model::Timeframe tf) override;
    std::uint32_t history_page_size(kx_model::Timeframe tf) const override {
        return history_page_size_for(tf);
    }
    std::uint32_t initial_chart_limit(kx_model::Timeframe tf, std::uint32_t limit) const override;
    kx_datahub::HubResult<void> validate_timeframe(kx_model::Timeframe tf) const override;
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::SubHandle>>
    subscribe(kx_model::SymbolId symbol, kx_model::Timeframe tf, kx_datahub::EventSender sender) override;

    // ---- live ----
    // Where the price stream of this adapter connects.
    YahooStreamTarget stream_target() const;
    // Streamed prices dropped for a time further ahead of the adapter's clock than a live tick
    // can be.
    std::uint64_t future_ticks_dropped() const noexcept { return future_ticks_->load(); }
    // Streamed quotes of `symbols` on `sender`, overnight prices kept for the history loads;
    // none off the public endpoint (the sender is dropped). Dropping the handle stops it.
    std::optional<kx_datahub::SubHandle> subscribe_tickers_on(const kx_datahub::rt::Executor& ex,
                                                              std::vector<kx_model::SymbolId> symbols,
                                                              kx_datahub::QuoteSender sender) const;
    // The seed catalog this adapter was built with.
    const std::vector<kx_model::SymbolInfo>& seed_catalog() const noexcept { return seed_catalog_; }

    // ---- charts ----
    // GET /v8/finance/chart/{code}?{query}: 90 s for the whole-history daily request, else 25 s.
    kx_datahub::HubResult<http::Request> chart_request(std::string_view code, std::string_view query) const;
    kx_datahub::rt::Task<kx_datahub::HubResult<YahooChartResponse>> fetch_chart_json(std::string code,
                                                                                     std::string query) const;
    // Decodes an intraday chart and remembers its trading periods under the symbol.
    kx_datahub::HubResult<DecodedIntraday> decode_intraday(const kx_model::SymbolId& symbol,
                                                           std::string_view interval,
                                                           const YahooChartResponse& doc) const;

    // ---- history ----
    using ReferencePtr = std::shared_ptr<const kx_datahub::DailyReference>;
    // The symbol's daily reference, reused, refreshed from five days or fetched whole; one call
    // per symbol at a time.
    kx_datahub::rt::Task<kx_datahub::HubResult<ReferencePtr>> reference(kx_model::SymbolId symbol,
                                                                        bool fresh) const;
    // One chart over [period1, period2) seconds at `interval`, on the share basis of its days,
    // merged into the request's timeframe when `resample` is set.
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::ObservedBars>>
    intraday_window(kx_datahub::BarRequest request, ReferencePtr reference, std::string interval,
                    std::int64_t period1, std::int64_t period2, std::int64_t visible_start,
                    bool resample) const;
    // Rebuilds pre- and post-market buckets missing from `bars` (sorted) out of one-minute charts
    // over [from, to) ms; failing chunks leave their gaps empty. Answers the completed bars.
    kx_datahub::rt::Task<std::vector<kx_model::Bar>>
    fill_extended_gaps(kx_model::SymbolId symbol, std::vector<kx_model::Bar> bars, PeriodMap periods,
                       std::int64_t from, std::int64_t to, std::int64_t step) const;

    // ---- trading periods ----
    // Merges the document's periods into the symbol's remembered map; answers the document's.
    PeriodMap remember_sessions(const kx_model::SymbolId& symbol, const YahooChartResponse& doc) const;

    // ---- overnight bars ----
    // Folds a streamed price inside an overnight window into the symbol's one-minute bars.
    void record_overnight_tick(const kx_model::SymbolId& symbol, std::int64_t time, double price,
                               double size) const;
    // Adds the remembered overnight bars in [from, to], aggregated to `tf`, to freshly fetched
    // bars (fetched bars win), after recording the chart's current overnight price as a tick.
    void merge_overnight_bars_at(const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                                 const YahooChartResponse& doc, std::vector<kx_model::Bar>& bars,
                                 std::optional<std::int64_t>& observed_until, PeriodMap& periods,
                                 std::int64_t from, std::int64_t to, std::optional<std::int64_t> end_time,
                                 std::int64_t now) const;
    // The symbol's remembered overnight bars (a copy).
    std::map<std::int64_t, kx_model::Bar> overnight_bars(const kx_model::SymbolId& symbol) const;

    // ---- shared caches (filled by the history paths) ----
    const std::shared_ptr<Guarded<ReferenceCache>>& daily_references() const noexcept {
        return daily_references_;
    }
    const std::shared_ptr<Guarded<ReferenceLocks>>& reference_locks() const noexcept {
        return reference_locks_;
    }
    const std::shared_ptr<Guarded<MinutePages>>& minute_pages() const noexcept { return minute_pages_; }
    const std::shared_ptr<std::atomic<std::int64_t>>& quote_blocked_until() const noexcept {
        return quote_blocked_until_;
    }
    const std::shared_ptr<const kx_datahub::Clock>& clock() const noexcept { return clock_; }

private:
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::ObservedBars>>
    hourly_window(kx_datahub::BarRequest request, ReferencePtr reference, std::int64_t start,
                  std::int64_t end, std::int64_t floor, bool resample) const;
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::ObservedBars>>
    minute_chart_page(kx_datahub::BarRequest request);
    std::int64_t now_seconds() const noexcept;

    UserMarketApi api_;
    YahooEndpoints endpoints_;
    std::vector<kx_model::SymbolInfo> seed_catalog_;
    kx_datahub::ProviderTraits traits_;
    std::shared_ptr<const kx_datahub::Clock> clock_;
    std::shared_ptr<Guarded<SessionsCache>> remembered_sessions_;
    std::shared_ptr<Guarded<OvernightCache>> overnight_bars_;
    std::shared_ptr<std::atomic<std::int64_t>> quote_blocked_until_;
    std::shared_ptr<std::atomic<std::uint64_t>> future_ticks_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<Guarded<ReferenceCache>> daily_references_;
    std::shared_ptr<Guarded<ReferenceLocks>> reference_locks_;
    std::shared_ptr<Guarded<MinutePages>> minute_pages_;
    std::shared_ptr<Guarded<StoredReferences>> stored_references_;
};

} // namespace kx_adapters::yahoo
