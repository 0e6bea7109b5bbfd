#pragma once

// The provider contract: what the hub asks of every market-data provider, with the
// defaults a provider need not write.

#include "kx_datahub/error.hpp"
#include "kx_datahub/feed.hpp"
#include "kx_datahub/provider_traits.hpp"
#include "kx_datahub/rt/channel.hpp"

#include "kx_model/adjustment.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/drawing_basis.hpp"
#include "kx_model/market_event.hpp"
#include "kx_model/market_records.hpp"
#include "kx_model/quote.hpp"
#include "kx_model/session.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx_datahub {

class TokenBucketLimiter;
class DailyReference;

using Duration = std::chrono::nanoseconds;

struct ProviderCapabilities {
    std::string id;
    std::string display_name;
    std::vector<kx_model::Market> markets;
    std::optional<std::string> preset_endpoint;
    std::uint32_t max_bars_per_request = 0;
    double rate_limit_capacity = 0.0;
    double rate_limit_refill_per_sec = 0.0;
    bool supports_websocket = false;
    bool requires_api_key = false;
    bool supports_endpoint_config = false;
    bool enabled_by_default = false;
};

struct BarRequest {
    kx_model::SymbolId symbol;
    kx_model::Timeframe timeframe;
    std::uint32_t limit = 0;
    std::optional<std::int64_t> from_ms;
    std::optional<std::int64_t> to_ms;
};

struct ObservedBars {
    std::vector<kx_model::Bar> bars;
    std::optional<std::int64_t> observed_through;
};

// The bars of an observed fetch, its observation dropped: the plain bar fetch of an adapter whose
// fetches are all observed.
rt::Task<HubResult<std::vector<kx_model::Bar>>> bars_of(rt::Task<HubResult<ObservedBars>> observing);

struct ObservedHistory {
    std::optional<std::int64_t> observed_through;
    std::vector<kx_model::Bar> bars;
    std::map<std::int64_t, bool> complete_flags; // bar open time -> complete
};

// Session start -> (session end, kind).
using SessionCalendar = std::map<std::int64_t, std::pair<std::int64_t, kx_model::SessionKind>>;

inline constexpr std::string_view history_boundary_start = "start";
inline constexpr std::string_view history_boundary_retention = "retention";

using QuoteSender = rt::Sender<kx_model::QuoteSnapshot>;
using EventSender = rt::Sender<kx_model::InternalMarketEvent>;

// Shared, thread-safe interface of one market-data provider. Every operation may be called
// from any worker thread, concurrently with any other.
class ProviderAdapter : public std::enable_shared_from_this<ProviderAdapter> {
public:
    virtual ~ProviderAdapter() = default;

    virtual std::string_view id() const = 0;
    virtual ProviderCapabilities capabilities() const = 0;
    // The provider's constant facts (see ProviderTraits); the default states none.
    virtual ProviderTraits traits() const { return {}; }
    virtual const std::vector<kx_model::SymbolInfo>& seed_symbols() const;
    virtual rt::Task<HubResult<std::vector<kx_model::SymbolInfo>>> fetch_catalog();
    virtual std::string_view connection_group() const { return id(); }
    virtual rt::Task<HubResult<Duration>> websocket_latency();
    virtual rt::Task<HubResult<Duration>> connection_latency();
    virtual std::string_view cache_id() const = 0;
    virtual std::shared_ptr<ProviderAdapter> price_basis(kx_model::AdjustmentMode) const { return nullptr; }
    virtual bool basis_current() const { return true; }
    virtual rt::Task<HubResult<std::optional<kx_model::DrawingBasisHistory>>>
    drawing_basis_history(kx_model::SymbolId symbol);
    virtual std::shared_ptr<TokenBucketLimiter> rate_limiter() const = 0;
    virtual std::optional<Duration> retry_after() const;
    virtual std::optional<std::int64_t> candle_close_time(const kx_model::SymbolId&, kx_model::Timeframe,
                                                          std::int64_t) const {
        return std::nullopt;
    }
    virtual std::optional<SessionCalendar> observed_sessions(const kx_model::SymbolId&, std::int64_t,
                                                             std::int64_t) const {
        return std::nullopt;
    }
    virtual std::optional<kx_model::SessionKind> session_kind(const kx_model::SymbolId& symbol,
                                                              std::int64_t time) const;
    virtual kx_model::Timeframe subscription_base(const kx_model::SymbolId&, kx_model::Timeframe tf) const {
        return tf;
    }
    // The timeframe a live subscription for `requested` streams at, given the hub's `fallback`
    // offer; by default what the single-timeframe form answers for `requested`.
    virtual kx_model::Timeframe subscription_base(const kx_model::SymbolId& symbol,
                                                  kx_model::Timeframe requested,
                                                  kx_model::Timeframe /*fallback*/) const {
        return subscription_base(symbol, requested);
    }
    // None means no stream; the default drops the sender, which closes the receiving side.
    virtual std::optional<SubHandle> subscribe_tickers(std::vector<kx_model::SymbolId> symbols,
                                                       QuoteSender sender);
    virtual HubResult<std::shared_ptr<ProviderAdapter>>
    with_config(std::optional<std::string> api_key, std::optional<std::string> endpoint) const = 0;
    virtual bool verified_daily_link(const kx_model::SymbolId&, std::int64_t, std::int64_t) const {
        return false;
    }
    virtual std::shared_ptr<const DailyReference> daily_reference(const kx_model::SymbolId&) const {
        return nullptr;
    }
    // The reference the hub built from the store for a symbol the adapter gives none for: an
    // adapter that keeps its own may refresh it instead of fetching the whole history again.
    virtual void seed_daily_reference(const kx_model::SymbolId&,
                                      std::shared_ptr<const DailyReference>) const {}
    virtual HubResult<void> configure(std::optional<std::string>, std::optional<std::string>) { return {}; }
    virtual rt::Task<HubResult<std::vector<kx_model::SymbolInfo>>>
    search_symbols(std::string query, std::optional<kx_model::Market> market) = 0;
    virtual rt::Task<HubResult<std::vector<kx_model::Bar>>> fetch_bars(BarRequest request) = 0;
    virtual rt::Task<HubResult<ObservedBars>> fetch_observed_bars(BarRequest request);
    virtual rt::Task<HubResult<ObservedHistory>> history_observation(BarRequest request);
    virtual std::optional<std::string_view>
    history_boundary(const kx_model::SymbolId& symbol, kx_model::Timeframe tf, std::int64_t before) const;
    // The most bars one history request for the timeframe may ask for.
    virtual std::uint32_t history_page_size(kx_model::Timeframe tf) const;
    virtual void discard_incomplete_history(const kx_model::SymbolId&, kx_model::Timeframe) {}
    virtual std::uint32_t initial_chart_limit(kx_model::Timeframe, std::uint32_t limit) const {
        return limit;
    }
    virtual HubResult<void> validate_timeframe(kx_model::Timeframe) const { return {}; }
    virtual rt::Task<HubResult<std::vector<kx_model::CorporateAction>>>
    fetch_corporate_actions(kx_model::SymbolId symbol);
    virtual rt::Task<HubResult<std::vector<kx_model::QuoteSnapshot>>>
    fetch_quote_snapshots(std::vector<kx_model::SymbolId> symbols);
    virtual rt::Task<HubResult<SubHandle>> subscribe(kx_model::SymbolId symbol, kx_model::Timeframe tf,
                                                     EventSender sender) = 0;
};

using AdapterPtr = std::shared_ptr<ProviderAdapter>;

// The daily bars a daily reference series holds; how the default history boundary reads a
// provider's series.
const std::vector<kx_model::Bar>& daily_bars_of(const DailyReference& reference);

} // namespace kx_datahub
