/*
 * Covers how quotes enter the hub's per-symbol map. A precedence rule compares the stored quote
 * with the incoming one by source and time; quotes derived from bars and quotes from ticker events
 * are both checked against older and unusable input. What is stored is also published on a quote
 * bus, so the tests look at both places. The first three call the functions directly on a local
 * map, while the last sends events through a running hub.
 */
#include "kx_datahub/hub/quote_map.hpp"
#include "live_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace livetest {
namespace {

using kx_datahub::QuoteMap;
using kx_datahub::hub::emit_bar_derived_quote;
using kx_datahub::hub::quote_may_replace;
using kx_model::QuoteSnapshot;
using kx_model::QuoteSource;
namespace rt = kx_datahub::rt;

// Fills the fields that precedence depends on. The symbol is the same for every quote, so two of
// them differ only in source and times.
QuoteSnapshot quote(QuoteSource source, std::optional<std::int64_t> ts, std::int64_t received) {
    QuoteSnapshot q;
    q.symbol = hubtest::sym("US:NASDAQ:AAPL");
    q.source = source;
    q.ts = ts;
    q.received_at = received;
    return q;
}

TEST(QuotePrecedence, Rules) {
    struct Case {
        QuoteSnapshot stored;
        QuoteSnapshot incoming;
        bool replaces;
    };
    // An older ts loses even when received later (900 against 1000, received 9 against 5). At
    // equal ts received_at decides: 6 replaces 5, 4 does not. A cached quote does not displace a
    // ticker even with a newer ts, while between two cached ones the newer ts wins although it was
    // received earlier. A ticker without ts still replaces a candle.
    const Case cases[] = {
        {quote(QuoteSource::Ticker, 1000, 5), quote(QuoteSource::Ticker, 900, 9), false},
        {quote(QuoteSource::Ticker, 1000, 5), quote(QuoteSource::Ticker, 1000, 6), true},
        {quote(QuoteSource::Ticker, 1000, 5), quote(QuoteSource::Ticker, 1000, 4), false},
        {quote(QuoteSource::Ticker, 1000, 5), quote(QuoteSource::Cache, 2000, 9), false},
        {quote(QuoteSource::Cache, 1000, 5), quote(QuoteSource::Ticker, 900, 9), false},
        {quote(QuoteSource::Cache, 1000, 5), quote(QuoteSource::Cache, 1100, 1), true},
        {quote(QuoteSource::Candle, 1000, 5), quote(QuoteSource::Ticker, std::nullopt, 5), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quote_may_replace(c.stored, c.incoming), c.replaces)
            << static_cast<int>(c.stored.source) << "/" << static_cast<int>(c.incoming.source);
    }
}

TEST(BarDerivedQuotes, StoreUnderThePrecedenceRuleAndPublish) {
    const auto aapl = hubtest::sym("US:NASDAQ:AAPL");
    QuoteMap map;
    auto [bus, rx] = rt::broadcast<QuoteSnapshot>(16);
    const std::int64_t t = histtest::ny(2024, 3, 6, 10, 0);

    // A close that is not a number must leave both the map and the bus untouched.
    Bar nan_close = bar_at(t);
    nan_close.close = std::nan("");
    emit_bar_derived_quote(aapl, nan_close, map, "us-fake", bus);
    EXPECT_TRUE(map.quotes.empty());
    EXPECT_FALSE(rx.try_recv());

    // Dated one minute after the first bar, so that bar loses to it and the one at two minutes
    // wins.
    QuoteSnapshot ticker = quote(QuoteSource::Ticker, t + kMin, 1);
    ticker.volume = 1234;
    map.quotes.emplace(aapl, ticker);
    emit_bar_derived_quote(aapl, bar_at(t), map, "us-fake", bus); // older than the ticker
    EXPECT_EQ(map.quotes.at(aapl), ticker);
    EXPECT_FALSE(rx.try_recv());

    // Unlike a cached quote, a candle quote may take a ticker's place once it is newer.
    emit_bar_derived_quote(aapl, bar_at(t + 2 * kMin, 120), map, "us-fake", bus);
    const QuoteSnapshot& q = map.quotes.at(aapl);
    EXPECT_EQ(q.source, QuoteSource::Candle);
    EXPECT_EQ(q.last, 120.5);
    EXPECT_EQ(q.volume, 1234); // the stored quote's volume
    EXPECT_EQ(q.facts.provider, "us-fake");
    // The change stays unset; it is not carried over or filled in as zero.
    EXPECT_FALSE(q.change_pct);
    auto published = rx.try_recv();
    // The outer value is empty when nothing is waiting on the bus, so both layers are checked
    // before the quote is read.
    ASSERT_TRUE(published && *published);
    EXPECT_EQ(**published, q);
}

TEST(BarDerivedQuotes, AFullMapWithoutTheSymbolIsEmptiedFirst) {
    QuoteMap map;
    // Only the sender is kept, so the quote below is published with no receiver listening.
    auto bus = rt::broadcast<QuoteSnapshot>(4).first;
    for (int i = 0; i < 2000; ++i) {
        auto s = *kx_model::SymbolId::make(kx_model::Market::Us, "NASDAQ", "S" + std::to_string(i));
        map.quotes.emplace(s, quote(QuoteSource::Ticker, 1, 1));
    }
    const auto aapl = hubtest::sym("US:NASDAQ:AAPL");
    emit_bar_derived_quote(aapl, bar_at(1000), map, "us-fake", bus);
    // One entry means that the whole map was cleared; dropping a single old quote to make room
    // would leave 2000.
    ASSERT_EQ(map.quotes.size(), 1u);
    EXPECT_TRUE(map.quotes.contains(aapl));
}

TEST(LiveQuotes, TickerEventsKeepTheQuoteMapAndStaleOnesAreDropped) {
    LiveEnv e;
    e.crypto->set_provides_tickers(true);
    auto quotes = e.hub->quote_bus().subscribe();
    auto chart = e.chart(e.btc, Timeframe::M1);
    ASSERT_TRUE(chart);
    auto& entries = *e.hub->live().upstreams();
    // Listens on the upstream's own fan-out to see what is forwarded, apart from what is stored.
    // The chart must exist first, since at() throws without its entry, and the lambda releases the
    // lock before the pushes.
    auto fan = [&] {
        std::lock_guard lock(entries.mu);
        return entries.entries.at(e.key(e.crypto, e.btc, Timeframe::M1)).sender.subscribe();
    }();
    const std::int64_t t = histtest::ny(2024, 3, 6, 10, 0);
    using Snap = InternalMarketEvent::QuoteSnap;
    e.crypto->push(Snap{e.btc, 100, 1.5, 10, t});
    e.crypto->push(Snap{e.btc, 99, 1.0, 10, t - 1000});           // older: dropped entirely
    e.crypto->push(Snap{e.btc, std::nan(""), 1.0, 10, t + 1000}); // not stored, forwarded
    // Three events were pushed but two are read: 100 and then the NaN, with 99 missing between
    // them. Once the NaN has come through, the earlier two have been dealt with, so the map can be
    // read without waiting.
    auto first = e.run(fan.recv());
    auto second = e.run(fan.recv());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->get_if<Snap>()->last, 100);
    EXPECT_TRUE(std::isnan(second->get_if<Snap>()->last));
    {
        // The upstream runs on its own task, so the map is read under its lock.
        std::lock_guard lock(e.hub->quotes()->mu);
        const QuoteSnapshot& q = e.hub->quotes()->quotes.at(e.btc);
        EXPECT_EQ(q.last, 100);
        EXPECT_EQ(q.source, QuoteSource::Ticker);
        EXPECT_EQ(q.change_pct, 1.5);
    }
    auto published = e.run(quotes.recv());
    ASSERT_TRUE(published);
    EXPECT_EQ(published->last, 100);
    EXPECT_FALSE(quotes.try_recv());
}

} // namespace
} // namespace livetest
