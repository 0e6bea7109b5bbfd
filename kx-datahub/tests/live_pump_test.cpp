#include "kx_datahub/live_aggregator.hpp"
#include "kx_model/diagnostics.hpp"
#include "live_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace livetest {
namespace {

using hubtest::eventually;
using kx_datahub::DataHubError;
using kx_datahub::ObservedBars;
using kx_datahub::ObservedHistory;
namespace rt = kx_datahub::rt;
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();

TEST(LivePump, AChartReplaysStoredBarsAfterItsSnapshot) {
    LiveEnv e;
    const std::int64_t t = histtest::ny(2024, 3, 6, 10, 30);
    const Bar snapshot = bar_at(t);
    Bar changed_at_t = bar_at(t);
    changed_at_t.close = 99;
    auto& store = *e.env.store;
    const std::string cache(e.crypto->cache_id());
    ASSERT_TRUE(
        store.write_bar_snapshot(cache, e.btc, Timeframe::M1, {snapshot, bar_at(t + kMin, 101)}, i64_max));
    ASSERT_TRUE(
        store.write_bar_snapshot(cache, e.btc, Timeframe::M1, {bar_at(t + 2 * kMin, 102)}, t + 2 * kMin));
    auto chart = e.chart(e.btc, Timeframe::M1, snapshot);
    ASSERT_TRUE(chart);
    auto got = chart->got->wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    bool c = false;
    EXPECT_EQ(bar_in(got[0], &c)->time, t + kMin);
    EXPECT_TRUE(c);
    EXPECT_EQ(bar_in(got[1], &c)->time, t + 2 * kMin);
    EXPECT_FALSE(c);

    // A snapshot that differs from the stored bar at its time gets that bar too.
    auto other = e.chart(e.btc, Timeframe::M1, changed_at_t);
    ASSERT_TRUE(other);
    auto again = other->got->wait_for(3);
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(*bar_in(again[0]), snapshot);
}

TEST(LivePump, APlanNeverReplaysAndNeverReadsTheBus) {
    LiveEnv e;
    const std::int64_t t = histtest::ny(2024, 3, 6, 10, 0);
    const std::string cache(e.crypto->cache_id());
    ASSERT_TRUE(e.env.store->write_bar_snapshot(
        cache, e.btc, Timeframe::M1, {bar_at(t), bar_at(t + kMin), bar_at(t + 2 * kMin)}, i64_max));
    e.crypto->set_bars(histtest::run_of(t - 5 * kMin, 12));
    auto plan = e.plan(e.btc, Timeframe::M1, bar_at(t - 5 * kMin));
    auto chart = e.chart(e.btc, Timeframe::M1);
    ASSERT_TRUE(plan && chart);
    // A delta sync publishes the bars it wrote on the hub's bus: the chart takes them.
    auto synced =
        e.run(e.hub->sync_delta_for(e.btc, Timeframe::M1, t + 2 * kMin, kx_model::AdjustmentMode::None));
    ASSERT_TRUE(synced) << synced.error().message();
    ASSERT_GT(*synced, 0u);
    EXPECT_EQ(chart->got->wait_for(*synced).size(), *synced);
    // The plan's first events come from its own repair, then the live bar.
    e.crypto->push(closed(e.btc, Timeframe::M1, bar_at(t - 3 * kMin, 102)));
    auto got = plan->got->wait_for(3);
    ASSERT_EQ(got.size(), 3u);
    std::vector<std::int64_t> times;
    for (const PlanMarketEvent& p : got) {
        times.push_back(bar_in(std::get<PlanMarketEvent::Event>(p.value).event)->time);
    }
    EXPECT_EQ(times, (std::vector<std::int64_t>{t - 5 * kMin, t - 4 * kMin, t - 3 * kMin}));
}

TEST(LivePump, UnusableAdjustmentFactorsLeaveLiveBarsUnscaled) {
    LiveEnv e;
    const std::int64_t t = histtest::sh(2024, 3, 6, 10, 0);
    const std::string cache(e.cn->cache_id());
    auto bars = histtest::run_of(t - 40 * kMin, 40);
    ASSERT_TRUE(e.env.store->write_bar_snapshot(cache, e.moutai, Timeframe::M1, bars, i64_max));
    // Every action an impossible split: the backward factor overflows to infinity.
    std::vector<kx_model::CorporateAction> actions;
    for (int i = 1; i <= 30; ++i) {
        auto a = histtest::action_of(e.moutai, bars[static_cast<std::size_t>(i)].time, 0.0, 1e300);
        a.split_denominator = 1e-11;
        actions.push_back(a);
    }
    ASSERT_TRUE(e.env.store->upsert_corporate_actions(cache, e.moutai, actions));
    auto chart = e.chart(e.moutai, Timeframe::M1, std::nullopt, kx_model::AdjustmentMode::Hfq);
    ASSERT_TRUE(chart);
    const Bar live = bar_at(t, 50);
    e.cn->push(updated(e.moutai, Timeframe::M1, live));
    auto got = chart->got->wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(*bar_in(got[0]), live);
}

TEST(LivePump, AnUpstreamLagIsReportedWithItsCount) {
    LiveEnv e;
    std::vector<std::string> lines;
    std::mutex mu;
    kx_model::set_diag_capture([&](std::string_view line) {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
    });
    // A chart queue of one place that nobody reads: the pump waits after its first event.
    auto [tx, rx] = rt::channel<InternalMarketEvent>(1);
    auto sub = e.run(e.hub->subscribe_after_snapshot(e.btc, Timeframe::M1, kx_model::AdjustmentMode::None,
                                                     std::move(tx), std::nullopt));
    ASSERT_TRUE(sub);
    const std::int64_t t = histtest::ny(2024, 3, 6, 10, 0);
    // The feed's queue to the upstream holds 256 events and the upstream's fan-out 256: after 600
    // taken pushes at least 344 have reached the fan-out, whatever the upstream task's pace, so
    // the pump's next read there finds its place overwritten.
    for (int i = 0; i < 600; ++i) {
        const auto e_i = updated(e.btc, Timeframe::M1, bar_at(t, 100 + i));
        ASSERT_TRUE(eventually([&] { return e.crypto->push(e_i) == 1; }));
    }
    ASSERT_TRUE(eventually([&] { return e.crypto->push(updated(e.btc, Timeframe::M1, bar_at(t, 1))) == 1; }));
    // Reading lets the pump go on and find the lag.
    std::thread reader([&, &queue = rx] {
        for (int i = 0; i < 3; ++i) {
            (void)e.run(queue.recv());
        }
    });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return !lines.empty();
    }));
    reader.join();
    kx_model::set_diag_capture({});
    unsigned long long id = 0;
    unsigned long long n = 0;
    ASSERT_EQ(std::sscanf(lines[0].c_str(), "[Nuvor] WARN: subscriber %llu lagged by %llu events", &id, &n),
              2)
        << lines[0];
    EXPECT_EQ(lines[0], "[Nuvor] WARN: subscriber " + std::to_string(id) + " lagged by " + std::to_string(n) +
                            " events");
    EXPECT_GT(n, 0u);
}

TEST(LivePump, ACorporateActionChangeOnANewDayEndsThePump) {
    LiveEnv e;
    auto chart = e.chart(e.aapl, Timeframe::M1);
    ASSERT_TRUE(chart);
    e.us->set_actions({histtest::action_of(e.aapl, histtest::ny(2024, 3, 6, 0, 0), 0.5)});
    e.clock->set_utc_ms(histtest::ny(2024, 3, 7, 10, 0));
    e.us->push(updated(e.aapl, Timeframe::M1, bar_at(histtest::ny(2024, 3, 7, 9, 59))));
    EXPECT_TRUE(chart->got->wait_ended());
    EXPECT_TRUE(eventually([&] { return e.hub->active_upstream_count() == 0; }));
}

TEST(LivePump, AStartMidBucketTakesTheBucketsStartFromTheStoreThenTheProvider) {
    LiveEnv e(histtest::ny(2024, 3, 6, 10, 37));
    const std::int64_t start = histtest::ny(2024, 3, 6, 10, 30);
    const std::string cache(e.crypto->cache_id());
    ASSERT_TRUE(
        e.env.store->write_bar_snapshot(cache, e.btc, Timeframe::M1, histtest::run_of(start, 4), i64_max));
    e.crypto->set_bars(histtest::run_of(start + 4 * kMin, 3, kMin, 104));
    auto chart = e.chart(e.btc, Timeframe::M15);
    ASSERT_TRUE(chart);
    e.crypto->push(updated(e.btc, Timeframe::M1, Bar{start + 7 * kMin, 107, 120, 90, 110, 10}));
    auto got = chart->got->wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    const Bar* b = bar_in(got[0]);
    EXPECT_EQ(b->time, start);
    EXPECT_EQ(b->open, 100);
    EXPECT_EQ(b->volume, 80);
    // The fetched minutes before the live one are stored closed.
    auto stored = e.env.store->load_closed_bars(cache, e.btc, Timeframe::M1, start, start + 7 * kMin);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), 7u);
}

// A bucket whose start neither the store nor the provider can supply is left out whole: none
// of its minutes is sent and nothing of it is stored, while the pump goes on with the next
// bucket. The events come in order, so the first one sent shows whether any came before it.
TEST(LivePump, ABucketWithoutItsStartIsNeitherSentNorStoredAndTheNextFollows) {
    LiveEnv e(histtest::ny(2024, 3, 6, 10, 46)); // the minutes pushed below are past
    const std::int64_t start = histtest::ny(2024, 3, 6, 10, 30);
    e.crypto->script_history({kx_datahub::hub_error(DataHubError::network("down"))});
    auto chart = e.chart(e.btc, Timeframe::M15);
    ASSERT_TRUE(chart);
    for (int m = 7; m <= 15; ++m) {
        e.crypto->push(closed(e.btc, Timeframe::M1, bar_at(start + m * kMin)));
    }
    auto got = chart->got->wait_for(1);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(bar_in(got.front())->time, start + 15 * kMin);
    auto stored = e.env.store->load_closed_bars(std::string(e.crypto->cache_id()), e.btc, Timeframe::M15,
                                                start, start + 1);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->empty());
}

TEST(LivePump, ChartsOnOneNativeTailShareOnePollPerBaseEvent) {
    LiveEnv e;
    const std::int64_t t = histtest::ny(2024, 3, 6, 10, 35);
    e.us->script_observed({ObservedBars{{bar_at(t - 5 * kMin), bar_at(t)}, t}});
    auto a = e.chart(e.aapl, Timeframe::M5);
    auto b = e.chart(e.aapl, Timeframe::M5);
    ASSERT_TRUE(a && b);
    e.us->push(updated(e.aapl, Timeframe::M1, bar_at(t + kMin)));
    EXPECT_FALSE(a->got->wait_for(1).empty());
    EXPECT_FALSE(b->got->wait_for(1).empty());
    EXPECT_EQ(e.us->observed_count(), 1);
}

// A polled native candle dated more than one bar ahead of the hub's clock is dropped before
// the tail keeps it, and counted in the provider's telemetry.
TEST(LivePump, ANativePollDropsCandlesDatedBeyondALiveOne) {
    LiveEnv e;
    const std::int64_t t = histtest::ny(2024, 3, 6, 10, 35);
    e.us->script_observed({ObservedBars{{bar_at(t - 5 * kMin), bar_at(t), bar_at(kYear3000)}, t}});
    auto tail = std::make_shared<kx_datahub::SharedNativeTail>();
    kx_datahub::CandleTail candles;
    auto r = e.run(
        e.hub->native_equity_events(tail, e.us, e.aapl, candles, Timeframe::M5, bar_at(t + kMin), false));
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->empty());
    for (const auto& event : *r) {
        EXPECT_LE(bar_in(event)->time, t);
    }
    EXPECT_EQ(histtest::times_of(tail->tail.bars), (std::vector<std::int64_t>{t - 5 * kMin, t}));
    EXPECT_EQ(e.hub->telemetry_of(e.us->cache_id()).future_times_dropped, 1u);
}

// The subscription's live flag: on with the first live bar, off at an interruption and on again
// with the next bar; a gap turns it off until the repaired bars are sent, then on.
TEST(LivePump, TheLiveFlagFollowsTheFeed) {
    LiveEnv e;
    const std::int64_t t = histtest::ny(2024, 3, 6, 10, 30);
    e.crypto->set_bars(histtest::run_of(t, 6));
    auto chart = e.chart(e.btc, Timeframe::M1);
    ASSERT_TRUE(chart && chart->sub->live);
    auto& live = *chart->sub->live;
    EXPECT_FALSE(live.borrow());
    e.crypto->push(updated(e.btc, Timeframe::M1, bar_at(t, 100)));
    ASSERT_EQ(chart->got->wait_for(1).size(), 1u);
    EXPECT_TRUE(live.borrow());

    e.crypto->push(InternalMarketEvent::StreamInterrupted{});
    EXPECT_TRUE(eventually([&] { return !live.borrow(); }));
    e.crypto->push(updated(e.btc, Timeframe::M1, bar_at(t, 101)));
    ASSERT_EQ(chart->got->wait_for(2).size(), 2u);
    EXPECT_TRUE(live.borrow());

    // Three minutes on: the two between are repaired from the provider before the new bar.
    e.crypto->push(updated(e.btc, Timeframe::M1, bar_at(t + 3 * kMin, 103)));
    ASSERT_TRUE(eventually([&] {
        const auto got = chart->got->copy();
        return !got.empty() && bar_in(got.back())->time == t + 3 * kMin;
    }));
    std::vector<std::int64_t> times;
    for (const InternalMarketEvent& ev : chart->got->copy()) {
        times.push_back(bar_in(ev)->time);
    }
    EXPECT_EQ(std::vector<std::int64_t>(times.end() - 3, times.end()),
              (std::vector<std::int64_t>{t + kMin, t + 2 * kMin, t + 3 * kMin}));
    EXPECT_TRUE(live.borrow());
}

TEST(LivePump, AnEmptyNativePollIsAnError) {
    LiveEnv e;
    e.us->script_observed({ObservedBars{}});
    auto tail = std::make_shared<kx_datahub::SharedNativeTail>();
    kx_datahub::CandleTail candles;
    auto r = e.run(e.hub->native_equity_events(tail, e.us, e.aapl, candles, Timeframe::M5,
                                               bar_at(histtest::ny(2024, 3, 6, 10, 35)), false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "upstream network error: Empty equity timeframe poll");
    EXPECT_FALSE(tail->tail.source);
}

} // namespace
} // namespace livetest
