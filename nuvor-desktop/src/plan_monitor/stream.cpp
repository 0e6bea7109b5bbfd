/*
 * Runs one pass of a worker over the market stream of its scope. stream() takes the candle window
 * from the cursor or warms a new one, subscribes to the hub, reads the plans, builds the series
 * and then serves whichever source is ready: flush tick, plan list, symbol commit, live status or
 * market event. Each of these steps needs the one before it. The cursor belongs to the caller, so
 * window, arming times and unwritten marks outlast a failed run, while Run lasts for one. A
 * success means there is nothing left to watch; an error asks the caller to start again.
 */
#include "plan_monitor/blocking.hpp"
#include "plan_monitor/worker.hpp"

#include <algorithm>
#include <utility>

#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/channel.hpp"
#include "kx_datahub/rt/interval.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_datahub/rt/select.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/sync_bus.hpp"

namespace nuvor_desktop::plan_monitor {

namespace rt = kx_datahub::rt;
using kx_datahub::PlanMarketEvent;
using kx_rules::EvaluationMode;
using kx_rules::Stage;
using kx_storage::PlanRecord;

namespace {

// Used both when the live status channel closes and when the event queue has nothing to give after
// waking; supervise then shows this text as the worker's phase.
constexpr std::string_view kDisconnected = "Market stream disconnected";

// Reads all plans from the store on the pool and keeps the watchable ones of this scope. Within
// the loop the received plan list is only the signal to read again here, so run.plans comes from
// the store each time.
rt::Task<tl::expected<std::vector<PlanRecord>, std::string>>
load_eligible(std::shared_ptr<PlanMonitor> monitor, kx_rules::Scope scope) {
    auto read = [store = monitor->store(), scope]() -> tl::expected<std::vector<PlanRecord>, std::string> {
        auto plans = store->plans();
        if (!plans)
            return tl::unexpected(plans.error().message());
        std::erase_if(*plans,
                      [&](const PlanRecord& r) { return !(r.plan.scope == scope) || !is_watchable(r); });
        // The store's result carries another error type, so the list is moved out of it into a new
        // result.
        return std::move(*plans);
    };
    auto job = on_pool(std::move(read));
    co_return co_await std::move(job);
}

// The hub's history is turned into a window for the scope; a failure of either step comes back as
// text and leaves the caller's window untouched.
rt::Task<WindowResult> warm_window(std::shared_ptr<PlanMonitor> monitor, kx_rules::Scope scope) {
    auto warming =
        monitor->hub()->warm_headless_history(scope.symbol, scope.timeframe, scope.adjustment, true);
    auto outcome = co_await std::move(warming);
    if (!outcome)
        co_return tl::unexpected(outcome.error().message());
    auto building = new_market_window(std::move(*outcome), scope, monitor);
    co_return co_await std::move(building);
}

// The lock is the one record_phase_async holds while it works out the display phases, so it sees
// the phase before or after this change.
void write_phase(WorkerStatus& status, bool live) {
    std::lock_guard lock(status.mu);
    status.value.phase = live ? "LIVE" : "WAITING";
}

// A span of closed bars the hub could not recover: recorded per plan, then the window is warmed
// anew without the bars at or after the gap's end, whose first bar is observed but not evaluated.
rt::Task<MonitorResult> handle_gap(Run& run, std::int64_t since, std::int64_t at) {
    // The lambda owns copies of the plan list and the store pointer, so the pool thread does not
    // touch the run.
    auto record = [store = run.monitor->store(), plans = run.plans, since, at]() -> MonitorResult {
        for (const auto& r : plans) {
            // The first failed write ends the loop and the run; plans later in the list are then
            // left without a mark.
            if (auto w = store->incomplete_history(r.revision, since, at); !w)
                return tl::unexpected(w.error().message());
            // A plan evaluated on ticks, or one in the Managing stage, gets this second mark over
            // the same span; the others get only the one above.
            if (r.plan.evaluation_mode == EvaluationMode::OnTick || r.state.stage == Stage::Managing)
                if (auto w = store->indeterminate(r, since, at); !w)
                    return tl::unexpected(w.error().message());
        }
        return {};
    };
    auto job = on_pool(std::move(record));
    if (auto recorded = co_await std::move(job); !recorded)
        co_return recorded;
    auto warming = warm_window(run.monitor, run.scope);
    auto window = co_await std::move(warming);
    if (!window)
        co_return tl::unexpected(std::move(window.error()));
    // Fresh history may reach past the gap. With bars at 100, 160, 220 and 280 and a gap ending at
    // 220, the bars 100 and 160 stay, and 220 is left to be the first one observed.
    std::erase_if(window->bars, [&](const kx_model::Bar& b) { return b.time >= at; });
    run.cursor.window = std::move(*window);
    // The old series was built over the window just replaced, so it must be renewed before the
    // next event is evaluated.
    auto rebuilding = rebuild_series(run);
    if (auto r = co_await std::move(rebuilding); !r)
        co_return r;
    // The last closed bar belonged to the old window. With live_from at the close of the bar `at`,
    // that bar itself still counts as a replay and the bars that close later are live; skip_bar
    // keeps it from being evaluated. The restart rule is switched off because skip_bar now decides
    // about the first bar.
    run.cursor.closed_bar.reset();
    run.skip_bar = at;
    run.live_from = run.monitor->hub()->candle_close_time(run.scope.symbol, run.scope.timeframe, at);
    run.resume = false;
    co_return MonitorResult{};
}

} // namespace

// The cursor must already hold a window, which is read here without a check. The new series spans
// all its bars and replaces the old one only on success.
rt::Task<MonitorResult> rebuild_series(Run& run) {
    const MarketWindow& window = *run.cursor.window;
    auto building = build_series(window, run.plans, run.drawings, window.bars.size(), run.monitor);
    auto series = co_await std::move(building);
    if (!series)
        co_return tl::unexpected(std::move(series.error()));
    run.series.emplace(std::move(*series));
    co_return MonitorResult{};
}

// Drawings come first because the series is built from run.drawings. If loading them fails, both
// the old drawings and the old series stay in place.
rt::Task<MonitorResult> rebuild_drawings_and_series(Run& run, std::optional<std::int64_t> reference_time) {
    auto loading = drawings_for(reference_time, run.monitor, run.scope, run.plans);
    auto drawings = co_await std::move(loading);
    if (!drawings)
        co_return tl::unexpected(std::move(drawings.error()));
    run.drawings = std::move(*drawings);
    auto rebuilding = rebuild_series(run);
    co_return co_await std::move(rebuilding);
}

rt::Task<MonitorResult>
flush_evaluations(std::shared_ptr<PlanMonitor> monitor,
                  std::unordered_map<std::int64_t, kx_storage::EvaluationMarks>& pending) {
    if (pending.empty())
        co_return MonitorResult{};
    // The marks are moved aside before the wait, so anything added to pending during the write
    // stays separate from this batch.
    kx_storage::EvaluationMarksByRevision taken(pending.begin(), pending.end());
    pending.clear();
    // The job owns the marks and hands them back beside the store's answer; without that a refused
    // write would leave nothing to put back.
    auto write = [store = monitor->store(), marks = std::move(taken)]() mutable {
        auto written = store->evaluated_batch(marks);
        return std::make_pair(std::move(written), std::move(marks));
    };
    auto job = rt::spawn_blocking(std::move(write));
    // Two failures are told apart: the outer result says that the job itself did not finish, its
    // first member that the store refused the batch.
    auto done = co_await std::move(job);
    if (!done)
        co_return tl::unexpected(std::move(done.error())); // the marks went with the job
    // If the refused batch held revisions 7 and 8 and pending has gained a new mark for 7,
    // try_emplace leaves that one alone and puts back only 8.
    if (!done->first) {
        // Kept for the next flush; marks of newer evaluations meanwhile win.
        for (const auto& [revision, marks] : done->second)
            pending.try_emplace(revision, marks);
        co_return tl::unexpected(done->first.error().message());
    }
    co_return MonitorResult{};
}

// Both `plans` and `cursor` are references kept across suspensions, so the caller must keep them
// alive until the task ends; supervise does so by awaiting it in the frame that owns them.
rt::Task<MonitorResult> stream(std::shared_ptr<PlanMonitor> monitor, kx_rules::Scope scope,
                               PlanReceiver& plans, std::shared_ptr<WorkerStatus> status,
                               MonitoringCursor& cursor) {
    const auto& hub = monitor->hub();
    // Subscribed before the drawings are loaded, so a commit during the set-up is still waiting
    // when the loop starts and leads to a rebuild.
    auto symbols = monitor->sync_bus()->subscribe_committed_symbols();
    Run run{monitor, scope, cursor};
    // A window already in the cursor was left by a failed run, which makes this one a restart.
    run.resume = cursor.window.has_value();
    if (!cursor.window) {
        auto warming = warm_window(monitor, scope);
        auto window = co_await std::move(warming);
        if (!window)
            co_return tl::unexpected(std::move(window.error()));
        // The earliest evaluated bar among the plans decides, so that the plan furthest behind
        // misses nothing. With 300, 240 and a plan without one, the result is 240.
        std::optional<std::int64_t> evaluated;
        for (const auto& r : plans.borrow().records)
            if (r.evaluated_bar && (!evaluated || *r.evaluated_bar < *evaluated))
                evaluated = r.evaluated_bar;
        // The window is cut back to end at that bar, and the run counts as resumed. With bars 180,
        // 240, 300 and 360 and the mark at 240, the bars 180 and 240 remain. If no bar has exactly
        // that time, the window stays whole and resume stays false. The search needs the bars in
        // ascending time.
        if (evaluated) {
            auto& bars = window->bars;
            const auto it =
                std::lower_bound(bars.begin(), bars.end(), *evaluated,
                                 [](const kx_model::Bar& b, std::int64_t t) { return b.time < t; });
            if (it != bars.end() && it->time == *evaluated) {
                bars.erase(std::next(it), bars.end());
                run.resume = true;
            }
        }
        cursor.window = std::move(*window);
    }
    // Tells the hub with which bar the window ends; an empty window gives none.
    std::optional<kx_model::Bar> last;
    if (!cursor.window->bars.empty())
        last = cursor.window->bars.back();

    // The queue is bounded, and its sender moves into the hub, so this side keeps only the
    // receiver.
    auto [queue_tx, queue] = rt::channel<PlanMarketEvent>(kx_datahub::Subscriber::plan_capacity);
    // Where the hub has no native prices for the scope's adjustment, the subscription asks for
    // unadjusted ones, although the window was warmed with the scope's adjustment.
    const auto basis = hub->native_price_basis(scope.symbol, scope.adjustment)
                           ? scope.adjustment
                           : kx_model::AdjustmentMode::None;
    auto subscribing = hub->subscribe_plan(scope.symbol, scope.timeframe, basis, std::move(queue_tx), last);
    auto subscribed = co_await std::move(subscribing);
    if (!subscribed)
        co_return tl::unexpected(subscribed.error().message());
    // Held until the run returns, because `live` below refers into it.
    kx_datahub::HubSubscription sub = std::move(*subscribed);

    // The plans are read after subscribing, so market events that arrive during this read and the
    // building of the series wait in the queue.
    auto loading = load_eligible(monitor, scope);
    auto loaded = co_await std::move(loading);
    if (!loaded)
        co_return tl::unexpected(std::move(loaded.error()));
    run.plans = std::move(*loaded);
    sync_arming_times(cursor.arming, run.plans, monitor->now_ms());
    // An empty list is a normal end, not a failure, so the caller does not back off.
    if (run.plans.empty())
        co_return MonitorResult{};
    auto rebuilding = rebuild_drawings_and_series(run, cursor.window->last_time());
    if (auto r = co_await std::move(rebuilding); !r)
        co_return r;

    rt::IntervalTicks ticks(hub->executor(), hub->clock(), monitor->timing().flush_interval);
    {
        std::lock_guard lock(status->mu);
        status->value.activity = sub.activity;
    }
    if (!sub.live)
        co_return tl::unexpected(std::string("Missing market stream status"));
    auto& live = *sub.live;
    // Reading the value also marks it as seen, so the loop wakes only for a later change.
    write_phase(*status, live.borrow_and_update());
    // Not marked as first, even at the start of a run: worker_task has already written the
    // starting heartbeat.
    auto recording = record_phase_async(monitor, run.plans, status, false);
    if (auto r = co_await std::move(recording); !r)
        co_return r;

    for (;;) {
        // The position in this list is the number tested below, with the market queue, the last,
        // handled by the final else. A source put in between shifts the branches after it.
        std::vector<rt::WaitSource> sources{ticks.ticks(), plans.changes(), symbols.arrivals(),
                                            live.changes(), queue.arrivals()};
        auto waiting = rt::first_ready(std::move(sources));
        const std::size_t ready = co_await std::move(waiting);
        if (ready == 0) {
            ticks.take();
            auto flushing = flush_evaluations(monitor, cursor.pending);
            if (auto r = co_await std::move(flushing); !r)
                co_return r;
        } else if (ready == 1) {
            // Remembered before the flush, so that buffered marks are still written when the
            // channel has closed.
            const bool gone = plans.is_closed();
            (void)plans.borrow_and_update();
            // Flushed before the plans are read again, so the reloaded records already carry the
            // evaluations made so far.
            auto flushing = flush_evaluations(monitor, cursor.pending);
            if (auto r = co_await std::move(flushing); !r)
                co_return r;
            if (gone)
                co_return MonitorResult{};
            auto reloading = load_eligible(monitor, scope);
            auto reloaded = co_await std::move(reloading);
            if (!reloaded)
                co_return tl::unexpected(std::move(reloaded.error()));
            run.plans = std::move(*reloaded);
            sync_arming_times(cursor.arming, run.plans, monitor->now_ms());
            if (run.plans.empty())
                co_return MonitorResult{};
            auto rebuilding_all = rebuild_drawings_and_series(run, cursor.window->last_time());
            if (auto r = co_await std::move(rebuilding_all); !r)
                co_return r;
        } else if (ready == 2) {
            auto got = symbols.try_recv();
            if (!got)
                continue;
            // A commit matters only for this scope's symbol. A receiver that lagged has lost
            // messages and cannot tell whether its symbol was among them, so it rebuilds as well.
            bool rebuild = false;
            if (*got)
                rebuild = **got == scope.symbol;
            else if (got->error().kind == rt::BroadcastError::Kind::Lagged)
                rebuild = true;
            else
                co_return MonitorResult{}; // the bus is gone
            if (rebuild) {
                auto rebuilding_all = rebuild_drawings_and_series(run, cursor.window->last_time());
                if (auto r = co_await std::move(rebuilding_all); !r)
                    co_return r;
            }
        } else if (ready == 3) {
            // Losing the status is an error rather than an end, which makes the caller start the
            // stream again.
            if (live.is_closed())
                co_return tl::unexpected(std::string(kDisconnected));
            write_phase(*status, live.borrow_and_update());
            auto phase = record_phase_async(monitor, run.plans, status, false);
            if (auto r = co_await std::move(phase); !r)
                co_return r;
        } else {
            auto item = queue.try_recv();
            if (!item)
                co_return tl::unexpected(std::string(kDisconnected));
            if (auto* gap = std::get_if<PlanMarketEvent::Gap>(&item->value)) {
                auto handling = handle_gap(run, gap->from, gap->to);
                if (auto r = co_await std::move(handling); !r)
                    co_return r;
                continue;
            }
            auto& event = std::get<PlanMarketEvent::Event>(item->value);
            bool finished = false;
            // The catch_up flag becomes evaluate_event's `recovered`; `finished` reports that no
            // plan is left, which ends the run as a success.
            auto evaluating = evaluate_event(run, std::move(event.event), event.catch_up, finished);
            if (auto r = co_await std::move(evaluating); !r)
                co_return r;
            if (finished)
                co_return MonitorResult{};
        }
    }
}

} // namespace nuvor_desktop::plan_monitor
