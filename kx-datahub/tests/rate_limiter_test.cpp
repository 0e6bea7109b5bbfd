/*
 * Checks the token bucket and its back-off block by exact figures: the tests drain a limiter, move
 * a fake clock by hand and compare the wait that comes back. A refusal is the wait itself and a
 * grant is an empty optional, so a false try_acquire() means that a token was taken. A block sits
 * on top of the bucket and holds up callers of every priority until the clock has passed its end.
 * The last tests run the waiting acquire() on a real runtime, directly and through the map that
 * finds a limiter by name.
 */
#include "kx_datahub/rate_limiter.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "testkit/fake_clock.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace kx_datahub {
namespace {
using namespace std::chrono_literals;
using Duration = TokenBucketLimiter::Duration;
using P = RequestPriority;

// Time stands still until a test calls advance(), so no token trickles back between two calls and
// the figures can be compared exactly.
std::shared_ptr<testkit::FakeClock> manual_clock() {
    return std::make_shared<testkit::FakeClock>(1'000, false);
}

TEST(TokenBucketLimiter, ClampsItsFigures) {
    auto clock = manual_clock();
    TokenBucketLimiter a(0.5, 0.0, clock);
    EXPECT_EQ(a.capacity(), 1.0);
    EXPECT_EQ(a.refill_per_sec(), 0.1);
    // NaN compares false with everything, so a plain "too small?" check could let it through. It
    // must end at the same minimums, and the bucket starts full.
    TokenBucketLimiter b(std::nan(""), std::nan(""), clock);
    EXPECT_EQ(b.capacity(), 1.0);
    EXPECT_EQ(b.refill_per_sec(), 0.1);
    EXPECT_EQ(b.tokens(), 1.0);
}

TEST(TokenBucketLimiter, ReservesPerPriority) {
    struct Case {
        double capacity;
        P priority;
        double reserve;
    };
    // The Idle rows fit the smallest of 5, 0.35 × capacity and capacity − 1; the Background rows
    // fit the same with 2 and 0.15. At 1.5 the last bound decides for Idle: 0.5 rather than 0.525,
    // which would leave less than one whole token to take.
    const Case cases[] = {
        {20, P::Idle, 5},        {20, P::Background, 2}, {20, P::Foreground, 0},
        {1, P::Idle, 0},         {1, P::Background, 0},  {4, P::Idle, 1.4},
        {4, P::Background, 0.6}, {100, P::Idle, 5},      {1.5, P::Idle, 0.5},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(TokenBucketLimiter::reserve(c.capacity, c.priority), c.reserve)
            << c.capacity << " " << static_cast<int>(c.priority);
    }
}

TEST(TokenBucketLimiter, LowerPrioritiesStopAtTheirReserve) {
    TokenBucketLimiter l(20, 1, manual_clock());
    int idle = 0;
    // A grant needs one whole token on top of the reserve, so Idle is refused at 5 because it
    // needs 6. The three loops drain one bucket in turn: 15 + 3 + 2 = 20.
    while (!l.try_acquire(P::Idle)) {
        ++idle;
    }
    EXPECT_EQ(idle, 15); // stops with 5 left
    int background = 0;
    while (!l.try_acquire(P::Background)) {
        ++background;
    }
    EXPECT_EQ(background, 3); // stops with 2 left
    int foreground = 0;
    while (!l.try_acquire(P::Foreground)) {
        ++foreground;
    }
    EXPECT_EQ(foreground, 2);
    // capacity 4 at Idle needs 2.4 tokens
    TokenBucketLimiter small(4, 1, manual_clock());
    EXPECT_FALSE(small.try_acquire(P::Idle));       // 4 -> 3
    EXPECT_FALSE(small.try_acquire(P::Foreground)); // 3 -> 2
    EXPECT_TRUE(small.try_acquire(P::Idle));        // 2 < 2.4
}

// The wait is the missing part of a token divided by the rate. With 0.2 tokens back, 0.8 are
// missing: 80 ms at 10 per second, but only 0.8 ms at 1000 per second, which is raised to 10 ms.
TEST(TokenBucketLimiter, WaitIsTheTimeToTheMissingTokensAtLeastTenMs) {
    auto clock = manual_clock();
    TokenBucketLimiter slow(1, 10, clock);
    ASSERT_FALSE(slow.try_acquire(P::Foreground));
    clock->advance(20ms); // 0.2 tokens
    EXPECT_EQ(slow.try_acquire(P::Foreground), Duration(80ms));

    auto clock2 = manual_clock();
    TokenBucketLimiter fast(1, 1000, clock2);
    ASSERT_FALSE(fast.try_acquire(P::Foreground));
    clock2->advance(200us); // 0.2 tokens
    EXPECT_EQ(fast.try_acquire(P::Foreground), Duration(10ms));
}

TEST(TokenBucketLimiter, BackoffDoublesToSixtySecondsAndResets) {
    auto clock = manual_clock();
    TokenBucketLimiter l(5, 1, clock);
    // Each new answer comes 1 ns after the previous block ended, which is soon enough for the
    // doubling to go on; the sixth step is 60 s in place of 64.
    const Duration expected[] = {2s, 4s, 8s, 16s, 32s, 60s, 60s};
    for (Duration d : expected) {
        l.rate_limited(std::nullopt);
        EXPECT_EQ(l.retry_after(), d);
        clock->advance(d);
        EXPECT_EQ(l.retry_after(), Duration(0)); // exactly at the end
        clock->advance(1ns);
        EXPECT_EQ(l.retry_after(), std::nullopt);
    }
    // This quiet spell is long enough to forget the earlier steps, unlike the 1 ns gaps in the
    // loop.
    clock->advance(61s);
    l.rate_limited(std::nullopt);
    EXPECT_EQ(l.retry_after(), Duration(2s));
}

TEST(TokenBucketLimiter, ProviderDelayWinsAndBlocksAreNeverShortened) {
    auto clock = manual_clock();
    TokenBucketLimiter l(5, 1, clock);
    l.rate_limited(30s);
    EXPECT_EQ(l.retry_after(), Duration(30s));
    // The provider's 30 s sets the block, yet the answer still counts as the first back-off step.
    EXPECT_EQ(l.backoff(), Duration(2s));
    clock->advance(1s);
    l.rate_limited(std::nullopt); // during the block: no doubling, no shortening
    EXPECT_EQ(l.backoff(), Duration(2s));
    EXPECT_EQ(l.retry_after(), Duration(29s));
    // a block blocks every priority, while the bucket keeps refilling
    EXPECT_EQ(l.try_acquire(P::Foreground), Duration(29s));
    // The bucket is full with 5 tokens, so it is the block alone that refuses, with the same
    // remaining time for both priorities.
    EXPECT_EQ(l.try_acquire(P::Idle), Duration(29s));
    // a longer delay lengthens the running block
    l.rate_limited(24h);
    EXPECT_EQ(l.retry_after(), Duration(24h));
    clock->advance(1h);
    l.rate_limited(30s);
    EXPECT_EQ(l.retry_after(), Duration(23h));
}

// Whatever a provider asks for, its requests wait at most a day; the back-off counts as for any
// other answer, and the block ends on the clock without a configuration change.
TEST(TokenBucketLimiter, NoDelayBlocksLongerThanADay) {
    const struct {
        Duration asked;
        Duration block;
    } cases[] = {
        {23h, 23h},
        {24h, 24h},
        {24h + 1ns, 24h},
        {Duration::max(), 24h}, // what the request layer reads from a Retry-After of 999999999999
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked.count());
        auto clock = manual_clock();
        TokenBucketLimiter l(5, 1, clock);
        l.rate_limited(c.asked);
        EXPECT_EQ(l.backoff(), Duration(2s));
        EXPECT_EQ(l.retry_after(), c.block);
        EXPECT_EQ(l.try_acquire(P::Foreground), c.block);
        // One step past the end, because at the exact end retry_after() still gives a zero wait
        // instead of an empty optional.
        clock->advance(c.block + 1ns);
        EXPECT_EQ(l.retry_after(), std::nullopt);
        EXPECT_EQ(l.try_acquire(P::Foreground), std::nullopt);
    }
}

TEST(TokenBucketLimiter, ClearBackoffEndsTheBlockAndTheDoubling) {
    auto clock = manual_clock();
    TokenBucketLimiter l(5, 1, clock);
    l.rate_limited(std::nullopt);
    // The clock now stands exactly at the end of the first block. That already counts as over for
    // the doubling, so the next answer gives 4 s.
    clock->advance(2s);
    l.rate_limited(std::nullopt);
    EXPECT_EQ(l.retry_after(), Duration(4s));
    l.clear_backoff();
    EXPECT_EQ(l.retry_after(), std::nullopt);
    EXPECT_EQ(l.try_acquire(P::Foreground), std::nullopt);
    l.rate_limited(std::nullopt);
    EXPECT_EQ(l.retry_after(), Duration(2s));
}

TEST(TokenBucketLimiter, AcquireSleepsTheComputedWaits) {
    rt::Runtime runtime({.workers = 2});
    auto clock = std::make_shared<testkit::FakeClock>(); // every sleep passes at once
    auto l = std::make_shared<TokenBucketLimiter>(1, 10, clock);
    rt::block_on(runtime, l->acquire(P::Foreground));
    EXPECT_TRUE(clock->sleeps().empty());
    // The first call took the only token, so a whole one is missing: 1 / 10 per second = 100 ms.
    rt::block_on(runtime, l->acquire(P::Foreground));
    ASSERT_EQ(clock->sleeps().size(), 1u);
    EXPECT_EQ(clock->sleeps()[0], Duration(100ms));
    clock->clear_sleeps();
    l->rate_limited(std::nullopt);
    rt::block_on(runtime, l->acquire(P::Idle));
    ASSERT_FALSE(clock->sleeps().empty());
    // Only the first sleep is pinned down: at the exact end of a block the remaining wait is still
    // zero rather than empty, so acquire() may sleep again.
    EXPECT_EQ(clock->sleeps()[0], Duration(2s));
}

TEST(TokenBucketLimiter, CancelledAcquireTakesNoToken) {
    using namespace boost::asio::experimental::awaitable_operators;
    rt::Runtime runtime({.workers = 2});
    auto clock = manual_clock();
    auto l = std::make_shared<TokenBucketLimiter>(1, 1, clock);
    ASSERT_FALSE(l->try_acquire(P::Foreground));
    // waits on the fake clock, which does not move; a real timer cancels it
    bool cancelled = rt::block_on(runtime, [](std::shared_ptr<TokenBucketLimiter> l) -> rt::Task<bool> {
        rt::Executor ex = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer t(ex.inner(), 10ms);
        // Index 1 means that the real timer finished first; the || operator then cancels the
        // acquire() that is still waiting.
        auto r = co_await (l->acquire(P::Foreground) || t.async_wait(rt::use_task));
        co_return r.index() == 1;
    }(l));
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(clock->sleeper_count(), 0);
    // One second at 1 per second refills exactly one token. Had the cancelled wait taken or
    // reserved one, the bucket would end below 1.
    clock->advance(1s);
    EXPECT_DOUBLE_EQ(l->tokens(), 1.0);
}

TEST(LimiterMap, AcquireWithoutALimiterCompletesAtOnce) {
    rt::Runtime runtime({.workers = 2});
    auto clock = manual_clock();
    LimiterMap map;
    rt::block_on(runtime, map.acquire_rate_limit("nobody", P::Idle));
    auto l = std::make_shared<TokenBucketLimiter>(2, 1, clock);
    map.insert("p", l);
    rt::block_on(runtime, map.acquire_rate_limit("p", P::Foreground));
    EXPECT_DOUBLE_EQ(l->tokens(), 1.0);
    EXPECT_EQ(map.get("p"), l);
}

} // namespace
} // namespace kx_datahub
