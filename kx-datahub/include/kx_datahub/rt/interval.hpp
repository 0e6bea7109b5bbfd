#pragma once

// An interval on a Clock whose first tick is due at once and whose missed ticks are skipped,
// not caught up: after a stall one tick comes at once and the next ones stay on the grid.

#include "kx_datahub/clock.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_datahub/rt/watch.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

namespace kx_datahub::rt {

class Interval {
public:
    Interval(std::shared_ptr<const Clock> clock, std::chrono::nanoseconds period);

    // Waits for the next tick; cancellable.
    Task<void> tick() const;
    // The tick came: the next one is the first due time after now.
    void ticked();

private:
    std::shared_ptr<const Clock> clock_;
    std::chrono::nanoseconds period_;
    Clock::Instant next_;
};

// An interval's ticks as a watch, for a task that serves them among other sources with
// first_ready: a task of its own counts the ticks into the watch, so ticks that come while the
// reader is busy merge into one. Dropping it ends that task.
class IntervalTicks {
public:
    IntervalTicks(const Executor& executor, std::shared_ptr<const Clock> clock,
                  std::chrono::nanoseconds period);
    IntervalTicks(const IntervalTicks&) = delete;
    IntervalTicks& operator=(const IntervalTicks&) = delete;
    ~IntervalTicks();

    // Ready when a tick came that was not yet taken.
    WaitSource ticks() { return ticks_.changes(); }
    // Takes the tick.
    void take() { (void)ticks_.borrow_and_update(); }

private:
    IntervalTicks(const Executor& executor, std::shared_ptr<const Clock> clock,
                  std::chrono::nanoseconds period,
                  std::pair<WatchSender<std::uint64_t>, WatchReceiver<std::uint64_t>> channel);

    WatchReceiver<std::uint64_t> ticks_;
    JoinHandle<void> counter_;
};

} // namespace kx_datahub::rt
