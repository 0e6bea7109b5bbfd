// The watchlist viewports and the poller that polls their symbols, on a clock the test drives.

#include "history_test_support.hpp"
#include "kx_datahub/hub/quote_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using histtest::HistoryEnv;
using histtest::ny;
using kx_model::QuoteSnapshot;
using kx_model::SymbolId;
using namespace std::chrono_literals;

SymbolId us_symbol(int i) {
    return hubtest::sym("US:NASDAQ:S" + std::to_string(i));
}

std::vector<SymbolId> us_symbols(std::vector<int> numbers) {
    std::vector<SymbolId> out;
    for (int i : numbers)
        out.push_back(us_symbol(i));
    return out;
}

std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; ++i)
        out.push_back(i);
    return out;
}

// A hub whose clock moves only when the test says so; the watchlist calls run on a worker of
// the runtime, where they may start the watchlist tasks.
struct WatchEnv : HistoryEnv {
    // The reconciler of the ticker streams shares the clock: its durations differ from the
    // poller's, and it is the second sleeper whenever the poller waits.
    WatchEnv() : HistoryEnv(ny(2024, 3, 6, 12, 0), false) {
        timing.watchlist.stream_settle = 130ms;
        timing.watchlist.reconcile_every = 7s;
        rebuild();
        wake = hub->poller_wake();
    }

    template <class F>
    auto in_runtime(F f) {
        auto task = [](F g) -> kx_datahub::rt::Task<decltype(f())> { co_return g(); }(std::move(f));
        return run(std::move(task));
    }
    std::vector<SymbolId> show(const std::string& watcher, std::vector<SymbolId> symbols) {
        return in_runtime([&] { return hub->update_watchlist_viewport_only(watcher, symbols); });
    }
    kx_datahub::rt::BroadcastReceiver<QuoteSnapshot> listen() {
        return in_runtime([&] { return hub->subscribe_watchlist_quotes(); });
    }
    std::size_t sleeps_of(std::chrono::nanoseconds d) const {
        const auto all = clock->sleeps();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), d));
    }
    // Waits until the clock was asked for `n` sleeps of `d` and the poller (beside the
    // reconciler) waits, with no wake-up pending, on the clock and its wake-up.
    bool asked(std::chrono::nanoseconds d, std::size_t n) {
        return hubtest::eventually(
            [&] { return sleeps_of(d) >= n && clock->sleeper_count() == 2 && wake->waiter_count() == 1; });
    }
    std::shared_ptr<kx_datahub::rt::Notify> wake;
};

TEST(WatchlistViewports, KeepsTheFirstSixtyDistinctSymbolsInOrder) {
    struct Case {
        const char* name;
        std::vector<int> given;
        std::vector<int> kept;
    };
    std::vector<int> seventy_with_duplicates = range(0, 50);
    for (int i = 0; i < 20; ++i)
        seventy_with_duplicates.push_back(i);
    const Case cases[] = {
        {"one symbol three times", {7, 7, 7}, {7}},
        {"75 distinct", range(0, 75), range(0, 60)},
        {"70 given, 50 distinct", seventy_with_duplicates, range(0, 50)},
        {"a duplicate after the limit",
         [] {
             auto v = range(0, 60);
             v.push_back(3);
             v.push_back(99);
             return v;
         }(),
         range(0, 60)},
    };
    for (const Case& c : cases) {
        HistoryEnv h;
        const std::vector<SymbolId> kept = h.hub->update_watchlist_viewport_only("w", us_symbols(c.given));
        EXPECT_EQ(kept, us_symbols(c.kept)) << c.name;
        EXPECT_EQ(h.hub->collect_visible_watchlist_symbols(), us_symbols(c.kept)) << c.name;
    }
}

TEST(WatchlistViewports, UnionMembershipAndRemoval) {
    HistoryEnv h;
    const SymbolId x = us_symbol(1), y = us_symbol(2), z = us_symbol(3);
    auto changes = h.hub->viewport_changes();
    h.hub->update_watchlist_viewport_only("A", {x, y});
    h.hub->update_watchlist_viewport_only("B", {y, z});
    EXPECT_TRUE(changes.has_changed());
    std::vector<SymbolId> visible = h.hub->collect_visible_watchlist_symbols();
    std::sort(visible.begin(), visible.end(),
              [](const SymbolId& a, const SymbolId& b) { return a.code() < b.code(); });
    EXPECT_EQ(visible, (std::vector<SymbolId>{x, y, z}));
    EXPECT_EQ(h.hub->active_watchlist_symbol_count(), 3u);
    EXPECT_TRUE(h.hub->is_symbol_in_watcher_viewport("A", x));
    EXPECT_FALSE(h.hub->is_symbol_in_watcher_viewport("A", z)) << "B's symbol";
    EXPECT_FALSE(h.hub->is_symbol_in_watcher_viewport("C", y)) << "no such watcher";

    // An empty list removes the watcher; removing an unknown watcher still tells the reconciler.
    (void)changes.borrow_and_update();
    EXPECT_TRUE(h.hub->update_watchlist_viewport_only("A", {}).empty());
    EXPECT_TRUE(changes.has_changed());
    EXPECT_FALSE(h.hub->is_symbol_in_watcher_viewport("A", x));
    EXPECT_EQ(h.hub->active_watchlist_symbol_count(), 2u);
    (void)changes.borrow_and_update();
    h.hub->remove_watchlist_viewport("nobody");
    EXPECT_TRUE(changes.has_changed());
    h.hub->remove_watchlist_viewport("B");
    EXPECT_EQ(h.hub->active_watchlist_symbol_count(), 0u);
}

TEST(WatchlistViewports, EveryReceiverGetsEveryLaterQuote) {
    HistoryEnv h;
    h.hub->quote_bus().send(QuoteSnapshot{});
    auto first = h.hub->subscribe_watchlist_quotes();
    auto second = h.hub->subscribe_watchlist_quotes();
    QuoteSnapshot a;
    a.symbol = us_symbol(1);
    QuoteSnapshot b;
    b.symbol = hubtest::sym("CRYPTO:BINANCE:ETHUSDT");
    h.hub->quote_bus().send(a);
    h.hub->quote_bus().send(b);
    for (auto* rx : {&first, &second}) {
        auto one = rx->try_recv();
        auto two = rx->try_recv();
        ASSERT_TRUE(one && *one && two && *two);
        EXPECT_EQ((*one)->symbol, a.symbol);
        EXPECT_EQ((*two)->symbol, b.symbol);
        EXPECT_FALSE(rx->try_recv());
    }
}

TEST(WatchlistPoller, StartsOnceAndOnlyOnARuntimeThread) {
    WatchEnv h;
    // From the test's own thread nothing starts.
    h.hub->update_watchlist_viewport_only("w", {h.aapl});
    auto outside = h.hub->subscribe_watchlist_quotes();
    // An empty list starts nothing either.
    EXPECT_TRUE(h.show("w2", {}).empty());
    EXPECT_TRUE(h.clock->sleeps().empty());

    auto rx = h.listen();
    ASSERT_TRUE(h.asked(120ms, 1));
    auto again = h.listen();
    h.show("w", {h.aapl});
    ASSERT_TRUE(h.asked(120ms, 1));
    h.clock->advance(120ms);
    ASSERT_TRUE(h.asked(2s, 1));
    EXPECT_EQ(h.us->quote_requests().size(), 1u);
    EXPECT_EQ(h.sleeps_of(2s), 1u) << "one poller";
}

TEST(WatchlistPoller, PollsOnlyWhileSomethingIsVisibleAndSomebodyListens) {
    WatchEnv h;
    h.show("w", {h.aapl});
    // Visible but nobody listens: a check every 5 s, never a pass.
    ASSERT_TRUE(h.asked(5s, 1));
    h.clock->advance(5s);
    ASSERT_TRUE(h.asked(5s, 2));
    EXPECT_TRUE(h.us->quote_requests().empty());

    // Somebody listens but nothing is visible.
    h.in_runtime([&] { h.hub->remove_watchlist_viewport("w"); });
    auto rx = h.listen();
    ASSERT_TRUE(h.asked(5s, 3));
    EXPECT_TRUE(h.us->quote_requests().empty());
    EXPECT_EQ(h.sleeps_of(120ms), 0u);

    // Both: a pass 120 ms after the wake-up, with the visible symbols, then a rest of 2 s.
    h.show("w", {h.aapl, h.btc});
    ASSERT_TRUE(h.asked(120ms, 1));
    h.clock->advance(120ms);
    ASSERT_TRUE(h.asked(2s, 1));
    ASSERT_EQ(h.us->quote_requests().size(), 1u);
    EXPECT_EQ(h.us->quote_requests()[0].first, std::vector<SymbolId>{h.aapl});
    EXPECT_EQ(h.crypto->quote_requests().size(), 1u);
    // Undisturbed, the next pass follows the rest and a fresh settle.
    h.clock->advance(2s);
    ASSERT_TRUE(h.asked(120ms, 2));
    h.clock->advance(120ms);
    ASSERT_TRUE(h.asked(2s, 2));
    EXPECT_EQ(h.us->quote_requests().size(), 2u);
}

TEST(WatchlistPoller, AWakeUpRestartsTheSettle) {
    WatchEnv h;
    auto rx = h.listen();
    h.show("w", {h.aapl});
    ASSERT_TRUE(h.asked(120ms, 1));
    const std::size_t settles = h.sleeps_of(120ms);
    h.clock->advance(100ms);
    h.show("w", {h.aapl});
    ASSERT_TRUE(h.asked(120ms, settles + 1));
    h.clock->advance(100ms);
    // 200 ms after the first wake-up, but only 100 ms after the last: no pass yet.
    ASSERT_TRUE(h.asked(120ms, settles + 1));
    EXPECT_TRUE(h.us->quote_requests().empty());
    h.clock->advance(20ms);
    ASSERT_TRUE(h.asked(2s, 1));
    EXPECT_EQ(h.us->quote_requests().size(), 1u);

    // The last viewport goes while the poller settles: the pass polls nothing, then it rests
    // and goes idle.
    h.clock->advance(2s);
    ASSERT_TRUE(h.asked(120ms, settles + 2));
    h.in_runtime([&] { h.hub->remove_watchlist_viewport("w"); });
    ASSERT_TRUE(h.asked(120ms, settles + 3));
    h.clock->advance(120ms);
    ASSERT_TRUE(h.asked(2s, 2));
    h.clock->advance(2s);
    ASSERT_TRUE(h.asked(5s, 1));
    EXPECT_EQ(h.us->quote_requests().size(), 1u);
}

TEST(WatchlistPoller, HoldsTheHubWeaklyAndEndsWhenItIsGone) {
    WatchEnv h;
    auto rx = h.listen();
    ASSERT_TRUE(h.asked(5s, 1));
    const std::size_t idle_waits = h.sleeps_of(5s);
    std::weak_ptr<kx_datahub::UnifiedDataHub> weak = h.hub;
    h.hub.reset();
    EXPECT_TRUE(weak.expired()) << "the waiting poller keeps no hub alive";
    const std::size_t reconciler_settles = h.sleeps_of(130ms);
    h.clock->advance(5s);
    // The poller ends at once; the reconciler, which saw a change, settles once more first.
    ASSERT_TRUE(hubtest::eventually(
        [&] { return h.sleeps_of(130ms) > reconciler_settles && h.clock->sleeper_count() == 1; }));
    h.clock->advance(130ms);
    ASSERT_TRUE(hubtest::eventually([&] { return h.clock->sleeper_count() == 0; }));
    EXPECT_EQ(h.sleeps_of(5s), idle_waits);
}

} // namespace

namespace {

TEST(WatchlistStreamsTask, ReconcilesAfterTheSettleAndEveryFewSecondsWithoutChanges) {
    WatchEnv h;
    auto caps = h.crypto->capabilities();
    caps.supports_websocket = true;
    h.crypto->set_capabilities(caps);
    std::optional<kx_datahub::rt::BroadcastReceiver<QuoteSnapshot>> rx;
    rx.emplace(h.listen());
    h.show("w", {h.btc});
    // Each settle that saw a change is followed by another; then the streams open. A sleep's
    // deadline is fixed when it is asked for, so the clock may move on once the sleep is asked.
    std::size_t settles = 0;
    std::size_t waits = 0;
    for (int i = 0; i < 5 && h.crypto->open_ticker_streams() == 0; ++i) {
        ASSERT_TRUE(hubtest::eventually([&] { return h.sleeps_of(130ms) > settles; }));
        settles = h.sleeps_of(130ms);
        waits = h.sleeps_of(7s);
        h.clock->advance(130ms);
        hubtest::eventually(
            [&] { return h.crypto->open_ticker_streams() == 1 || h.sleeps_of(130ms) > settles; });
    }
    ASSERT_EQ(h.crypto->open_ticker_streams(), 1);
    ASSERT_TRUE(hubtest::eventually([&] { return h.sleeps_of(7s) > waits; }));

    // Nobody listens any more, which no viewport change announces: the periodic run stops the
    // stream.
    rx.reset();
    settles = h.sleeps_of(130ms);
    h.clock->advance(7s);
    ASSERT_TRUE(hubtest::eventually([&] { return h.sleeps_of(130ms) > settles; }));
    h.clock->advance(130ms);
    EXPECT_TRUE(hubtest::eventually([&] { return h.crypto->open_ticker_streams() == 0; }));
}

} // namespace
