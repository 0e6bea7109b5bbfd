// The waiting primitives, each with a wait cancelled halfway: nothing is lost, no permit
// or token leaks.

#include "kx_datahub/rt/broadcast.hpp"
#include "kx_datahub/rt/channel.hpp"
#include "kx_datahub/rt/notify.hpp"
#include "kx_datahub/rt/once_cell.hpp"
#include "kx_datahub/rt/oneshot.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_datahub/rt/semaphore.hpp"
#include "kx_datahub/rt/watch.hpp"
#include "kx_datahub/rt/weak_map.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "testkit/patience.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kx_datahub::rt {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

Task<void> sleep_ms(int ms) {
    Executor ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex.inner(), std::chrono::milliseconds(ms));
    co_await t.async_wait(use_task);
}

// Runs `op` against a timer; true when the timer won (the op was cancelled).
template <class T>
Task<bool> times_out(Task<T> op, int ms) {
    auto r = co_await (std::move(op) || sleep_ms(ms));
    co_return r.index() == 1;
}

class Primitives : public ::testing::Test {
protected:
    Runtime rt{{.workers = 4}};
};

TEST_F(Primitives, OneShotDeliversAndSurvivesACancelledWait) {
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    bool timed_out = block_on(rt, times_out(rx.recv(), 5));
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(tx.send(std::make_unique<int>(17)));
    auto v = block_on(rt, rx.recv());
    ASSERT_TRUE(v && *v);
    EXPECT_EQ(**v, 17);

    auto [tx2, rx2] = oneshot<int>();
    { auto gone = std::move(tx2); }
    EXPECT_EQ(block_on(rt, rx2.recv()), std::nullopt);

    auto [tx3, rx3] = oneshot<int>();
    { auto gone = std::move(rx3); }
    EXPECT_TRUE(tx3.is_closed());
    EXPECT_FALSE(tx3.send(1));
}

TEST_F(Primitives, OneShotWakesAWaiterOnAnotherThread) {
    auto [tx, rx] = oneshot<int>();
    auto h = spawn(rt, [](OneShotReceiver<int> r) -> Task<std::optional<int>> {
        co_return co_await r.recv();
    }(std::move(rx)));
    std::this_thread::sleep_for(5ms);
    tx.send(7);
    EXPECT_EQ(h.wait(), 7);
}

// A receiver that only polls, on another thread than the sender's: a poll that comes before the
// value finds nothing without the lock, and the value sent meanwhile still comes, whole and once.
TEST(OneShotPoll, APollingReceiverGetsTheValueSentMeanwhileOnce) {
    for (int round = 0; round < 500; ++round) {
        auto [tx, rx] = oneshot<std::string>();
        const std::string sent = "value of round " + std::to_string(round);
        std::thread sender([tx = std::move(tx), sent]() mutable { tx.send(sent); });
        std::optional<std::string> got;
        const auto deadline = std::chrono::steady_clock::now() + testkit::kPatience;
        while (!got && std::chrono::steady_clock::now() < deadline) {
            got = rx.try_recv();
        }
        sender.join();
        ASSERT_EQ(got, sent) << "round " << round;
        EXPECT_EQ(rx.try_recv(), std::nullopt);
    }
}

TEST_F(Primitives, BroadcastReportsLagAndClose) {
    auto [tx, rx] = broadcast<int>(2);
    auto rx2 = tx.subscribe();
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(tx.send(i), 2u);
    }
    auto r = block_on(rt, rx.recv());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (BroadcastError{BroadcastError::Kind::Lagged, 3}));
    EXPECT_EQ(*block_on(rt, rx.recv()), 4);
    EXPECT_EQ(*block_on(rt, rx.recv()), 5);
    // a cancelled wait loses nothing
    EXPECT_TRUE(block_on(rt, times_out(rx.recv(), 5)));
    tx.send(6);
    EXPECT_EQ(*block_on(rt, rx.recv()), 6);
    { auto gone = std::move(tx); }
    auto closed = block_on(rt, rx.recv());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, BroadcastError::Kind::Closed);
    // the other receiver still drains what it kept before it learns of the close
    EXPECT_EQ(block_on(rt, rx2.recv()).error().kind, BroadcastError::Kind::Lagged);
    EXPECT_EQ(*block_on(rt, rx2.recv()), 5);
    EXPECT_EQ(*block_on(rt, rx2.recv()), 6);
    EXPECT_EQ(block_on(rt, rx2.recv()).error().kind, BroadcastError::Kind::Closed);
}

TEST_F(Primitives, BroadcastFansOutAcrossThreads) {
    auto [tx, rx] = broadcast<int>(1024);
    std::vector<JoinHandle<long>> sums;
    for (int i = 0; i < 8; ++i) {
        sums.push_back(spawn(rt, [](BroadcastReceiver<int> r) -> Task<long> {
            long sum = 0;
            for (;;) {
                auto v = co_await r.recv();
                if (!v) {
                    co_return v.error().kind == BroadcastError::Kind::Closed ? sum : -1;
                }
                sum += *v;
            }
        }(tx.subscribe())));
    }
    { auto drop = std::move(rx); }
    for (int i = 1; i <= 1000; ++i) {
        tx.send(i);
    }
    { auto gone = std::move(tx); }
    for (auto& s : sums) {
        EXPECT_EQ(s.wait(), 500500);
    }
}

TEST_F(Primitives, WatchSeesTheLatestValueAndTheClose) {
    auto [tx, rx] = watch<int>(0);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_TRUE(block_on(rt, times_out(rx.changed(), 5)));
    tx.send(1);
    tx.send(2);
    EXPECT_TRUE(block_on(rt, rx.changed()));
    EXPECT_EQ(rx.borrow(), 2);
    EXPECT_FALSE(rx.has_changed());
    auto other = tx.subscribe();
    { auto gone = std::move(tx); }
    EXPECT_FALSE(block_on(rt, rx.changed()));
    EXPECT_EQ(other.borrow(), 2);
}

TEST_F(Primitives, ChannelBoundsClosesAndLosesNothingOnCancel) {
    auto [tx, rx] = channel<int>(2);
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);
    EXPECT_EQ(tx.try_send(2), TrySend::Sent);
    EXPECT_EQ(tx.try_send(3), TrySend::Full);
    // a send that waits for room and is cancelled leaves the channel as it was
    EXPECT_TRUE(block_on(rt, times_out(tx.send(3), 5)));
    EXPECT_EQ(*rx.try_recv(), 1);
    EXPECT_EQ(*rx.try_recv(), 2);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    // the room of the cancelled send was not leaked
    EXPECT_EQ(tx.try_send(4), TrySend::Sent);
    EXPECT_EQ(tx.try_send(5), TrySend::Sent);
    EXPECT_EQ(tx.try_send(6), TrySend::Full);
    EXPECT_EQ(*rx.try_recv(), 4);
    EXPECT_EQ(*rx.try_recv(), 5);
    // a cancelled receive takes nothing
    EXPECT_TRUE(block_on(rt, times_out(rx.recv(), 5)));
    EXPECT_TRUE(block_on(rt, tx.send(7)));
    EXPECT_EQ(block_on(rt, rx.recv()), 7);
    // closes when the last sender goes, after the queue drained
    auto tx2 = tx;
    EXPECT_TRUE(block_on(rt, tx2.send(8)));
    { auto gone = std::move(tx); }
    EXPECT_EQ(block_on(rt, rx.recv()), 8);
    { auto gone = std::move(tx2); }
    EXPECT_EQ(block_on(rt, rx.recv()), std::nullopt);
}

TEST_F(Primitives, ChannelSenderWaitingForRoomLearnsOfReceiverDrop) {
    auto [tx, rx] = channel<int>(1);
    EXPECT_EQ(tx.try_send(1), TrySend::Sent);
    auto h = spawn(rt, [](Sender<int> s) -> Task<bool> { co_return co_await s.send(2); }(tx));
    std::this_thread::sleep_for(5ms);
    { auto gone = std::move(rx); }
    EXPECT_FALSE(h.wait());
    EXPECT_EQ(tx.try_send(3), TrySend::Closed);
}

TEST_F(Primitives, ChannelCarriesManyValuesFromManySenders) {
    auto [tx, rx] = channel<int>(4);
    std::vector<JoinHandle<void>> senders;
    for (int s = 0; s < 4; ++s) {
        senders.push_back(spawn(rt, [](Sender<int> t, int base) -> Task<void> {
            for (int i = 0; i < 250; ++i) {
                co_await t.send(base + i);
            }
        }(tx, s * 1000)));
    }
    { auto gone = std::move(tx); }
    long sum = block_on(rt, [](Receiver<int> r) -> Task<long> {
        long total = 0;
        while (auto v = co_await r.recv()) {
            total += *v;
        }
        co_return total;
    }(std::move(rx)));
    EXPECT_EQ(sum, 4 * (250 * 249 / 2) + 250 * (0 + 1000 + 2000 + 3000));
}

TEST_F(Primitives, NotifyOneStoresAPermitNotifyWaitersDoesNot) {
    Notify n;
    n.notify_waiters();
    EXPECT_TRUE(block_on(rt, times_out(n.notified(), 5)));
    EXPECT_EQ(n.waiter_count(), 0u);
    n.notify_one();
    EXPECT_FALSE(block_on(rt, times_out(n.notified(), 1000)));

    std::atomic<int> woken{0};
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 3; ++i) {
        hs.push_back(spawn(rt, [](Notify* n, std::atomic<int>* w) -> Task<void> {
            co_await n->notified();
            ++*w;
        }(&n, &woken)));
    }
    while (n.waiter_count() < 3) {
        std::this_thread::sleep_for(1ms);
    }
    n.notify_waiters();
    for (auto& h : hs) {
        h.wait();
    }
    EXPECT_EQ(woken.load(), 3);
}

// A task waits on `n` beside a second branch that wakes `n` and at once wins, which
// cancels the wait after the wake was handed to it but before the task saw it.
Task<std::size_t> wait_cancelled_after_wake(Notify* n, Notify* go) {
    auto r = co_await (n->notified() || [](Notify* n, Notify* go) -> Task<void> {
        co_await go->notified();
        n->notify_one();
    }(n, go));
    co_return r.index();
}

TEST_F(Primitives, NotifyOneWakeOfACancelledWaiterIsNotLost) {
    for (bool second_waiter : {true, false}) {
        SCOPED_TRACE(second_waiter ? "passes to the next waiter" : "stored as the permit");
        Notify n;
        Notify go;
        auto first = spawn(rt, wait_cancelled_after_wake(&n, &go));
        while (n.waiter_count() < 1 || go.waiter_count() < 1) {
            std::this_thread::sleep_for(1ms);
        }
        std::optional<JoinHandle<bool>> next;
        if (second_waiter) {
            next = spawn(
                rt, [](Notify* n) -> Task<bool> { co_return !co_await times_out(n->notified(), 5000); }(&n));
            while (n.waiter_count() < 2) {
                std::this_thread::sleep_for(1ms);
            }
        }
        go.notify_one();
        EXPECT_EQ(first.wait(), 1u);
        if (next) {
            EXPECT_TRUE(next->wait());
        } else {
            EXPECT_FALSE(block_on(rt, times_out(n.notified(), 5000)));
        }
        EXPECT_EQ(n.waiter_count(), 0u);
    }
}

// claim_one is notify_one for a waker of many: it takes the longest waiting task's wake-up for
// the caller to hand over, or stores the permit when nobody waits.
TEST_F(Primitives, NotifyClaimOneTakesTheLongestWaiterOrStoresThePermit) {
    Notify n;
    EXPECT_EQ(n.claim_one(), nullptr);
    EXPECT_FALSE(block_on(rt, times_out(n.notified(), 5000))) << "the permit was not stored";
    EXPECT_TRUE(block_on(rt, times_out(n.notified(), 5))) << "one claim stored more than one permit";

    std::atomic<int> first_woken{0};
    auto waiter = [](Notify* n, std::atomic<int>* first, int id) -> Task<void> {
        co_await n->notified();
        int none = 0;
        first->compare_exchange_strong(none, id);
    };
    auto one = spawn(rt, waiter(&n, &first_woken, 1));
    while (n.waiter_count() < 1) {
        std::this_thread::sleep_for(1ms);
    }
    auto two = spawn(rt, waiter(&n, &first_woken, 2));
    while (n.waiter_count() < 2) {
        std::this_thread::sleep_for(1ms);
    }
    auto claimed = n.claim_one();
    ASSERT_NE(claimed, nullptr);
    EXPECT_EQ(n.waiter_count(), 1u);
    std::vector<detail::WaiterPtr<Unit>> ws;
    ws.push_back(std::move(claimed));
    detail::wake_claimed(std::move(ws));
    one.wait();
    EXPECT_EQ(first_woken.load(), 1);
    n.notify_one();
    two.wait();
    EXPECT_EQ(n.waiter_count(), 0u);
}

TEST_F(Primitives, SemaphoreIsFairAndCancelledWaitersTakeNoPermit) {
    Semaphore sem(2);
    auto held = sem.try_acquire(2);
    ASSERT_TRUE(held);
    EXPECT_EQ(sem.available(), 0u);
    // a big waiter is cancelled while it heads the queue; the small one behind it must
    // then get through as soon as permits come back
    auto big =
        spawn(rt, [](Semaphore* s) -> Task<bool> { co_return co_await times_out(s->acquire(2), 20); }(&sem));
    while (sem.waiter_count() < 1) {
        std::this_thread::sleep_for(1ms);
    }
    auto small = spawn(rt, [](Semaphore* s) -> Task<std::size_t> {
        auto p = co_await s->acquire(1);
        co_return p.count();
    }(&sem));
    while (sem.waiter_count() < 2) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(big.wait());
    held->forget();
    sem.add_permits(1);
    EXPECT_EQ(small.wait(), 1u);
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_EQ(sem.waiter_count(), 0u);
}

TEST_F(Primitives, AsyncMutexSerialisesAcrossAwaits) {
    AsyncMutex m;
    int inside = 0;
    int max_inside = 0;
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < 8; ++i) {
        hs.push_back(spawn(rt, [](AsyncMutex* m, int* in, int* mx) -> Task<void> {
            for (int k = 0; k < 5; ++k) {
                auto g = co_await m->lock();
                *mx = std::max(*mx, ++*in);
                co_await sleep_ms(1);
                --*in;
            }
        }(&m, &inside, &max_inside)));
    }
    for (auto& h : hs) {
        h.wait();
    }
    EXPECT_EQ(max_inside, 1);
    EXPECT_TRUE(m.try_lock());
}

TEST_F(Primitives, OnceCellWaiterTakesOverFromACancelledInitialiser) {
    OnceCell<int> cell;
    std::atomic<int> runs{0};
    auto slow = [&runs]() -> Task<int> {
        ++runs;
        co_await sleep_ms(10'000);
        co_return 1;
    };
    auto fast = [&runs]() -> Task<int> {
        ++runs;
        co_return 2;
    };
    // the first initialiser is cancelled while a second task waits for it
    auto first = spawn(rt, times_out(cell.get_or_init(slow), 30));
    while (runs.load() < 1) {
        std::this_thread::sleep_for(1ms);
    }
    auto second = spawn(rt, cell.get_or_init(fast));
    EXPECT_TRUE(first.wait());
    EXPECT_EQ(second.wait(), 2);
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(block_on(rt, cell.get_or_init(slow)), 2);
    EXPECT_EQ(runs.load(), 2);
    EXPECT_EQ(cell.get(), 2);
}

TEST_F(Primitives, OnceCellRunsTheInitialiserOnceForConcurrentCallers) {
    OnceCell<int> cell;
    std::atomic<int> runs{0};
    std::vector<JoinHandle<int>> hs;
    for (int i = 0; i < 8; ++i) {
        hs.push_back(spawn(rt, cell.get_or_init([&runs]() -> Task<int> {
            ++runs;
            co_await sleep_ms(5);
            co_return 42;
        })));
    }
    for (auto& h : hs) {
        EXPECT_EQ(h.wait(), 42);
    }
    EXPECT_EQ(runs.load(), 1);
}

TEST(WeakKeyedMap, KeepsValuesOnlyWhileHeldOutside) {
    WeakKeyedMap<std::string, int> map;
    auto [a, made] = map.get_or_insert_with("a", [] { return std::make_shared<int>(1); });
    EXPECT_TRUE(made);
    auto [a2, made2] = map.get_or_insert_with("a", [] { return std::make_shared<int>(2); });
    EXPECT_FALSE(made2);
    EXPECT_EQ(a.get(), a2.get());
    EXPECT_EQ(map.size(), 1u);
    a.reset();
    a2.reset();
    EXPECT_EQ(map.get("a"), nullptr);
    EXPECT_EQ(map.size(), 0u);
    auto b = std::make_shared<int>(3);
    map.insert("b", b);
    auto other = std::make_shared<int>(4);
    map.remove("b", other.get());
    EXPECT_EQ(map.get("b"), b);
    map.remove("b", b.get());
    EXPECT_EQ(map.get("b"), nullptr);
}

} // namespace
} // namespace kx_datahub::rt
