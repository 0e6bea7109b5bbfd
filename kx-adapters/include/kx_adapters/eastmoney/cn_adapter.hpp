#pragma once
// The Eastmoney provider of China A-shares (SSE, SZSE, BSE): kline history in Shanghai time
// with the minute price scale of adjusted one-minute charts, the provider's own price bases and
// the drawing basis history, symbol search over the seed catalog and the suggest service, and
// quote lists.

#include "kx_adapters/eastmoney/daily_links.hpp"
#include "kx_adapters/eastmoney/hosts.hpp"
#include "kx_adapters/eastmoney/klines.hpp"
#include "kx_adapters/eastmoney/price_scale.hpp"
#include "kx_adapters/user_api.hpp"

#include "kx_datahub/clock.hpp"
#include "kx_datahub/provider.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kx_adapters::eastmoney_cn {

inline constexpr std::string_view kProviderId = "cn-equities";
inline constexpr std::string_view kDisplayName = "A shares \u00B7 Custom API";
using eastmoney::EastmoneyHosts;
using eastmoney::kPublicKlineHost;
using eastmoney::kPublicQuoteHost;
using eastmoney::kPublicSuggestHost;

inline constexpr double kBucketCapacity = 15.0;
inline constexpr double kBucketRefillPerSec = 6.0;
inline constexpr auto kPollInterval = std::chrono::seconds(4);
// Kline requests of this many bars or more get the long time-out.
inline constexpr std::uint32_t kLargeRequest = 1000;
inline constexpr auto kLargeRequestTimeout = std::chrono::seconds(60);

// The adjustment and the Shanghai day a price-basis copy is pinned to.
struct PinnedBasis {
    std::string key;       // "{cache text}|fqt={mode}|{YYYY-MM-DD}"
    std::int64_t day = 0;  // Shanghai date, days since 1970-01-01
    std::uint8_t mode = 0; // 1 forward-adjusted, 2 back-adjusted: the request's fqt
};

// A value behind its own mutex, held only for a lookup or an insertion, never across a request.
template <class T>
struct Locked {
    std::mutex mu;
    T value;
};

// (secid, mode, trading-day start, today's Shanghai day) -> (stored at, whole seconds; scale).
using MinuteScaleKey = std::tuple<std::string, std::uint8_t, std::int64_t, std::int64_t>;
using MinuteScales = std::map<MinuteScaleKey, std::pair<std::int64_t, std::shared_ptr<const PriceScale>>>;
// Symbol -> (fetched at, quote time), UTC ms.
using QuoteTimes = std::unordered_map<kx_model::SymbolId, std::pair<std::int64_t, std::int64_t>>;

// One kline request: the series of a secid in one basis up to an end date.
struct KlineQuery {
    std::string secid;
    std::uint32_t klt = 0;
    std::uint32_t fqt = 0;
    std::string end;
    std::uint32_t limit = 0;
};

class EastMoneyCnAdapter final : public kx_datahub::ProviderAdapter {
    struct Private {};

public:
    // The registered adapter: no base address until the hub applies a configuration. Fails
    // only when a given public host is not a valid endpoint.
    static kx_datahub::HubResult<std::shared_ptr<EastMoneyCnAdapter>>
    create(EastmoneyHosts hosts = {},
           std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system());
    // create() with the built-in hosts, which always validate.
    static std::shared_ptr<EastMoneyCnAdapter> make();

    EastMoneyCnAdapter(Private, UserMarketApi kline, UserMarketApi search, UserMarketApi quote,
                       EastmoneyHosts hosts, std::shared_ptr<const kx_datahub::Clock> clock,
                       std::shared_ptr<const std::vector<kx_model::SymbolInfo>> seed);

    // A copy sharing the clients, token buckets, caches and seed catalog.
    std::shared_ptr<EastMoneyCnAdapter> clone() const;

    const UserMarketApi& kline_api() const noexcept { return kline_api_; }
    const UserMarketApi& search_api() const noexcept { return search_api_; }
    const UserMarketApi& quote_api() const noexcept { return quote_api_; }
    const std::optional<PinnedBasis>& pinned_basis() const noexcept { return pinned_; }

    // (klt, resample) of a timeframe, or UnsupportedTimeframe.
    static kx_datahub::HubResult<std::pair<std::uint32_t, bool>> map_timeframe(kx_model::Timeframe tf);
    static std::string secid_for(const kx_model::SymbolId& symbol);

    // ---- contract ----
    std::string_view id() const override { return kProviderId; }
    kx_datahub::ProviderCapabilities capabilities() const override;
    kx_datahub::ProviderTraits traits() const override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::SymbolInfo>>> fetch_catalog() override;
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::Duration>> connection_latency() override;
    std::string_view cache_id() const override;
    std::shared_ptr<kx_datahub::ProviderAdapter> price_basis(kx_model::AdjustmentMode mode) const override;
    bool basis_current() const override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::optional<kx_model::DrawingBasisHistory>>>
    drawing_basis_history(kx_model::SymbolId symbol) override;
    std::shared_ptr<kx_datahub::TokenBucketLimiter> rate_limiter() const override {
        return kline_api_.limiter;
    }
    std::optional<std::int64_t> candle_close_time(const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                                                  std::int64_t open) const override;
    kx_model::Timeframe subscription_base(const kx_model::SymbolId&, kx_model::Timeframe tf) const override {
        return tf;
    }
    kx_datahub::HubResult<std::shared_ptr<kx_datahub::ProviderAdapter>>
    with_config(std::optional<std::string> api_key, std::optional<std::string> endpoint) const override;
    // A link that a weekly verification of fetched daily bars proved.
    bool verified_daily_link(const kx_model::SymbolId& symbol, std::int64_t earlier,
                             std::int64_t later) const override {
        return daily_links_->contains(symbol, earlier, later);
    }
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::SymbolInfo>>>
    search_symbols(std::string query, std::optional<kx_model::Market> market) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::Bar>>>
    fetch_bars(kx_datahub::BarRequest request) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::ObservedBars>>
    fetch_observed_bars(kx_datahub::BarRequest request) override;
    kx_datahub::HubResult<void> validate_timeframe(kx_model::Timeframe tf) const override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::QuoteSnapshot>>>
    fetch_quote_snapshots(std::vector<kx_model::SymbolId> symbols) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::SubHandle>>
    subscribe(kx_model::SymbolId symbol, kx_model::Timeframe tf, kx_datahub::EventSender sender) override;

    // ---- klines ----
    // GET of one series on the kline layer: lmt = limit (1 for 0, at most 5000), 60 s for 1000
    // bars or more.
    kx_datahub::HubResult<http::Request> kline_request(const KlineQuery& query) const;
    // One series, decoded.
    kx_datahub::rt::Task<kx_datahub::HubResult<KlineSeries>> klines(KlineQuery query) const;
    // Series side by side in this task; the first failure ends the wait and drops the others.
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<KlineSeries>>>
    klines_joined(std::vector<KlineQuery> queries) const;
    // One series in the adapter's basis; adjusted one-minute bars go through the day's scale.
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::Bar>>>
    fetch_klines_raw(std::string secid, std::string end, std::uint32_t limit, std::uint32_t klt) const;
    // The price scale of the trading day starting at `day_start` for the raw minute bars given.
    kx_datahub::rt::Task<kx_datahub::HubResult<std::shared_ptr<const PriceScale>>>
    minute_scale(std::string secid, std::uint8_t mode, std::int64_t day_start, std::uint32_t decimals,
                 std::vector<kx_model::Bar> day_bars) const;

    const std::shared_ptr<const kx_datahub::Clock>& clock() const noexcept { return clock_; }

private:
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::QuoteSnapshot>>>
    quote_snapshots(std::vector<kx_model::SymbolId> symbols) const;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::SymbolInfo>>>
    search(std::string query, std::optional<kx_model::Market> market) const;
    // The observed-through time of bars ending with `last` at the native timeframe `native`.
    kx_datahub::rt::Task<std::int64_t> observed_through(kx_model::SymbolId symbol, std::int64_t last,
                                                        kx_model::Timeframe native) const;

    UserMarketApi kline_api_;
    UserMarketApi search_api_;
    UserMarketApi quote_api_;
    EastmoneyHosts hosts_;
    std::shared_ptr<const kx_datahub::Clock> clock_;
    std::optional<PinnedBasis> pinned_;
    std::shared_ptr<Locked<MinuteScales>> minute_scales_;
    std::shared_ptr<Locked<QuoteTimes>> quote_times_;
    std::shared_ptr<eastmoney::DailyLinkCache> daily_links_;
    std::shared_ptr<const std::vector<kx_model::SymbolInfo>> seed_;
};

} // namespace kx_adapters::eastmoney_cn
