#pragma once

// Runs a fallible task under a time limit measured on the hub's clock.

#include <atomic>
#include <memory>

#include <boost/system/system_error.hpp>

#include "kx_datahub/clock.hpp"
#include "kx_datahub/error.hpp"
#include "kx_datahub/rt/runtime.hpp"

namespace kx_datahub::detail {

// The task's result, or RequestTimedOut once `limit` has passed; the task is then cancelled.
// Cancelling the caller cancels the task too, and the caller sees its own cancellation, not a
// time-out; so does whatever the task throws before the limit has passed.
template <class T>
rt::Task<HubResult<T>> within_limit(rt::Executor ex, std::shared_ptr<const Clock> clock,
                                    Clock::Instant::duration limit, rt::Task<HubResult<T>> work) {
    auto job = rt::spawn(ex, std::move(work));
    auto expired = std::make_shared<std::atomic<bool>>(false);
    auto timer = rt::spawn(ex,
                           [](std::shared_ptr<const Clock> c, Clock::Instant::duration d,
                              rt::JoinHandle<HubResult<T>> target,
                              std::shared_ptr<std::atomic<bool>> flag) -> rt::Task<void> {
                               co_await c->sleep_for(d);
                               flag->store(true);
                               target.abort();
                           }(clock, limit, job, expired));
    struct Stop {
        rt::JoinHandle<HubResult<T>>& job;
        rt::JoinHandle<void>& timer;
        ~Stop() {
            timer.abort();
            if (!job.is_finished())
                job.abort();
        }
    } stop{job, timer};
    std::optional<HubResult<T>> result;
    try {
        result.emplace(co_await job.join());
    } catch (const boost::system::system_error&) {
        if (!expired->load())
            throw;
        result.emplace(hub_error(DataHubError::request_timed_out()));
    }
    co_return std::move(*result);
}

} // namespace kx_datahub::detail
