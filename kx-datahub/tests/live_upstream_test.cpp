/*
 * Follows the hub's live upstreams from the first subscribe on a key to the end of its feed. An
 * adapter's event goes to the upstream's task, which drops or stores it and sends it to a fan-out,
 * from where a pump per subscriber fills that subscriber's queue. The tests hold the fake adapter
 * or the store at a chosen point, change the hub meanwhile, then release the hold and look at the
 * counts. Feeds and queues end on other tasks, so those checks poll, while a count read directly
 * is one the preceding call must already have settled. The last tests check the pure helpers that
 * pick a base timeframe and the end of a page.
 */
#include "live_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <thread>

namespace livetest {
namespace {

using hubtest::eventually;
using kx_datahub::ProviderConfigChange;
using kx_datahub::RouteKey;
namespace rt = kx_datahub::rt;

TEST(LiveUpstreams, TimeframesOnOneBaseShareOneSubscriptionUntilTheLastHandleGoes) {
    LiveEnv e;
    auto five = e.chart(e.aapl, Timeframe::M5);
    auto fifteen = e.chart(e.aapl, Timeframe::M15);
    ASSERT_TRUE(five && fifteen);
    // M5 and M15 are both built from M1 here, so the two charts meet in one upstream, keyed by the
    // adapter's cache id, the symbol and M1.
    const auto key = e.key(e.us, e.aapl, Timeframe::M1);
    EXPECT_EQ(e.us->subscribe_count(), 1);
    EXPECT_EQ(e.hub->active_upstream_count(), 1u);
    EXPECT_EQ(e.hub->live().subscriber_count(key), 2u);
    EXPECT_EQ(five->sub->activity, fifteen->sub->activity);

    five->sub->cancel();
    five->sub.reset(); // a cancelled handle fires nothing more when dropped
    EXPECT_TRUE(eventually([&] { return e.hub->live().subscriber_count(key) == 1; }));
    EXPECT_TRUE(five->got->wait_ended());
    // The M15 chart still needs the feed, so the end of the M5 chart must leave it running. Had
    // the reset above given up a second place, the count would have reached zero and stopped it.
    EXPECT_EQ(e.us->feed_stops(), 0);
    fifteen->sub.reset();
    EXPECT_TRUE(eventually([&] { return e.hub->active_upstream_count() == 0; }));
    EXPECT_TRUE(eventually([&] { return e.us->feed_stops() == 1 && e.us->active_feeds() == 0; }));
}

TEST(LiveUpstreams, TwoFirstSubscribersArrivingTogetherOpenTheKeyOnce) {
    LiveEnv e;
    // Keeps the first subscribe inside the adapter, so the second arrives while the key is still
    // being opened.
    e.us->hold_subscribes();
    auto [tx1, rx1] = rt::channel<InternalMarketEvent>(256);
    auto [tx2, rx2] = rt::channel<InternalMarketEvent>(256);
    auto first = rt::spawn(e.env.runtime, e.hub->subscribe_after_snapshot(e.aapl, Timeframe::M5,
                                                                          kx_model::AdjustmentMode::None,
                                                                          std::move(tx1), std::nullopt));
    ASSERT_TRUE(eventually([&] { return e.us->waiting_subscribes() == 1; }));
    auto second = rt::spawn(e.env.runtime, e.hub->subscribe_after_snapshot(e.aapl, Timeframe::M30,
                                                                           kx_model::AdjustmentMode::None,
                                                                           std::move(tx2), std::nullopt));
    // One release is enough for both, since the second subscribe has to join the upstream the
    // first one opens instead of asking the adapter again.
    e.us->release_subscribes(1);
    auto a = first.wait();
    auto b = second.wait();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(e.us->subscribe_count(), 1);
    EXPECT_EQ(e.hub->live().subscriber_count(e.key(e.us, e.aapl, Timeframe::M1)), 2u);
}

TEST(LiveUpstreams, SourceChangedWhileConnectingFailsAndStopsTheNewFeed) {
    LiveEnv e;
    e.us->hold_subscribes();
    auto [tx, rx] = rt::channel<InternalMarketEvent>(256);
    // Held inside the adapter's subscribe, so the settings below change after the hub has picked
    // its adapter and before the feed exists.
    auto pending = rt::spawn(e.env.runtime, e.hub->subscribe_after_snapshot(e.aapl, Timeframe::M5,
                                                                            kx_model::AdjustmentMode::None,
                                                                            std::move(tx), std::nullopt));
    ASSERT_TRUE(eventually([&] { return e.us->waiting_subscribes() == 1; }));
    // A new endpoint registers a reconfigured copy under the same id.
    ASSERT_TRUE(
        e.hub->apply_config(ProviderConfigChange{"us-fake", true, std::nullopt, false, "https://b.test"}));
    e.us->release_subscribes(1);
    auto result = pending.wait();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "invalid provider configuration: Source settings changed while connecting.");
    // The released subscribe did open a feed on the old adapter. Nobody will receive a handle for
    // it, so the hub has to stop it itself, or it would run on without a subscriber.
    EXPECT_TRUE(eventually([&] { return e.us->feed_stops() == 1 && e.us->active_feeds() == 0; }));
    EXPECT_EQ(e.hub->active_upstream_count(), 0u);
}

TEST(LiveUpstreams, DisablingAProviderOrReroutingClosesThePumpsOfItsUpstreams) {
    LiveEnv e;
    auto chart = e.chart(e.aapl, Timeframe::M5);
    auto plan = e.plan(e.aapl, Timeframe::M15);
    ASSERT_TRUE(chart && plan);
    ASSERT_TRUE(
        e.hub->apply_config(ProviderConfigChange{"us-fake", false, std::nullopt, false, std::nullopt}));
    // Read without polling: the entries are gone when apply_config returns, while the queues and
    // the feed end a little later.
    EXPECT_EQ(e.hub->active_upstream_count(), 0u);
    EXPECT_TRUE(chart->got->wait_ended());
    EXPECT_TRUE(plan->got->wait_ended());
    EXPECT_TRUE(eventually([&] { return e.us->active_feeds() == 0; }));

    // A rerouted exchange closes its upstreams; one reopened at once survives the old task's end.
    auto btc = e.chart(e.btc, Timeframe::M1);
    ASSERT_TRUE(btc);
    e.hub->invalidate_routed_symbols({RouteKey{kx_model::Market::Crypto, "BINANCE"}});
    auto again = e.chart(e.btc, Timeframe::M1);
    ASSERT_TRUE(again);
    EXPECT_TRUE(btc->got->wait_ended());
    // Two feeds were opened for this key. The old one has to end and the new one has to stay,
    // which leaves exactly one.
    EXPECT_TRUE(eventually([&] { return e.crypto->active_feeds() == 1; }));
    EXPECT_EQ(e.hub->active_upstream_count(), 1u);
    EXPECT_EQ(e.hub->live().subscriber_count(e.key(e.crypto, e.btc, Timeframe::M1)), 1u);
}

TEST(LiveUpstreams, AnOldUpstreamTaskNeverRemovesAnEntryReopenedUnderItsKey) {
    LiveEnv e;
    const auto key = e.key(e.crypto, e.btc, Timeframe::M1);
    auto old = e.chart(e.btc, Timeframe::M1);
    ASSERT_TRUE(old);
    // The old task is kept busy storing a closed bar while its key is closed and reopened.
    e.store->hold("write_bar_snapshot");
    // Taken before the push, so a higher count below proves that the old task has reached the held
    // write.
    const int writes = e.store->calls("write_bar_snapshot");
    const std::int64_t t = histtest::ny(2024, 3, 6, 10, 30);
    e.crypto->push(closed(e.btc, Timeframe::M1, bar_at(t)));
    ASSERT_TRUE(eventually([&] { return e.store->calls("write_bar_snapshot") > writes; }));
    e.hub->invalidate_routed_symbols({RouteKey{kx_model::Market::Crypto, "BINANCE"}});
    auto reopened = e.chart(e.btc, Timeframe::M1);
    ASSERT_TRUE(reopened);
    // Released after the reopening, so the old task comes to its end with a newer entry already
    // under its key. If it removed by key alone, it would take that entry away and the two counts
    // below would be zero.
    e.store->release("write_bar_snapshot");
    EXPECT_TRUE(old->got->wait_ended());
    EXPECT_EQ(e.hub->active_upstream_count(), 1u);
    EXPECT_EQ(e.hub->live().subscriber_count(key), 1u);
    // The counts alone don't show that the new entry works, so a 10:31 update is sent through it
    // to its subscriber.
    e.crypto->push(updated(e.btc, Timeframe::M1, bar_at(t + kMin)));
    auto got = reopened->got->wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(bar_in(got[0])->time, t + kMin);
}

// The fan-out of an open upstream, read directly.
rt::BroadcastReceiver<InternalMarketEvent> fan_out(LiveEnv& e, const kx_datahub::UpstreamKey& key) {
    // The map's mutex guards both the lookup and the new receiver. at() throws when the key has no
    // open upstream, so call this after a subscribe has succeeded, and before pushing the events
    // to be read.
    auto& map = *e.hub->live().upstreams();
    std::lock_guard lock(map.mu);
    return map.entries.at(key).sender.subscribe();
}

TEST(LiveUpstreams, ClosedBarsAreStoredOnceAndOnlyWhenValidButAlwaysForwarded) {
    LiveEnv e;
    auto chart = e.chart(e.btc, Timeframe::M1);
    ASSERT_TRUE(chart);
    auto fan = fan_out(e, e.key(e.crypto, e.btc, Timeframe::M1));
    const std::int64_t t = histtest::ny(2024, 3, 6, 10, 30);
    const Bar good{t, 10, 12, 9, 11, 5};
    const Bar inverted{t, 10, 8, 9, 11, 5}; // high below low
    const int writes = e.store->calls("write_bar_snapshot");
    // The second bar equals the first and the third is invalid, so each would cost an extra write
    // if the hub stored whatever it was sent.
    for (const Bar& b : {good, good, inverted}) {
        ASSERT_EQ(e.crypto->push(closed(e.btc, Timeframe::M1, b)), 1);
    }
    for (const Bar& b : {good, good, inverted}) {
        // Read from the fan-out and not from the chart's queue, to see what the upstream forwards
        // before a pump handles it. All three arrive unchanged and in order.
        auto got = e.run(fan.recv());
        ASSERT_TRUE(got);
        EXPECT_EQ(*bar_in(*got), b);
    }
    // Three closed bars make one write: the repeat is already stored and the inverted one is
    // refused.
    EXPECT_EQ(e.store->calls("write_bar_snapshot"), writes + 1);

    // The stored row is the valid bar, read back from the file by a fresh store.
    auto reopened = *kx_storage::SqliteStore::open_file(e.env.dir / "nuvor.sqlite");
    // The range from t to t + 1 is one millisecond wide, just enough for a bar that opens at t.
    auto rows = reopened->load_closed_bars(e.crypto->cache_id(), e.btc, Timeframe::M1, t, t + 1);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front(), good);
}

// A bar more than one bar, or a tick more than a minute, ahead of the hub's clock is neither
// stored nor forwarded nor quoted, and is counted in the provider's telemetry; the live bars
// and ticks after it go on as before.
TEST(LiveUpstreams, BarsAndTicksDatedBeyondALiveOneAreDroppedAndCounted) {
    LiveEnv e;
    auto chart = e.chart(e.btc, Timeframe::M1);
    ASSERT_TRUE(chart);
    auto fan = fan_out(e, e.key(e.crypto, e.btc, Timeframe::M1));
    const std::int64_t now = e.clock->now_utc_ms();
    const std::int64_t t = histtest::ny(2024, 3, 6, 10, 36); // the minute before now's
    const int writes = e.store->calls("write_bar_snapshot");
    using Snap = InternalMarketEvent::QuoteSnap;
    // The clock stands at 10:37, so the limit for an M1 bar and for a tick is 10:38. The first
    // three events lie beyond it, two of them by a single millisecond. The last tick lies exactly
    // on it and must pass, which makes the limit inclusive.
    const InternalMarketEvent pushed[] = {
        closed(e.btc, Timeframe::M1, bar_at(kYear3000)),
        updated(e.btc, Timeframe::M1, bar_at(now + kMin + 1)),
        Snap{e.btc, 101, 1, 5, now + kMin + 1},
        closed(e.btc, Timeframe::M1, bar_at(t)),
        updated(e.btc, Timeframe::M1, bar_at(t + kMin, 102)),
        Snap{e.btc, 103, 1, 5, now + kMin},
    };
    for (const auto& event : pushed) {
        ASSERT_EQ(e.crypto->push(event), 1);
    }
    // Starts at index 3: the first event to come out is the fourth one pushed, which shows that
    // the three before it were not forwarded.
    for (std::size_t i = 3; i < std::size(pushed); ++i) {
        auto got = e.run(fan.recv());
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, pushed[i]) << i;
    }
    EXPECT_EQ(e.hub->telemetry_of(e.crypto->cache_id()).future_times_dropped, 3u);
    // Two closed bars were pushed, but only the one of 10:36 reaches the store.
    EXPECT_EQ(e.store->calls("write_bar_snapshot"), writes + 1);
    auto far =
        e.env.store->load_closed_bars(e.crypto->cache_id(), e.btc, Timeframe::M1, kYear3000, kYear3000 + 1);
    ASSERT_TRUE(far);
    EXPECT_TRUE(far->empty());
    {
        // The block ends the lock before the wait below, so the quote map isn't held while the
        // test polls.
        std::lock_guard lock(e.hub->quotes()->mu);
        EXPECT_EQ(e.hub->quotes()->quotes.at(e.btc).ts, now + kMin);
    }
    // The chart sees the closed 10:36 bar and then the 10:37 update, so its pump also went on
    // after the drops.
    auto seen = chart->got->wait_for(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(bar_in(seen[1])->time, t + kMin);
}

TEST(LiveUpstreams, UpdatesAtOrBeforeTheLastClosedBarAreNotForwarded) {
    LiveEnv e;
    auto chart = e.chart(e.btc, Timeframe::M1);
    ASSERT_TRUE(chart);
    auto fan = fan_out(e, e.key(e.crypto, e.btc, Timeframe::M1));
    const std::int64_t t = histtest::ny(2024, 3, 6, 10, 30);
    e.crypto->push(closed(e.btc, Timeframe::M1, bar_at(t)));
    // A late update for the 10:30 bar that has just closed. Forwarded, it would show a finished
    // bar as still forming.
    e.crypto->push(updated(e.btc, Timeframe::M1, bar_at(t, 101)));
    e.crypto->push(updated(e.btc, Timeframe::M1, bar_at(t + kMin, 102)));
    auto first = e.run(fan.recv());
    auto second = e.run(fan.recv());
    ASSERT_TRUE(first && second);
    // The second event out is the third one pushed, so the late update between them was dropped.
    EXPECT_EQ(bar_in(*second)->time, t + kMin);
}

// A subscribe counts itself on its upstream before its pump starts, then waits for the stored
// bars and actions of an HFQ chart. Ended at either wait, it gives its place back: a first
// subscriber closes the upstream and its feed, a joining one leaves the other's count as it was.
TEST(LiveUpstreams, ASubscribeEndedBeforeItsPumpStartsGivesItsPlaceBack) {
    for (const std::string wait : {"load_bars", "load_corporate_actions"}) {
        for (const bool joining : {false, true}) {
            SCOPED_TRACE(wait + (joining ? ", joining" : ", first"));
            LiveEnv e;
            const auto key = e.key(e.us, e.aapl, Timeframe::M1);
            std::optional<Chart> other;
            if (joining) {
                auto opened = e.chart(e.aapl, Timeframe::M5);
                ASSERT_TRUE(opened);
                other.emplace(std::move(*opened));
            }
            // In the joining case the first chart may have loaded already, so the count is
            // compared with this one and not with zero.
            const int before = e.store->calls(wait);
            e.store->hold(wait);
            auto [tx, rx] = rt::channel<InternalMarketEvent>(256);
            // HFQ makes the subscribe load both bars and corporate actions, so one request can be
            // stopped at either wait.
            auto pending = rt::spawn(e.env.runtime, e.hub->subscribe_after_snapshot(
                                                        e.aapl, Timeframe::M15, kx_model::AdjustmentMode::Hfq,
                                                        std::move(tx), std::nullopt));
            ASSERT_TRUE(eventually([&] { return e.store->calls(wait) > before; }));
            // The place is taken although no pump runs yet: two with the M5 chart, one without it.
            EXPECT_EQ(e.hub->live().subscriber_count(key), joining ? 2u : 1u);
            pending.abort();
            // The aborted task ends by throwing, so once wait() returns control its cleanup can be
            // checked.
            EXPECT_THROW(pending.wait(), boost::system::system_error);
            e.store->release(wait);
            if (joining) {
                // One too few here would mean the aborted subscribe took the M5 chart's place as
                // well, and the feed would stop under it.
                EXPECT_EQ(e.hub->live().subscriber_count(key), 1u);
                EXPECT_EQ(e.us->active_feeds(), 1);
            } else {
                EXPECT_EQ(e.hub->active_upstream_count(), 0u);
                EXPECT_TRUE(eventually([&] { return e.us->active_feeds() == 0; }));
            }
        }
    }
}

// The per-key open locks go with the subscribes that took them: many keys subscribed and let
// go one after the other leave at most the last one's behind.
TEST(LiveUpstreams, OpenLocksDoNotOutliveTheirSubscribes) {
    LiveEnv e;
    for (int i = 0; i < 20; ++i) {
        // C0USDT to C19USDT are different symbols and so different keys: if the locks stayed
        // behind, 20 would be left at the end.
        auto c = e.chart(hubtest::sym("CRYPTO:BINANCE:C" + std::to_string(i) + "USDT"), Timeframe::M1);
        ASSERT_TRUE(c);
        c->sub.reset();
        // Waits for the queue to close before the next key, so the subscribes really come one
        // after the other.
        ASSERT_TRUE(c->got->wait_ended());
    }
    EXPECT_LE(e.hub->live().open_lock_count(), 1u);
}

// Rerouting removes the upstreams without holding the quote map: while another holder keeps
// the quote map, the upstreams still go, and the quotes go once it lets go.
TEST(LiveUpstreams, ReroutingRemovesUpstreamsWithoutHoldingTheQuoteMap) {
    LiveEnv e;
    auto chart = e.chart(e.btc, Timeframe::M1);
    ASSERT_TRUE(chart);
    kx_model::QuoteSnapshot quote;
    quote.symbol = e.btc;
    quote.last = 100;
    // Declared outside the locked block because the join has to come after the lock is let go. The
    // thread needs the quote map to finish, so joining it inside the block would deadlock.
    std::thread rerouting;
    {
        std::unique_lock held(e.hub->quotes()->mu);
        e.hub->quotes()->quotes.emplace(e.btc, quote);
        rerouting = std::thread([&] {
            e.hub->invalidate_routed_symbols({RouteKey{kx_model::Market::Crypto, "BINANCE"}});
        });
        // Reaches zero while this thread still holds the quote map, which is possible only if the
        // removal doesn't wait for that mutex.
        EXPECT_TRUE(eventually([&] { return e.hub->active_upstream_count() == 0; }));
    }
    rerouting.join();
    {
        std::lock_guard held(e.hub->quotes()->mu);
        EXPECT_TRUE(e.hub->quotes()->quotes.empty());
    }
    EXPECT_TRUE(chart->got->wait_ended());
}

TEST(LiveUpstreams, AFeedThatEndsByItselfClosesItsPumps) {
    LiveEnv e;
    auto chart = e.chart(e.btc, Timeframe::M1);
    ASSERT_TRUE(chart);
    // The chart still holds its handle, so what closes the upstream is the end of the feed and not
    // the last subscriber leaving.
    e.crypto->end_feeds();
    EXPECT_TRUE(chart->got->wait_ended());
    EXPECT_TRUE(eventually([&] { return e.hub->active_upstream_count() == 0; }));
}

TEST(LiveUpstreams, FallbackBases) {
    using kx_datahub::hub::fallback_base;
    using kx_model::CustomTimeframeUnit;
    using kx_model::Market;
    struct Case {
        Market market;
        Timeframe requested;
        Timeframe base;
    };
    // US intraday requests such as M15 and two hours come down to M1, while US days and weeks keep
    // their own timeframe. Crypto D1 and two days come down to M1, but three days stay as they
    // are. S1 stays too, since seconds can't be built from minutes.
    const Case cases[] = {
        {Market::Us, Timeframe::M15, Timeframe::M1},
        {Market::Us, Timeframe::D1, Timeframe::D1},
        {Market::Crypto, Timeframe::D1, Timeframe::M1},
        {Market::Crypto, Timeframe::S1, Timeframe::S1},
        {Market::Us, Timeframe::W1, Timeframe::W1},
        {Market::Crypto, Timeframe::custom(3, CustomTimeframeUnit::Day),
         Timeframe::custom(3, CustomTimeframeUnit::Day)},
        {Market::Crypto, Timeframe::custom(2, CustomTimeframeUnit::Day), Timeframe::M1},
        {Market::Us, Timeframe::custom(2, CustomTimeframeUnit::Hour), Timeframe::M1},
        {Market::Us, Timeframe::custom(2, CustomTimeframeUnit::Day),
         Timeframe::custom(2, CustomTimeframeUnit::Day)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fallback_base(c.market, c.requested), c.base) << c.requested.debug();
    }
}

TEST(LiveHelpers, PageEnd) {
    using kx_datahub::hub::page_end;
    const std::int64_t t = histtest::ny(2024, 3, 6, 10, 0);
    // Three M1 bars from 10:00 reach 10:03, but the range ends at 10:02, so the earlier end wins.
    EXPECT_EQ(page_end(t, t + 2 * kMin, Timeframe::M1, 3), t + 2 * kMin);
    // The range runs to 11:00, so the limit of three bars cuts the page at 10:03.
    EXPECT_EQ(page_end(t, t + 60 * kMin, Timeframe::M1, 3), t + 3 * kMin);
    // An end before the start gives the start back: an empty page, not one that runs backwards.
    EXPECT_EQ(page_end(t, t - kMin, Timeframe::M1, 0), t);
}

} // namespace
} // namespace livetest
