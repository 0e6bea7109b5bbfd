/*
 * Keeps a wall time and a steady time that move when a test calls advance(), or by themselves when
 * a sleep starts in automatic mode. Waiting sleepers watch ticks_ and compare steady time with
 * their deadline after a tick. mu_ guards both times and the sleep log.
 */
#include "testkit/fake_clock.hpp"

#include <boost/asio/post.hpp>

namespace testkit {

namespace {
// The fake monotonic clock starts well away from the steady clock's epoch.
const kx_datahub::Clock::Instant steady_origin{std::chrono::hours(1000)};

struct SleeperCount {
    std::atomic<int>& n;
    explicit SleeperCount(std::atomic<int>& c) : n(c) { ++n; }
    ~SleeperCount() { --n; }
};
} // namespace

FakeClock::FakeClock(std::int64_t utc_ms, bool auto_advance)
    : utc_ms_(utc_ms), auto_advance_(auto_advance), ticks_(kx_datahub::rt::watch<std::int64_t>(0)) {}

std::int64_t FakeClock::now_utc_ms() const {
    std::lock_guard lock(mu_);
    return utc_ms_;
}

kx_datahub::Clock::Instant FakeClock::now_steady() const {
    std::lock_guard lock(mu_);
    return steady_origin + steady_;
}

void FakeClock::advance(Duration d) const {
    std::int64_t stamp = 0;
    {
        std::lock_guard lock(mu_);
        steady_ += d;
        utc_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        stamp = steady_.count();
    }
    // Sent after mu_ is released, since woken sleepers lock it to check their deadline.
    ticks_.first.send(stamp);
}

// Moves wall time alone; deadlines are on steady time, so no sleeper wakes.
void FakeClock::set_utc_ms(std::int64_t utc_ms) const {
    std::lock_guard lock(mu_);
    utc_ms_ = utc_ms;
}

void FakeClock::set_auto_advance(bool on) const {
    std::lock_guard lock(mu_);
    auto_advance_ = on;
}

std::vector<FakeClock::Duration> FakeClock::sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
}

void FakeClock::clear_sleeps() const {
    std::lock_guard lock(mu_);
    sleeps_.clear();
}

kx_datahub::rt::Task<void> FakeClock::sleep_for(Duration d) const {
    bool automatic = false;
    Duration deadline{0};
    {
        std::lock_guard lock(mu_);
        sleeps_.push_back(d);
        automatic = auto_advance_;
        deadline = steady_ + d;
    }
    if (automatic) {
        advance(d);
        // Yields once, so other queued work can run even though no real time passes.
        co_await boost::asio::post(kx_datahub::rt::use_task);
        co_return;
    }
    SleeperCount counted(sleepers_);
    // Subscribed before the first check, so an advance() between the check and the wait is not
    // missed.
    auto rx = ticks_.first.subscribe();
    for (;;) {
        {
            std::lock_guard lock(mu_);
            // A 100 ms sleep stays through an advance of 60 and ends after another 60; zero or
            // less ends at once.
            if (steady_ >= deadline) {
                co_return;
            }
        }
        co_await rx.changed();
    }
}

} // namespace testkit
