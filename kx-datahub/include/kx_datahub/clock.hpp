#pragma once

// The time source of the hub: wall-clock UTC milliseconds, a monotonic instant and a
// sleep on the monotonic clock. Tests swap in a clock they drive themselves.

#include "kx_datahub/rt/executor.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace kx_datahub {

class Clock {
public:
    using Instant = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    // Milliseconds since the Unix epoch; 0 before the epoch.
    virtual std::int64_t now_utc_ms() const = 0;
    virtual Instant now_steady() const = 0;
    // Waits `d` of monotonic time; cancellable.
    virtual rt::Task<void> sleep_for(std::chrono::nanoseconds d) const = 0;

    // The operating system's clocks.
    static std::shared_ptr<const Clock> system();
};

} // namespace kx_datahub
