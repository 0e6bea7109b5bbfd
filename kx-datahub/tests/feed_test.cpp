#include "kx_datahub/feed.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "testkit/fake_clock.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "testkit/patience.hpp"
#include <atomic>
#include <functional>
#include <thread>

namespace kx_datahub {
namespace {
using namespace std::chrono_literals;

TEST(FeedActivity, FreshActivityHasSeenNothing) {
    FeedActivity a;
    for (std::int64_t now : {std::int64_t{0}, std::int64_t{1}, std::int64_t{1700000000000},
                             std::numeric_limits<std::int64_t>::max()}) {
        EXPECT_FALSE(a.stalled(now));
        EXPECT_FALSE(a.transport_alive(now, std::numeric_limits<std::int64_t>::max()));
    }
    EXPECT_EQ(a.times(), std::make_pair(std::optional<std::int64_t>(), std::optional<std::int64_t>()));
}

TEST(FeedActivity, AverageGapAndStallThreshold) {
    struct Step {
        std::int64_t t;
        std::int64_t avg;
        std::int64_t threshold;
    };
    const std::int64_t t0 = 1'700'000'000'000;
    // one minute apart, then a repeated time (no move), then an hour's gap counted as 5 min
    const Step steps[] = {
        {t0, 0, 90'000},
        {t0 + 60'000, 15'000, 90'000},
        {t0 + 120'000, 26'250, 105'000},
        {t0 + 120'000, 26'250, 105'000},
        {t0 + 60'000, 26'250, 105'000},
        {t0 + 3'660'000, 94'687, 378'748},
    };
    FeedActivity a;
    for (const auto& s : steps) {
        a.market_received(s.t);
        EXPECT_EQ(a.avg_gap_ms(), s.avg) << s.t - t0;
        EXPECT_EQ(a.stall_threshold_ms(), s.threshold) << s.t - t0;
    }

    FeedActivity hour;
    hour.market_received(t0);
    hour.market_received(t0 + 3'600'000);
    EXPECT_EQ(hour.avg_gap_ms(), 75'000);

    FeedActivity capped;
    capped.market_received(t0);
    for (int i = 1; i <= 40; ++i) {
        capped.market_received(t0 + i * 300'000LL);
    }
    EXPECT_GT(capped.avg_gap_ms(), 150'000);
    EXPECT_EQ(capped.stall_threshold_ms(), 600'000);
}

TEST(FeedActivity, StalledAndTransportAliveBoundaries) {
    auto clock = std::make_shared<testkit::FakeClock>(1'000'000);
    FeedActivity a(clock);
    a.market_received(1'000'000);
    EXPECT_FALSE(a.stalled(1'000'000 + 89'999));
    EXPECT_TRUE(a.stalled(1'000'000 + 90'000));
    EXPECT_FALSE(a.stalled(std::numeric_limits<std::int64_t>::min()));

    a.transport_received();
    EXPECT_EQ(a.times().first, 1'000'000);
    EXPECT_TRUE(a.transport_alive(1'000'000 + 4'999, 5'000));
    EXPECT_FALSE(a.transport_alive(1'000'000 + 5'000, 5'000));
    EXPECT_TRUE(a.transport_alive(std::numeric_limits<std::int64_t>::min(), 1));
}

// Whether `n` tasks come to wait in notified() and then `also` holds (read in that order).
bool waits_parked(
    const FeedActivity& a, std::size_t n, const std::function<bool()>& also = [] { return true; }) {
    const auto end = std::chrono::steady_clock::now() + testkit::kPatience;
    while (std::chrono::steady_clock::now() < end) {
        if (a.waiter_count() == n && also())
            return true;
        std::this_thread::yield();
    }
    return false;
}

TEST(FeedActivity, OneWakeRequestIsConsumedByExactlyOneStamp) {
    using namespace boost::asio::experimental::awaitable_operators;
    rt::Runtime runtime({.workers = 2});
    auto clock = std::make_shared<testkit::FakeClock>();
    auto a = std::make_shared<FeedActivity>(clock);
    std::atomic<int> wakes{0};
    auto stop = std::make_shared<rt::Notify>();
    // waits for a wake or for a stop request, counting wakes
    auto waiter = rt::spawn(runtime,
                            [](std::shared_ptr<FeedActivity> a, std::atomic<int>* wakes,
                               std::shared_ptr<rt::Notify> stop) -> rt::Task<void> {
                                for (;;) {
                                    auto r = co_await (a->notified() || stop->notified());
                                    if (r.index() == 1) {
                                        co_return;
                                    }
                                    ++*wakes;
                                }
                            }(a, &wakes, stop));
    ASSERT_TRUE(waits_parked(*a, 1));
    // No wake requested: nobody wakes. A woken waiter leaves the list at once and counts its
    // wake before it waits again, so the list is read first.
    a->transport_received();
    EXPECT_EQ(a->waiter_count(), 1u);
    EXPECT_EQ(wakes.load(), 0);

    a->request_wake();
    a->transport_received();
    a->transport_received();
    a->market_received(5);
    // Once the waiter waits again after its wake, the stamps above can wake it no more.
    ASSERT_TRUE(waits_parked(*a, 1, [&] { return wakes.load() >= 1; }));
    EXPECT_EQ(wakes.load(), 1);
    stop->notify_one();
    waiter.wait();
}

TEST(SubHandle, DroppingStopsTheFeedExactlyOnce) {
    rt::Runtime runtime({.workers = 2});
    auto [tx, rx] = rt::oneshot<rt::Unit>();
    std::atomic<int> stops{0};
    auto feed =
        rt::spawn(runtime, [](rt::OneShotReceiver<rt::Unit> rx, std::atomic<int>* stops) -> rt::Task<void> {
            if (co_await rx.recv()) {
                ++*stops;
            }
        }(std::move(rx), &stops));
    {
        SubHandle h(std::move(tx));
        SubHandle moved = std::move(h);
        EXPECT_NE(moved.activity(), nullptr);
        EXPECT_FALSE(feed.is_finished());
    }
    feed.wait();
    EXPECT_EQ(stops.load(), 1);

    // a feed that already ended: dropping the handle does nothing visible
    auto [tx2, rx2] = rt::oneshot<rt::Unit>();
    { auto gone = std::move(rx2); }
    { SubHandle h(std::move(tx2)); }
}

} // namespace
} // namespace kx_datahub
