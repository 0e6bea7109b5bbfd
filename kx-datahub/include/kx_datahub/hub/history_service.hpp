#pragma once

// The hub's bar history: cached bars and daily references, provider history pages with their
// single flight, delta syncs, corporate-action refreshes, backward pages, the minute-volume
// repair, the sessions the hub stored and the native drawing price basis. Async members run
// every store call on the blocking pool; the synchronous ones call the store on the calling
// thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kx_datahub/history/fetch.hpp"
#include "kx_datahub/history/flight.hpp"
#include "kx_datahub/hub/context.hpp"
#include "kx_datahub/hub/fan_out.hpp"
#include "kx_datahub/provider.hpp"
#include "kx_datahub/request_priority.hpp"
#include "kx_datahub/rt/broadcast.hpp"
#include "kx_datahub/rt/notify.hpp"
#include "kx_datahub/rt/once_cell.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_datahub/rt/semaphore.hpp"
#include "kx_datahub/rt/weak_map.hpp"
#include "kx_model/adjustment.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/drawing_basis.hpp"
#include "kx_model/market_event.hpp"
#include "kx_model/session.hpp"
#include "kx_model/timeframe.hpp"
#include "kx_storage/bars_store.hpp"

namespace kx_datahub {

namespace history {
struct HeldHistory;
} // namespace history

class DailyReference;

// A message of the hub's event bus: the price-source adapter's cache id with the event.
using BusMessage = std::pair<std::string, kx_model::InternalMarketEvent>;

class HistoryService {
public:
    explicit HistoryService(HubContext& context);
    HistoryService(const HistoryService&) = delete;
    HistoryService& operator=(const HistoryService&) = delete;

    HubContext& context() const noexcept { return ctx_; }

    // ---- sessions
    bool supports_equity_sessions(const kx_model::SymbolId& symbol) const;
    bool includes_extended_bars(const kx_model::SymbolId& symbol) const;
    bool includes_overnight_bars(const kx_model::SymbolId& symbol) const;
    std::optional<kx_model::SessionKind> session_kind(const kx_model::SymbolId& symbol,
                                                      kx_model::Timeframe tf, std::int64_t time) const;
    bool includes_session(const kx_model::SymbolId& symbol, kx_model::Timeframe tf, std::int64_t time,
                          std::optional<kx_model::SessionKind> wanted) const;
    std::optional<SessionCalendar> session_calendar(const kx_model::SymbolId& symbol, std::int64_t from,
                                                    std::int64_t to) const;
    std::optional<SessionCalendar> session_calendar_for(const ProviderAdapter& adapter,
                                                        const kx_model::SymbolId& symbol, std::int64_t from,
                                                        std::int64_t to) const;
    std::int64_t candle_close_time(const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                                   std::int64_t open_time) const;
    std::vector<kx_model::SessionKind> plan_sessions(const kx_model::SymbolId& symbol,
                                                     kx_model::Timeframe tf) const;
    std::vector<kx_model::SessionBand> session_bands(const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                                                     const std::vector<kx_model::Bar>& bars) const;
    std::vector<kx_model::SessionBand> bands_for(const ProviderAdapter& adapter,
                                                 const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                                                 const std::vector<kx_model::Bar>& bars) const;
    // Whether bars of the symbol on `tf` can have session bands at all; without them, bands_for
    // answers none without reading the stored sessions.
    static bool has_session_bands(const kx_model::SymbolId& symbol, kx_model::Timeframe tf) noexcept;

    // ---- cached bars, daily references and corporate actions
    // The newest `limit` raw bars of a series: from the reference for daily and longer
    // timeframes when one is given, else from the store.
    kx_storage::StorageResult<std::vector<kx_model::Bar>>
    cached_raw_bars(std::string_view provider_id, const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                    std::uint64_t limit, const std::shared_ptr<const DailyReference>& reference) const;
    // Whether cached_raw_bars answers from the reference in memory, without the store.
    static bool reads_reference(kx_model::Timeframe tf,
                                const std::shared_ptr<const DailyReference>& reference) noexcept;
    // The shared daily reference of the adapter's cache id and the symbol, kept for the life of
    // the hub; none for adapters without one or while nothing is stored.
    HubResult<std::shared_ptr<const DailyReference>> daily_reference(const ProviderAdapter& adapter,
                                                                     const kx_model::SymbolId& symbol);
    std::shared_ptr<const DailyReference> current_reference(const kx_model::SymbolId& symbol);
    // daily_reference's answer when it needs no store: the adapter keeps no reference, or the
    // one the hub holds stands. Never waits for a lookup under way; nullopt then, as when the
    // store must be read.
    std::optional<std::shared_ptr<const DailyReference>>
    held_daily_reference(const ProviderAdapter& adapter, const kx_model::SymbolId& symbol);
    std::vector<kx_model::CorporateAction> load_corporate_actions(const kx_model::SymbolId& symbol) const;

    // ---- provider history pages, delta sync, corporate-action refresh
    // The flight to use for a history request: the one of its key while it has not started or
    // asks for enough bars, else a new one.
    std::shared_ptr<history::HistoryFlight>
    history_flight(const ProviderAdapter& adapter, const BarRequest& request, RequestPriority priority);
    // The newest `request.limit` bars of the flight's page, fetched, checked, merged and shared
    // once per flight.
    rt::Task<HubResult<std::vector<kx_model::Bar>>>
    remote_history(BarRequest request, AdapterPtr adapter, std::shared_ptr<history::HistoryFlight> flight);
    // Brings the cached tail after `from` up to date; the number of bars published.
    rt::Task<HubResult<std::uint64_t>> sync_delta_for(kx_model::SymbolId symbol, kx_model::Timeframe tf,
                                                      std::int64_t from, kx_model::AdjustmentMode basis);
    // The symbol's corporate actions, fetched at most once per market day unless forced.
    rt::Task<HubResult<history::ActionRefresh>> refresh_actions(AdapterPtr adapter, kx_model::SymbolId symbol,
                                                                bool force);

    // ---- drawing price basis
    // The native basis history of a symbol whose provider keeps one, with the basis that fits
    // `adjustment` (none for NONE, the forward basis for QFQ, the identity for HFQ). Nothing when
    // the provider keeps no native history. The stored history serves unless `as_of_ms` falls
    // on a trading day after it; then the provider's is fetched and stored. Serialised per
    // (delegate cache id, symbol).
    struct DrawingAdjustment {
        kx_model::DrawingBasisHistory history;
        std::optional<kx_model::DrawingPriceBasis> basis;
    };
    rt::Task<HubResult<std::optional<DrawingAdjustment>>>
    drawing_adjustment(kx_model::SymbolId symbol, std::optional<std::int64_t> as_of_ms,
                       kx_model::AdjustmentMode adjustment);

    // ---- the event bus: (cache id, event) of every bar a history write changed
    rt::BroadcastReceiver<BusMessage> subscribe_events() const { return event_bus_.subscribe(); }
    // Rings `wake` after every event of the bus and when the bus closes.
    void wake_on_events(const std::shared_ptr<rt::Notify>& wake) const { event_bus_.attach(wake); }

    // ---- bar fetch
    // The newest bars of a series, cache first, at the requested count (mode Exact).
    rt::Task<HubResult<history::FetchBarsOutcome>> fetch_bars(kx_model::SymbolId symbol,
                                                              kx_model::Timeframe tf, std::uint32_t limit,
                                                              kx_model::AdjustmentMode adjustment,
                                                              bool force_refresh);
    // A chart's progressive first load: fetch_bars_inner in mode InitialChart.
    rt::Task<HubResult<history::FetchBarsOutcome>>
    fetch_initial_bars(kx_model::SymbolId symbol, kx_model::Timeframe tf, std::uint32_t limit,
                       kx_model::AdjustmentMode adjustment, bool force_refresh);
    rt::Task<HubResult<history::FetchBarsOutcome>>
    fetch_bars_inner(kx_model::SymbolId symbol, kx_model::Timeframe tf, std::uint32_t limit,
                     kx_model::AdjustmentMode adjustment, history::FetchMode mode, bool force_refresh);
    // A chart answer from the store alone: the gap-free cached tail, repaired and adjusted.
    HubResult<history::FetchBarsOutcome> load_adjusted_from_cache(const kx_model::SymbolId& symbol,
                                                                  kx_model::Timeframe tf, std::uint32_t limit,
                                                                  kx_model::AdjustmentMode adjustment);
    // Fetch, awaited delta sync and backward fill up to 5000 bars for a series no chart shows.
    rt::Task<HubResult<history::FetchBarsOutcome>> warm_headless_history(kx_model::SymbolId symbol,
                                                                         kx_model::Timeframe tf,
                                                                         kx_model::AdjustmentMode adjustment,
                                                                         bool backfill);
    // Pages backwards from `before` until `count` bars (at most 5000) are gathered or none are left.
    rt::Task<HubResult<history::BackfillResult>>
    fetch_bars_before_basis(kx_model::SymbolId symbol, kx_model::Timeframe tf, std::int64_t before,
                            std::uint32_t count, kx_model::AdjustmentMode adjustment,
                            RequestPriority priority);

    // ---- paging backwards
    // Up to `count` bars opening just before `before`: daily reference, cache, then provider.
    rt::Task<HubResult<history::PageRead>> read_page_before(AdapterPtr adapter, std::int64_t before,
                                                            std::uint32_t count, kx_model::SymbolId symbol,
                                                            kx_model::Timeframe tf, RequestPriority priority);
    // The cached run of closed, continuous bars ending right before `before`.
    rt::Task<HubResult<std::vector<kx_model::Bar>>>
    cached_history_before(kx_model::Timeframe tf, std::string provider_id, kx_model::SymbolId symbol,
                          std::int64_t before, std::uint32_t count);
    std::optional<std::string_view> history_boundary(const kx_model::SymbolId& symbol, kx_model::Timeframe tf,
                                                     std::int64_t time, kx_model::AdjustmentMode adjustment);
    // Fills the cache with one page, or up to three for crypto intraday charts; results dropped.
    rt::Task<void> prefetch_history(kx_model::SymbolId symbol, kx_model::Timeframe tf, std::int64_t before,
                                    std::uint32_t count, std::uint32_t pages,
                                    kx_model::AdjustmentMode adjustment);
    // One page of older bars (at most 5000) with its minute volumes repaired.
    rt::Task<HubResult<history::HistoryPage>>
    history_page_before(kx_model::SymbolId symbol, kx_model::Timeframe tf, std::int64_t before,
                        std::uint32_t count, kx_model::AdjustmentMode adjustment, RequestPriority priority);

    // ---- minute volumes
    // Closed stored 5m parents with from <= time < to; empty on a store error.
    std::vector<kx_model::Bar> parent_volumes(const ProviderAdapter& adapter,
                                              const kx_model::SymbolId& symbol, std::int64_t from,
                                              std::int64_t to) const;
    std::vector<kx_model::Bar> reported_closed_minutes(std::string_view provider_id,
                                                       const kx_model::SymbolId& symbol, std::int64_t from,
                                                       std::int64_t to) const;
    bool verifies_minute_volume(const kx_model::SymbolId& symbol, kx_model::Timeframe tf) const;
    void reconcile_parents(const ProviderAdapter& adapter, const kx_model::SymbolId& symbol,
                           std::span<kx_model::Bar> minutes, std::span<const kx_model::Bar> parents) const;
    // Repairs minute volumes against stored parents only.
    void normalize_cached_volumes(const ProviderAdapter& adapter, const kx_model::SymbolId& symbol,
                                  kx_model::Timeframe tf, std::span<kx_model::Bar> bars) const;
    // Repairs minute volumes; with `fetch_missing`, missing regular-session parents are paged
    // in first. The bars belong to the caller until the task ends.
    rt::Task<void> normalize_volumes(AdapterPtr adapter, kx_model::SymbolId symbol, kx_model::Timeframe tf,
                                     std::vector<kx_model::Bar>& bars, bool fetch_missing);
    // The held minutes of the bucket a prepended page split, with their volumes repaired.
    std::vector<kx_model::Bar> volume_boundary_after_prepend(const kx_model::SymbolId& symbol,
                                                             kx_model::Timeframe tf,
                                                             std::string_view provider_id,
                                                             std::int64_t boundary,
                                                             std::span<const kx_model::Bar> page);

private:
    struct ReferenceCell {
        std::mutex mu;
        std::shared_ptr<const DailyReference> reference;
    };
    using DeltaCell = rt::OnceCell<HubResult<std::uint64_t>>;

    // The answer from the cell and the adapter alone (the cell locked), nullopt when the store
    // must be read or written.
    static std::optional<std::shared_ptr<const DailyReference>>
    reference_in_memory(ReferenceCell& cell, const ProviderAdapter& adapter,
                        const kx_model::SymbolId& symbol);

    // This service, keeping the hub alive, for the tasks that outlive a call.
    std::shared_ptr<HistoryService> shared() { return ctx_.share(*this); }
    history::HeldHistory held_history(const ProviderAdapter& adapter, const kx_model::SymbolId& symbol,
                                      const DailyReference* reference) const;
    rt::Task<HubResult<history::SharedBars>>
    fetch_history_page(BarRequest request, AdapterPtr adapter,
                       std::shared_ptr<history::HistoryFlight> flight);
    rt::Task<HubResult<std::uint64_t>> fill_delta(AdapterPtr adapter, kx_model::SymbolId symbol,
                                                  kx_model::Timeframe tf, std::int64_t from);
    // The daily reference looked up on the blocking pool, for async callers.
    rt::Task<HubResult<std::shared_ptr<const DailyReference>>>
    daily_reference_async(AdapterPtr adapter, kx_model::SymbolId symbol);

    HubContext& ctx_;
    // Shorthands of the context's parts.
    const std::shared_ptr<kx_storage::BarsStore>& store_ = ctx_.store();
    const std::shared_ptr<const Clock>& clock_ = ctx_.clock();
    const rt::Executor& executor_ = ctx_.executor();
    const LimiterMap& limiters_ = ctx_.limiters();

    std::mutex daily_references_mu_;
    std::unordered_map<history::ProviderSymbol, std::shared_ptr<ReferenceCell>, history::KeyHash>
        daily_references_;
    std::mutex history_flights_mu_;
    std::unordered_map<history::FlightKey, std::weak_ptr<history::HistoryFlight>, history::KeyHash>
        history_flights_;
    std::mutex delta_flights_mu_;
    std::unordered_map<history::DeltaKey, std::weak_ptr<DeltaCell>, history::KeyHash> delta_flights_;
    std::mutex action_locks_mu_;
    std::unordered_map<history::ProviderSymbol, std::weak_ptr<rt::AsyncMutex>, history::KeyHash>
        action_locks_;
    std::mutex action_retry_mu_;
    std::unordered_set<history::ProviderSymbol, history::KeyHash> action_retry_;
    FanOut<BusMessage> event_bus_{4096};
    // Drawing price-basis work per (delegate cache id, canonical symbol).
    rt::WeakKeyedMap<std::pair<std::string, std::string>, rt::AsyncMutex> basis_locks_;
};

} // namespace kx_datahub
