// The hybrid live-bar engine through a scripted adapter and a tick channel, on a clock the
// test drives: polls happen when the test moves the clock, ticks when it sends them.

#include "kx_adapters/yahoo/live.hpp"

#include "kx_datahub/aggregator.hpp"
#include "kx_datahub/rt/runtime.hpp"

#include "testkit/fake_adapter.hpp"
#include "testkit/fake_clock.hpp"

#include "yahoo_test_util.hpp"

#include "wait_util.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace yahoo_hybrid_test {

namespace y = kx_adapters::yahoo;
namespace rt = kx_datahub::rt;
using kx_model::Bar;
using kx_model::InternalMarketEvent;
using kx_model::SessionKind;
using kx_model::Timeframe;
using yahoo_test::ny;
using namespace std::chrono_literals;

namespace {

using adapters_test::eventually;

// Interrupted is also what next() returns when no event came in time and for an event that is
// neither of the two bar kinds, so a check for it alone does not prove which of these happened.
enum class Kind { Interrupted, Updated, Closed };

struct Seen {
    Kind kind;
    Bar bar{};
};

// The flags are keyed by a bar's open time. Most tests leave them empty; {{open, true}} marks the
// bar at `open` complete, and the engine then reports it as closed.
kx_datahub::ObservedHistory history(std::vector<Bar> bars, std::map<std::int64_t, bool> flags = {}) {
    kx_datahub::ObservedHistory h;
    h.bars = std::move(bars);
    h.complete_flags = std::move(flags);
    return h;
}

// A test scripts the adapter's answer before it calls start(), because the first poll runs at
// once, without a clock move. The channel ends and the handle are empty until start() has filled
// them, so the other helpers may only be called after it.
class Hybrid : public ::testing::Test {
protected:
    void start(Timeframe tf, std::int64_t now) {
        // The clock is set before subscribing, so the first poll already sees the wanted time of
        // day, on which the polling pace depends.
        clock->set_utc_ms(now);
        auto [tx, rx] = rt::channel<LivePriceTick>(y::kTickCapacity);
        ticks.emplace(std::move(tx));
        auto [etx, erx] = rt::channel<InternalMarketEvent>(64);
        events.emplace(std::move(erx));
        // The two durations are the poll intervals: 3 s during the trading sessions and 15 s
        // outside them. The tests move the clock by these amounts.
        auto h = y::subscribe_hybrid_us_bars(runtime.executor(), adapter, sym, tf, std::move(etx),
                                             y::HybridFeed{std::move(rx), std::nullopt, 3s, 15s}, clock);
        // A fatal assertion leaves only start(), not the test that called it, and the handle then
        // stays empty.
        ASSERT_TRUE(h) << h.error().message();
        handle.emplace(std::move(*h));
    }
    using LivePriceTick = y::LivePriceTick;

    // Takes exactly one event off the channel, waiting in real time while the fake clock stands
    // still. Events come in order, so a test must also read those it has no interest in, or the
    // next check gets the wrong one. The failure is an EXPECT because a fatal assertion cannot be
    // used in a function that returns a value.
    Seen next() {
        std::optional<InternalMarketEvent> e;
        EXPECT_TRUE(eventually([&] { return (e = events->try_recv()).has_value(); })) << "no event";
        if (!e)
            return {Kind::Interrupted};
        if (auto* u = std::get_if<InternalMarketEvent::BarUpdated>(&e->value))
            return {Kind::Updated, u->bar};
        if (auto* c = std::get_if<InternalMarketEvent::BarClosed>(&e->value))
            return {Kind::Closed, c->bar};
        return {Kind::Interrupted};
    }
    void tick(double price, std::int64_t time, SessionKind session = SessionKind::Regular, double size = 0) {
        // Sent means only that the tick is queued. A test learns that the engine has handled it by
        // reading the event it causes.
        ASSERT_EQ(ticks->try_send(LivePriceTick{price, time, size, session}), rt::TrySend::Sent);
    }
    // The engine is waiting for its next poll instant; moving the clock there polls.
    void poll_after(std::chrono::nanoseconds d) {
        // The count is taken before the clock moves; taken afterwards, it could already include
        // the new poll and the last wait would fail.
        const int before = adapter->history_count();
        ASSERT_TRUE(eventually([&] { return clock->sleeper_count() >= 1; }));
        clock->advance(d);
        // This shows that the adapter was asked, not that an event is out, so callers still read
        // the result with next().
        ASSERT_TRUE(eventually([&] { return adapter->history_count() > before; }));
    }
    // Moves the clock without reaching the next poll.
    void wait_then_advance(std::chrono::nanoseconds d) {
        ASSERT_TRUE(eventually([&] { return clock->sleeper_count() >= 1; }));
        clock->advance(d);
    }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    // With false the clock does not advance itself on a sleep, so polls wait for the test to move
    // it.
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(0, false);
    std::shared_ptr<testkit::FakeAdapter> adapter = std::make_shared<testkit::FakeAdapter>("us", clock);
    kx_model::SymbolId sym = yahoo_test::us("AAPL");
    std::optional<rt::Sender<LivePriceTick>> ticks;
    std::optional<rt::Receiver<InternalMarketEvent>> events;
    // Declared last and so destroyed first: the subscription goes before the channel ends, the
    // adapter, the clock and the runtime it runs on.
    std::optional<kx_datahub::SubHandle> handle;
};

} // namespace

TEST(YahooTickBucket, AnchorsOfTheGrid) {
    testkit::FakeAdapter plain("us");
    testkit::FakeAdapter observed("us");
    const auto sym = yahoo_test::us("AAPL");
    // 21:00 lies four minutes past an edge of the 7-minute (420'000 ms) epoch grid, so its case
    // expects 20:56.
    const std::int64_t fri_21 = ny(2025, 3, 7, 21, 0);
    // Seven minutes do not divide an hour, so the anchor shows in the result: 20:15 counted from
    // 20:00 falls in the 20:14 bucket, while the epoch grid has an edge at 20:15 itself.
    const auto seven = Timeframe::custom(7, kx_model::CustomTimeframeUnit::Minute);
    // A reported period starting 09:31 moves the grid off the regular open.
    observed.set_sessions(
        kx_datahub::SessionCalendar{{ny(2025, 3, 4, 9, 31), {ny(2025, 3, 4, 16, 0), SessionKind::Regular}}});
    // The adapter is held by reference, so both fakes must outlive the table.
    struct Case {
        const char* name;
        const testkit::FakeAdapter& adapter;
        Timeframe tf;
        std::int64_t t;
        std::int64_t want;
    };
    const Case cases[] = {
        {"regular open", plain, Timeframe::M5, ny(2025, 3, 4, 9, 31, 10), ny(2025, 3, 4, 9, 30)},
        {"observed period", observed, Timeframe::M5, ny(2025, 3, 4, 9, 37, 10), ny(2025, 3, 4, 9, 36)},
        {"overnight window", plain, Timeframe::M5, ny(2025, 3, 4, 20, 7), ny(2025, 3, 4, 20, 5)},
        {"overnight window, 7m", plain, seven, ny(2025, 3, 4, 20, 15), ny(2025, 3, 4, 20, 14)},
        {"Friday evening: epoch grid", plain, seven, fri_21, fri_21 - fri_21 % 420'000},
        {"one second counts as one minute", plain, Timeframe::S1, ny(2025, 3, 4, 9, 31, 10),
         ny(2025, 3, 4, 9, 31)},
        {"daily: equity bucket", plain, Timeframe::D1, ny(2025, 3, 4, 15, 0),
         kx_datahub::equity_bucket(ny(2025, 3, 4, 15, 0), Timeframe::D1, kx_model::Market::Us)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(y::align_us_tick_bucket(c.adapter, sym, c.tf, c.t), c.want) << c.name;
}

TEST_F(Hybrid, TicksMoveTheForming5mBarBetweenPolls) {
    const std::int64_t open = ny(2025, 3, 4, 9, 30);
    adapter->script_history({history({Bar{open, 10, 11, 9, 10.5, 100}})});
    start(Timeframe::M5, ny(2025, 3, 4, 9, 31, 5));
    // Ticks before the first poll answered are ignored; the poll makes the first bar.
    auto first = next();
    EXPECT_EQ(first.kind, Kind::Updated);
    EXPECT_EQ(first.bar, (Bar{open, 10, 11, 9, 10.5, 100}));

    tick(11.5, ny(2025, 3, 4, 9, 31, 10), SessionKind::Regular, 5);
    auto moved = next();
    EXPECT_EQ(moved.kind, Kind::Updated);
    // The tick lifts the high from 11 to 11.5 and sets the close; its size of 5 is added to the
    // polled volume, 100 + 5.
    EXPECT_EQ(moved.bar, (Bar{open, 10, 11.5, 9, 11.5, 105}));

    // An earlier bucket is dropped; the next tick in the next bucket closes the bar first.
    tick(1.0, ny(2025, 3, 4, 9, 29));
    tick(12.0, ny(2025, 3, 4, 9, 35, 1));
    auto closed = next();
    EXPECT_EQ(closed.kind, Kind::Closed);
    // The low is still 9: had the 09:29 tick at 1.0 been taken, it would show here.
    EXPECT_EQ(closed.bar, (Bar{open, 10, 11.5, 9, 11.5, 105}));
    auto opened = next();
    EXPECT_EQ(opened.kind, Kind::Updated);
    // A bar opened by a tick has that price in all four fields, and no volume because the tick
    // carried no size.
    EXPECT_EQ(opened.bar, (Bar{ny(2025, 3, 4, 9, 35), 12, 12, 12, 12, 0}));

    // A lagging poll (its last bar is the 09:30 one) does not overwrite the tick-built bar.
    adapter->script_history({history({Bar{open, 10, 11.6, 9, 11.4, 120}}, {{open, true}})});
    poll_after(3s);
    auto tail = next();
    // The 09:30 bar is reported closed a second time, now with the poll's values in place of the
    // tick-built ones.
    EXPECT_EQ(tail.kind, Kind::Closed);
    EXPECT_EQ(tail.bar, (Bar{open, 10, 11.6, 9, 11.4, 120}));
    tick(12.5, ny(2025, 3, 4, 9, 36));
    auto still = next();
    EXPECT_EQ(still.bar, (Bar{ny(2025, 3, 4, 9, 35), 12, 12.5, 12, 12.5, 0}));
}

TEST_F(Hybrid, MergeKeepsTheRecentTickCloseAndTheWidestRange) {
    const std::int64_t open = ny(2025, 3, 4, 9, 30);
    adapter->script_history({history({Bar{open, 10, 11, 9, 10.5, 100}})});
    start(Timeframe::M5, ny(2025, 3, 4, 9, 31));
    next();
    // Two of the three seconds to the next poll pass before the ticks are sent, so the poll
    // follows them by only 1 s.
    wait_then_advance(2s);
    tick(12.0, ny(2025, 3, 4, 9, 32));
    next();
    tick(8.5, ny(2025, 3, 4, 9, 32, 30));
    next();
    tick(10.9, ny(2025, 3, 4, 9, 33));
    EXPECT_EQ(next().bar.close, 10.9);
    // The poll answers 1 s of clock after the last tick with an older close: the tick's stays.
    adapter->script_history({history({Bar{open, 10, 11.2, 8.8, 10.6, 150}})});
    poll_after(1s);
    auto merged = next();
    EXPECT_EQ(merged.kind, Kind::Updated);
    // High is max(12, 11.2), low is min(8.5, 8.8), the close is the last tick's, and the volume is
    // the poll's.
    EXPECT_EQ(merged.bar, (Bar{open, 10, 12, 8.5, 10.9, 150}));
}

TEST_F(Hybrid, OldTickCloseHoldsOnlyWhileThePollIsUnchanged) {
    const std::int64_t open = ny(2025, 3, 4, 9, 30);
    adapter->script_history({history({Bar{open, 10, 11, 9, 10.5, 100}})});
    start(Timeframe::M5, ny(2025, 3, 4, 9, 31));
    next();
    tick(10.9, ny(2025, 3, 4, 9, 31, 1));
    next();
    // A full interval after the tick, an unchanged poll keeps the tick's close...
    adapter->script_history({history({Bar{open, 10, 11, 9, 10.5, 100}})});
    poll_after(3s);
    EXPECT_EQ(next().bar, (Bar{open, 10, 11, 9, 10.9, 100}));
    // ...and a changed one brings its own.
    adapter->script_history({history({Bar{open, 10, 11, 9, 10.6, 120}})});
    poll_after(3s);
    EXPECT_EQ(next().bar, (Bar{open, 10, 11, 9, 10.6, 120}));
}

TEST_F(Hybrid, DailyBarsTakeOnlyRegularTicks) {
    // The scripted bar must carry the hub's own daily bucket time, or the tick would belong to a
    // different bar.
    const std::int64_t day =
        kx_datahub::equity_bucket(ny(2025, 3, 4, 15, 0), Timeframe::D1, kx_model::Market::Us);
    adapter->script_history({history({Bar{day, 100, 101, 99, 100.5, 1000}})});
    start(Timeframe::D1, ny(2025, 3, 4, 15, 0));
    next();
    tick(120.0, ny(2025, 3, 4, 16, 30), SessionKind::Post);
    tick(101.5, ny(2025, 3, 4, 15, 1), SessionKind::Regular);
    auto e = next();
    EXPECT_EQ(e.kind, Kind::Updated);
    // A high of 101.5 rather than 120 shows that the post-market tick was left out, and as this is
    // the first event after it, that tick sent none either.
    EXPECT_EQ(e.bar, (Bar{day, 100, 101.5, 99, 101.5, 1000}));
}

TEST_F(Hybrid, UnchangedTickStillUpdatesAndStampsTheMarket) {
    const std::int64_t open = ny(2025, 3, 4, 9, 30);
    adapter->script_history({history({Bar{open, 10, 11, 9, 10.5, 100}})});
    start(Timeframe::M5, ny(2025, 3, 4, 9, 31));
    next();
    tick(10.5, ny(2025, 3, 4, 9, 31, 30));
    EXPECT_EQ(next().bar, (Bar{open, 10, 11, 9, 10.5, 100}));
    // The tick is stamped 09:31:30 but the clock stands at 09:31, so the activity time expected is
    // the clock's, not the tick's.
    EXPECT_EQ(handle->activity()->times().second, clock->now_utc_ms());
}

TEST_F(Hybrid, InterruptedOnlyBeforeTheFirstBar) {
    const std::int64_t open = ny(2025, 3, 4, 9, 30);
    // One answer is used per poll, in order: the first by start(), the other four by the
    // poll_after() calls.
    adapter->script_history({kx_datahub::hub_error(kx_datahub::DataHubError::network("down")),
                             history({Bar{open, 10, 11, 9, 10.5, 100}}),
                             kx_datahub::hub_error(kx_datahub::DataHubError::network("down")), history({}),
                             history({Bar{open, 10, 11, 9, 10.7, 101}})});
    start(Timeframe::M5, ny(2025, 3, 4, 9, 31));
    EXPECT_EQ(next().kind, Kind::Interrupted);
    poll_after(3s);
    EXPECT_EQ(next().kind, Kind::Updated);
    poll_after(3s); // fails: nothing
    poll_after(3s); // no bars: nothing
    poll_after(3s);
    // This read also proves the two polls before it silent, since an event from either would
    // arrive here first.
    auto e = next();
    EXPECT_EQ(e.kind, Kind::Updated);
    EXPECT_EQ(e.bar.close, 10.7);
}

TEST_F(Hybrid, SlowPollsOutsideTheTradingSessions) {
    adapter->script_history({history({Bar{ny(2025, 3, 4, 21, 0), 1, 1, 1, 1, 0}})});
    start(Timeframe::M5, ny(2025, 3, 4, 21, 0, 30));
    next();
    // At a 3 s pace the engine would have polled within these 14 s, and the count at the end would
    // not be 2.
    wait_then_advance(14s);
    adapter->script_history({history({Bar{ny(2025, 3, 4, 21, 0), 1, 2, 1, 2, 0}})});
    clock->advance(1s);
    EXPECT_EQ(next().bar.close, 2.0);
    EXPECT_EQ(adapter->history_count(), 2);
}

TEST_F(Hybrid, ClosedTickChannelKeepsPolling) {
    const std::int64_t open = ny(2025, 3, 4, 9, 30);
    adapter->script_history({history({Bar{open, 10, 11, 9, 10.5, 100}})});
    start(Timeframe::M5, ny(2025, 3, 4, 9, 31));
    next();
    // Dropping the sender closes the tick channel; the engine must take that as the end of ticks,
    // not of the subscription.
    ticks.reset();
    adapter->script_history({history({Bar{open, 10, 11, 9, 10.8, 100}})});
    poll_after(3s);
    EXPECT_EQ(next().bar.close, 10.8);
}

TEST(YahooHybrid, RefusedTimeframeStartsNothing) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    auto adapter = std::make_shared<testkit::FakeAdapter>("us");
    adapter->set_timeframe_check([](Timeframe) -> kx_datahub::HubResult<void> {
        return kx_datahub::hub_error(kx_datahub::DataHubError::unsupported_timeframe("us", Timeframe::S1));
    });
    auto [tx, rx] = rt::channel<y::LivePriceTick>(4);
    auto [etx, erx] = rt::channel<InternalMarketEvent>(4);
    auto h = y::subscribe_hybrid_us_bars(runtime.executor(), adapter, yahoo_test::us("AAPL"), Timeframe::S1,
                                         std::move(etx), y::HybridFeed{std::move(rx), std::nullopt, 3s, 15s});
    ASSERT_FALSE(h);
    EXPECT_EQ(adapter->history_count(), 0);
    // The refused call has let go of the receiver it was given, so the sender sees its channel
    // closed.
    EXPECT_TRUE(tx.is_closed());
}

} // namespace yahoo_hybrid_test
