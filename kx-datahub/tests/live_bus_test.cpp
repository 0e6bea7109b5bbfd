// What a chart's pump does with the closed and forming bars that history writes publish on the
// hub's bus: a repeat of the bar it sent last is dropped unless it now comes closed, and a bar
// that the store already holds differently as closed is not sent.

#include "live_test_support.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace livetest::live_bus_test {
namespace {

using hubtest::eventually;
namespace rt = kx_datahub::rt;
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();

// Every event of `got` at time t, with whether it came closed.
std::vector<std::pair<Bar, bool>> at_time(const std::vector<InternalMarketEvent>& got, std::int64_t t) {
    std::vector<std::pair<Bar, bool>> out;
    for (const auto& e : got) {
        bool closed = false;
        if (const Bar* b = bar_in(e, &closed); b && b->time == t) {
            out.emplace_back(*b, closed);
        }
    }
    return out;
}

TEST(LiveBus, ARepeatOfTheLastSentBarIsDroppedUnlessItComesClosed) {
    // The clock reads 10:37: a crypto minute bar at 10:37 is still forming, one at 10:36 is closed.
    LiveEnv e;
    const std::int64_t a = histtest::ny(2024, 3, 6, 10, 36);
    const std::int64_t b = a + kMin;
    const std::string cache(e.crypto->cache_id());
    ASSERT_TRUE(e.env.store->write_bar_snapshot(cache, e.btc, Timeframe::M1, {bar_at(a)}, i64_max));
    auto chart = e.chart(e.btc, Timeframe::M1);
    ASSERT_TRUE(chart);
    const auto sync = [&](std::int64_t from, std::vector<Bar> remote) {
        e.crypto->set_bars(std::move(remote));
        auto n = e.run(e.hub->sync_delta_for(e.btc, Timeframe::M1, from, kx_model::AdjustmentMode::None));
        EXPECT_TRUE(n) << n.error().message();
        return n ? *n : 0;
    };

    // The forming bar at b is published and sent.
    const std::uint64_t first = sync(a, {bar_at(a), bar_at(b, 101)});
    ASSERT_GT(first, 0u);
    ASSERT_EQ(chart->got->wait_for(first).size(), first);
    ASSERT_EQ(at_time(chart->got->copy(), b), (std::vector<std::pair<Bar, bool>>{{bar_at(b, 101), false}}));

    // The same forming bar published again is a duplicate of the last sent one.
    ASSERT_EQ(sync(b, {bar_at(b, 101)}), 1u);
    // A minute later b is closed with the same prices: sent again, as closed.
    const std::int64_t c = b + kMin;
    e.clock->set_utc_ms(c + 30'000);
    ASSERT_EQ(sync(b, {bar_at(b, 101), bar_at(c, 102)}), 2u);

    // Everything but the duplicate arrives, in bus order.
    const auto got = chart->got->wait_for(first + 2);
    ASSERT_EQ(got.size(), first + 2);
    EXPECT_EQ(at_time(got, b),
              (std::vector<std::pair<Bar, bool>>{{bar_at(b, 101), false}, {bar_at(b, 101), true}}));
    bool closed = true;
    EXPECT_EQ(*bar_in(got.back(), &closed), bar_at(c, 102));
    EXPECT_FALSE(closed);
}

TEST(LiveBus, ABarTheStoreHoldsClosedOtherwiseIsNotSent) {
    LiveEnv e;
    const std::int64_t p = histtest::ny(2024, 3, 6, 10, 30);
    const std::int64_t last = p + 6 * kMin; // 10:36, closed at the clock's 10:37
    const std::string cache(e.crypto->cache_id());
    ASSERT_TRUE(
        e.env.store->write_bar_snapshot(cache, e.btc, Timeframe::M1, histtest::run_of(p, 3), i64_max));
    // A chart queue of one place, not read yet: the replay after the snapshot fills it and then
    // waits, so the bus events below wait in the pump's bus queue until the queue is read.
    auto [tx, rx] = rt::channel<InternalMarketEvent>(1);
    auto sub = e.run(e.hub->subscribe_after_snapshot(e.btc, Timeframe::M1, kx_model::AdjustmentMode::None,
                                                     std::move(tx), histtest::run_of(p, 1).front()));
    ASSERT_TRUE(sub);

    // Two writes of the bar at 10:36, both closed: 200, then 300. The first one's event reaches
    // the pump when the store already holds the second.
    e.crypto->set_bars(histtest::run_of(p + 2 * kMin, 5, kMin, 200.0 - 4));
    auto first =
        e.run(e.hub->sync_delta_for(e.btc, Timeframe::M1, p + 2 * kMin, kx_model::AdjustmentMode::None));
    ASSERT_TRUE(first) << first.error().message();
    const Bar stale = bar_at(last, 200);
    const Bar stored = bar_at(last, 300);
    e.crypto->set_bars({stored});
    auto second = e.run(e.hub->sync_delta_for(e.btc, Timeframe::M1, last, kx_model::AdjustmentMode::None));
    ASSERT_TRUE(second) << second.error().message();
    ASSERT_EQ(*second, 1u);
    auto closed_at_last = e.env.store->load_closed_bars(cache, e.btc, Timeframe::M1, last, last + 1);
    ASSERT_TRUE(closed_at_last);
    ASSERT_EQ(*closed_at_last, std::vector<Bar>{stored});

    auto got = std::make_shared<Collected<InternalMarketEvent>>();
    rt::spawn_detached(e.env.runtime, collect(std::move(rx), got));
    // The second write's event is the last the pump takes from the bus.
    ASSERT_TRUE(eventually([&] {
        const auto items = got->copy();
        bool closed = false;
        const Bar* bar = items.empty() ? nullptr : bar_in(items.back(), &closed);
        return bar && *bar == stored && closed;
    }));
    for (const auto& [bar, closed] : at_time(got->copy(), last)) {
        EXPECT_NE(bar, stale);
        EXPECT_EQ(bar, stored);
        EXPECT_TRUE(closed);
    }
    EXPECT_FALSE(at_time(got->copy(), p + 2 * kMin).empty());
}

} // namespace
} // namespace livetest::live_bus_test
