// The hub's time limit around a fallible task: the task's own outcome, the time-out, and the
// caller's cancellation, which must stay a cancellation.

#include "hub_test_support.hpp"
#include "kx_datahub/rt/semaphore.hpp"
#include "providers/time_limit.hpp"
#include "testkit/fake_clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

namespace kx_datahub {
namespace {

namespace rt = kx_datahub::rt;
using hubtest::eventually;
using namespace std::chrono_literals;

// A task that waits for a permit and then answers 7; it notes when its wait was cancelled.
struct Work {
    // Zero permits keep the task suspended until a test calls add_permits, so each test decides
    // whether the task or the limit finishes first.
    std::shared_ptr<rt::Semaphore> gate = std::make_shared<rt::Semaphore>(0);
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

    rt::Task<HubResult<int>> run() const {
        // The gate and the flag come in as parameters rather than captures: the lambda object dies
        // at the end of the return statement, while parameters are copied into the coroutine frame
        // and live as long as the task.
        return [](std::shared_ptr<rt::Semaphore> g,
                  std::shared_ptr<std::atomic<bool>> c) -> rt::Task<HubResult<int>> {
            try {
                auto permit = co_await g->acquire();
            } catch (const boost::system::system_error&) {
                // Noted before the rethrow, so the test sees that the wait was broken off and the
                // error still travels on.
                c->store(true);
                throw;
            }
            co_return 7;
        }(gate, cancelled);
    }
};

class WithinLimit : public ::testing::Test {
protected:
    rt::Runtime runtime{rt::RuntimeOptions{2, 1}};
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(0, false);
    Work work;

    // Takes only tasks that wait on work.gate, since the check below counts one waiter there and
    // one sleeper on the clock. Without that wait, a test could advance the clock before the 1 s
    // timer had its deadline.
    rt::JoinHandle<HubResult<int>> start(rt::Task<HubResult<int>> task) {
        auto handle =
            rt::spawn(runtime, detail::within_limit<int>(runtime.executor(), clock, 1s, std::move(task)));
        // Both the task and the timer wait before the test moves on.
        EXPECT_TRUE(
            eventually([&] { return work.gate->waiter_count() == 1 && clock->sleeper_count() == 1; }));
        return handle;
    }
};

TEST_F(WithinLimit, AnswersWithTheTaskWhileTheLimitHolds) {
    auto handle = start(work.run());
    // The clock is never advanced here, so only the task can finish the call.
    work.gate->add_permits(1);
    const HubResult<int> r = handle.wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 7);
}

TEST_F(WithinLimit, TimesOutOnceTheLimitHasPassedAndCancelsTheTask) {
    auto handle = start(work.run());
    clock->advance(999ms);
    // 999 ms is one short of the 1 s limit; the next 1 ms lands exactly on it, which already
    // counts as passed.
    EXPECT_FALSE(handle.is_finished());
    clock->advance(1ms);
    const HubResult<int> r = handle.wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DataHubError::Kind::RequestTimedOut);
    // Polled rather than checked once, because the caller may have its answer before the task has
    // noticed its cancellation.
    EXPECT_TRUE(eventually([&] { return work.cancelled->load(); }));
}

TEST_F(WithinLimit, TheCallersCancellationStaysACancellation) {
    auto handle = start(work.run());
    handle.abort();
    try {
        (void)handle.wait();
        FAIL() << "the cancelled caller got an answer";
    } catch (const boost::system::system_error& e) {
        // A time-out would come back as a HubResult holding RequestTimedOut; a cancellation has to
        // arrive as this exception instead.
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
    // The task goes with its caller.
    EXPECT_TRUE(eventually([&] { return work.cancelled->load(); }));
}

TEST_F(WithinLimit, WhatTheTaskThrowsBeforeTheLimitReachesTheCaller) {
    // Waits on the shared gate before throwing, so that start() finds its one waiter and the error
    // comes while the timer is still running.
    auto failing = [](std::shared_ptr<rt::Semaphore> g) -> rt::Task<HubResult<int>> {
        auto permit = co_await g->acquire();
        throw boost::system::system_error(boost::asio::error::connection_refused);
    }(work.gate);
    auto handle = start(std::move(failing));
    work.gate->add_permits(1);
    try {
        (void)handle.wait();
        FAIL() << "the task's failure was swallowed";
    } catch (const boost::system::system_error& e) {
        // connection_refused differs from the operation_aborted of a cancellation, so a match
        // shows that the task's own error came through unchanged.
        EXPECT_EQ(e.code(), boost::asio::error::connection_refused);
    }
}

} // namespace
} // namespace kx_datahub
