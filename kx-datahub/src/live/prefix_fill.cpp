// The two ways a pump turns base events into its own timeframe besides plain aggregation: the
// fill of a bucket's missing start, and the shared poll of the provider's native candles.

#include "history/pool.hpp"
#include "kx_datahub/aggregator.hpp"
#include "kx_datahub/budget.hpp"
#include "kx_datahub/history/flight.hpp"
#include "kx_datahub/hub/live_service.hpp"
#include "kx_datahub/live_aggregator.hpp"
#include "live_bars.hpp"

#include <algorithm>

namespace kx_datahub {

using kx_model::Bar;

// Supplies the base bars a bucket lacks before `t`, first from the store and then page by page
// from the provider. It reports no result: on_base runs the aggregator afterwards either way, and
// a bucket still lacking its start yields nothing there.
rt::Task<void> LiveService::fill_aggregate_prefix(kx_model::Timeframe base, AdapterPtr adapter,
                                                  kx_model::SymbolId symbol, BarAggregator& aggregator,
                                                  std::int64_t t) {
    auto missing = aggregator.missing_prefix(t);
    if (!missing) {
        co_return;
    }
    const std::string cache_id(adapter->cache_id());
    auto loading =
        history::detail::on_pool([store = store_, cache_id, symbol, base, from = missing->second, t] {
            return store->load_closed_bars(cache_id, symbol, base, from, t);
        });
    // A failed load is passed over, since the provider loop below asks for whatever is still
    // missing.
    if (auto stored = co_await std::move(loading)) {
        aggregator.seed_closed_sub_bars(missing->first, *stored);
    }
    const std::uint32_t page = std::max<std::uint32_t>(adapter->capabilities().max_bars_per_request, 1);
    for (;;) {
        // Read again on each pass, because the seeding before it may have filled the prefix or
        // moved its first missing bar.
        missing = aggregator.missing_prefix(t);
        if (!missing) {
            co_return;
        }
        const auto [bucket, from] = *missing;
        // Cut at `t`, so the bar of the event being handled is not requested. If an hourly bucket
        // lacks minutes from 10:12 and `t` is 10:20, the page covers 10:12 to 10:19.
        const std::int64_t end = hub::page_end(from, t, base, page);
        BarRequest request{symbol, base, page, from, end - 1};
        auto fetching = run_budgeted(limiters_, adapter, RequestPriority::Foreground,
                                     adapter->history_observation(std::move(request)));
        HubResult<ObservedHistory> observed = co_await std::move(fetching);
        // Gives up quietly; what was seeded so far stays in the aggregator.
        if (!observed) {
            co_return;
        }
        std::vector<Bar> bars = std::move(observed->bars);
        history::closed_before_live(bars, from, end, observed->complete_flags);
        // A stable sort keeps bars of equal time in the order the provider sent them.
        std::stable_sort(bars.begin(), bars.end(),
                         [](const Bar& a, const Bar& b) { return a.time < b.time; });
        aggregator.seed_closed_sub_bars(bucket, bars);
        // No progress means the provider lacks the first missing bar, and asking again would loop
        // forever on the same request.
        if (aggregator.missing_prefix(t) == missing) {
            co_return;
        }
        // The bars are already seeded, so the write's result is ignored: a failure does not stop
        // the fill. The closure takes copies because it runs on another thread.
        auto writing = history::detail::on_pool([store = store_, cache_id, symbol, base, bars, t] {
            return store->write_bar_snapshot(cache_id, symbol, base, bars, t);
        });
        (void)co_await std::move(writing);
    }
}

// Lets pumps that share a tail use one provider poll per base bar. The mutex is held across the
// poll, so a second pump arriving with the same bar waits, then finds it in tail.source and reuses
// the candles. Each caller passes its own `candles`, which turns the shared list into the events
// that caller still needs.
rt::Task<HubResult<std::vector<kx_model::InternalMarketEvent>>>
LiveService::native_equity_events(std::shared_ptr<SharedNativeTail> shared, AdapterPtr adapter,
                                  kx_model::SymbolId symbol, CandleTail& candles, kx_model::Timeframe tf,
                                  Bar base, bool closed) {
    auto locking = shared->mu.lock();
    rt::AsyncMutex::Guard guard = co_await std::move(locking);
    NativeTail& tail = shared->tail;
    // The closed flag is compared too, so the closing of a bar triggers a new poll even when its
    // values did not change.
    const bool polled =
        tail.source && tail.source->second == closed && detail::same_bar(tail.source->first, base);
    if (!polled) {
        // Background priority, unlike the foreground requests of gap repair and prefix fill.
        BarRequest request{symbol, tf, 3, std::nullopt, std::nullopt};
        auto polling = run_budgeted(limiters_, adapter, RequestPriority::Background,
                                    adapter->fetch_observed_bars(std::move(request)));
        HubResult<ObservedBars> observed = co_await std::move(polling);
        // An error leaves the shared tail untouched, with its old source, so the next caller polls
        // again instead of taking stale candles for fresh ones.
        if (!observed) {
            co_return hub_error(std::move(observed.error()));
        }
        // A polled bar dated beyond a live one is dropped like a streamed one.
        const std::int64_t latest = latest_live_bar_time(clock_->now_utc_ms(), tf);
        if (const auto n = std::erase_if(observed->bars, [&](const Bar& b) { return b.time > latest; })) {
            ctx_.record_future_times(adapter->cache_id(), n);
        }
        if (observed->bars.empty()) {
            co_return hub_error(DataHubError::network("Empty equity timeframe poll"));
        }
        // Candles, observation time and source are replaced together, after the checks above, so
        // that the source matches the poll it stands for.
        tail.bars = std::move(observed->bars);
        tail.as_of = observed->observed_through;
        tail.source = std::make_pair(base, closed);
    }
    // The newest candle is complete once the base bar's time or the provider's observation time
    // reaches its close. For a candle closing at 11:00, a base bar of 10:59 is not enough on its
    // own, but one of 11:00 is. Without a known close time it stays open.
    bool complete = false;
    if (!tail.bars.empty()) {
        if (auto close = adapter->candle_close_time(symbol, tf, tail.bars.back().time)) {
            const std::int64_t reference = tail.as_of ? std::max(base.time, *tail.as_of) : base.time;
            complete = reference >= *close;
        }
    }
    co_return candles.observe(symbol, tf, tail.bars, complete);
}

} // namespace kx_datahub
