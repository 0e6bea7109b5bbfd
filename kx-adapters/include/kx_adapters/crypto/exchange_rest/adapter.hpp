#pragma once
// The REST adapter of one exchange venue: candle history walked backwards page by page, the
// venue's instrument catalog, ticker quotes, live bars from the exchange stream on the official
// endpoint (polled everywhere else) and the connection probes. Every market-data request goes
// through `get`, which unwraps the OKX and Bitget envelope and maps failures to hub errors.

#include "kx_adapters/crypto/exchange_rest/records.hpp"
#include "kx_adapters/crypto/exchange_rest/venue.hpp"
#include "kx_adapters/crypto/exchange_ws/feed.hpp"
#include "kx_adapters/ticker_streams.hpp"
#include "kx_adapters/user_api.hpp"

#include "kx_datahub/provider.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx_adapters::exchange_rest {

// The per-request time-outs of the venue reads: the catalog download and everything else.
struct VenueTiming {
    std::chrono::milliseconds catalog_timeout{45000};
    std::chrono::milliseconds request_timeout{25000};
};

// Everything a test points elsewhere: the official REST bases and the stream endpoints (in
// `streams.endpoints`), the stream pace, the clock, the executor of the ticker streams (none:
// no ticker stream) and the request time-outs.
struct VenueOptions {
    exchange_ws::StreamEnv streams;
    TickerExecutor ticker_executor;
    VenueTiming timing;
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// One candle page: the bars ascending, and the open times the venue reported closed (true) or
// still forming (false); only the OKX venues report either.
struct CandlePage {
    std::vector<kx_model::Bar> bars;
    std::map<std::int64_t, bool> closed;
};

// The snapshots of the requested instruments in a venue's ticker list, in list order; rows that
// do not convert are skipped.
std::vector<kx_model::QuoteSnapshot> list_snapshots(Venue venue, const std::vector<Ticker>& rows,
                                                    std::vector<kx_model::SymbolId> symbols);
// The catalog entries of the contracts of a Binance futures exchange information, in body order.
std::vector<kx_model::SymbolInfo> catalog_entries(Venue venue, const ExchangeInfo& info);

class ExchangeRest final : public kx_datahub::ProviderAdapter {
    struct Private {};

public:
    static constexpr double kBucketCapacity = 4.0;
    static constexpr double kBucketRefillPerSec = 7.0;
    static constexpr std::chrono::milliseconds kPollInterval{2000};
    static constexpr std::chrono::seconds kSearchTimeout{46};
    static constexpr std::uint64_t kMaxBaseBars = 50000;

    // The venue's adapter on its official REST base without a key; InvalidConfig when the
    // base given in `options` is no valid endpoint.
    static kx_datahub::HubResult<std::shared_ptr<ExchangeRest>> make(Venue venue, VenueOptions options = {});

    ExchangeRest(Private, Venue venue, UserMarketApi api, std::shared_ptr<const VenueOptions> options,
                 std::string official_base);

    Venue venue() const noexcept { return venue_; }
    const UserMarketApi& api() const noexcept { return api_; }
    // The configured base is the venue's official one, byte for byte, and no key is set.
    bool official_endpoint() const noexcept;
    const std::string& official_base() const noexcept { return official_base_; }

    // One venue read: GET base + path with the query pairs, the envelope unwrapped on the OKX
    // and Bitget venues. T is one of the payload types of the reads (rows of texts, rows of
    // values, tickers, one value, catalog rows, the futures exchange information).
    template <class T>
    kx_datahub::rt::Task<kx_datahub::HubResult<T>> get(std::string path, QueryPairs query) const;
    // The body of a successful reply as `get` reads it: the payload itself, or the envelope
    // whose code decides (a rate-limit code tells the limiter).
    template <class T>
    kx_datahub::HubResult<T> decode(std::string_view body) const;

    // One page of candles opening before `cursor` (the newest without one).
    kx_datahub::rt::Task<kx_datahub::HubResult<CandlePage>> candles(std::optional<std::int64_t> cursor,
                                                                    std::string instrument,
                                                                    std::string_view interval,
                                                                    std::uint32_t limit) const;

    // ---- contract ----
    std::string_view id() const override { return spec(venue_).id; }
    kx_datahub::ProviderCapabilities capabilities() const override;
    kx_datahub::ProviderTraits traits() const override;
    std::string_view cache_id() const override { return api_.cache_id; }
    std::shared_ptr<kx_datahub::TokenBucketLimiter> rate_limiter() const override { return api_.limiter; }
    std::string_view connection_group() const override;
    kx_datahub::HubResult<std::shared_ptr<kx_datahub::ProviderAdapter>>
    with_config(std::optional<std::string> api_key, std::optional<std::string> endpoint) const override;

    kx_datahub::HubResult<void> validate_timeframe(kx_model::Timeframe tf) const override;
    kx_model::Timeframe subscription_base(const kx_model::SymbolId& symbol,
                                          kx_model::Timeframe tf) const override;
    std::uint32_t history_page_size(kx_model::Timeframe tf) const override;
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::ObservedHistory>>
    history_observation(kx_datahub::BarRequest request) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::Bar>>>
    fetch_bars(kx_datahub::BarRequest request) override;
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::SubHandle>>
    subscribe(kx_model::SymbolId symbol, kx_model::Timeframe tf, kx_datahub::EventSender sender) override;

    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::QuoteSnapshot>>>
    fetch_quote_snapshots(std::vector<kx_model::SymbolId> symbols) override;
    // The venue's ticker stream on the official endpoint; none (and the sender dropped) elsewhere.
    std::optional<kx_datahub::SubHandle> subscribe_tickers(std::vector<kx_model::SymbolId> symbols,
                                                           kx_datahub::QuoteSender sender) override;

    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::SymbolInfo>>> fetch_catalog() override;
    // The venue stream's probe-to-reply time on the public stream, whatever the endpoint or key
    // (both OKX endpoints at once, the larger counts).
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::Duration>> websocket_latency() override;
    // The time of one server-time request on the official endpoint; anywhere else, or with a
    // key, the time of a full catalog download.
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::Duration>> connection_latency() override;
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::SymbolInfo>>>
    search_symbols(std::string query, std::optional<kx_model::Market> market) override;

private:
    kx_datahub::rt::Task<kx_datahub::HubResult<std::vector<kx_model::QuoteSnapshot>>>
    list_quotes(std::vector<kx_model::SymbolId> symbols) const;
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_model::QuoteSnapshot>>
    symbol_quote(kx_model::SymbolId symbol) const;
    std::shared_ptr<ExchangeRest> copy_with(UserMarketApi api) const;
    std::int64_t now_ms() const;

    Venue venue_;
    UserMarketApi api_;
    std::shared_ptr<const VenueOptions> options_;
    std::string official_base_;
};

} // namespace kx_adapters::exchange_rest
