// The broadcast's wake-up with many parked receivers on real worker threads: a send wakes them
// all with one post, and still no receiver misses a value or a lag count, a send that races a
// receiver parking is never lost, a cancelled wait takes nothing, and receivers that go away
// while parked leave nothing behind. The hub's fan-out wakes a crowd of parked readers a batch at
// a time, and the wake-ups they hand out while their batch runs (each forwards the value into
// its own queue, as a chart pump does) are gathered and passed on a few at a time: in lock step,
// every send still reaches every reader and every reader's queue, for a crowd of one, crowds
// within one batch (with and without wake-ups left over when the batch ends) and a crowd of
// several batches, and closing the fan-out still ends every reader.

#include "kx_datahub/hub/fan_out.hpp"
#include "kx_datahub/rt/broadcast.hpp"
#include "kx_datahub/rt/channel.hpp"
#include "kx_datahub/rt/notify.hpp"
#include "kx_datahub/rt/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "testkit/patience.hpp"
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace kx_datahub::rt {
namespace {
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

constexpr int kReceivers = 8;

// What one receiver saw: the next value it expects (values are 1, 2, …), values that broke
// the order, and the values it was told it lost.
struct Seen {
    long next = 1;
    long out_of_order = 0;
    long skipped = 0;
    bool closed = false;

    // False once the stream ended.
    bool take(const BroadcastReceiver<long>::Result& r) {
        if (!r) {
            if (r.error().kind == BroadcastError::Kind::Lagged) {
                skipped += static_cast<long>(r.error().skipped);
                next += static_cast<long>(r.error().skipped);
                return true;
            }
            closed = true;
            return false;
        }
        if (*r != next) {
            ++out_of_order;
        }
        next = *r + 1;
        return true;
    }
};

Task<Seen> receive_all(BroadcastReceiver<long> rx, std::shared_ptr<std::atomic<long>> taken) {
    Seen seen;
    for (;;) {
        auto r = co_await rx.recv();
        if (!seen.take(r)) {
            co_return seen;
        }
        if (r) {
            taken->fetch_add(1);
        }
    }
}

// kReceivers tasks that take everything `tx` sends.
std::vector<JoinHandle<Seen>> spawn_receivers(const Runtime& rt, const BroadcastSender<long>& tx,
                                              const std::shared_ptr<std::atomic<long>>& taken) {
    std::vector<JoinHandle<Seen>> receivers;
    for (int i = 0; i < kReceivers; ++i) {
        receivers.push_back(spawn(rt, receive_all(tx.subscribe(), taken)));
    }
    return receivers;
}

// Waits until `done` holds; false after 10 s.
template <class F>
bool within_10s(F done) {
    const auto deadline = std::chrono::steady_clock::now() + testkit::kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// In lock step: each value is sent once every receiver has taken the one before, so each send
// meets receivers that are parked or on their way to park. A lost wake-up stalls the step.
TEST(BroadcastWake, EverySendWakesEveryParkedReceiver) {
    Runtime rt({.workers = 4});
    auto [tx, rx] = broadcast<long>(4);
    auto taken = std::make_shared<std::atomic<long>>(0);
    auto receivers = spawn_receivers(rt, tx, taken);
    { auto unused = std::move(rx); }
    constexpr long kRounds = 3000;
    for (long i = 1; i <= kRounds; ++i) {
        ASSERT_EQ(tx.send(i), static_cast<std::size_t>(kReceivers));
        ASSERT_TRUE(within_10s([&] { return taken->load() == i * kReceivers; })) << "stalled at " << i;
    }
    { auto gone = std::move(tx); }
    for (auto& h : receivers) {
        const Seen seen = h.wait();
        EXPECT_TRUE(seen.closed);
        EXPECT_EQ(seen.next, kRounds + 1);
        EXPECT_EQ(seen.out_of_order, 0);
        EXPECT_EQ(seen.skipped, 0);
    }
}

// A sender far faster than its receivers: each receiver gets the values in order and is told
// exactly how many it lost, so that what it took and what it lost add up to what was sent.
TEST(BroadcastWake, ReceiversThatFallBehindCountWhatTheyLost) {
    Runtime rt({.workers = 4});
    auto [tx, rx] = broadcast<long>(8);
    auto taken = std::make_shared<std::atomic<long>>(0);
    auto receivers = spawn_receivers(rt, tx, taken);
    { auto unused = std::move(rx); }
    constexpr long kSent = 20000;
    for (long i = 1; i <= kSent; ++i) {
        tx.send(i);
        if (i % 64 == 0) {
            std::this_thread::yield(); // lets receivers park now and then
        }
    }
    { auto gone = std::move(tx); }
    long lost = 0;
    for (auto& h : receivers) {
        const Seen seen = h.wait();
        EXPECT_TRUE(seen.closed);
        EXPECT_EQ(seen.next, kSent + 1);
        EXPECT_EQ(seen.out_of_order, 0);
        lost += seen.skipped;
    }
    EXPECT_EQ(taken->load() + lost, kSent * kReceivers);
}

// Each receiver races its wait against a poke that keeps cancelling it, as a task that waits
// for its stop signal and its next value together does. A wait cancelled after a send woke it
// takes nothing, so the values still all arrive, in order.
TEST(BroadcastWake, ACancelledWaitTakesNothing) {
    Runtime rt({.workers = 4});
    auto [tx, rx] = broadcast<long>(1 << 15);
    std::vector<std::shared_ptr<Notify>> pokes;
    std::vector<JoinHandle<Seen>> receivers;
    auto cancelled = std::make_shared<std::atomic<long>>(0);
    for (int i = 0; i < kReceivers; ++i) {
        pokes.push_back(std::make_shared<Notify>());
        receivers.push_back(spawn(rt,
                                  [](BroadcastReceiver<long> r, std::shared_ptr<Notify> poke,
                                     std::shared_ptr<std::atomic<long>> cancelled) -> Task<Seen> {
                                      Seen seen;
                                      for (;;) {
                                          auto woke = co_await (r.ready() || poke->notified());
                                          if (woke.index() == 1) {
                                              cancelled->fetch_add(1);
                                          }
                                          while (auto got = r.try_recv()) {
                                              if (!seen.take(*got)) {
                                                  co_return seen;
                                              }
                                          }
                                      }
                                  }(tx.subscribe(), pokes.back(), cancelled)));
    }
    { auto unused = std::move(rx); }
    std::atomic<bool> sending{true};
    std::thread poker([&] {
        while (sending.load()) {
            for (auto& p : pokes) {
                p->notify_one();
            }
            std::this_thread::yield();
        }
    });
    // At least 5000 values; on a machine fast enough for every send to come before the poker's
    // first poke, more follow until a poke has won a race. The ring holds every value that can
    // be sent, so no receiver can lose one however far behind it falls.
    constexpr long kSent = 5000;
    constexpr long kMostSent = 20000;
    static_assert(kMostSent < (1 << 15));
    long sent = 0;
    while (sent < kSent || (cancelled->load() == 0 && sent < kMostSent)) {
        tx.send(++sent);
        std::this_thread::yield();
    }
    // Receivers parked on both waits: a poke now wins at once.
    const auto deadline = std::chrono::steady_clock::now() + testkit::kPatience;
    while (cancelled->load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    sending = false;
    poker.join();
    { auto gone = std::move(tx); }
    for (auto& h : receivers) {
        const Seen seen = h.wait();
        EXPECT_TRUE(seen.closed);
        EXPECT_EQ(seen.next, sent + 1);
        EXPECT_EQ(seen.out_of_order, 0);
        EXPECT_EQ(seen.skipped, 0);
    }
    EXPECT_GT(cancelled->load(), 0) << "the pokes never won a race";
}

// Receivers dropped while parked, with their tasks aborted or the runtime stopped while a
// send's wake-up is on its way: the others carry on, and every frame is reclaimed.
TEST(BroadcastWake, ReceiversDroppedWhileParkedLeaveNothingBehind) {
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watched = held;
    {
        Runtime rt({.workers = 4});
        auto [tx, rx] = broadcast<long>(4096);
        auto taken = std::make_shared<std::atomic<long>>(0);
        std::vector<JoinHandle<Seen>> receivers;
        for (int i = 0; i < 2 * kReceivers; ++i) {
            receivers.push_back(spawn(rt,
                                      [](BroadcastReceiver<long> r, std::shared_ptr<std::atomic<long>> taken,
                                         std::shared_ptr<int>) -> Task<Seen> {
                                          co_return co_await receive_all(std::move(r), std::move(taken));
                                      }(tx.subscribe(), taken, held)));
        }
        { auto unused = std::move(rx); }
        std::thread sender([&, tx = tx] {
            for (long i = 1; i <= 2000; ++i) {
                tx.send(i);
                std::this_thread::yield();
            }
        });
        // Half of them go, at whatever point they are.
        for (int i = 0; i < kReceivers; ++i) {
            receivers[static_cast<std::size_t>(2 * i)].abort();
        }
        sender.join();
        for (int i = 0; i < kReceivers; ++i) {
            EXPECT_THROW(receivers[static_cast<std::size_t>(2 * i)].wait(), boost::system::system_error);
        }
        ASSERT_TRUE(
            within_10s([&tx = tx] { return tx.receiver_count() == static_cast<std::size_t>(kReceivers); }));
        ASSERT_TRUE(within_10s([&] { return taken->load() >= 2000 * kReceivers; }));
        // The rest are parked; the runtime stops with this send's wake-up still on its way.
        tx.send(2001);
        held.reset();
    }
    EXPECT_TRUE(watched.expired());
}

// Readers that only poll, each on a thread of its own, while the sender sends as fast as it can
// and then goes: a poll that finds nothing new takes no lock, and still every value and then the
// closure reach every reader, in order and none lost.
TEST(BroadcastPoll, PollingReadersSeeEveryValueAndTheClosure) {
    constexpr int kRounds = 200;
    constexpr long kValues = 64;
    constexpr int kPollers = 3;
    for (int round = 0; round < kRounds; ++round) {
        auto [tx, rx] = broadcast<long>(kValues);
        { auto unused = std::move(rx); }
        std::vector<Seen> seen(kPollers);
        std::vector<std::thread> pollers;
        for (int i = 0; i < kPollers; ++i) {
            pollers.emplace_back([&seen = seen[static_cast<std::size_t>(i)], r = tx.subscribe()]() mutable {
                const auto deadline = std::chrono::steady_clock::now() + testkit::kPatience;
                while (std::chrono::steady_clock::now() < deadline) {
                    if (auto item = r.try_recv()) {
                        if (!seen.take(*item)) {
                            return;
                        }
                    }
                }
            });
        }
        for (long v = 1; v <= kValues; ++v) {
            tx.send(v);
        }
        { auto gone = std::move(tx); }
        for (auto& p : pollers) {
            p.join();
        }
        for (const Seen& s : seen) {
            ASSERT_TRUE(s.closed) << "round " << round << " stopped before " << s.next;
            EXPECT_EQ(s.next, kValues + 1);
            EXPECT_EQ(s.out_of_order, 0);
            EXPECT_EQ(s.skipped, 0);
        }
    }
}

// What the readers' queues received, over all readers.
struct Received {
    std::atomic<long> values{0};
    std::atomic<long> out_of_order{0};
    std::atomic<long> lagged{0};
    std::atomic<int> ended{0};
};

// A reader as the hub's pump is: parked on its wake-up, it takes what the fan-out holds and
// forwards it into its own queue; it ends when the fan-out closes.
Task<void> forward(BroadcastReceiver<long> upstream, std::shared_ptr<Notify> wake, Sender<long> out,
                   std::shared_ptr<Received> received) {
    for (;;) {
        while (auto item = upstream.try_recv()) {
            if (!*item) {
                if (item->error().kind == BroadcastError::Kind::Closed) {
                    co_return;
                }
                received->lagged.fetch_add(1);
                continue;
            }
            auto sending = out.send(**item);
            if (!co_await std::move(sending)) {
                co_return;
            }
        }
        auto waking = wake->notified();
        co_await std::move(waking);
    }
}

// The queue's own reader, parked on it between values 1, 2, …
Task<void> take_queue(Receiver<long> in, std::shared_ptr<Received> received) {
    long next = 1;
    for (;;) {
        auto receiving = in.recv();
        auto v = co_await std::move(receiving);
        if (!v) {
            received->ended.fetch_add(1);
            co_return;
        }
        if (*v != next) {
            received->out_of_order.fetch_add(1);
        }
        next = *v + 1;
        received->values.fetch_add(1);
    }
}

TEST(FanOutWake, EverySendReachesEveryParkedReaderAndItsQueue) {
    struct Case {
        int readers;
        // Wake-ups attached ahead of the readers that nobody waits on: their batches claim nothing.
        int idle;
        const char* what;
    };
    const Case cases[] = {
        {1, 0, "one reader: a single wake-up, nothing gathered"},
        {20, 0, "one batch; its readers' wake-ups leave when the batch ends"},
        {64, 0, "one full batch; its readers' wake-ups leave in full groups"},
        {128, 0, "two full batches: the second one claimed by a worker"},
        {150, 0, "several batches, the last one partial"},
        {1000, 0, "sixteen batches claimed by the workers as they come"},
        {30, 140, "the first two batches claim nothing: the sender claims the third"},
        {100, 100, "the first batch claims nothing, its successor only part of its wake-ups"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Runtime rt({.workers = 4});
        auto received = std::make_shared<Received>();
        std::optional<FanOut<long>> fan(std::in_place, 8);
        std::vector<std::shared_ptr<Notify>> idle;
        for (int i = 0; i < c.idle; ++i) {
            idle.push_back(std::make_shared<Notify>());
            fan->attach(idle.back());
        }
        for (int i = 0; i < c.readers; ++i) {
            auto wake = std::make_shared<Notify>();
            fan->attach(wake);
            auto [tx, rx] = channel<long>(4);
            spawn_detached(rt, forward(fan->subscribe(), wake, std::move(tx), received));
            spawn_detached(rt, take_queue(std::move(rx), received));
        }
        // A thousand readers make every round long: fewer rounds of them show as much.
        const long rounds = c.readers >= 1000 ? 20 : 200;
        for (long v = 1; v <= rounds; ++v) {
            ASSERT_EQ(fan->send(v), static_cast<std::size_t>(c.readers));
            ASSERT_TRUE(within_10s([&] { return received->values.load() == v * c.readers; }))
                << "stalled at " << v << " with " << received->values.load() << " received";
        }
        fan.reset();
        ASSERT_TRUE(within_10s([&] { return received->ended.load() == c.readers; }))
            << received->ended.load() << " of " << c.readers << " readers ended";
        EXPECT_EQ(received->out_of_order.load(), 0);
        EXPECT_EQ(received->lagged.load(), 0);
    }
}

} // namespace
} // namespace kx_datahub::rt
