/*
 * Checks how raw feed data becomes chart bars: BarAggregator folds one-minute events into larger
 * buckets, and CandleTail turns repeated polls of a candle list into update and close events. Both
 * keep state between calls, so each test is an ordered script in which later expectations rest on
 * the events fed before. The helpers build the events for one symbol and unpack the bar from what
 * comes back.
 */
#include "kx_datahub/live_aggregator.hpp"

#include <gtest/gtest.h>

namespace kx_datahub {
namespace {
using Ev = InternalMarketEvent;

kx_model::SymbolId btc() {
    return *kx_model::SymbolId::from_str("CRYPTO:BINANCE:BTCUSDT");
}
Ev updated(const Bar& b) {
    return Ev::BarUpdated{btc(), Timeframe::M1, b};
}
Ev closed(const Bar& b) {
    return Ev::BarClosed{btc(), Timeframe::M1, b};
}
// Sets is_closed to false for an update and to true for anything else, so the flag means something
// only when the returned pointer is not null. The pointer looks into e, which must outlive it.
const Bar* bar_of(const Ev& e, bool* is_closed) {
    if (auto* u = std::get_if<Ev::BarUpdated>(&e.value)) {
        *is_closed = false;
        return &u->bar;
    }
    auto* c = std::get_if<Ev::BarClosed>(&e.value);
    *is_closed = true;
    return c ? &c->bar : nullptr;
}

TEST(BarAggregator, FoldsClosedSubBarsAndRestartsAtTheNextBucket) {
    BarAggregator agg(btc(), Timeframe::M1, Timeframe::M5);
    // A multiple of 300,000 ms, so s starts a five-minute bucket and s + m * 60'000 is its minute
    // m.
    const std::int64_t s = 1'704'067'200'000;
    EXPECT_EQ(agg.on_base_event(closed({s, 10, 12, 9, 11, 1})).size(), 1u);
    // two updates of the same base bar both start from the stored closed sub-bars
    for (double high : {20.0, 13.0}) {
        auto out = agg.on_base_event(updated({s + 60'000, 11, high, 10, 12, 5}));
        ASSERT_EQ(out.size(), 1u);
        bool c = true;
        const Bar* b = bar_of(out[0], &c);
        EXPECT_FALSE(c);
        // Open 10 and low 9 come from the closed minute, close 12 from the update, and the volume
        // is 1 + 5 = 6. The second pass expects high 13, so the first pass's 20 must have left
        // nothing behind.
        EXPECT_EQ(*b, (Bar{s, 10, high, 9, 12, 6}));
    }
    for (int m = 1; m <= 3; ++m) {
        agg.on_base_event(closed({s + m * 60'000, 11, 12, 10, 11, 1}));
    }
    // Minute 4 is the bucket's last, so closing it also closes the five-minute bar.
    auto last = agg.on_base_event(closed({s + 4 * 60'000, 11, 12, 10, 14, 1}));
    ASSERT_EQ(last.size(), 1u);
    bool c = false;
    // Five closed minutes of volume 1 give 5. The high is 12 because 20 and 13 were seen only in
    // updates.
    EXPECT_EQ(*bar_of(last[0], &c), (Bar{s, 10, 12, 9, 14, 5}));
    EXPECT_TRUE(c);
    auto next = agg.on_base_event(updated({s + 5 * 60'000, 14, 15, 13, 14.5, 2}));
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(bar_of(next[0], &c)->time, s + 5 * 60'000);
    // a jump over a missing base bar is dropped until the gap is seeded
    EXPECT_TRUE(agg.on_base_event(updated({s + 7 * 60'000, 1, 1, 1, 1, 1})).empty());
    // Minute 5 came only as an update, so it does not count as held and both values are its time.
    EXPECT_EQ(agg.missing_prefix(s + 7 * 60'000), std::make_pair(s + 5 * 60'000, s + 5 * 60'000));
    agg.seed_closed_sub_bars(s + 5 * 60'000,
                             {{s + 5 * 60'000, 14, 15, 13, 14.5, 2}, {s + 6 * 60'000, 14, 16, 13, 15, 3}});
    EXPECT_EQ(agg.missing_prefix(s + 7 * 60'000), std::nullopt);
    auto after = agg.on_base_event(updated({s + 7 * 60'000, 15, 15.5, 14, 15, 1}));
    ASSERT_EQ(after.size(), 1u);
    // Minutes 5 and 6 from the seed and the live minute 7: volume 2 + 3 + 1 = 6, high 16 from
    // minute 6.
    EXPECT_EQ(*bar_of(after[0], &c), (Bar{s + 5 * 60'000, 14, 16, 13, 15, 6}));
}

TEST(BarAggregator, PassThroughDropsRepeatsAndKeepsClosedBarsClosed) {
    BarAggregator agg(btc(), Timeframe::M1, Timeframe::M1);
    const Bar b{60'000, 1, 2, 0.5, 1.5, 3};
    EXPECT_EQ(agg.on_base_event(updated(b)).size(), 1u);
    EXPECT_TRUE(agg.on_base_event(updated(b)).empty());
    EXPECT_TRUE(agg.is_current(b));
    // The prices are the same, but the change from open to closed is news, so this is not a
    // repeat.
    EXPECT_EQ(agg.on_base_event(closed(b)).size(), 1u);
    auto again = agg.on_base_event(updated({60'000, 1, 2, 0.5, 1.6, 4}));
    ASSERT_EQ(again.size(), 1u);
    bool c = false;
    bar_of(again[0], &c);
    EXPECT_TRUE(c); // an update of the newest closed bar stays closed
    // Time 0 is before the newest bar at 60'000, so the event is dropped.
    EXPECT_TRUE(agg.on_base_event(updated({0, 1, 1, 1, 1, 1})).empty());
    EXPECT_TRUE(agg.on_base_event(Ev::StreamInterrupted{}).empty());
}

TEST(CandleTail, ReportsNewAndChangedCandlesOnly) {
    CandleTail tail;
    const Bar a{0, 1, 2, 0.5, 1.5, 3};
    const Bar b{60'000, 1.5, 2, 1, 1.8, 1};
    EXPECT_TRUE(tail.observe(btc(), Timeframe::M1, {}, false).empty());
    EXPECT_EQ(tail.observe(btc(), Timeframe::M1, {a}, false).size(), 1u);
    EXPECT_TRUE(tail.observe(btc(), Timeframe::M1, {a}, false).empty()); // identical poll
    // Only the last argument differs from the poll before: it marks the newest candle as closed,
    // which is enough to report it again.
    auto now_closed = tail.observe(btc(), Timeframe::M1, {a}, true);
    ASSERT_EQ(now_closed.size(), 1u);
    EXPECT_TRUE(now_closed[0].is<Ev::BarClosed>());
    auto next = tail.observe(btc(), Timeframe::M1, {a, b}, false);
    ASSERT_EQ(next.size(), 1u); // a was already reported closed and is unchanged
    EXPECT_TRUE(next[0].is<Ev::BarUpdated>());
    // the open candle b is closed by a poll that has moved past it
    const Bar c{120'000, 1.8, 2, 1.7, 1.9, 1};
    auto moved = tail.observe(btc(), Timeframe::M1, {b, c}, false);
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_TRUE(moved[0].is<Ev::BarClosed>());
    EXPECT_TRUE(moved[1].is<Ev::BarUpdated>());
    EXPECT_TRUE(tail.observe(btc(), Timeframe::M1, {a}, false).empty()); // older than the tail
}

} // namespace
} // namespace kx_datahub
