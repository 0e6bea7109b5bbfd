/*
 * Produces ticks on a fixed time grid. tick waits for the due time and ticked then moves it on, so
 * they are called in that order; IntervalTicks runs this loop in a task that publishes a running
 * count.
 */
#include "kx_datahub/rt/interval.hpp"

#include <utility>

namespace kx_datahub::rt {

Interval::Interval(std::shared_ptr<const Clock> clock, std::chrono::nanoseconds period)
    : clock_(std::move(clock)), period_(period), next_(clock_->now_steady()) {}

// The first tick is due at once, as next_ starts at the construction time.
Task<void> Interval::tick() const {
    const auto now = clock_->now_steady();
    if (next_ > now) {
        co_await clock_->sleep_for(next_ - now);
    }
}

void Interval::ticked() {
    const auto now = clock_->now_steady();
    next_ += period_;
    // Missed ticks are skipped, not made up: with period 10, next_ at 10 and now 35, 3 periods are
    // added and the next is due at 40.
    if (next_ <= now) {
        next_ += period_ * ((now - next_) / period_ + 1);
    }
}

namespace {

Task<void> count_ticks(Interval interval, WatchSender<std::uint64_t> ticks) {
    for (std::uint64_t n = 1;; ++n) {
        co_await interval.tick();
        interval.ticked();
        ticks.send(n);
    }
}

} // namespace

IntervalTicks::IntervalTicks(const Executor& executor, std::shared_ptr<const Clock> clock,
                             std::chrono::nanoseconds period)
    : IntervalTicks(executor, std::move(clock), period, watch<std::uint64_t>(0)) {}

IntervalTicks::IntervalTicks(const Executor& executor, std::shared_ptr<const Clock> clock,
                             std::chrono::nanoseconds period,
                             std::pair<WatchSender<std::uint64_t>, WatchReceiver<std::uint64_t>> channel)
    : ticks_(std::move(channel.second)),
      counter_(spawn(executor, count_ticks(Interval(std::move(clock), period), std::move(channel.first)))) {}

IntervalTicks::~IntervalTicks() {
    // The counting loop has no end of its own, so it must be aborted here.
    counter_.abort();
}

} // namespace kx_datahub::rt
