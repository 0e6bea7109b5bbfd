#include "kx_datahub/rt/channel.hpp"
#include "kx_datahub/rt/notify.hpp"
#include "kx_datahub/rt/oneshot.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_datahub/rt/semaphore.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace kx_datahub::rt {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

Task<void> short_sleep(std::chrono::milliseconds d) {
    Executor ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex.inner(), d);
    co_await t.async_wait(use_task);
}

TEST(Runtime, RunsAtLeastTwoWorkers) {
    Runtime rt({.workers = 1});
    EXPECT_EQ(rt.worker_count(), 2u);
    EXPECT_EQ(block_on(rt, []() -> Task<int> { co_return 42; }()), 42);
}

TEST(Runtime, SpawnPropagatesResultAndException) {
    Runtime rt({.workers = 2});
    auto ok = spawn(rt, []() -> Task<std::string> { co_return "done"; }());
    EXPECT_EQ(ok.wait(), "done");
    auto bad = spawn(rt, []() -> Task<int> {
        throw std::runtime_error("boom");
        co_return 1;
    }());
    EXPECT_THROW(bad.wait(), std::runtime_error);
    // join from another task
    auto joiner =
        block_on(rt, [](JoinHandle<std::string> h) -> Task<std::string> { co_return co_await h.join(); }(ok));
    EXPECT_EQ(joiner, "done");
}

TEST(Runtime, AbortCancelsAWaitingTask) {
    Runtime rt({.workers = 2});
    auto h = spawn(rt, short_sleep(60s));
    h.abort();
    EXPECT_THROW(h.wait(), boost::system::system_error);
}

// The priority set on a task survives timers, hops between worker threads and the blocking
// pool; a task spawned from it starts at the default.
TEST(Runtime, PriorityTravelsWithTheTask) {
    Runtime rt({.workers = 4});
    struct Seen {
        std::set<std::thread::id> threads;
        bool all_background = true;
        RequestPriority in_pool = RequestPriority::Foreground;
        RequestPriority after_pool = RequestPriority::Foreground;
        RequestPriority detached = RequestPriority::Idle;
        RequestPriority spawned = RequestPriority::Idle;
        RequestPriority nested = RequestPriority::Foreground;
        RequestPriority after_nested = RequestPriority::Foreground;
    };
    auto body = [](Seen* seen) -> Task<void> {
        for (int i = 0; i < 40; ++i) {
            co_await short_sleep(1ms);
            seen->threads.insert(std::this_thread::get_id());
            seen->all_background = seen->all_background && http_priority() == RequestPriority::Background;
        }
        auto r = co_await spawn_blocking([] { return http_priority(); });
        seen->in_pool = r.value();
        seen->after_pool = http_priority();
        seen->nested = co_await with_priority(RequestPriority::Idle, []() -> Task<RequestPriority> {
            co_await short_sleep(1ms);
            co_return http_priority();
        }());
        seen->after_nested = http_priority();
        Executor ex = co_await asio::this_coro::executor;
        auto h = spawn(ex, []() -> Task<RequestPriority> {
            co_await short_sleep(1ms);
            co_return http_priority();
        }());
        seen->spawned = co_await h.join();
    };
    Seen seen;
    block_on(rt, with_priority(RequestPriority::Background, body(&seen)));
    EXPECT_TRUE(seen.all_background);
    EXPECT_GT(seen.threads.size(), 1u);
    EXPECT_EQ(seen.in_pool, RequestPriority::Background);
    EXPECT_EQ(seen.after_pool, RequestPriority::Background);
    EXPECT_EQ(seen.nested, RequestPriority::Idle);
    EXPECT_EQ(seen.after_nested, RequestPriority::Background);
    EXPECT_EQ(seen.spawned, RequestPriority::Foreground);
    EXPECT_EQ(http_priority(), RequestPriority::Foreground);
}

TEST(Runtime, SpawnBlockingTurnsExceptionsIntoText) {
    Runtime rt({.workers = 2});
    auto r = block_on(rt, []() -> Task<BlockingResult<int>> {
        co_return co_await spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    }());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "disk on fire");
    auto v = block_on(rt, []() -> Task<BlockingResult<void>> { co_return co_await spawn_blocking([] {}); }());
    EXPECT_TRUE(v.has_value());
}

// A task that waits on a primitive it holds itself is never completed; stopping the runtime
// must still destroy it, with everything its frame owns.
TEST(Runtime, StoppingReclaimsTasksThatWaitForEver) {
    struct Case {
        const char* name;
        std::function<void(Runtime&, std::shared_ptr<int>)> start;
    };
    const Case cases[] = {
        {"semaphore without permits",
         [](Runtime& rt, std::shared_ptr<int> held) {
             spawn_detached(rt, [](std::shared_ptr<Semaphore> s, std::shared_ptr<int>) -> Task<void> {
                 auto permit = co_await s->acquire();
             }(std::make_shared<Semaphore>(0), std::move(held)));
         }},
        {"notify never notified",
         [](Runtime& rt, std::shared_ptr<int> held) {
             spawn_detached(rt, [](std::shared_ptr<Notify> n, std::shared_ptr<int>) -> Task<void> {
                 co_await n->notified();
             }(std::make_shared<Notify>(), std::move(held)));
         }},
        {"channel whose sender the waiting task keeps",
         [](Runtime& rt, std::shared_ptr<int> held) {
             auto [tx, rx] = channel<int>(1);
             spawn_detached(rt, [](Sender<int>, Receiver<int> r, std::shared_ptr<int>) -> Task<void> {
                 (void)co_await r.recv();
             }(std::move(tx), std::move(rx), std::move(held)));
         }},
        {"a join of a task that waits for ever, both kept by their handles",
         [](Runtime& rt, std::shared_ptr<int> held) {
             auto [tx, rx] = oneshot<int>();
             auto stuck = spawn(rt, [](OneShotSender<int>, OneShotReceiver<int> r) -> Task<void> {
                 (void)co_await r.recv();
             }(std::move(tx), std::move(rx)));
             spawn(rt, [](JoinHandle<void> h, std::shared_ptr<int>) -> Task<void> {
                 co_await h.join();
             }(stuck, std::move(held)));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto held = std::make_shared<int>(1);
        std::weak_ptr<int> watched = held;
        {
            Runtime rt({.workers = 2, .blocking_threads = 1});
            c.start(rt, std::move(held));
            // whether the task has parked yet or not, stopping reclaims it
        }
        EXPECT_TRUE(watched.expired());
    }
}

// Contexts made one after another on one thread, each where the one before was: a task parked
// on each is listed with its own context, and reclaimed when that context goes.
TEST(Runtime, ATaskParksWithItsOwnContext) {
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto held = std::make_shared<int>(i);
        std::weak_ptr<int> watched = held;
        {
            asio::io_context ctx;
            spawn_detached(Executor(asio::any_io_executor(ctx.get_executor())),
                           [](std::shared_ptr<Notify> n, std::shared_ptr<int>) -> Task<void> {
                               co_await n->notified();
                           }(std::make_shared<Notify>(), std::move(held)));
            ctx.poll();
            EXPECT_EQ(asio::use_service<detail::ParkedWaits>(ctx).size(), 1U);
        }
        EXPECT_TRUE(watched.expired());
    }
}

} // namespace
} // namespace kx_datahub::rt
