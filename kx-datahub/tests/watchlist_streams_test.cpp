// The watchlist ticker streams over the fake providers: which streams a reconciliation opens,
// keeps and stops, and what a stream task does with each pushed quote.

#include "history_test_support.hpp"
#include "kx_datahub/hub/quote_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

using histtest::HistoryEnv;
using histtest::ny;
using kx_model::Market;
using kx_model::QuoteSnapshot;
using kx_model::SessionKind;
using kx_model::SymbolId;
using namespace std::chrono_literals;

// Common base for quote times and the default receipt time; tests make a quote newer or older by
// adding to or subtracting from it.
const std::int64_t kNow = ny(2024, 3, 6, 12, 0);

// The crypto adapter streams (also on a second exchange); the others do not. Watchlist calls
// come from the test's thread, so only the test reconciles.
struct StreamEnv : HistoryEnv {
    // Optional so that a test can drop the only receiver with reset(); a reconciliation closes the
    // streams when nobody listens.
    std::optional<kx_datahub::rt::BroadcastReceiver<QuoteSnapshot>> listener;

    StreamEnv() {
        for (auto* a : {&crypto, &us}) {
            auto caps = (*a)->capabilities();
            // True for crypto and false for us, because the loop compares each adapter with crypto
            // itself.
            caps.supports_websocket = *a == crypto;
            (*a)->set_capabilities(caps);
        }
        kx_datahub::AdapterRegistry r;
        r.register_adapter(us, {{Market::Us, "NASDAQ"}});
        r.register_adapter(cn, {{Market::Cn, "SSE"}});
        r.register_adapter(crypto, {{Market::Crypto, "BINANCE"}, {Market::Crypto, "OKX"}});
        hub = kx_datahub::UnifiedDataHub::create(std::move(r), store, env.runtime.executor(), clock);
        // Subscribes only after the new hub is in place; a receiver taken from an earlier hub's
        // bus would not count as a listener of this one.
        listener.emplace(hub->quote_bus().subscribe());
    }

    void show(const std::string& watcher, std::vector<SymbolId> symbols) {
        hub->update_watchlist_viewport_only(watcher, std::move(symbols));
    }
    // Counts every batch offered to the adapter, declined ones included, and does not fall when
    // streams close. An unchanged count therefore means that nothing was restarted.
    std::size_t calls() const { return crypto->ticker_batches().size(); }
    // Returns a copy made under the lock, because stream tasks write the same table from the
    // runtime's threads.
    std::optional<QuoteSnapshot> table(const SymbolId& s) {
        std::lock_guard lock(hub->quotes()->mu);
        const auto found = hub->quotes()->quotes.find(s);
        return found == hub->quotes()->quotes.end() ? std::nullopt : std::optional(found->second);
    }
};

SymbolId coin(int i, const std::string& exchange = "BINANCE") {
    // Codes whose order differs from their numbers: C99 before C100 by number, after it by text.
    return hubtest::sym("CRYPTO:" + exchange + ":C" + std::to_string(i));
}

// Compares the text of the codes and ignores the exchange, so C10 and C100 come before C11, and
// one code on two exchanges compares as equal.
bool code_order(const SymbolId& a, const SymbolId& b) {
    return a.code() < b.code();
}

TEST(WatchlistStreams, HundredSymbolsInBatchesOfFortyInCodeOrder) {
    StreamEnv h;
    std::vector<SymbolId> all;
    for (int i = 100; i > 0; --i)
        all.push_back(coin(i));
    // The list runs down from C100 to C1, so "a" shows C100 to C51 and "b" the rest. Two watchers
    // are needed because one viewport keeps at most sixty symbols.
    h.show("a", {all.begin(), all.begin() + 50});
    h.show("b", {all.begin() + 50, all.end()});
    h.hub->reconcile_quote_streams();

    const auto batches = h.crypto->ticker_batches();
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].size(), 40u);
    EXPECT_EQ(batches[1].size(), 40u);
    EXPECT_EQ(batches[2].size(), 20u);
    std::vector<SymbolId> offered;
    for (const auto& b : batches)
        offered.insert(offered.end(), b.begin(), b.end());
    // The batches joined in call order must equal the whole union sorted by code, which shows that
    // sorting comes before the cut into forties.
    std::vector<SymbolId> sorted = all;
    std::sort(sorted.begin(), sorted.end(), code_order);
    EXPECT_EQ(offered, sorted);
    EXPECT_EQ(h.hub->quote_connection_count("crypto-fake"), 3u);
    // The line above asks the hub for its own count, this one asks the adapter what is really
    // open; the two must agree.
    EXPECT_EQ(h.crypto->open_ticker_streams(), 3);

    // The same symbols in another order change nothing; one more replaces the whole entry.
    std::reverse(all.begin(), all.end());
    // After the reversal "a" shows C1 to C50 and "b" C51 to C100: both viewports differ from
    // before, but their union does not.
    h.show("a", {all.begin(), all.begin() + 50});
    h.show("b", {all.begin() + 50, all.end()});
    h.hub->reconcile_quote_streams();
    EXPECT_EQ(h.calls(), 3u);
    h.show("c", {coin(500)});
    h.hub->reconcile_quote_streams();
    // 101 symbols make batches of 40, 40 and 21, so three new calls join the first three, and the
    // old streams must close to leave three open.
    EXPECT_EQ(h.calls(), 6u);
    EXPECT_EQ(h.crypto->open_ticker_streams(), 3);
    EXPECT_EQ(h.hub->quote_connection_count("us-fake"), 0u);
}

TEST(WatchlistStreams, ADeclinedBatchEndsTheWalkAndIsNotRetried) {
    StreamEnv h;
    // Calls count from 0, so the first batch is accepted and the second declined.
    h.crypto->decline_ticker_calls({1});
    std::vector<SymbolId> all;
    for (int i = 0; i < 100; ++i)
        all.push_back(coin(i));
    h.show("a", {all.begin(), all.begin() + 50});
    h.show("b", {all.begin() + 50, all.end()});
    h.hub->reconcile_quote_streams();
    EXPECT_EQ(h.calls(), 2u) << "the third batch is never offered";
    EXPECT_EQ(h.hub->quote_connection_count("crypto-fake"), 1u);
    // The wanted symbols stay the same, so the shortened entry counts as current: the accepted
    // stream is kept and the declined batch is not offered again.
    for (int i = 0; i < 3; ++i)
        h.hub->reconcile_quote_streams();
    EXPECT_EQ(h.calls(), 2u);
    EXPECT_EQ(h.hub->quote_connection_count("crypto-fake"), 1u);
}

TEST(WatchlistStreams, OneCodeOnTwoExchangesNeverRestarts) {
    StreamEnv h;
    const SymbolId binance = hubtest::sym("CRYPTO:BINANCE:BTCUSDT");
    const SymbolId okx = hubtest::sym("CRYPTO:OKX:BTCUSDT");
    // Both symbols have the code BTCUSDT, so ordering by code alone leaves a tie that the
    // viewport's order would decide. Swapping them in every round must still not look like a
    // change, hence one call after ten reconciliations.
    for (int i = 0; i < 10; ++i) {
        if (i % 2 == 0)
            h.show("w", {binance, okx});
        else
            h.show("w", {okx, binance});
        h.hub->reconcile_quote_streams();
    }
    EXPECT_EQ(h.calls(), 1u);
    EXPECT_EQ(h.crypto->open_ticker_streams(), 1);
}

TEST(WatchlistStreams, StreamsStopWithoutListenersOrWantedSymbolsAndRestartForANewAdapter) {
    StreamEnv h;
    h.show("w", {h.btc, h.aapl});
    h.hub->reconcile_quote_streams();
    EXPECT_EQ(h.crypto->ticker_batches(), (std::vector<std::vector<SymbolId>>{{h.btc}}));
    EXPECT_TRUE(h.us->ticker_batches().empty()) << "no WebSocket: the poller's alone";

    // Nobody listens any more.
    h.listener.reset();
    // Dropping the receiver is not announced to the streams; this reconciliation is what finds no
    // listener and stops them.
    h.hub->reconcile_quote_streams();
    EXPECT_EQ(h.crypto->open_ticker_streams(), 0);
    EXPECT_EQ(h.hub->quote_connection_count("crypto-fake"), 0u);

    // A new adapter object under the same id restarts the streams at the next reconciliation.
    h.listener.emplace(h.hub->quote_bus().subscribe());
    h.hub->reconcile_quote_streams();
    EXPECT_EQ(h.crypto->open_ticker_streams(), 1);
    // The new key makes the hub build another adapter object for the same id, so the old object's
    // stream must close and one must open on the new object.
    ASSERT_TRUE(h.hub->apply_config({"crypto-fake", true, "key", false, std::nullopt}));
    h.hub->reconcile_quote_streams();
    EXPECT_EQ(h.crypto->open_ticker_streams(), 0);
    // h.crypto still points to the old object, so the current one is looked up through the hub.
    auto replaced = std::dynamic_pointer_cast<testkit::FakeAdapter>(*h.hub->resolve_enabled_adapter(h.btc));
    ASSERT_TRUE(replaced && replaced != h.crypto);
    EXPECT_EQ(replaced->open_ticker_streams(), 1);
    EXPECT_EQ(h.hub->quote_connection_count("crypto-fake"), 1u);

    // A disabled provider gets no entry.
    ASSERT_TRUE(h.hub->apply_config({"crypto-fake", false, std::nullopt, false, std::nullopt}));
    h.hub->reconcile_quote_streams();
    EXPECT_EQ(replaced->open_ticker_streams(), 0);
    EXPECT_EQ(h.hub->quote_connection_count("crypto-fake"), 0u);
}

// Leaving out `received` gives kNow, so a quote differs in receipt time only where a test asks for
// it.
QuoteSnapshot pushed(const SymbolId& s, double last, std::int64_t ts, std::int64_t received = kNow) {
    return histtest::quote_at(s, last, ts, received);
}

// Pushes `quote` and then a good quote of a sentinel symbol on the same stream, and waits until
// the sentinel is in the table: by then the stream task has handled `quote`.
void push_then_sync(StreamEnv& h, const QuoteSnapshot& quote, const SymbolId& sentinel, double& price) {
    // The returned 1 means that exactly one open stream took the quote; 0 would mean that the
    // stream had closed.
    ASSERT_EQ(h.crypto->push_quote(quote), 1);
    // Each call needs a price the sentinel has not had, 101, then 102 and so on; with a repeated
    // price the wait below could succeed on the previous call's sentinel.
    price += 1;
    ASSERT_EQ(h.crypto->push_quote(pushed(sentinel, price, kNow)), 1);
    ASSERT_TRUE(hubtest::eventually([&] {
        auto q = h.table(sentinel);
        return q && q->last == price;
    }));
}

TEST(WatchlistStreams, PushedQuotesAreCheckedStampedStoredAndPublished) {
    StreamEnv h;
    // Two symbols fit in one batch, so both share a stream and their quotes are handled in the
    // order they were pushed.
    const SymbolId eth = hubtest::sym("CRYPTO:BINANCE:ETHUSDT");
    h.show("w", {h.btc, eth});
    h.hub->reconcile_quote_streams();
    double price = 100;

    QuoteSnapshot good = pushed(h.btc, 60000, kNow);
    good.volume = 12;
    push_then_sync(h, good, eth, price);
    const auto stored = h.table(h.btc);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->last, 60000);
    EXPECT_EQ(stored->facts.provider, "crypto-fake");
    EXPECT_TRUE(h.hub->has_recent_pushed_quote("crypto-fake", h.btc));
    EXPECT_TRUE(h.hub->telemetry_of("crypto-fake@cache").last_sync_ms);
    // The first quote on the bus must be BTC, since it was pushed ahead of the sentinel.
    auto first = h.listener->try_recv();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->symbol, h.btc);

    // The four quotes with a bad value are stamped kNow + 1, newer than the stored one, so only
    // the value can be the reason for dropping them.
    QuoteSnapshot zero = pushed(h.btc, 0, kNow + 1);
    QuoteSnapshot nan = pushed(h.btc, std::nan(""), kNow + 1);
    QuoteSnapshot negative_volume = pushed(h.btc, 60001, kNow + 1);
    negative_volume.volume = -1;
    QuoteSnapshot bad_change = pushed(h.btc, 60001, kNow + 1);
    bad_change.change_pct = std::numeric_limits<double>::infinity();
    // This quote and the next have good prices and fail on time alone: one has an older quote
    // time, the other an equal quote time but an earlier receipt.
    const QuoteSnapshot older = pushed(h.btc, 60002, kNow - 1);
    const QuoteSnapshot earlier_receipt = pushed(h.btc, 60003, kNow, kNow - 1);
    for (const QuoteSnapshot& q : {zero, nan, negative_volume, bad_change, older, earlier_receipt}) {
        push_then_sync(h, q, eth, price);
        // Each rejected quote carries a price other than 60000, so an unchanged price proves that
        // it was not stored.
        EXPECT_EQ(h.table(h.btc)->last, 60000) << q.last;
    }
    push_then_sync(h, pushed(h.btc, 60004, kNow, kNow), eth, price);
    EXPECT_EQ(h.table(h.btc)->last, 60004) << "equal times pass";

    // A symbol no viewport shows any more: dropped, its push time untouched.
    h.show("w", {eth});
    h.clock->advance(20s);
    // No reconciliation has run since the viewport changed, so the stream still carries BTC and
    // the push is taken; the stream task itself has to drop it.
    push_then_sync(h, pushed(h.btc, 60005, kNow + 5), eth, price);
    EXPECT_EQ(h.table(h.btc)->last, 60004);
    // The last accepted push is now 20 s old and no longer recent. Had the dropped quote renewed
    // the push time, this would be true.
    EXPECT_FALSE(h.hub->has_recent_pushed_quote("crypto-fake", h.btc));
}

TEST(WatchlistStreams, ARegularQuoteReplacesAnExtendedOneOnlyAfterTheNextOpen) {
    struct Case {
        const char* name;
        SessionKind cached_session;
        std::int64_t cached_ts;
        std::int64_t pushed_ts;
        bool replaces;
    };
    // In the first case the pushed quote is later than the cached one but stamped 16:45, after the
    // close, so it must not replace it. In the other two, 10:00 lies past the 9:30 open that
    // follows the cached quote, be it from 8:00 that morning or 17:00 the day before.
    const Case cases[] = {
        {"outside regular hours", SessionKind::Post, ny(2024, 3, 5, 16, 30), ny(2024, 3, 5, 16, 45), false},
        {"pre-market of the same morning", SessionKind::Pre, ny(2024, 3, 6, 8, 0), ny(2024, 3, 6, 10, 0),
         true},
        {"after hours of the day before", SessionKind::Post, ny(2024, 3, 5, 17, 0), ny(2024, 3, 6, 10, 0),
         true},
    };
    for (const Case& c : cases) {
        StreamEnv h;
        auto caps = h.us->capabilities();
        // StreamEnv turns streaming off for this adapter, so it has to be on before the
        // reconciliation or no stream would open.
        caps.supports_websocket = true;
        h.us->set_capabilities(caps);
        const SymbolId msft = hubtest::sym("US:NASDAQ:MSFT");
        h.show("w", {h.aapl, msft});
        h.hub->reconcile_quote_streams();
        QuoteSnapshot cached = pushed(h.aapl, 180, c.cached_ts);
        cached.facts.session = c.cached_session;
        // Put straight into the table, so the cached quote does not have to pass the stream's own
        // checks.
        h.hub->quotes()->quotes.emplace(h.aapl, cached);
        // Received one later than the cached quote, so the order of receipt cannot be why it is
        // refused.
        QuoteSnapshot regular = pushed(h.aapl, 181, c.pushed_ts, kNow + 1);
        regular.facts.session = SessionKind::Regular;
        ASSERT_EQ(h.us->push_quote(regular), 1) << c.name;
        // MSFT is the sentinel here: it follows on the same stream, so once it is in the table the
        // AAPL quote has been handled.
        ASSERT_EQ(h.us->push_quote(pushed(msft, 400, kNow)), 1) << c.name;
        ASSERT_TRUE(hubtest::eventually([&] { return h.table(msft).has_value(); })) << c.name;
        EXPECT_EQ(h.table(h.aapl)->last, c.replaces ? 181 : 180) << c.name;
    }
}

TEST(WatchlistStreams, AStreamOfADisabledProviderEndsAtItsNextQuote) {
    StreamEnv h;
    h.show("w", {h.btc});
    h.hub->reconcile_quote_streams();
    // Switched off behind the streams' back: only the stream task itself can notice.
    h.hub->context()->set_config("crypto-fake",
                                 kx_storage::ProviderConfigRecord{"crypto-fake", false, {}, {}, 0});
    // Unlike apply_config, this path leaves the stream open, which is why the next push still
    // reaches one stream.
    h.hub->context()->publish_routing();
    ASSERT_EQ(h.crypto->push_quote(pushed(h.btc, 60000, kNow)), 1);
    // The task ends and drops its queue: a later push finds the stream closed.
    ASSERT_TRUE(
        hubtest::eventually([&] { return h.crypto->push_quote(pushed(h.btc, 60001, kNow + 1)) == 0; }));
    // Neither push may reach the table: the first only made the task notice the switch and end.
    EXPECT_FALSE(h.table(h.btc));
    h.hub->reconcile_quote_streams();
    EXPECT_EQ(h.hub->quote_connection_count("crypto-fake"), 0u);
}

} // namespace

namespace {

// Here apply_config itself must remove the streams, so the counts are read with no reconciliation
// in between.
TEST(WatchlistStreams, AChangeOfKeyEndpointOrSwitchRemovesTheProvidersStreamsAtOnce) {
    StreamEnv h;
    h.show("w", {h.btc});
    h.hub->reconcile_quote_streams();
    // Like for like: the streams stay until the next reconciliation.
    ASSERT_TRUE(h.hub->apply_config({"crypto-fake", true, std::nullopt, false, std::nullopt}));
    EXPECT_EQ(h.hub->quote_connection_count("crypto-fake"), 1u);
    EXPECT_EQ(h.crypto->open_ticker_streams(), 1);

    h.hub->reconcile_quote_streams();
    // Looked up again because applying a configuration may have replaced the adapter object, and
    // the stream must be counted on the one in use.
    auto current = std::dynamic_pointer_cast<testkit::FakeAdapter>(*h.hub->resolve_enabled_adapter(h.btc));
    ASSERT_EQ(current->open_ticker_streams(), 1);
    // The key goes from none to "key", a real change, unlike the call above that repeated the
    // settings.
    ASSERT_TRUE(h.hub->apply_config({"crypto-fake", true, "key", false, std::nullopt}));
    EXPECT_EQ(h.hub->quote_connection_count("crypto-fake"), 0u);
    EXPECT_EQ(current->open_ticker_streams(), 0);
}

} // namespace
