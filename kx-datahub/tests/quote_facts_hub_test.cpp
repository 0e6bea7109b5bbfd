// The quote facts the hub fills in itself: a crypto quote's UTC-day open from the quote table,
// the database file or one fetched daily bar; a US quote's bases from the daily reference; and
// whether a ticker stream pushed a symbol lately.

#include "history_test_support.hpp"
#include "kx_datahub/aggregator.hpp"
#include "kx_datahub/hub/quote_service.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using histtest::HistoryEnv;
using histtest::kDay;
using histtest::ny;
using kx_model::Bar;
using kx_model::QuoteBasis;
using kx_model::QuoteSnapshot;
using kx_model::SessionKind;
using kx_model::Timeframe;
using namespace std::chrono_literals;

constexpr std::int64_t kTs = 1'700'000'000'000;   // 2023-11-14 22:13:20 UTC
constexpr std::int64_t kDay0 = 1'699'920'000'000; // 2023-11-14 00:00:00 UTC

// High and low lie 500 either side of the open and the close between them, so the bar is valid for
// any open above 500.
Bar day_bar(std::int64_t t, double open) {
    return Bar{t, open, open + 500, open - 500, open + 100, 10.0};
}

QuoteSnapshot crypto_quote(const kx_model::SymbolId& symbol) {
    QuoteSnapshot q;
    q.symbol = symbol;
    q.last = 37000;
    q.ts = kTs;
    q.received_at = kTs;
    return q;
}

struct CryptoDayEnv : HistoryEnv {
    CryptoDayEnv() : HistoryEnv(kTs) {
        // The hub looks for a day base only for adapters that provide tickers, so without this the
        // quotes would come back unchanged.
        crypto->set_provides_tickers(true);
        // With a limiter of its own the adapter sees the priority it is asked at.
        crypto->set_rate_limiter(std::make_shared<kx_datahub::TokenBucketLimiter>(10, 1, clock));
    }
    // Takes the quote by value and returns the hub's copy, so a test can compare what went in with
    // what came out.
    QuoteSnapshot add(QuoteSnapshot q) { return run(hub->add_crypto_day(crypto, std::move(q))); }
    std::vector<Bar> stored_days() {
        return *env.store->load_bars("crypto-fake@cache", btc, Timeframe::D1, 10);
    }
};

TEST(CryptoDayBase, FromTheQuoteTableThenTheStoreThenTheNetwork) {
    struct Case {
        const char* name;
        std::optional<QuoteBasis> cached_base;
        std::optional<Bar> stored;
        std::optional<Bar> served;
        std::optional<QuoteBasis> base;
        int fetches;
    };
    // The sources carry different opens, 36100 in the quote table, 36200 in the store and 36300 on
    // the network, so the base found tells which one answered. In the store case the cached base
    // is yesterday's and is passed over; in the network case the stored bar is. A fetched bar must
    // begin at this day's midnight too, and must be valid: the last one has its high of 1 below
    // its low of 2.
    const Case cases[] = {
        {"quote table", QuoteBasis{36100, kDay0}, day_bar(kDay0, 36200), day_bar(kDay0, 36300),
         QuoteBasis{36100, kDay0}, 0},
        {"store", QuoteBasis{35000, kDay0 - kDay}, day_bar(kDay0, 36200), day_bar(kDay0, 36300),
         QuoteBasis{36200, kDay0}, 0},
        {"network", std::nullopt, day_bar(kDay0 - kDay, 35000), day_bar(kDay0, 36300),
         QuoteBasis{36300, kDay0}, 1},
        {"network has yesterday only", std::nullopt, std::nullopt, day_bar(kDay0 - kDay, 35000), std::nullopt,
         1},
        {"invalid bar", std::nullopt, std::nullopt, Bar{kDay0, 36300, 1, 2, 3, 1}, std::nullopt, 1},
    };
    for (const Case& c : cases) {
        CryptoDayEnv h;
        if (c.cached_base) {
            QuoteSnapshot cached = crypto_quote(h.btc);
            cached.facts.day_base = c.cached_base;
            h.hub->quotes()->quotes.emplace(h.btc, cached);
        }
        if (c.stored) {
            ASSERT_TRUE(h.env.store->upsert_bars("crypto-fake@cache", h.btc, Timeframe::D1, {*c.stored}));
        }
        if (c.served)
            h.crypto->set_bars({*c.served});

        const QuoteSnapshot q = h.add(crypto_quote(h.btc));
        EXPECT_EQ(q.facts.day_base, c.base) << c.name;
        EXPECT_EQ(h.crypto->fetch_count(), c.fetches) << c.name;
        // What follows looks at the request, and the first two cases make none.
        if (c.fetches == 0)
            continue;
        // Filling in a day's open must not compete with requests a user is waiting for, so it is
        // asked at background priority.
        EXPECT_EQ(h.crypto->last_priority(), kx_datahub::RequestPriority::Background) << c.name;
        const auto request = h.crypto->last_request();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->timeframe, Timeframe::D1);
        // From midnight UTC to the quote's own time with a limit of one: exactly the day's bar
        // that is still forming.
        EXPECT_EQ(request->from_ms, kDay0);
        EXPECT_EQ(request->to_ms, kTs);
        EXPECT_EQ(request->limit, 1u);
    }
}

TEST(CryptoDayBase, AFetchedDayIsStoredAndFoundWithoutAnotherRequest) {
    CryptoDayEnv h;
    h.crypto->set_bars({day_bar(kDay0, 36300)});
    EXPECT_EQ(h.add(crypto_quote(h.btc)).facts.day_base, (QuoteBasis{36300, kDay0}));
    // The fetched bar is written as a D1 row under the adapter's cache id, where the next lookup
    // can find it.
    const std::vector<Bar> stored = h.stored_days();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].time, kDay0);
    EXPECT_EQ(stored[0].open, 36300);

    QuoteSnapshot later = crypto_quote(h.btc);
    // One minute on, at 22:14:20, is still the same UTC day. The new quote carries no base, yet
    // the fetch count stays at one.
    later.ts = kTs + 60'000;
    EXPECT_EQ(h.add(later).facts.day_base, (QuoteBasis{36300, kDay0}));
    EXPECT_EQ(h.crypto->fetch_count(), 1);
}

TEST(CryptoDayBase, OnlyForTickerCryptoQuotesWithoutABase) {
    CryptoDayEnv h;
    h.crypto->set_bars({day_bar(kDay0, 36300)});
    // Each of these four quotes misses one condition: the exchange is BRIDGE, the time is absent,
    // a base is already there, or the symbol is a stock. Each must come back equal to what went
    // in, so the odd base of 1 is kept and not corrected.
    QuoteSnapshot bridge = crypto_quote(hubtest::sym("CRYPTO:BRIDGE:BTCUSDT"));
    QuoteSnapshot untimed = crypto_quote(h.btc);
    untimed.ts.reset();
    QuoteSnapshot based = crypto_quote(h.btc);
    based.facts.day_base = QuoteBasis{1, 1};
    QuoteSnapshot equity = crypto_quote(h.aapl);
    for (const QuoteSnapshot& q : {bridge, untimed, based, equity})
        EXPECT_EQ(h.add(q), q) << q.symbol.code() << " " << q.symbol.exchange();

    h.crypto->set_provides_tickers(false);
    EXPECT_FALSE(h.add(crypto_quote(h.btc)).facts.day_base);
    // Checked after all five refusals: none of them reached the network, although a usable bar was
    // ready there.
    EXPECT_EQ(h.crypto->fetch_count(), 0);

    h.crypto->set_provides_tickers(true);
    // A failed fetch costs the quote its base but not the quote itself, and nothing is stored that
    // a later lookup could take for the day's bar.
    h.crypto->fail_fetches({kx_datahub::DataHubError::network("down")});
    EXPECT_FALSE(h.add(crypto_quote(h.btc)).facts.day_base);
    EXPECT_TRUE(h.stored_days().empty());
}

TEST(RecentPushedQuote, FewerThanFifteenWholeSeconds) {
    HistoryEnv h(kTs, false);
    auto quotes = h.hub->quote_service();
    // Reaches the push times of one adapter's stream directly, so the test can stamp a push
    // without opening a stream.
    const auto pushes =
        quotes->with_quote_streams([](auto& streams) { return streams["crypto-fake"].push_times; });
    EXPECT_FALSE(h.hub->has_recent_pushed_quote("crypto-fake", h.btc));
    // Stamped with the steady clock, so the age doesn't depend on the wall time.
    pushes->stamp(h.btc, h.clock->now_steady());
    EXPECT_TRUE(h.hub->has_recent_pushed_quote("crypto-fake", h.btc));
    // 14.9 seconds count as 14 whole ones, which is fewer than 15. The 100 milliseconds added
    // further down make it exactly 15, and the push is no longer recent.
    h.clock->advance(14'900ms);
    EXPECT_TRUE(h.hub->has_recent_pushed_quote("crypto-fake", h.btc));
    // A push counts for its own adapter and its own symbol, so neither another id nor another
    // symbol is recent.
    EXPECT_FALSE(h.hub->has_recent_pushed_quote("other", h.btc));
    EXPECT_FALSE(h.hub->has_recent_pushed_quote("crypto-fake", h.aapl));
    h.clock->advance(100ms);
    EXPECT_FALSE(h.hub->has_recent_pushed_quote("crypto-fake", h.btc));
}

TEST(EquityBases, FromTheDaysAroundTheQuotesTradingDay) {
    // Maps a time to the start of its US trading day's bar, the time the daily bars below must
    // carry to be found.
    const auto day_of = [](std::int64_t t) {
        return kx_datahub::equity_bucket(t, Timeframe::D1, kx_model::Market::Us);
    };
    const std::int64_t mon = day_of(ny(2024, 3, 4, 12, 0));
    const std::int64_t tue = day_of(ny(2024, 3, 5, 12, 0));
    const std::int64_t wed = day_of(ny(2024, 3, 6, 12, 0));
    const auto close_at = [](std::int64_t day, double close) {
        return Bar{day, close, close, close, close, 1.0};
    };
    // The first list ends on Tuesday, as before Wednesday's session; the second already has
    // Wednesday's bar.
    const std::vector<Bar> through_tue{close_at(mon, 95), close_at(tue, 100)};
    const std::vector<Bar> through_wed{close_at(mon, 95), close_at(tue, 100), close_at(wed, 125)};
    struct Case {
        const char* name;
        std::vector<Bar> days;
        std::optional<SessionKind> session;
        std::optional<QuoteBasis> regular;
        std::optional<double> change;
        std::optional<QuoteBasis> regular_after;
        std::optional<QuoteBasis> day_base;
        std::optional<QuoteBasis> extended;
        std::optional<double> change_after;
    };
    // The quote is from Wednesday. Before the open the last regular close is Tuesday's 100 and the
    // day base is Monday's 95, so the change is (100 - 95) / 95, or 5.26 percent. After hours the
    // regular close is Wednesday's 125 against Tuesday's 100, which gives 25 percent, and 125 is
    // also the extended base. A regular price of 103.5 without a time matches no daily close, so
    // nothing is derived from it. A change that the quote brought along, 1.5, is kept.
    const Case cases[] = {
        {"pre-market", through_tue, SessionKind::Pre, std::nullopt, std::nullopt, QuoteBasis{100, tue + 1},
         QuoteBasis{95, mon + 1}, std::nullopt, 5.263157894736836},
        {"inconsistent untimed regular", through_tue, SessionKind::Pre, QuoteBasis{103.5, {}}, std::nullopt,
         QuoteBasis{103.5, {}}, std::nullopt, std::nullopt, std::nullopt},
        {"a carried change stays", through_tue, SessionKind::Pre, std::nullopt, 1.5, QuoteBasis{100, tue + 1},
         QuoteBasis{95, mon + 1}, std::nullopt, 1.5},
        {"after hours with today's bar", through_wed, SessionKind::Post, std::nullopt, std::nullopt,
         QuoteBasis{125, wed + 1}, QuoteBasis{100, tue + 1}, QuoteBasis{125, wed + 1}, 25.0},
    };
    for (const Case& c : cases) {
        HistoryEnv h;
        h.us->set_uses_daily_reference(true);
        h.us->set_daily_reference(histtest::reference_of(c.days));
        // A bar closes one millisecond after it opens here, which is why the expected times are
        // tue + 1 and the like.
        h.us->set_close_time([](Timeframe, std::int64_t open) { return open + 1; });
        QuoteSnapshot q;
        q.symbol = h.aapl;
        // The last price plays no part in the change: 120 against 95 would be about 26.3 percent,
        // not 5.26.
        q.last = 120;
        // The time is 08:00 in every case, the after-hours one included, so what tells the cases
        // apart is the session in the facts and the days in the reference.
        q.ts = ny(2024, 3, 6, 8, 0);
        q.facts.session = c.session;
        q.facts.regular = c.regular;
        q.change_pct = c.change;
        // Changes the quote in place, so the checks below read the same object that was filled in
        // above.
        h.hub->add_equity_bases(*h.us, q);
        EXPECT_EQ(q.facts.regular, c.regular_after) << c.name;
        EXPECT_EQ(q.facts.day_base, c.day_base) << c.name;
        EXPECT_EQ(q.facts.extended_base, c.extended) << c.name;
        EXPECT_EQ(q.change_pct, c.change_after) << c.name;
    }
}

} // namespace
