// The biased wait over several sources, the watch's receiver count and the skipping interval.

#include "kx_datahub/rt/broadcast.hpp"
#include "kx_datahub/rt/channel.hpp"
#include "kx_datahub/rt/interval.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_datahub/rt/select.hpp"
#include "kx_datahub/rt/watch.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/patience.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kx_datahub::rt {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

template <class F>
bool eventually(F&& f) {
    const auto until = std::chrono::steady_clock::now() + testkit::kPatience;
    while (!f()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

Task<void> sleep_ms(int ms) {
    Executor ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex.inner(), std::chrono::milliseconds(ms));
    co_await t.async_wait(use_task);
}

Task<bool> loses_to_a_timer(std::vector<WaitSource> sources) {
    auto waiting = first_ready(std::move(sources));
    auto r = co_await (std::move(waiting) || sleep_ms(1));
    co_return r.index() == 1;
}

// Serves the watch and the channel until `n` values came through the channel.
Task<int> read_all(WatchReceiver<int>& watched, const Receiver<int>& values, int n) {
    int got = 0;
    while (got < n) {
        std::vector<WaitSource> sources{watched.changes(), values.arrivals()};
        auto waiting = first_ready(std::move(sources));
        if (co_await std::move(waiting) == 0) {
            (void)watched.borrow_and_update();
        } else if (values.try_recv()) {
            ++got;
        }
    }
    co_return got;
}

class Select : public ::testing::Test {
protected:
    Runtime rt{{.workers = 4}};
};

TEST_F(Select, TheFirstReadySourceInOrderWinsAndNothingIsTaken) {
    auto [wtx, wrx] = watch<int>(0);
    auto [ctx, crx] = channel<int>(4);
    auto [btx, brx] = broadcast<int>(4);
    // Every source ready: the order decides, again and again, as nothing is taken.
    wtx.send(1);
    ASSERT_EQ(ctx.try_send(7), TrySend::Sent);
    btx.send(9);
    EXPECT_EQ(block_on(rt, first_ready({crx.arrivals(), wrx.changes(), brx.arrivals()})), 0u);
    EXPECT_EQ(block_on(rt, first_ready({brx.arrivals(), crx.arrivals()})), 0u);
    EXPECT_EQ(block_on(rt, first_ready({wrx.changes(), crx.arrivals()})), 0u);
    EXPECT_EQ(crx.try_recv(), 7);
    EXPECT_EQ(brx.try_recv().value().value(), 9);
    EXPECT_EQ(wrx.borrow_and_update(), 1);
    // Drained: the wait parks, and a later arrival on the last source wakes it with its index.
    auto waiting = spawn(rt, first_ready({wrx.changes(), brx.arrivals(), crx.arrivals()}));
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(waiting.is_finished());
    ASSERT_EQ(ctx.try_send(8), TrySend::Sent);
    EXPECT_EQ(waiting.wait(), 2u);
}

TEST_F(Select, ClosedSourcesAreReady) {
    auto [wtx, wrx] = watch<int>(0);
    auto [ctx, crx] = channel<int>(1);
    auto waiting = spawn(rt, first_ready({wrx.changes(), crx.arrivals()}));
    { auto gone = std::move(ctx); }
    EXPECT_EQ(waiting.wait(), 1u);
    EXPECT_EQ(crx.try_recv(), std::nullopt);
    { auto gone = std::move(wtx); }
    EXPECT_EQ(block_on(rt, first_ready({wrx.changes()})), 0u);
    EXPECT_TRUE(wrx.is_closed());
}

TEST_F(Select, ACancelledWaitLeavesNoRelayBehind) {
    auto [wtx, wrx] = watch<int>(0);
    auto [btx, brx] = broadcast<int>(4);
    auto [ctx, crx] = channel<int>(2);
    for (int i = 0; i < 50; ++i) {
        std::vector<WaitSource> sources{wrx.changes(), brx.arrivals(), crx.arrivals()};
        EXPECT_TRUE(block_on(rt, loses_to_a_timer(std::move(sources))));
    }
    // The relays are gone: a receive still works, and a send wakes only the real receiver.
    auto recv = spawn(rt, crx.recv());
    ASSERT_TRUE(block_on(rt, ctx.send(3)));
    EXPECT_EQ(recv.wait(), 3);
    EXPECT_EQ(btx.send(1), 1u);
    EXPECT_EQ(block_on(rt, first_ready({brx.arrivals()})), 0u);
}

TEST_F(Select, ManyWakesFromManyThreadsAreEachSeen) {
    auto [ctx, crx] = channel<int>(8);
    auto [wtx, wrx] = watch<int>(0);
    constexpr int kValues = 2000;
    std::thread sender([&, tx = ctx] {
        for (int i = 0; i < kValues; ++i) {
            block_on(rt, tx.send(i));
        }
    });
    std::thread ticker([&, &wtx = wtx] {
        for (int i = 1; i <= 200; ++i) {
            wtx.send(i);
        }
    });
    EXPECT_EQ(block_on(rt, read_all(wrx, crx, kValues)), kValues);
    sender.join();
    ticker.join();
}

TEST_F(Select, WatchCountsItsLiveReceivers) {
    auto [tx, rx] = watch<int>(0);
    EXPECT_EQ(tx.receiver_count(), 1u);
    {
        auto second = tx.subscribe();
        auto copy = second;
        EXPECT_EQ(tx.receiver_count(), 3u);
        auto moved = std::move(copy);
        EXPECT_EQ(tx.receiver_count(), 3u);
    }
    EXPECT_EQ(tx.receiver_count(), 1u);
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.receiver_count(), 0u);
}

TEST_F(Select, IntervalSkipsMissedTicksAndStaysOnItsGrid) {
    auto clock = std::make_shared<testkit::FakeClock>(1'700'000'000'000, false);
    Interval interval(clock, 1s);
    block_on(rt, interval.tick()); // the first tick is due at once
    interval.ticked();
    clock->advance(3500ms); // three and a half periods late: one tick now, the next at 4 s
    block_on(rt, interval.tick());
    interval.ticked();
    auto next = spawn(rt, interval.tick());
    ASSERT_TRUE(eventually([&] { return clock->sleeper_count() == 1; }));
    clock->advance(400ms);
    std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(next.is_finished());
    clock->advance(100ms);
    next.wait();
}

TEST_F(Select, IntervalTicksMergeWhileTheReaderIsBusyAndEndWithTheirOwner) {
    auto clock = std::make_shared<testkit::FakeClock>(1'700'000'000'000, false);
    auto ticks = std::make_unique<IntervalTicks>(rt.executor(), clock, 1s);
    EXPECT_EQ(block_on(rt, first_ready({ticks->ticks()})), 0u); // the first tick, at once
    ticks->take();
    ASSERT_TRUE(eventually([&] { return clock->sleeper_count() == 1; }));
    clock->advance(3s); // three periods pass while nobody reads: one tick
    EXPECT_EQ(block_on(rt, first_ready({ticks->ticks()})), 0u);
    ticks->take();
    auto [wtx, wrx] = watch<int>(0);
    auto waiting = spawn(rt, first_ready({ticks->ticks(), wrx.changes()}));
    std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(waiting.is_finished()); // the three late ticks were one
    wtx.send(1);
    EXPECT_EQ(waiting.wait(), 1u);
    ticks.reset();
    EXPECT_TRUE(eventually([&] { return clock->sleeper_count() == 0; }));
}

} // namespace
} // namespace kx_datahub::rt
