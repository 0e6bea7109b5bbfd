/*
 * Checks how the hub fills a hole in a candle series. recover_closed_range asks the adapter for
 * the missing bars and fails with incomplete history when the answer leaves a gap it cannot
 * account for; equal requests that overlap share one fetch. The last test reaches the same repair
 * through subscriptions, where a chart waits and tries again while a plan is told of the gap and
 * goes on. Adapter answers are scripted, and the test clock records the waits.
 */
#include "live_test_support.hpp"

#include <gtest/gtest.h>

namespace livetest {
namespace {

using histtest::ny;
using hubtest::eventually;
using kx_datahub::DataHubError;
using kx_datahub::ObservedHistory;
namespace rt = kx_datahub::rt;

ObservedHistory page(std::vector<Bar> bars) {
    ObservedHistory h;
    h.bars = std::move(bars);
    return h;
}

// Each case scripts one answer that cannot prove the range complete, and expects that reason in
// the error. The rules differ by market: crypto needs every minute, while equities may have quiet
// minutes and closed days.
TEST(LiveRepair, EachUnverifiableRangeFailsWithItsText) {
    struct Case {
        const char* name;
        bool crypto;
        Timeframe tf;
        std::int64_t from;
        // False when the bar at from was last seen still forming, so the repair has to bring its
        // final version as well.
        bool from_closed;
        std::int64_t to;
        std::vector<Bar> answer;
        std::string text;
    };
    const std::int64_t c0 = ny(2024, 3, 6, 10, 0);
    const std::int64_t fri = ny(2024, 3, 1, 9, 30);
    const std::int64_t wed = ny(2024, 3, 6, 9, 30);
    // In the first case the range after 10:00 and before 10:04 needs 10:01, 10:02 and 10:03, and
    // 10:02 is absent. In the third the open bar at 10:00 is absent although its neighbours are
    // there. In the fourth twenty minutes pass between bars while the market is open. In the last
    // the bars go from Friday to Tuesday, so Monday is missing, and the text names Friday's time
    // as the last good bar.
    const Case cases[] = {
        {"crypto page with a hole",
         true,
         Timeframe::M1,
         c0,
         true,
         c0 + 4 * kMin,
         {bar_at(c0 + kMin), bar_at(c0 + 3 * kMin)},
         "Missing candles during gap repair"},
        {"equity page with nothing usable",
         false,
         Timeframe::M1,
         ny(2024, 3, 6, 10, 0),
         true,
         ny(2024, 3, 6, 10, 5),
         {},
         "Equity history unavailable during gap repair"},
        {"the unconfirmed bar is missing",
         false,
         Timeframe::M1,
         ny(2024, 3, 6, 10, 0),
         false,
         ny(2024, 3, 6, 10, 3),
         {bar_at(ny(2024, 3, 6, 9, 59)), bar_at(ny(2024, 3, 6, 10, 1)), bar_at(ny(2024, 3, 6, 10, 2))},
         "Unconfirmed equity candle missing from gap repair"},
        {"a jump inside regular hours",
         false,
         Timeframe::M1,
         ny(2024, 3, 6, 10, 0),
         true,
         ny(2024, 3, 6, 10, 30),
         {bar_at(ny(2024, 3, 6, 10, 0)), bar_at(ny(2024, 3, 6, 10, 20))},
         "Equity candle continuity could not be verified"},
        {"a skipped trading day",
         false,
         Timeframe::D1,
         fri,
         true,
         wed,
         {bar_at(fri), bar_at(ny(2024, 3, 5, 9, 30))},
         "Daily candle gap after " + std::to_string(fri)},
    };
    for (const Case& c : cases) {
        // A fresh environment for each case keeps stored bars and scripted answers from reaching
        // the next one.
        LiveEnv e;
        auto adapter = c.crypto ? e.crypto : e.us;
        adapter->script_history({page(c.answer)});
        const auto symbol = c.crypto ? e.btc : e.aapl;
        auto r = e.run(e.hub->recover_closed_range(adapter, symbol, c.tf, c.from, c.from_closed, c.to));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), DataHubError::Kind::IncompleteHistory) << c.name;
        EXPECT_EQ(r.error().message(), "incomplete candle history: " + c.text) << c.name;
    }
}

TEST(LiveRepair, FridayToMondayRecordsTheNextOpen) {
    LiveEnv e;
    const std::int64_t fri = ny(2024, 3, 1, 9, 30);
    const std::int64_t mon = ny(2024, 3, 4, 9, 30);
    const std::string cache(e.us->cache_id());
    // Friday's row has to be in the store beforehand, because the repair's result is checked on
    // that row.
    ASSERT_TRUE(e.env.store->write_bar_snapshot(cache, e.aapl, Timeframe::D1, {bar_at(fri)},
                                                std::numeric_limits<std::int64_t>::max()));
    e.us->script_history({page({bar_at(fri)})});
    auto r = e.run(e.hub->recover_closed_range(e.us, e.aapl, Timeframe::D1, fri, true, mon));
    ASSERT_TRUE(r) << r.error().message();
    // Success with no bars: Friday was already closed at the start of the range, and no trading
    // day lies between it and Monday.
    EXPECT_TRUE(r->empty());
    auto rows = e.env.store->load_history_before(cache, e.aapl, Timeframe::D1, mon, 5);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    // The weekend is accepted as a real break, and Friday's row now holds the time of the bar that
    // follows it.
    EXPECT_EQ(rows->front().next_open_ms, mon);
}

TEST(LiveRepair, PumpsWithTheSameGapShareOneFetch) {
    LiveEnv e;
    const std::int64_t t = ny(2024, 3, 6, 10, 0);
    e.crypto->set_bars(histtest::run_of(t + kMin, 3));
    // With the gate closed the first fetch cannot finish, which leaves time for the second request
    // to arrive.
    e.crypto->close_gate();
    auto first = rt::spawn(
        e.env.runtime, e.hub->recover_closed_range(e.crypto, e.btc, Timeframe::M1, t, true, t + 4 * kMin));
    // Waits until the first repair has reached the adapter, so that the cell taken next belongs to
    // a fetch already under way.
    ASSERT_TRUE(eventually([&] { return e.crypto->history_count() == 1; }));
    // The first repair's cell, held here so that it stays the range's one flight however the two
    // tasks are scheduled: the second joins it whether the first is still fetching or has just
    // finished.
    const auto flight = e.hub->live().repair_cell(kx_datahub::RepairKey{
        std::string(e.crypto->cache_id()), e.btc, Timeframe::M1, t, true, t + 4 * kMin});
    auto second = rt::spawn(
        e.env.runtime, e.hub->recover_closed_range(e.crypto, e.btc, Timeframe::M1, t, true, t + 4 * kMin));
    e.crypto->open_gate(10);
    auto a = first.wait();
    auto b = second.wait();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->size(), 3u);
    // The equal results above could also come from two fetches; only this count shows that there
    // was one.
    EXPECT_EQ(e.crypto->history_count(), 1);
}

TEST(LiveRepair, AChartRetriesOnTheClockAndAPlanGetsTheGapNotice) {
    const std::int64_t t = ny(2024, 3, 6, 10, 0);
    {
        LiveEnv e;
        std::vector<kx_datahub::HubResult<ObservedHistory>> failures;
        // Six failures make six waits, enough to see the delay reach its limit. The seventh
        // attempt is answered from the bars set below.
        for (int i = 0; i < 6; ++i)
            failures.push_back(kx_datahub::hub_error(DataHubError::incomplete_history("no")));
        e.crypto->script_history(std::move(failures));
        e.crypto->set_bars(histtest::run_of(t, 3));
        auto chart = e.chart(e.btc, Timeframe::M1, bar_at(t));
        ASSERT_TRUE(chart);
        // Forgets waits made while subscribing, so that the list checked later holds only the
        // retries.
        e.clock->clear_sleeps();
        // The snapshot ends at t, so a bar three minutes on leaves t + 1 and t + 2 minutes to
        // repair before it can be sent.
        e.crypto->push(updated(e.btc, Timeframe::M1, bar_at(t + 3 * kMin, 103)));
        // The closed bars of the gap (the one equal to the snapshot skipped), then the live bar.
        auto got = chart->got->wait_for(3);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(bar_in(got[0])->time, t + kMin);
        EXPECT_EQ(bar_in(got[2])->time, t + 3 * kMin);
        using std::chrono::seconds;
        // The wait doubles after each failure and is capped at 30 seconds, where doubling 16 would
        // give 32.
        const std::vector<std::chrono::nanoseconds> expected{seconds(1), seconds(2),  seconds(4),
                                                             seconds(8), seconds(16), seconds(30)};
        EXPECT_EQ(e.clock->sleeps(), expected);
        // The chart's gap notice is cleared once the repair has succeeded.
        EXPECT_EQ(chart->sub->gap.borrow(), std::nullopt);
    }
    {
        LiveEnv e;
        // One failure is enough here, because the plan reports the gap without waiting for another
        // attempt.
        e.crypto->script_history({kx_datahub::hub_error(DataHubError::incomplete_history("no"))});
        auto plan = e.plan(e.btc, Timeframe::M1, bar_at(t));
        ASSERT_TRUE(plan);
        e.crypto->push(updated(e.btc, Timeframe::M1, bar_at(t + 3 * kMin, 103)));
        auto got = plan->got->wait_for(2);
        ASSERT_EQ(got.size(), 2u);
        // The notice comes before the live bar and runs from the last bar the plan had to the one
        // that revealed the gap.
        EXPECT_EQ(got[0], (PlanMarketEvent{PlanMarketEvent::Gap{t, t + 3 * kMin}}));
        const auto* live = std::get_if<PlanMarketEvent::Event>(&got[1].value);
        ASSERT_TRUE(live);
        EXPECT_EQ(bar_in(live->event)->time, t + 3 * kMin);
        // The live bar is still delivered after the failed repair, but marked as catch-up.
        EXPECT_TRUE(live->catch_up);
    }
}

} // namespace
} // namespace livetest
