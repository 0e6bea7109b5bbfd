/*
 * Tests how the hub catches up a cached series: sync_delta_for asks the adapter for pages going
 * back from now until it reaches the start time, checks that they join the cache, normally writes
 * them in one merge, and publishes events for the bars. The fixture seeds a short cached run and a
 * longer provider run that overlap in one minute. Concurrent calls share one fill, steered here by
 * the adapter's gate and a count of parked tasks. The last test calls two list helpers,
 * closed_before_live and sort_dedupe, directly.
 */
#include <gtest/gtest.h>

#include "history_test_support.hpp"
#include "kx_datahub/history/flight.hpp"
#include "kx_datahub/history/gaps.hpp"

#include <atomic>

namespace {

using namespace histtest;
using hubtest::eventually;
using kx_datahub::BusMessage;
using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_datahub::ObservedHistory;
using kx_datahub::RequestPriority;
using kx_model::AdjustmentMode;
using kx_model::InternalMarketEvent;

// Monday 2024-03-04 10:30 New York: the cache holds 10:00 to 10:09, the provider up to 10:29.
struct Delta : ::testing::Test {
    HistoryEnv h{ny(2024, 3, 4, 10, 30)};
    std::vector<Bar> cached = run_of(ny(2024, 3, 4, 10, 0), 10);
    // The newest cached bar is also the first one of remote, so a sync from here rewrites the bar
    // at 10:09 and leaves the nine before it alone.
    std::int64_t from = ny(2024, 3, 4, 10, 9);
    std::vector<Bar> remote = run_of(ny(2024, 3, 4, 10, 9), 21, kMin, 300.0);

    void SetUp() override {
        // The seed goes to h.env.store, past the call counters of h.store, so a test that counts
        // merges starts at 0.
        ASSERT_TRUE(h.env.store->merge_history_page("us-fake@cache", h.aapl, Timeframe::M1, cached,
                                                    std::numeric_limits<std::int64_t>::max(), {}, {}, 1));
        auto caps = h.us->capabilities();
        // With 5 bars a page, the 21 remote bars need five requests.
        caps.max_bars_per_request = 5;
        h.us->set_capabilities(caps);
        h.us->set_rate_limiter(std::make_shared<kx_datahub::TokenBucketLimiter>(1000, 1000, h.clock));
        h.us->set_bars(remote);
    }

    HubResult<std::uint64_t> sync(std::int64_t start, Timeframe tf = Timeframe::M1) {
        return h.run(h.hub->sync_delta_for(h.aapl, tf, start, AdjustmentMode::None));
    }

    std::vector<Bar> stored(Timeframe tf = Timeframe::M1) {
        return *h.env.store->load_bars("us-fake@cache", h.aapl, tf, 10'000);
    }

    static std::vector<BusMessage> drain(kx_datahub::rt::BroadcastReceiver<BusMessage>& rx) {
        std::vector<BusMessage> out;
        while (auto m = rx.try_recv()) {
            if (*m)
                out.push_back(**m);
        }
        return out;
    }
};

TEST_F(Delta, PagesNewestFirstAtIdleThenMergesAndPublishesEveryWrittenBar) {
    auto rx = h.hub->subscribe_events();
    auto n = sync(from);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 21u);

    const auto requests = h.us->history_requests();
    ASSERT_EQ(requests.size(), 5u);
    std::int64_t cursor = ny(2024, 3, 4, 10, 30);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].first.to_ms, cursor) << i;
        EXPECT_EQ(requests[i].first.from_ms, std::nullopt);
        EXPECT_EQ(requests[i].first.limit, 5u);
        EXPECT_EQ(requests[i].second, RequestPriority::Idle);
        // After the first request each page ends 1 ms before the oldest bar already received:
        // 10:25, 10:20, 10:15 and 10:10, less 1 ms each. The fifth page holds the one bar at
        // 10:09, which reaches from and ends the paging.
        cursor = ny(2024, 3, 4, 10, 25) - static_cast<std::int64_t>(i) * 5 * kMin - 1;
    }

    std::vector<Bar> expected(cached.begin(), cached.end() - 1);
    expected.insert(expected.end(), remote.begin(), remote.end());
    EXPECT_EQ(stored(), expected);

    const auto events = drain(rx);
    ASSERT_EQ(events.size(), 21u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].first, "us-fake@cache");
        const bool last = i + 1 == events.size();
        // The provider saw nothing after 10:29, so that bar is still forming.
        const Bar* bar = last ? &events[i].second.get_if<InternalMarketEvent::BarUpdated>()->bar
                              : &events[i].second.get_if<InternalMarketEvent::BarClosed>()->bar;
        EXPECT_EQ(*bar, remote[i]);
    }
}

TEST_F(Delta, OnePageErrorDiscardsEveryPage) {
    ObservedHistory first;
    // The good first page holds 10:25 to 10:29; none of it may reach the store or the bus once the
    // second page fails.
    first.bars = std::vector<Bar>(remote.end() - 5, remote.end());
    first.observed_through = remote.back().time;
    h.us->script_history({first, kx_datahub::hub_error(DataHubError::rate_limited("us-fake"))});
    auto rx = h.hub->subscribe_events();
    auto n = sync(from);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), DataHubError::rate_limited("us-fake"));
    EXPECT_EQ(stored(), cached);
    EXPECT_TRUE(drain(rx).empty());
    EXPECT_EQ(h.store->calls("merge_history_page"), 0);
}

TEST_F(Delta, PagingStopsAtEmptyRepeatedAndOlderPages) {
    // The same page again and again ends once nothing is at or before the cursor.
    ObservedHistory tail;
    tail.bars = std::vector<Bar>(remote.end() - 3, remote.end());
    // The first page moves the cursor to just before 10:27. The second brings no bar that old, so
    // paging ends after two requests and the third copy stays unused.
    h.us->script_history({tail, tail, tail});
    auto n = sync(from);
    EXPECT_FALSE(n); // the three bars do not join the cached 10:09 without a gap
    EXPECT_EQ(h.us->history_count(), 2);

    // A page reaching before from keeps only what is at or after it, with duplicates
    // resolved to the first bar of the reply.
    ObservedHistory wide;
    Bar first_copy = remote[1];
    Bar second_copy = remote[1];
    second_copy.close = 999;
    // The bar at 10:05 lies before from and is dropped, and the copy of 10:10 with close 999 loses
    // to the one listed earlier. That leaves 10:09, 10:10 and 10:11 to write; having reached from,
    // the sync asks for no second page.
    wide.bars = {remote[2], first_copy, cached[5], remote[0], second_copy};
    h.us->script_history({wide});
    auto rx = h.hub->subscribe_events();
    auto m = sync(from);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(*m, 3u);
    EXPECT_EQ(h.us->history_count(), 3);
    EXPECT_EQ(stored().back(), remote[2]);
    EXPECT_EQ(stored()[stored().size() - 2], first_copy);
}

TEST_F(Delta, AFromAfterNowAsksNothingAndPublishesNothing) {
    auto n = sync(ny(2024, 3, 4, 11, 0));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    EXPECT_EQ(h.us->history_count(), 0);
    // The merge still runs, with no bars to write.
    EXPECT_EQ(h.store->calls("merge_history_page"), 1);
}

TEST_F(Delta, TheJointWithTheCacheIsChecked) {
    // New bars from 10:20 on: the cached 10:09 bar and 10:20 miss regular time between them.
    h.us->set_bars(std::vector<Bar>(remote.begin() + 11, remote.end()));
    auto gap = sync(from);
    ASSERT_FALSE(gap);
    EXPECT_EQ(gap.error(), kx_datahub::history::missing_candles_after(from));
    EXPECT_EQ(stored(), cached);

    // The newest cached bar is not at from: no joint check.
    auto loose = sync(from - kMin);
    ASSERT_TRUE(loose) << loose.error().message();
    EXPECT_EQ(*loose, 10u);
}

TEST_F(Delta, ADailyReferenceSeriesWritesNothingAndPublishesEveryBar) {
    const auto days = bars_at({ny(2024, 3, 1, 9, 30), ny(2024, 3, 4, 9, 30)});
    h.us->set_uses_daily_reference(true);
    h.us->set_daily_reference(reference_of(days));
    h.us->set_bars(days);
    auto rx = h.hub->subscribe_events();
    const int merges = h.store->calls("merge_history_page");
    auto n = sync(days.front().time, Timeframe::D1);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 2u);
    // The count of 2 is of published bars here, since no merge takes place.
    EXPECT_EQ(h.store->calls("merge_history_page"), merges);
    const auto events = drain(rx);
    ASSERT_EQ(events.size(), 2u);
    // Monday's bar has not closed at 10:30: only Friday's counts as closed.
    EXPECT_TRUE(events[0].second.is<InternalMarketEvent::BarClosed>());
    EXPECT_TRUE(events[1].second.is<InternalMarketEvent::BarUpdated>());
}

TEST_F(Delta, ConcurrentCallsShareOneFillAndItsResult) {
    std::atomic<int> validated{0};
    // Runs once per call of sync_delta_for and not again in the fill, so its count tells how many
    // callers have arrived. It is atomic because the callers run on the runtime while the test
    // thread reads it.
    h.us->set_timeframe_check([&](Timeframe) -> HubResult<void> {
        ++validated;
        return {};
    });
    // The second caller checks the timeframe and only then joins the fill: the gate opens once
    // it waits for the fill's result, or a fill that ended in between would leave it to start
    // one of its own behind the closed gate.
    const std::size_t idle = hubtest::parked_tasks(h.env.runtime);
    auto waiting = [&](std::size_t n) { return hubtest::eventually_parked(h.env.runtime, idle, n); };
    h.us->close_gate();
    auto a = kx_datahub::rt::spawn(h.env.runtime,
                                   h.hub->sync_delta_for(h.aapl, Timeframe::M1, from, AdjustmentMode::None));
    ASSERT_TRUE(eventually([&] { return h.us->history_count() == 1; }));
    ASSERT_TRUE(waiting(1)) << "the fill waits at the gate";
    auto b = kx_datahub::rt::spawn(h.env.runtime,
                                   h.hub->sync_delta_for(h.aapl, Timeframe::M1, from, AdjustmentMode::None));
    ASSERT_TRUE(eventually([&] { return validated == 2; }));
    ASSERT_TRUE(waiting(2)) << "the second caller waits for the fill";
    // Five passes cover the five pages of one fill; a second fill would find the gate closed.
    h.us->open_gate(5);
    auto ra = a.wait();
    auto rb = b.wait();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(*ra, 21u);
    EXPECT_EQ(*rb, 21u);
    EXPECT_EQ(h.us->history_count(), 5);

    // A failing fill gives every joined caller the same error.
    h.us->close_gate();
    h.us->script_history({kx_datahub::hub_error(DataHubError::parse("bad page"))});
    auto c = kx_datahub::rt::spawn(h.env.runtime,
                                   h.hub->sync_delta_for(h.aapl, Timeframe::M1, from, AdjustmentMode::None));
    ASSERT_TRUE(eventually([&] { return h.us->history_count() == 6; }));
    ASSERT_TRUE(waiting(1));
    auto d = kx_datahub::rt::spawn(h.env.runtime,
                                   h.hub->sync_delta_for(h.aapl, Timeframe::M1, from, AdjustmentMode::None));
    ASSERT_TRUE(eventually([&] { return validated == 4; }));
    ASSERT_TRUE(waiting(2));
    h.us->open_gate(1);
    EXPECT_EQ(c.wait().error(), DataHubError::parse("bad page"));
    EXPECT_EQ(d.wait().error(), DataHubError::parse("bad page"));
    EXPECT_EQ(h.us->history_count(), 6);
}

TEST_F(Delta, UnusableTimeframesAndSymbolsFailBeforeAnyFlight) {
    h.us->set_timeframe_check([](Timeframe tf) -> HubResult<void> {
        return kx_datahub::hub_error(DataHubError::unsupported_timeframe("us-fake", tf));
    });
    auto n = sync(from);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind(), DataHubError::Kind::UnsupportedTimeframe);
    auto none =
        h.run(h.hub->sync_delta_for(hubtest::sym("US:NYSE:IBM"), Timeframe::M1, from, AdjustmentMode::None));
    EXPECT_FALSE(none);
    EXPECT_EQ(h.us->history_count(), 0);
}

TEST_F(Delta, PageSizeFollowsTheAdapterUpToAThousand) {
    // With no bars the first page comes back empty and ends the paging, so each sync makes one
    // request whose limit can be compared. The limit is the adapter's maximum held between 1 and
    // 1000: 0 becomes 1 and 5000 becomes 1000.
    h.us->set_bars({});
    for (auto [max_bars, page] : {std::pair{0u, 1u}, std::pair{300u, 300u}, std::pair{5000u, 1000u}}) {
        auto caps = h.us->capabilities();
        caps.max_bars_per_request = max_bars;
        h.us->set_capabilities(caps);
        const int before = h.us->history_count();
        ASSERT_TRUE(sync(from));
        ASSERT_EQ(h.us->history_count(), before + 1) << max_bars;
        EXPECT_EQ(h.us->history_requests().back().first.limit, page) << max_bars;
    }
}

TEST(DeltaFilters, WindowFilterAndDeduplication) {
    std::vector<Bar> bars = bars_at({50, 100, 150, 180, 200});
    // The window takes 100 and leaves out 200. The bar at 50 comes before it, 150 is listed with
    // false and goes, 180 is listed with true and stays, and 100 stays without being listed.
    kx_datahub::history::closed_before_live(bars, 100, 200, {{150, false}, {180, true}});
    EXPECT_EQ(times_of(bars), (std::vector<std::int64_t>{100, 180}));

    // The second number tells equal times apart: of the two bars at 3 the one with 1 stands first
    // in the input and is kept, and at 1 the one with 2 is. The result is in time order.
    std::vector<Bar> dups = {bar_at(3, 1), bar_at(1, 2), bar_at(3, 3), bar_at(2, 4), bar_at(1, 5)};
    kx_datahub::history::sort_dedupe(dups);
    EXPECT_EQ(dups, (std::vector<Bar>{bar_at(1, 2), bar_at(2, 4), bar_at(3, 1)}));
}

} // namespace
