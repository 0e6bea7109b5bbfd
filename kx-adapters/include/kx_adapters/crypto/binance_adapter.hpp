#pragma once
// The Binance spot provider: kline history in three paging plans, the spot catalog with its
// seed, and live candles and tickers from the exchange stream on the official endpoint
// (polled bars everywhere else).

#include "kx_adapters/crypto/endpoints.hpp"
#include "kx_adapters/crypto/exchange_ws/feed.hpp"
#include "kx_adapters/ticker_streams.hpp"
#include "kx_adapters/user_api.hpp"

#include "kx_datahub/clock.hpp"
#include "kx_datahub/provider.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kx_adapters::binance {

inline constexpr std::string_view kProviderId = "binance";
inline constexpr std::string_view kDisplayName = "Binance Public (Spot)";
inline constexpr std::uint32_t kPageBars = 1000;
inline constexpr std::uint32_t kMaxBaseBars = 10000;
inline constexpr double kBucketCapacity = 20.0;
inline constexpr double kBucketRefillPerSec = 10.0;

// How a timeframe is fetched: the Binance interval, the length of one of its bars, and
// whether the bars are combined into the requested timeframe afterwards.
struct IntervalPlan {
    std::string_view interval;
    std::int64_t interval_ms = 0;
    bool aggregate = false;
    friend bool operator==(const IntervalPlan&, const IntervalPlan&) = default;
};

// Everything a test points elsewhere: the REST base and the stream endpoints, the stream
// pace, the clock, the executor on which ticker streams run (none: no ticker stream), and how
// long a code the ticker request rejects is left out of later polls.
struct BinanceOptions {
    exchange_ws::StreamEnv streams;
    TickerExecutor ticker_executor;
    std::chrono::milliseconds ticker_quarantine{600000};
};

// One element of the 24-hour ticker answer.
struct BinanceTicker24h {
    std::string symbol;
    std::string last_price;
    std::string price_change_percent;
    std::optional<std::string> open_price;
    std::optional<std::int64_t> open_time;
    std::int64_t close_time = 0;
    std::string volume;
    std::string quote_volume;
};

// The codes the ticker request rejected, each until a time (UTC ms); shared by an adapter's
// copies.
class TickerQuarantine {
public:
    static constexpr std::size_t kMaxEntries = 1024;
    bool holds(const std::string& code, std::int64_t now) const;
    // Leaves `code` out until `until`; at the bound, expired entries go first, then all.
    void add(const std::string& code, std::int64_t now, std::int64_t until);
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::int64_t> until_;
};

class BinanceAdapter final : public kx_datahub::ProviderAdapter {
    struct Private {};

public:
    // The registered adapter, on the default REST base without a key.
    static std::shared_ptr<BinanceAdapter> make(BinanceOptions options = {});

    BinanceAdapter(Private, UserMarketApi api, BinanceOptions options, bool official);

    std::shared_ptr<BinanceAdapter> clone() const;
    const UserMarketApi& api() const noexcept { return api_; }
    bool official_endpoint() const noexcept { return official_; }

    static IntervalPlan binance_interval_plan(kx_model::Timeframe tf);
    // Bars per page in the requested timeframe: 1000 for native intervals, fewer when base
    // bars are combined.
    static std::uint32_t history_page_size_for(kx_model::Timeframe tf);

    // One kline page: the code trimmed and upper-cased, checked, then "/api/v3/klines".
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::Bar>>>
    fetch_klines_page(std::string code, std::string_view interval, std::uint32_t limit,
                      std::optional<std::int64_t> start, std::optional<std::int64_t> end) const;
    // The complete spot catalog from the exchange information.
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::SymbolInfo>>> download_catalog() const;

    // ---- contract ----
    std::string_view id() const override { return kProviderId; }
    kx_datahub::ProviderCapabilities capabilities() const override;
    kx_datahub::ProviderTraits traits() const override;
    const std::vector<kx_model::SymbolInfo>& seed_symbols() const override { return seed_; }
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::SymbolInfo>>> fetch_catalog() override;
    // The spot stream's Ping-to-Pong time on the public stream, whatever the endpoint or key.
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::Duration>> websocket_latency() override;
    // The time of one server-time request on the official endpoint; anywhere else, or with a
    // key, the time of a full catalog download.
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::Duration>> connection_latency() override;
    std::string_view cache_id() const override { return official_ ? kProviderId : api_.cache_id; }
    std::shared_ptr<kx_datahub::TokenBucketLimiter> rate_limiter() const override { return api_.limiter; }
    // The 24-hour tickers of Binance spot pairs, 20 codes a request; a rejected batch is split
    // until the rejected code stands alone, which is then quarantined.
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::QuoteSnapshot>>>
    fetch_quote_snapshots(std::vector<kx_model::SymbolId> symbols) override;
    const TickerQuarantine& quarantine() const noexcept { return *quarantine_; }
    std::optional<kx_datahub::SubHandle> subscribe_tickers(std::vector<kx_model::SymbolId> symbols,
                                                           kx_datahub::QuoteSender sender) override;
    kx_datahub::HubResult<std::shared_ptr<kx_datahub::ProviderAdapter>>
    with_config(std::optional<std::string> api_key, std::optional<std::string> endpoint) const override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::SymbolInfo>>>
    search_symbols(std::string query, std::optional<kx_model::Market> market) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::Bar>>>
    fetch_bars(kx_datahub::BarRequest request) override;
    std::uint32_t history_page_size(kx_model::Timeframe tf) const override {
        return history_page_size_for(tf);
    }
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::SubHandle>>
    subscribe(kx_model::SymbolId symbol, kx_model::Timeframe tf, kx_datahub::EventSender sender) override;

private:
    struct TickerBatches;
    // One ticker request: the tickers, or none when Binance rejected the batch (HTTP 400).
    kx_datahub::rt::Task<kx_datahub::HubResult<std::optional<std::vector<BinanceTicker24h>>>>
    fetch_ticker_24h_chunk(std::vector<std::string> codes) const;
    kx_datahub::rt::Task<kx_datahub::HubResult<TickerBatches>>
    bisect_ticker_batches(std::vector<std::string> codes) const;
    std::int64_t now_ms() const;

    UserMarketApi api_;
    std::vector<kx_model::SymbolInfo> seed_;
    bool official_ = false;
    BinanceOptions options_;
    std::shared_ptr<TickerQuarantine> quarantine_ = std::make_shared<TickerQuarantine>();
};

} // namespace kx_adapters::binance
