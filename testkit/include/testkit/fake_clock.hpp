#pragma once

// A clock the test drives. In auto-advance mode (the default) every sleep moves the clock
// forward by the time asked for and returns at once, so code that waits runs in no real
// time and the waits can be read back. In manual mode sleepers wait until advance() has
// moved the clock past their deadline.

#include "kx_datahub/clock.hpp"
#include "kx_datahub/rt/watch.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace testkit {

class FakeClock final : public kx_datahub::Clock {
public:
    using Duration = std::chrono::nanoseconds;

    explicit FakeClock(std::int64_t utc_ms = 1'700'000'000'000, bool auto_advance = true);

    std::int64_t now_utc_ms() const override;
    Instant now_steady() const override;
    kx_datahub::rt::Task<void> sleep_for(Duration d) const override;

    // Moves both clocks forward and wakes the sleepers whose time has come.
    void advance(Duration d) const;
    void set_utc_ms(std::int64_t utc_ms) const;
    void set_auto_advance(bool on) const;

    // The sleeps asked for so far, in order.
    std::vector<Duration> sleeps() const;
    void clear_sleeps() const;
    // Sleepers currently waiting (manual mode).
    int sleeper_count() const { return sleepers_.load(); }

private:
    mutable std::mutex mu_;
    mutable std::int64_t utc_ms_;
    mutable Duration steady_{0};
    mutable bool auto_advance_;
    mutable std::vector<Duration> sleeps_;
    mutable std::atomic<int> sleepers_{0};
    std::pair<kx_datahub::rt::WatchSender<std::int64_t>, kx_datahub::rt::WatchReceiver<std::int64_t>> ticks_;
};

} // namespace testkit
