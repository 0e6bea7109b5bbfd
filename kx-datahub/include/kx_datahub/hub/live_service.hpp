#pragma once

// The hub's live side: at most one provider subscription per (cache id, symbol, base
// timeframe), fanned out to one subscriber pump per chart or plan that watches the series; the
// repair of the gaps a pump sees, the fill of a bucket's missing start and the shared poll of a
// provider's native candles.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kx_datahub/error.hpp"
#include "kx_datahub/hub/context.hpp"
#include "kx_datahub/hub/live.hpp"
#include "kx_datahub/hub/subscriber.hpp"
#include "kx_datahub/provider.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_datahub/rt/semaphore.hpp"
#include "kx_model/adjustment.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/market_event.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"

namespace kx_datahub {

class BarAggregator;
class CandleTail;
class HistoryService;
class QuoteService;

class LiveService {
public:
    LiveService(HubContext& context, HistoryService& history, QuoteService& quotes);
    LiveService(const LiveService&) = delete;
    LiveService& operator=(const LiveService&) = delete;
    // Closes every upstream, which ends the pumps that still run.
    ~LiveService();

    HubContext& context() const noexcept { return ctx_; }
    HistoryService& history() const noexcept { return history_; }

    // A chart's live bars of `tf` after its snapshot, whose last bar is `snapshot`: one shared
    // upstream per series, one subscriber pump per call. Fails before any task has started.
    rt::Task<HubResult<HubSubscription>> subscribe_after_snapshot(kx_model::SymbolId symbol,
                                                                  kx_model::Timeframe tf,
                                                                  kx_model::AdjustmentMode adjustment,
                                                                  Subscriber::ChartQueue queue,
                                                                  std::optional<kx_model::Bar> snapshot);
    // The plan monitor's twin: no replay, no hub bus; `last_bar` is the plan window's last bar.
    rt::Task<HubResult<HubSubscription>> subscribe_plan(kx_model::SymbolId symbol, kx_model::Timeframe tf,
                                                        kx_model::AdjustmentMode adjustment,
                                                        Subscriber::PlanQueue queue,
                                                        std::optional<kx_model::Bar> last_bar);

    // ---- the upstream map, the per-key open locks, the counters and the repair flights
    const std::shared_ptr<UpstreamMap>& upstreams() const noexcept { return upstreams_; }
    // The key's open lock: the one a subscribe still holds, or a new one (dead entries are
    // pruned, as the repair cells are).
    std::shared_ptr<rt::AsyncMutex> open_lock_for(const UpstreamKey& key);
    // The number of open-lock entries kept, dead ones included until the next prune.
    std::size_t open_lock_count();
    std::uint64_t next_upstream_id() noexcept { return upstream_counter_.fetch_add(1); }
    std::uint64_t next_subscriber_id() noexcept { return subscriber_counter_.fetch_add(1); }
    std::size_t active_upstream_count() const;
    // The number of subscriber pumps attached to the key's entry; 0 without one.
    std::uint64_t subscriber_count(const UpstreamKey& key) const;
    // Removes the entries `drop` selects. They are moved out under the map's mutex and dropped
    // after it, which stops their feeds; their pumps then see the fan-out close.
    void remove_upstreams_if(const std::function<bool(const UpstreamKey&, const UpstreamEntry&)>& drop);
    // The shared repair cell of the key: the live one, or a new one (dead entries are pruned).
    std::shared_ptr<RepairCell> repair_cell(const RepairKey& key);

    // ---- what the pumps ask for
    // The closed bars between a pump's last bar and a live bar, fetched once for every pump
    // that asks for the same range at the same time, and merged into the store.
    rt::Task<HubResult<std::vector<kx_model::Bar>>>
    recover_closed_range(AdapterPtr adapter, kx_model::SymbolId symbol, kx_model::Timeframe tf,
                         std::int64_t from, bool from_closed, std::int64_t to);
    rt::Task<HubResult<std::vector<kx_model::Bar>>> repair_range(AdapterPtr adapter,
                                                                 kx_model::SymbolId symbol,
                                                                 kx_model::Timeframe tf, std::int64_t from,
                                                                 bool from_closed, std::int64_t to);
    // Seeds the aggregator's current bucket with the base bars before `t`, store first, then
    // provider; never fails. The aggregator belongs to the caller until the task ends.
    rt::Task<void> fill_aggregate_prefix(kx_model::Timeframe base, AdapterPtr adapter,
                                         kx_model::SymbolId symbol, BarAggregator& aggregator,
                                         std::int64_t t);
    // The requested-timeframe events one base event gives through the upstream's native tail:
    // one provider poll per base event, shared by the pumps of the tail. The candle tail
    // belongs to the caller until the task ends.
    rt::Task<HubResult<std::vector<kx_model::InternalMarketEvent>>>
    native_equity_events(std::shared_ptr<SharedNativeTail> tail, AdapterPtr adapter,
                         kx_model::SymbolId symbol, CandleTail& candles, kx_model::Timeframe tf,
                         kx_model::Bar base, bool closed);

private:
    // This service, keeping the hub alive, for the tasks that outlive a call.
    std::shared_ptr<LiveService> shared() { return ctx_.share(*this); }
    // Joins or opens the series' upstream and starts the subscriber's pump.
    static rt::Task<HubResult<HubSubscription>>
    subscribe_to(std::shared_ptr<LiveService> live, kx_model::SymbolId symbol, kx_model::Timeframe requested,
                 kx_model::AdjustmentMode adjustment, Subscriber subscriber, bool chart,
                 std::optional<kx_model::Bar> snapshot);

    HubContext& ctx_;
    HistoryService& history_;
    QuoteService& quotes_;
    // Shorthands of the context's parts.
    const std::shared_ptr<kx_storage::BarsStore>& store_ = ctx_.store();
    const std::shared_ptr<const Clock>& clock_ = ctx_.clock();
    const LimiterMap& limiters_ = ctx_.limiters();

    std::shared_ptr<UpstreamMap> upstreams_ = std::make_shared<UpstreamMap>();
    std::mutex open_locks_mu_;
    std::unordered_map<UpstreamKey, std::weak_ptr<rt::AsyncMutex>, UpstreamKeyHash> open_locks_;
    std::atomic<std::uint64_t> upstream_counter_{1};
    std::atomic<std::uint64_t> subscriber_counter_{1};
    std::mutex repairs_mu_;
    std::unordered_map<RepairKey, std::weak_ptr<RepairCell>, RepairKeyHash> repairs_;
};

} // namespace kx_datahub
