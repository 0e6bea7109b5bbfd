/*
 * Evaluates a run's plans against one market bar event. evaluate_event merges the bar into the
 * window, rebuilds the series if history changed, takes samples, and lets decide tell live
 * evaluation from replay. Each eligible plan then advances on a copy of its state, which replaces
 * the old one only after commit has stored it. Store writes run on the blocking pool and are
 * awaited one at a time. Marks of plans whose state did not change gather in the cursor until a
 * closed bar flushes them.
 */
#include "plan_monitor/blocking.hpp"
#include "plan_monitor/worker.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kx_datahub/aggregator.hpp"
#include "kx_datahub/daily_reference.hpp"
#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_storage/sqlite_store.hpp"

namespace nuvor_desktop::plan_monitor {

namespace rt = kx_datahub::rt;
using kx_model::AdjustmentMode;
using kx_model::Bar;
using kx_rules::EvaluationMode;
using kx_rules::Stage;
using kx_storage::PlanRecord;

namespace {

bool same_bar(const Bar& a, const Bar& b) {
    // Exact comparison is intended: for a bar already closed, an identical repeat is ignored while
    // the slightest difference counts as a correction.
    return a.time == b.time && a.open == b.open && a.high == b.high && a.low == b.low && a.close == b.close &&
           a.volume == b.volume;
}

bool same_actions(const std::vector<kx_model::CorporateAction>& a,
                  const std::vector<kx_model::CorporateAction>& b) {
    return a == b;
}

bool same_factors(std::pair<double, double> a, std::pair<double, double> b) {
    return a.first == b.first && a.second == b.second; // a NaN differs
}

// A null snapshot reads as an empty one. The result is a reference, so the snapshot must stay held
// while it is used.
const kx_rules::ValueSnapshot& snapshot(const kx_rules::SharedSnapshot& s) {
    static const kx_rules::ValueSnapshot empty;
    return s ? *s : empty;
}

// Takes the hub's newer daily reference into the window; true when it rewrote the history the
// series was built from.
bool refresh_reference(MarketWindow& window, const std::optional<Bar>& previous, std::int64_t bar_time) {
    // A window that holds no reference never gains one here.
    if (!window.reference)
        return false;
    auto fresh = window.hub->current_reference(window.symbol);
    if (!fresh)
        return false;
    bool rewritten = false;
    if (window.adjustment != AdjustmentMode::None) {
        // Changed actions count as a rewrite under any adjustment. With equal actions, only Qfq
        // goes on to compare anchors.
        if (fresh != window.reference && !same_actions(fresh->actions(), window.actions)) {
            window.actions = fresh->actions();
            rewritten = true;
        } else if (window.adjustment == AdjustmentMode::Qfq) {
            const auto market = window.symbol.market();
            // The old anchor is taken at the bar that was last before this event, the new one at
            // the window's present last bar. A shift can thus come from fresh reference data or
            // from the window moving on. Reading bars.back() needs a non-empty window, and
            // evaluate_event calls this after the upsert.
            const std::int64_t before = previous ? previous->time : bar_time;
            const auto old_anchor =
                window.reference->anchor(before, window.timeframe, market, AdjustmentMode::Qfq);
            const auto new_anchor =
                fresh->anchor(window.bars.back().time, window.timeframe, market, AdjustmentMode::Qfq);
            if (!same_factors(old_anchor, new_anchor)) {
                window.actions = fresh->actions();
                rewritten = true;
            }
        }
    }
    // The newer reference is kept even when nothing was rewritten, so the next event compares
    // against it.
    window.reference = std::move(fresh);
    return rewritten;
}

// Whether the two snapshots hold finite values under the same references, which is all that
// decides whether a condition has its inputs.
bool same_inputs(const kx_rules::SharedSnapshot& a, const kx_rules::SharedSnapshot& b) {
    if (a == b)
        return true;
    const auto& x = snapshot(a);
    const auto& y = snapshot(b);
    // Each finite value of x must be finite in y, and equal counts then rule out extras in y. With
    // two finite references in x and the same two plus a third in y, the loop passes but 2 against
    // 3 gives false.
    std::size_t finite = 0;
    for (const auto& [ref, value] : x) {
        if (!std::isfinite(value))
            continue;
        ++finite;
        const auto it = y.find(ref);
        if (it == y.end() || !std::isfinite(it->second))
            return false;
    }
    return finite == static_cast<std::size_t>(std::count_if(
                         y.begin(), y.end(), [](const auto& entry) { return std::isfinite(entry.second); }));
}

// Keeps the readiness answers while the samples offer the same inputs; forgets them otherwise.
void follow_inputs(EntryReadiness& readiness, const kx_rules::series::Samples& samples) {
    // On a match the older snapshots stay stored. That is enough, because only which references
    // are finite matters, not their values.
    if (same_inputs(readiness.current, samples.current) &&
        same_inputs(readiness.previous_tick, samples.previous_tick) &&
        same_inputs(readiness.previous_close, samples.previous_close))
        return;
    readiness.ready.clear();
    readiness.current = samples.current;
    readiness.previous_tick = samples.previous_tick;
    readiness.previous_close = samples.previous_close;
}

// Whether the waiting plan's entry logic has its inputs in the samples (`previous` being the
// snapshot of its evaluation mode), worked out once per revision while the inputs stay alike.
bool entry_ready(EntryReadiness& readiness, const PlanRecord& record,
                 const kx_rules::series::Samples& samples, const kx_rules::SharedSnapshot& previous) {
    // The key is the revision alone, so a revision must be asked with the same sort of previous
    // snapshot each time; the caller picks it by the plan's evaluation mode.
    const auto [it, fresh] = readiness.ready.try_emplace(record.revision, false);
    if (fresh)
        it->second = record.plan.logic.has_inputs(snapshot(samples.current), snapshot(previous));
    return it->second;
}

// How one bar is evaluated: replay marks it as caught up on rather than seen live, and
// evaluated_at is the time handed to the plan.
struct Timing {
    bool replay = false;
    std::int64_t evaluated_at = 0;
};

// While the run is resuming, live_from follows the clock. Bars closing at or before it are
// replayed at their own close time, later ones are live at now. With live_from 1000, a close at
// 900 is replayed at 900 and a close at 1200 is live.
Timing decide(Run& run, bool recovered, bool closed, std::int64_t close_time, std::int64_t now) {
    if (run.resume)
        run.live_from = now;
    // Returns without clearing resume, so recovered bars leave the run resuming until the first
    // bar that is not recovered.
    if (recovered)
        return {true, close_time};
    if (close_time <= run.live_from) {
        run.resume = false;
        return {true, close_time};
    }
    if (run.resume) {
        run.resume = false;
        // The first bar after a resume that closes beyond now is live only if it is already marked
        // closed. One still forming is replayed, since part of it passed unobserved.
        return closed ? Timing{false, now} : Timing{true, close_time};
    }
    return {false, now};
}

rt::Task<MonitorResult> record_indeterminate(Run& run, const PlanRecord& record, std::int64_t since,
                                             std::int64_t at) {
    // The job captures copies, so the pool thread doesn't read run.plans.
    auto write = [store = run.monitor->store(), record, since, at]() -> MonitorResult {
        if (auto w = store->indeterminate(record, since, at); !w)
            return tl::unexpected(w.error().message());
        return {};
    };
    auto job = on_pool(std::move(write));
    co_return co_await std::move(job);
}

using CommitResult = tl::expected<std::optional<std::vector<kx_storage::HistoryItem>>, std::string>;

// Has three outcomes: an error text, an empty optional when the plan was saved anew and this
// result no longer applies, or the history items that were stored.
rt::Task<CommitResult> commit(Run& run, const PlanRecord& record, kx_rules::PlanState state,
                              std::vector<kx_rules::Signal> signals,
                              std::optional<kx_storage::EvaluationMarks> marks) {
    auto write = [store = run.monitor->store(), record, state = std::move(state),
                  signals = std::move(signals), marks]() -> CommitResult {
        auto stored = store->commit_evaluation(record, state, signals, marks);
        if (!stored)
            return tl::unexpected(stored.error().message());
        return std::move(*stored);
    };
    auto job = on_pool(std::move(write));
    co_return co_await std::move(job);
}

} // namespace

// Stops at the first failed rebuild or write; plans handled before it keep their new state.
// finished is written only when the event runs to the end, so the caller must set it beforehand.
rt::Task<MonitorResult> evaluate_event(Run& run, kx_model::InternalMarketEvent event, bool recovered,
                                       bool& finished) {
    using Event = kx_model::InternalMarketEvent;
    Bar bar;
    bool closed = false;
    if (const auto* updated = std::get_if<Event::BarUpdated>(&event.value)) {
        bar = updated->bar;
    } else if (const auto* done = std::get_if<Event::BarClosed>(&event.value)) {
        bar = done->bar;
        closed = true;
    } else {
        co_return MonitorResult{};
    }
    if (!kx_rules::series::bar_sane(bar))
        co_return MonitorResult{};

    MonitoringCursor& cursor = run.cursor;
    const auto& monitor = run.monitor;
    const auto& hub = monitor->hub();
    const kx_rules::Scope& scope = run.scope;
    // A copy, because the upsert below can replace the window's last bar.
    std::optional<Bar> previous;
    if (!cursor.window->bars.empty())
        previous = cursor.window->bars.back();

    // The first bar of a later trading day on this market rebuilds drawings and series, as of that
    // bar's time, before the bar enters the window.
    if (scope.symbol.market() == kx_model::Market::Cn && previous &&
        kx_datahub::equity_bucket(previous->time, kx_model::Timeframe::D1, kx_model::Market::Cn) <
            kx_datahub::equity_bucket(bar.time, kx_model::Timeframe::D1, kx_model::Market::Cn)) {
        auto rebuilding = rebuild_drawings_and_series(run, bar.time);
        if (auto r = co_await std::move(rebuilding); !r)
            co_return r;
    }
    MarketWindow& window = *cursor.window;
    bool rewritten = window.upsert(bar);
    // Called even if the upsert already reported a rewrite, since the newer reference must be
    // taken in either case.
    if (refresh_reference(window, previous, bar.time))
        rewritten = true;
    // A rewrite ends the event after the rebuild: no plan is evaluated on this bar update.
    if (rewritten) {
        auto rebuilding = rebuild_series(run);
        co_return co_await std::move(rebuilding);
    }
    // This bar has already been closed. A changed version corrects the series but doesn't evaluate
    // the plans a second time.
    if (cursor.closed_bar == bar.time) {
        if (previous && same_bar(*previous, bar))
            co_return MonitorResult{};
        auto rebuilding = rebuild_series(run);
        co_return co_await std::move(rebuilding);
    }
    if (previous && bar.time < previous->time)
        co_return MonitorResult{};
    if (closed)
        cursor.closed_bar = bar.time;

    const auto samples = window.observe(*run.series, bar, closed);
    if (!samples)
        co_return MonitorResult{};
    // Tested only after observe, so the series still takes in the bar that the plans skip.
    if (run.skip_bar == bar.time)
        co_return MonitorResult{};

    const std::int64_t close_time = hub->candle_close_time(scope.symbol, scope.timeframe, bar.time);
    const std::int64_t now = monitor->now_ms();
    const Timing timing = decide(run, recovered, closed, close_time, now);

    follow_inputs(run.readiness, *samples);
    // Whether the current minute lies in the scope's sessions: the same for every plan of the run.
    const bool forming_in_session =
        closed || timing.replay ||
        hub->includes_session(scope.symbol, kx_model::Timeframe::M1, now, scope.session);
    for (auto& record : run.plans) {
        const auto armed = cursor.arming.find(record.revision);
        // A plan ignores bars closed by the time it was armed: armed at 1000, it skips a close at
        // 1000 and considers one at 1060.
        if (armed != cursor.arming.end() && close_time <= armed->second)
            continue;
        const bool managing = record.state.stage == Stage::Managing;
        const auto& plan = record.plan;
        if (timing.replay) {
            // Such plans depend on the path inside the bar, which a replay doesn't have. The span
            // is recorded as indeterminate and the state stays as it was. It ends no later than
            // now: close 1200 and now 1100 give 1100.
            if (plan.evaluation_mode == EvaluationMode::OnTick || managing) {
                auto recording = record_indeterminate(run, record, bar.time, std::min(close_time, now));
                if (auto r = co_await std::move(recording); !r)
                    co_return r;
                continue;
            }
            // A waiting plan that evaluates on bar close can be replayed, but only from a closed
            // bar.
            if (!closed)
                continue;
        } else if (!forming_in_session) {
            continue;
        }
        // Tells whether the plan had its inputs, which decides the marks. A live plan without them
        // still advances; only a replay skips it.
        bool ready = false;
        if (managing) {
            ready = record.state.managing_inputs_ready(plan, *samples);
        } else if (record.state.stage == Stage::Waiting) {
            if (plan.evaluation_mode == EvaluationMode::OnBarClose) {
                if (!closed)
                    continue;
                ready = entry_ready(run.readiness, record, *samples, samples->previous_close);
            } else {
                if (!samples->changed)
                    continue;
                ready = entry_ready(run.readiness, record, *samples, samples->previous_tick);
            }
            if (!ready && timing.replay)
                continue;
        }
        // Advancing a copy keeps the record unchanged if the commit fails or is turned down.
        kx_rules::PlanState next = record.state;
        auto signals = next.advance(plan, *samples, timing.evaluated_at);
        for (auto& s : signals)
            s.recovered = timing.replay;
        if (next == record.state) {
            // With no state change there is nothing to commit, so the marks wait here; a later
            // update of the same revision overwrites them.
            if (ready)
                cursor.pending[record.revision] = kx_storage::EvaluationMarks{now, bar.time};
            continue;
        }
        std::optional<kx_storage::EvaluationMarks> marks;
        if (ready)
            marks = kx_storage::EvaluationMarks{now, bar.time};
        auto committing = commit(run, record, next, std::move(signals), marks);
        auto stored = co_await std::move(committing);
        if (!stored)
            co_return tl::unexpected(std::move(stored.error()));
        if (!*stored)
            continue; // the plan was saved anew meanwhile: its new list is on its way
        // The commit carried newer marks, so a waiting older one must not be flushed after it.
        if (ready)
            cursor.pending.erase(record.revision);
        if (record.state.stage != Stage::Completed && next.stage == Stage::Completed)
            monitor->plan_completed();
        // Replaced before the callbacks run, so signals are announced only once stored and
        // reflected in the record.
        record.state = std::move(next);
        ++record.progress;
        const auto& items = **stored;
        // Replayed items go out as one batch, live ones singly.
        if (timing.replay) {
            if (!items.empty() && monitor->on_recovered())
                monitor->on_recovered()(items);
        } else if (monitor->on_signal()) {
            for (const auto& item : items)
                monitor->on_signal()(item);
        }
    }

    // Waiting marks are written once per closed bar instead of on each tick.
    if (closed) {
        auto flushing = flush_evaluations(monitor, cursor.pending);
        if (auto r = co_await std::move(flushing); !r)
            co_return r;
    }
    // Removal waits until here because the loop above walks run.plans by reference.
    std::erase_if(run.plans, [](const PlanRecord& r) { return r.state.stage == Stage::Completed; });
    finished = run.plans.empty();
    co_return MonitorResult{};
}

} // namespace nuvor_desktop::plan_monitor
