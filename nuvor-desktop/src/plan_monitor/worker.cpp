/*
 * Keeps one monitor worker going for as long as its plan channel is open. worker_task writes a
 * starting heartbeat and then spawns two loops: supervise runs the stream again and again, and
 * observe_coverage writes heartbeats at an interval. They share the WorkerStatus, whose mutex
 * guards the phase that supervise and the stream set and that record_phase_async reads. Each loop
 * has its own plan receiver, and the end of either one ends the worker.
 */
#include "plan_monitor/worker.hpp"
#include "plan_monitor/blocking.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/interval.hpp"
#include "kx_datahub/rt/notify.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/diagnostics.hpp"

namespace nuvor_desktop::plan_monitor {

namespace rt = kx_datahub::rt;
using kx_storage::PlanRecord;

// The arguments are taken by value, so the list stays valid while the task is suspended, whatever
// becomes of the receiver it was borrowed from. One `now` serves all plans, giving them the same
// heartbeat time.
rt::Task<MonitorResult> record_phase_async(std::shared_ptr<PlanMonitor> monitor,
                                           std::vector<PlanRecord> plans,
                                           std::shared_ptr<WorkerStatus> status, bool first) {
    const std::int64_t now = monitor->now_ms();
    // The phases are worked out under the lock and written after it is released, so a slow store
    // does not hold up those who set the phase.
    std::vector<std::pair<std::int64_t, std::string>> phases;
    {
        std::lock_guard lock(status->mu);
        for (const auto& r : plans)
            phases.emplace_back(r.revision, monitor->coverage_phase(r.plan.scope, status->value, now));
    }
    if (phases.empty())
        co_return MonitorResult{};
    auto write = [store = monitor->store(), phases = std::move(phases), now, first]() -> MonitorResult {
        // Stops at the first heartbeat that fails; the plans after it get none in this round.
        for (const auto& [revision, phase] : phases)
            if (auto beat = store->heartbeat(revision, phase, now, first); !beat)
                return tl::unexpected(beat.error().message());
        return {};
    };
    auto job = on_pool(std::move(write));
    co_return co_await std::move(job);
}

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// The phase is either a fixed word or the text of a failure, which is how an error reaches the
// heartbeats.
void set_phase(WorkerStatus& status, std::string phase) {
    std::lock_guard lock(status.mu);
    status.value.phase = std::move(phase);
}

// Waits the back-off or until the plan list changes; false when the channel closed.
rt::Task<bool> back_off(std::shared_ptr<PlanMonitor> monitor, PlanReceiver& plans,
                        std::chrono::milliseconds wait) {
    auto sleeping = monitor->hub()->clock()->sleep_for(wait);
    auto changing = plans.changed();
    // Whichever finishes first cancels the other. Index 1 is the plan list, whose result is
    // already false for a closed channel; after the sleep the channel has to be asked separately.
    auto woke = co_await (std::move(sleeping) || std::move(changing));
    if (woke.index() == 1)
        co_return std::get<1>(woke);
    co_return !plans.is_closed();
}

// Keeps the stream running, restarting it after a failure with a back-off that doubles up to its
// maximum and is never reset; after a normal end, reconciles and waits for a new plan list.
rt::Task<void> supervise(std::shared_ptr<PlanMonitor> monitor, PlanReceiver plans,
                         std::shared_ptr<WorkerStatus> status) {
    const auto& timing = monitor->timing();
    auto backoff = timing.backoff;
    // Lives outside the loop, so after a failure the next stream finds the window, the arming
    // times and the marks not yet written.
    MonitoringCursor cursor;
    sync_arming_times(cursor.arming, plans.borrow().records, monitor->now_ms());
    for (;;) {
        if (plans.is_closed())
            co_return;
        // A copy, since the channel may take a new list while the stream runs.
        const PlanList current = plans.borrow();
        if (current.records.empty())
            co_return;
        // The first record stands for the whole list, which is expected to share one scope; the
        // check above makes front() valid.
        const kx_rules::Scope scope = current.records.front().plan.scope;
        auto running = stream(monitor, scope, plans, status, cursor);
        MonitorResult ran = co_await std::move(running);
        if (!ran) {
            // Set before the heartbeat, so that it carries the failure. A heartbeat that fails as
            // well is ignored, because the restart matters more.
            set_phase(*status, std::move(ran.error()));
            auto recording = record_phase_async(monitor, plans.borrow().records, status, false);
            (void)co_await std::move(recording);
            auto waiting = back_off(monitor, plans, backoff);
            if (!co_await std::move(waiting))
                co_return;
            // With a back-off of 1 s and a maximum of 5 s the waits are 1, 2, 4, 5 and 5 s.
            backoff = std::min(backoff * 2, timing.max_backoff);
            continue;
        }
        // The next plan list may have another scope, for which the old window would be wrong.
        cursor = MonitoringCursor{};
        set_phase(*status, "IDLE");
        if (plans.is_closed())
            co_return;
        // A failed reconciliation is only logged; the loop still goes on to wait for the next plan
        // list.
        auto reconciling = monitor->reconcile_async();
        if (auto r = co_await std::move(reconciling); !r)
            diag(fmt::format("plan reconciliation: {}", r.error()));
        auto changing = plans.changed();
        if (!co_await std::move(changing))
            co_return;
    }
}

// Records the phase of every plan every coverage interval and after every plan-list change.
rt::Task<void> observe_coverage(std::shared_ptr<PlanMonitor> monitor, PlanReceiver plans,
                                std::shared_ptr<WorkerStatus> status) {
    rt::Interval interval(monitor->hub()->clock(), monitor->timing().coverage_interval);
    for (;;) {
        auto ticking = interval.tick();
        auto changing = plans.changed();
        auto woke = co_await (std::move(ticking) || std::move(changing));
        // Only a tick that won the race is counted; a plan change that came first leaves the
        // interval as it was.
        if (woke.index() == 0)
            interval.ticked();
        // Asked after either kind of wake-up, since a closing channel also ends the wait for a
        // change.
        if (plans.is_closed())
            co_return;
        auto recording = record_phase_async(monitor, plans.borrow().records, status, false);
        if (auto r = co_await std::move(recording); !r)
            diag(fmt::format("monitoring coverage: {}", r.error()));
    }
}

// Owns the loop's task and signals once it has returned, so worker_task can wait on one notifier
// for both loops.
rt::Task<void> then_notify(rt::Task<void> task, std::shared_ptr<rt::Notify> done) {
    co_await std::move(task);
    done->notify_one();
}

} // namespace

rt::Task<void> worker_task(std::shared_ptr<PlanMonitor> monitor, PlanReceiver plans,
                           std::shared_ptr<WorkerStatus> status) {
    // Awaited before the loops start, so the heartbeat marked as first comes before all the others
    // of this worker. A failure is logged and does not keep the worker from starting.
    auto first = record_phase_async(monitor, plans.borrow().records, status, true);
    if (auto r = co_await std::move(first); !r)
        diag(fmt::format("monitoring coverage: {}", r.error()));
    const rt::Executor& ex = monitor->hub()->executor();
    auto done = std::make_shared<rt::Notify>();
    // Copied before the original is moved away. With a receiver each, a change seen by one loop
    // still wakes the other.
    PlanReceiver coverage_plans = plans;
    auto supervising = rt::spawn(ex, then_notify(supervise(monitor, std::move(plans), status), done));
    auto observing =
        rt::spawn(ex, then_notify(observe_coverage(monitor, std::move(coverage_plans), status), done));
    // Whichever loop ends first ends the worker; the other is stopped at its wait.
    co_await done->notified();
    supervising.abort();
    observing.abort();
}

} // namespace nuvor_desktop::plan_monitor
