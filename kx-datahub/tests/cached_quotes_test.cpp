// The quote table's size limit, the quotes the watchlist reads from the table and the stored
// bars, and each symbol's problem text.

#include "history_test_support.hpp"
#include "kx_datahub/hub/quote_map.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using histtest::HistoryEnv;
using histtest::kDay;
using histtest::kMin;
using histtest::ny;
using kx_model::Bar;
using kx_model::QuoteBasis;
using kx_model::QuoteSnapshot;
using kx_model::QuoteSource;
using kx_model::SessionKind;
using kx_model::SymbolId;
using kx_model::Timeframe;

SymbolId numbered(int i) {
    return hubtest::sym("US:NASDAQ:S" + std::to_string(i));
}

QuoteSnapshot quote_of(const SymbolId& s, double last = 10, std::int64_t ts = 1000) {
    return histtest::quote_at(s, last, ts, ts);
}

// Nothing is removed below 2000 quotes, even if none is shown. At 2000 the quotes not shown go. If
// the shown symbols alone fill the table, it is emptied, as otherwise it would stay full.
TEST(QuoteMapPrune, KeepsTheShownSymbolsOnceFull) {
    struct Case {
        const char* name;
        int quotes;
        int shown;
        std::size_t left;
    };
    const Case cases[] = {
        {"below the limit", 1999, 0, 1999},
        {"full, ten shown", 2000, 10, 10},
        {"full, all shown", 2000, 2000, 0},
    };
    for (const Case& c : cases) {
        std::unordered_map<SymbolId, QuoteSnapshot> quotes;
        for (int i = 0; i < c.quotes; ++i)
            quotes.emplace(numbered(i), quote_of(numbered(i)));
        kx_datahub::ViewportMap viewports;
        // Spreads the shown symbols over viewports of up to 60, so 2000 of them need 34 and the
        // pruning has to look at more than one viewport.
        for (int i = 0; i < c.shown; ++i)
            viewports.viewports["w" + std::to_string(i / 60)].push_back(numbered(i));
        kx_datahub::hub::prune_quote_map_if_needed(quotes, viewports);
        EXPECT_EQ(quotes.size(), c.left) << c.name;
        // The size alone would also be right if ten other symbols had stayed.
        if (c.shown == 10) {
            for (int i = 0; i < 10; ++i)
                EXPECT_TRUE(quotes.contains(numbered(i))) << i;
        }
    }
}

// Stored bars of the three fake providers, read back as "cache" quotes.
struct CachedEnv : HistoryEnv {
    // Daily bars in these tests are stamped with local midnight of their day, here a Monday and
    // the Tuesday after it.
    const std::int64_t mon = ny(2024, 3, 4, 0, 0);
    const std::int64_t tue = ny(2024, 3, 5, 0, 0);

    // Bars are stored under the adapter's cache id, the name the hub reads them back by. A failed
    // assertion ends this helper but not the test that called it.
    void store(const std::shared_ptr<testkit::FakeAdapter>& a, const SymbolId& s, Timeframe tf,
               std::vector<Bar> bars) {
        ASSERT_TRUE(env.store->upsert_bars(std::string(a->cache_id()), s, tf, bars));
    }
    std::vector<QuoteSnapshot> cached(const std::vector<SymbolId>& symbols) {
        return hub->cached_quotes(symbols);
    }
};

TEST(CachedQuotes, BuiltFromTheNewestStoredBar) {
    CachedEnv h;
    h.store(h.us, h.aapl, Timeframe::D1, {Bar{h.tue, 100, 110, 90, 105, 5000}});
    // With a single stored day there is no earlier close, so the quote has the bar's close, volume
    // and time but neither a change nor a base for one.
    const std::vector<QuoteSnapshot> one_day = h.cached({h.aapl});
    ASSERT_EQ(one_day.size(), 1u);
    const QuoteSnapshot& q = one_day[0];
    EXPECT_EQ(q.last, 105);
    EXPECT_EQ(q.volume, 5000);
    EXPECT_EQ(q.ts, h.tue);
    EXPECT_FALSE(q.change_pct);
    EXPECT_FALSE(q.facts.day_base);
    EXPECT_EQ(q.facts.session, SessionKind::Regular);
    EXPECT_EQ(q.facts.provider, "us-fake");
    EXPECT_EQ(q.source, QuoteSource::Cache);
    // Building a quote also puts it into the table, so a later request finds it there.
    EXPECT_EQ(h.hub->quotes()->quotes.at(h.aapl), q) << "kept in the table";

    // A later minute bar of another symbol wins over its daily bar: the adapter's session, no
    // volume, no change.
    const SymbolId msft = hubtest::sym("US:NASDAQ:MSFT");
    // 08:07 in New York on Tuesday, before the open and later than Monday's daily bar, which makes
    // it the newest stored bar.
    const std::int64_t pre = ny(2024, 3, 5, 8, 0) + 7 * kMin;
    h.store(h.us, msft, Timeframe::D1, {Bar{h.mon, 10, 11, 9, 10, 100}});
    h.store(h.us, msft, Timeframe::M1, {Bar{pre, 20, 21, 19, 20.5, 7}});
    const std::vector<QuoteSnapshot> minute = h.cached({msft});
    ASSERT_EQ(minute.size(), 1u);
    EXPECT_EQ(minute[0].last, 20.5);
    EXPECT_EQ(minute[0].ts, pre);
    EXPECT_EQ(minute[0].facts.session, SessionKind::Pre);
    EXPECT_FALSE(minute[0].volume);
    EXPECT_FALSE(minute[0].change_pct);

    // A crypto daily bar is never "the day's bar": no volume, no change, the adapter's session.
    h.store(h.crypto, h.btc, Timeframe::D1, {Bar{h.mon, 1, 2, 1, 1.5, 9}, Bar{h.tue, 1.5, 2, 1, 1.8, 9}});
    // Two days are stored on purpose: 1.5 followed by 1.8 would allow a change to be computed, and
    // still none is given.
    const std::vector<QuoteSnapshot> crypto = h.cached({h.btc});
    ASSERT_EQ(crypto.size(), 1u);
    EXPECT_EQ(crypto[0].last, 1.8);
    EXPECT_FALSE(crypto[0].volume);
    EXPECT_FALSE(crypto[0].change_pct);
    EXPECT_EQ(crypto[0].facts.session, h.crypto->session_kind(h.btc, h.tue));
}

// A change needs the daily reference to have the earlier stored day directly before the latest
// one, with a usable close. Otherwise the quote still comes, but without base or change.
TEST(CachedQuotes, PreviousCloseFromTheDailyReferenceWhenItHoldsBothStoredDays) {
    const std::int64_t d1 = histtest::sh(2024, 3, 4, 0, 0);
    const std::int64_t d2 = histtest::sh(2024, 3, 5, 0, 0);
    const std::int64_t d3 = histtest::sh(2024, 3, 6, 0, 0);
    struct Case {
        const char* name;
        std::int64_t earlier; // the earlier stored day; the later one is d3
        std::vector<Bar> reference;
        std::optional<double> base;
    };
    // The reference closes at 50 where the store has 40, so the base shows which of the two was
    // used.
    const Bar r1{d1, 50, 50, 50, 50, 1};
    const Bar r2{d2, 50, 50, 50, 50, 1};
    const Bar r3{d3, 55, 55, 55, 55, 1};
    // In the second row the reference has a day the store lacks, so the earlier stored close is
    // not that of the day before. In the last row a close of 0 can't serve as a divisor.
    const Case cases[] = {
        // The reference's close of the earlier day counts, not the stored one (40).
        {"adjacent", d2, {r2, r3}, 50},
        {"a day between in the reference", d1, {r1, r2, r3}, std::nullopt},
        {"latest day missing", d2, {r1, r2}, std::nullopt},
        {"latest day first in the reference", d2, {r3}, std::nullopt},
        {"earlier close 0", d2, {Bar{d2, 0, 0, 0, 0, 1}, r3}, std::nullopt},
    };
    // A new environment for each case, because a quote built once stays in the table and would
    // answer the next case.
    for (const Case& c : cases) {
        CachedEnv h;
        h.cn->set_uses_daily_reference(true);
        h.cn->set_daily_reference(histtest::reference_of(c.reference));
        h.store(h.cn, h.moutai, Timeframe::D1,
                {Bar{c.earlier, 40, 40, 40, 40, 1}, Bar{d3, 60, 60, 60, 60, 3}});
        const std::vector<QuoteSnapshot> got = h.cached({h.moutai});
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].facts.day_base, QuoteBasis::make(c.base, std::nullopt)) << c.name;
        // 60 against 50 is a rise of 20 percent; the stored close of 40 would have given 50.
        if (c.base)
            EXPECT_DOUBLE_EQ(*got[0].change_pct, (60.0 / *c.base - 1) * 100) << c.name;
        else
            EXPECT_FALSE(got[0].change_pct) << c.name;
    }
}

TEST(CachedQuotes, TableQuotesFirstThenBuiltOnesAndNothingForUnservedSymbols) {
    CachedEnv h;
    const SymbolId msft = hubtest::sym("US:NASDAQ:MSFT");
    h.store(h.us, h.aapl, Timeframe::D1, {Bar{h.tue, 100, 110, 90, 105, 5000}});
    // Its price and source differ from what stored bars would give, so the result shows that it
    // came from the table unchanged.
    QuoteSnapshot held = quote_of(msft, 300, h.tue);
    held.source = QuoteSource::Ticker;
    h.hub->quotes()->quotes.emplace(msft, held);
    const SymbolId unrouted = hubtest::sym("US:NYSE:IBM");
    const SymbolId unstored = hubtest::sym("US:NASDAQ:NVDA");

    // MSFT comes third in the request but first in the result, as it is already in the table. The
    // symbol without a provider and the one without stored bars are left out, with no error and no
    // empty entry.
    const std::vector<QuoteSnapshot> got = h.cached({h.aapl, unrouted, msft, unstored, h.aapl});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], held);
    EXPECT_EQ(got[1].symbol, h.aapl);
    EXPECT_EQ(got[2], got[1]) << "the second occurrence finds the first one's quote";

    // Disabling the provider hides its quotes, including those the table already has.
    ASSERT_TRUE(h.hub->apply_config({"us-fake", false, std::nullopt, false, std::nullopt}));
    EXPECT_TRUE(h.cached({h.aapl, msft}).empty());
}

TEST(CachedQuotes, AFullTableKeepsOnlyShownSymbolsBeforeTheInsert) {
    CachedEnv h;
    {
        auto& quotes = h.hub->quotes()->quotes;
        for (int i = 0; i < 2000; ++i)
            quotes.emplace(numbered(i), quote_of(numbered(i)));
        // One symbol of the 2000 is shown; AAPL itself is not.
        h.hub->quote_service()->watchlist_viewports()->viewports["w"] = {numbered(7)};
    }
    h.store(h.us, h.aapl, Timeframe::D1, {Bar{h.tue, 100, 110, 90, 105, 5000}});
    ASSERT_EQ(h.cached({h.aapl}).size(), 1u);
    const auto& quotes = h.hub->quotes()->quotes;
    // AAPL survives because the pruning comes before its insert. In the other order it would be
    // removed as a symbol not shown, leaving one quote.
    EXPECT_EQ(quotes.size(), 2u);
    EXPECT_TRUE(quotes.contains(numbered(7)));
    EXPECT_TRUE(quotes.contains(h.aapl));
}

TEST(QuoteIssues, DisabledRoutingErrorsAndTheProvidersLastError) {
    HistoryEnv h;
    const SymbolId unrouted = hubtest::sym("US:NYSE:IBM");
    ASSERT_TRUE(h.hub->apply_config({"cn-fake", false, std::nullopt, false, std::nullopt}));
    // The error is recorded under the provider's cache id, and the hub relates it to the symbols
    // that provider serves.
    h.hub->record_sync_err("us-fake@cache", "HTTP 502");

    const auto issues = h.hub->quote_issues({h.aapl, h.moutai, unrouted, h.btc});
    // BTC has an enabled provider with no error, so it gets no entry at all instead of an empty
    // text.
    EXPECT_EQ(issues.size(), 3u);
    EXPECT_EQ(issues.at(h.aapl), "HTTP 502");
    EXPECT_EQ(issues.at(h.moutai), "DISABLED");
    // Compared with the resolver's own message, so a change of wording there doesn't break this
    // test.
    EXPECT_EQ(issues.at(unrouted), h.hub->resolve_enabled_adapter(unrouted).error().message());
    EXPECT_FALSE(issues.at(unrouted).empty());

    // One successful sync clears the provider's error, and the symbol's problem goes with it.
    h.hub->record_sync_ok("us-fake@cache");
    EXPECT_FALSE(h.hub->quote_issues({h.aapl}).contains(h.aapl));
}

} // namespace
