// Quote polling over the fake providers: batches at background priority, the rate-limit
// back-off and its telemetry, the keep-or-replace rows of the merge, the symbols a ticker
// stream serves, and the outcomes a poll discards.

#include "history_test_support.hpp"
#include "kx_datahub/hub/quote_facts.hpp"
#include "kx_datahub/hub/quote_service.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using histtest::HistoryEnv;
using histtest::ny;
using kx_datahub::DataHubError;
using kx_datahub::RequestPriority;
using kx_model::QuoteBasis;
using kx_model::QuoteSnapshot;
using kx_model::QuoteSource;
using kx_model::SessionKind;
using kx_model::SymbolId;
using kx_model::Timeframe;
using namespace std::chrono_literals;

// A Wednesday noon, within regular hours. The tests place their quotes around it in milliseconds,
// so `kNow - 60'000` is a minute earlier.
const std::int64_t kNow = ny(2024, 3, 6, 12, 0);

// The number in the ticker lets a test tell from a symbol where it stood in the request, and so
// which batch it belongs to.
SymbolId us_symbol(int i) {
    return hubtest::sym("US:NASDAQ:S" + std::to_string(i));
}

// The receipt matters only where two quotes have the same `ts`; most tests leave it at the
// default.
QuoteSnapshot quote_of(const SymbolId& s, double last, std::int64_t ts, std::int64_t received = kNow) {
    return histtest::quote_at(s, last, ts, received);
}

// Keeps the order of `symbols`, which the tests rely on when they compare a poll's result index by
// index.
std::vector<QuoteSnapshot> quotes_for(const std::vector<SymbolId>& symbols, double last = 10) {
    std::vector<QuoteSnapshot> out;
    for (const SymbolId& s : symbols)
        out.push_back(quote_of(s, last, kNow));
    return out;
}

std::vector<SymbolId> us_symbols(int n) {
    std::vector<SymbolId> out;
    for (int i = 0; i < n; ++i)
        out.push_back(us_symbol(i));
    return out;
}

// Gives the tests both ends of a poll: `cache` and `stamp_push` set the state it starts from,
// `table` and `published` show what it left in the quote table and on the bus.
struct PollEnv : HistoryEnv {
    // Subscribed as the fixture is built, so quotes published by a later poll are caught. It is
    // optional so that a test which rebuilds the hub can drop it and subscribe again.
    std::optional<kx_datahub::rt::BroadcastReceiver<QuoteSnapshot>> bus{hub->quote_bus().subscribe()};

    std::vector<QuoteSnapshot> poll(std::vector<SymbolId> symbols) {
        return run(hub->poll_quotes(std::move(symbols)));
    }
    // Writes straight into the table, past the merge and the bus. What `published` returns later
    // therefore comes from the poll and not from the setup.
    void cache(QuoteSnapshot q) { hub->quotes()->quotes.insert_or_assign(q.symbol, std::move(q)); }
    // Returns a copy, or nothing for a symbol the table doesn't hold, so a test can keep the
    // result across a later poll.
    std::optional<QuoteSnapshot> table(const SymbolId& s) {
        auto& quotes = hub->quotes()->quotes;
        const auto found = quotes.find(s);
        return found == quotes.end() ? std::nullopt : std::optional(found->second);
    }
    // Takes everything waiting on the bus without blocking, so a second call gives only what came
    // after the first. An item that carries no quote is skipped.
    std::vector<QuoteSnapshot> published() {
        std::vector<QuoteSnapshot> out;
        while (auto q = bus->try_recv()) {
            if (*q)
                out.push_back(std::move(**q));
        }
        return out;
    }
    std::vector<std::size_t> batch_sizes(const std::shared_ptr<testkit::FakeAdapter>& a) {
        std::vector<std::size_t> out;
        for (const auto& [symbols, priority] : a->quote_requests())
            out.push_back(symbols.size());
        return out;
    }
    // Makes the symbol look as if the provider's stream had just pushed it, with no stream
    // running. The stamp uses the fake clock, so advancing that clock is what ages it.
    void stamp_push(const std::string& provider, const SymbolId& s) {
        auto times = hub->quote_service()->with_quote_streams(
            [&](auto& streams) { return streams[provider].push_times; });
        times->stamp(s, clock->now_steady());
    }
};

// 45 symbols make batches of 20, 20 and 5. Both limiter set-ups must behave alike, the hub's own
// and one the provider brings along.
TEST(QuotePolling, BatchesOfTwentyInOrderAtBackgroundPriority) {
    for (const bool own_limiter : {false, true}) {
        PollEnv h;
        if (own_limiter)
            h.us->set_rate_limiter(std::make_shared<kx_datahub::TokenBucketLimiter>(100, 100, h.clock));
        h.rebuild();
        // The first receiver was subscribed before the rebuild. It is dropped and a new one opened
        // on the present hub, or the count of published quotes below could not be relied on. The
        // limiter has to be set before the rebuild in the same way.
        h.bus.reset();
        h.bus.emplace(h.hub->quote_bus().subscribe());
        // An empty poll must not reach the provider at all, not even with an empty batch.
        EXPECT_TRUE(h.poll({}).empty());
        EXPECT_TRUE(h.us->quote_requests().empty());

        const std::vector<SymbolId> symbols = us_symbols(45);
        h.us->set_quote_book(quotes_for(symbols));
        // Each batch then takes 250 ms, and every quote carries the time of its own batch: 250
        // even in the third, not a running total of 750.
        h.us->set_fetch_delay(250ms);
        const std::vector<QuoteSnapshot> got = h.poll(symbols);
        EXPECT_EQ(h.batch_sizes(h.us), (std::vector<std::size_t>{20, 20, 5}));
        const auto requests = h.us->quote_requests();
        for (std::size_t i = 0; i < requests.size(); ++i)
            EXPECT_EQ(requests[i].second, RequestPriority::Background) << own_limiter << " " << i;
        ASSERT_EQ(requests.size(), 3u);
        // The second batch holds symbols 20 to 39 and the third 40 to 44, so these two checks pin
        // down where the batches are cut.
        EXPECT_EQ(requests[1].first.front(), us_symbol(20));
        EXPECT_EQ(requests[2].first.back(), us_symbol(44));
        ASSERT_EQ(got.size(), 45u);
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].symbol, symbols[i]);
            EXPECT_EQ(got[i].facts.provider, "us-fake");
            EXPECT_EQ(got[i].facts.request_ms, 250u);
        }
        EXPECT_EQ(h.table(us_symbol(44))->last, 10);
        EXPECT_EQ(h.published().size(), 45u);
        EXPECT_FALSE(h.hub->telemetry_of("us-fake@cache").last_error);
        EXPECT_TRUE(h.hub->telemetry_of("us-fake@cache").last_sync_ms);
    }
}

// The first batch succeeds, the second is refused and the third is never sent: the request sizes
// are 20 and 20, and the 20 quotes already fetched are still returned.
TEST(QuotePolling, ARateLimitEndsThePollAndShowsTheBackOff) {
    struct Case {
        const char* name;
        bool own_limiter;
        // With the hub's limiter an earlier refusal doubles the next wait from 2 s to 4 s. With
        // the provider's own limiter the text stays at 2 s in spite of it.
        bool earlier_backoff;
        const char* text;
    };
    // The fake clock stands still between setting the back-off and reading it: a fresh hub
    // back-off of 2 s shows 2, the next step of 4 s shows 4.
    const Case cases[] = {
        {"hub limiter, first back-off", false, false, "rate limited (backing off 2s)"},
        {"hub limiter, second back-off", false, true, "rate limited (backing off 4s)"},
        {"own limiter", true, true, "rate limited (backing off 2s)"},
    };
    for (const Case& c : cases) {
        PollEnv h;
        if (c.own_limiter)
            h.us->set_rate_limiter(std::make_shared<kx_datahub::TokenBucketLimiter>(100, 100, h.clock));
        h.rebuild();
        const auto limiter = h.hub->limiters().get("us-fake");
        if (c.earlier_backoff) {
            limiter->rate_limited(std::nullopt);
            // Three seconds outlast the first back-off of 2 s, so the poll may ask again, while
            // the step it reached is still remembered. Without the advance the poll would send
            // nothing.
            h.clock->advance(3s);
        }
        const std::vector<SymbolId> symbols = us_symbols(45);
        // Symbol 25 falls into the second batch, the one that is refused, so this cached quote is
        // the one to receive the error.
        const QuoteSnapshot held = quote_of(us_symbol(25), 9, kNow - 60'000);
        h.cache(held);
        h.us->script_quote_batches({quotes_for({symbols.begin(), symbols.begin() + 20}),
                                    kx_datahub::hub_error(DataHubError::rate_limited("us-fake"))});
        const std::vector<QuoteSnapshot> got = h.poll(symbols);
        EXPECT_EQ(got.size(), 20u) << c.name;
        EXPECT_EQ(h.batch_sizes(h.us), (std::vector<std::size_t>{20, 20})) << c.name;
        EXPECT_EQ(h.hub->telemetry_of("us-fake@cache").last_error, c.text) << c.name;
        // The error is noted on the cached quote and its price of 9 is kept: a refusal doesn't
        // remove what is already known.
        const auto marked = h.table(us_symbol(25));
        EXPECT_EQ(marked->facts.error, DataHubError::rate_limited("us-fake").message()) << c.name;
        EXPECT_EQ(marked->last, 9) << c.name;

        // While the hub limiter backs off, a poll asks nothing and gives nothing.
        if (!c.own_limiter) {
            // The count stays at the two requests of the first poll.
            EXPECT_TRUE(h.poll(symbols).empty()) << c.name;
            EXPECT_EQ(h.us->quote_requests().size(), 2u) << c.name;
        }
    }
}

// Unlike a rate limit, a network error costs only its own batch. The first 20 symbols fail, the
// remaining 5 are still asked for and returned.
TEST(QuotePolling, OtherErrorsMarkTheBatchAndTheNextBatchIsAsked) {
    PollEnv h;
    const std::vector<SymbolId> symbols = us_symbols(25);
    // Symbol 3 is in the failing batch and is the only one of it with a cached quote, so it is the
    // one whose mark can be checked.
    h.cache(quote_of(us_symbol(3), 9, kNow - 60'000));
    h.us->script_quote_batches({kx_datahub::hub_error(DataHubError::network("HTTP 502")),
                                quotes_for({symbols.begin() + 20, symbols.end()})});
    const std::vector<QuoteSnapshot> got = h.poll(symbols);
    EXPECT_EQ(got.size(), 5u);
    EXPECT_EQ(h.batch_sizes(h.us), (std::vector<std::size_t>{20, 5}));
    const std::string text = DataHubError::network("HTTP 502").message();
    EXPECT_EQ(h.table(us_symbol(3))->facts.error, text);
    // The marked quote is published; the telemetry's error is cleared by the good batch after it.
    const std::vector<QuoteSnapshot> published = h.published();
    // Stops the test before `front()` is called on an empty list. The marked quote comes first
    // because its batch failed before the good one arrived.
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.front().facts.error, text);
    EXPECT_FALSE(h.hub->telemetry_of("us-fake@cache").last_error);
}

// One cached quote meets one fetched quote. The later `ts` wins; on equal times the later receipt
// wins, and a full tie goes to the fetched quote. Two rules come before the times: a cache quote
// doesn't replace a ticker quote, and a stale REGULAR quote doesn't replace an extended one.
TEST(QuotePolling, MergeRows) {
    const SymbolId msft = hubtest::sym("US:NASDAQ:MSFT");
    const std::int64_t t = ny(2024, 3, 6, 11, 0);
    const std::int64_t post_friday = ny(2024, 3, 1, 16, 30);
    const QuoteBasis base{400, t - 86'400'000};
    struct Case {
        const char* name;
        std::optional<QuoteSnapshot> cached;
        QuoteSnapshot fetched;
        // The table's quote afterwards: the fetched one (true) or the cached one.
        bool stored;
        // Whether the poll returns and publishes a quote for the symbol.
        bool returned;
    };
    QuoteSnapshot cached = quote_of(msft, 400, t, kNow);
    // Later in both time and receipt, so it would win on either count. Only its source holds it
    // back.
    QuoteSnapshot cache_source = quote_of(msft, 401, t + 60'000, kNow + 1);
    cache_source.source = QuoteSource::Cache;
    // A minute too old for its price of 399 to be taken, but it brings a day base the cached quote
    // lacks. The table keeps 400 and gains the base, and that counts as a change to return and
    // publish.
    QuoteSnapshot with_base = quote_of(msft, 399, t - 60'000);
    with_base.facts.day_base = base;
    QuoteSnapshot cached_post = quote_of(msft, 402, post_friday);
    cached_post.facts.session = SessionKind::Post;
    // Fifteen minutes later than the cached POST quote, so the times alone would let it in. It is
    // refused because no open lies between Friday 16:30 and 16:45; the quote of Monday 10:00 has
    // one behind it and passes.
    QuoteSnapshot stale_regular = quote_of(msft, 401, ny(2024, 3, 1, 16, 45));
    stale_regular.facts.session = SessionKind::Regular;
    QuoteSnapshot fresh_regular = quote_of(msft, 401, ny(2024, 3, 4, 10, 0));
    fresh_regular.facts.session = SessionKind::Regular;
    const Case cases[] = {
        {"no cached quote", std::nullopt, quote_of(msft, 401, t), true, true},
        {"a cache quote never replaces a ticker quote", cached, cache_source, false, false},
        {"an earlier ts keeps the cached quote", cached, quote_of(msft, 401, t - 1), false, false},
        {"an earlier ts still gives a missing day base", cached, with_base, false, true},
        {"a later ts replaces", cached, quote_of(msft, 401, t + 1, kNow - 5), true, true},
        {"equal ts, earlier receipt keeps", cached, quote_of(msft, 401, t, kNow - 1), false, false},
        {"equal ts, equal receipt replaces", cached, quote_of(msft, 401, t, kNow), true, true},
        {"a stale REGULAR quote never replaces a cached POST one", cached_post, stale_regular, false, false},
        {"a REGULAR quote after the next open replaces a POST one", cached_post, fresh_regular, true, true},
    };
    for (const Case& c : cases) {
        PollEnv h;
        if (c.cached)
            h.cache(*c.cached);
        h.us->set_quote_book({c.fetched});
        const std::vector<QuoteSnapshot> got = h.poll({msft});
        const std::optional<QuoteSnapshot> after = h.table(msft);
        ASSERT_TRUE(after) << c.name;
        // The price tells the two apart, since in every row with a cached quote the fetched price
        // is a different one.
        EXPECT_EQ(after->last, c.stored ? c.fetched.last : c.cached->last) << c.name;
        EXPECT_EQ(got.size(), c.returned ? 1u : 0u) << c.name;
        EXPECT_EQ(h.published().size(), c.returned ? 1u : 0u) << c.name;
        if (c.returned) {
            EXPECT_EQ(got[0], *after) << c.name;
        }
        // The price check above passes in this row with or without the base, so the base needs a
        // check of its own.
        if (std::string(c.name) == "an earlier ts still gives a missing day base") {
            EXPECT_EQ(after->facts.day_base, base);
        }
    }
}

// The fetched quote replaces the cached one but brings no day base. The merge has to carry the
// base over, or each poll would lose it; both quotes fall on the same UTC day, so it is still
// valid.
TEST(QuotePolling, AStoredCryptoQuoteInheritsItsDaysBase) {
    PollEnv h;
    const std::int64_t day = kx_datahub::quote_facts::utc_day_start(kNow);
    QuoteSnapshot cached = quote_of(h.btc, 60000, kNow - 60'000);
    cached.facts.day_base = QuoteBasis{59000, day};
    h.cache(cached);
    h.crypto->set_quote_book({quote_of(h.btc, 61000, kNow)});
    ASSERT_EQ(h.poll({h.btc}).size(), 1u);
    EXPECT_EQ(h.table(h.btc)->last, 61000);
    EXPECT_EQ(h.table(h.btc)->facts.day_base, (QuoteBasis{59000, day}));
}

// Dropped quotes leave no trace: the cached AAPL quote stays exactly as it was, without an error
// mark, and nothing is returned or published.
TEST(QuotePolling, BadValuesAndUnaskedSymbolsAreDropped) {
    const SymbolId msft = hubtest::sym("US:NASDAQ:MSFT");
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    PollEnv h;
    const QuoteSnapshot held = quote_of(h.aapl, 180, kNow - 60'000);
    h.cache(held);
    QuoteSnapshot bad_last = quote_of(h.aapl, nan, kNow);
    QuoteSnapshot bad_change = quote_of(msft, 10, kNow);
    bad_change.change_pct = inf;
    QuoteSnapshot bad_volume = quote_of(msft, 10, kNow);
    bad_volume.volume = nan;
    const QuoteSnapshot unasked = quote_of(hubtest::sym("US:NASDAQ:NVDA"), 900, kNow);
    // The batch is scripted so that it can hold two MSFT quotes with different faults. NVDA's
    // values are sound, so it can only be dropped for not having been asked for.
    h.us->script_quote_batches({std::vector<QuoteSnapshot>{bad_last, bad_change, bad_volume, unasked}});
    EXPECT_TRUE(h.poll({h.aapl, msft}).empty());
    EXPECT_EQ(h.table(h.aapl), held);
    EXPECT_FALSE(h.table(msft));
    EXPECT_FALSE(h.table(unasked.symbol));
    EXPECT_TRUE(h.published().empty());
}

// A symbol with a recent push is answered from the table instead of the provider. The three
// symbols are the three outcomes: AAPL is complete and returned as it is, BTC gets a missing day
// base first, and MSFT still has to be fetched.
TEST(QuotePolling, SymbolsATickerStreamServesComeFromTheTable) {
    PollEnv h;
    const SymbolId msft = hubtest::sym("US:NASDAQ:MSFT");
    QuoteSnapshot served = quote_of(h.aapl, 180, kNow - 10'000);
    served.facts.day_base = QuoteBasis{175, kNow - 86'400'000};
    served.facts.request_ms = 40;
    h.cache(served);
    QuoteSnapshot pre = quote_of(msft, 400, ny(2024, 3, 6, 8, 0));
    pre.facts.session = SessionKind::Pre;
    pre.facts.day_base = QuoteBasis{390, kNow - 86'400'000};
    h.cache(pre);
    const std::int64_t day = kx_datahub::quote_facts::utc_day_start(kNow);
    h.cache(quote_of(h.btc, 60000, kNow - 10'000));
    h.crypto->set_provides_tickers(true);
    // The daily bar in the store is where BTC's day base comes from: its opening price of 59000,
    // stamped with the start of the UTC day.
    ASSERT_TRUE(h.env.store->upsert_bars("crypto-fake@cache", h.btc, Timeframe::D1,
                                         {kx_model::Bar{day, 59000, 62000, 58000, 60000, 5}}));
    for (const SymbolId& s : {h.aapl, msft})
        h.stamp_push("us-fake", s);
    h.stamp_push("crypto-fake", h.btc);
    // Ten seconds keep the pushes inside the fifteen-second window.
    h.clock->advance(10s);
    h.us->set_quote_book({quote_of(msft, 401, kNow + 10'000)});

    const std::vector<QuoteSnapshot> got = h.poll({h.aapl, msft, h.btc});
    // Only the PRE quote without an extended base and without a request time is asked for.
    ASSERT_EQ(h.us->quote_requests().size(), 1u);
    EXPECT_EQ(h.us->quote_requests()[0].first, std::vector<SymbolId>{msft});
    EXPECT_TRUE(h.crypto->quote_requests().empty());
    // The quotes from the table come first, in the order asked, and the fetched ones follow. MSFT
    // was asked for second and therefore ends up last.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], served);
    EXPECT_EQ(got[1].symbol, h.btc);
    EXPECT_EQ(got[1].facts.day_base, (QuoteBasis{59000, day}));
    EXPECT_EQ(h.table(h.btc)->facts.day_base, (QuoteBasis{59000, day}));
    EXPECT_EQ(got[2].last, 401);
    const std::vector<QuoteSnapshot> published = h.published();
    // AAPL is returned but not published, because nothing about it changed. BTC is published for
    // its new base and MSFT for its new price.
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].symbol, h.btc);

    // Fifteen seconds after the push the table no longer answers for the stream.
    h.clock->advance(5s);
    // The push is now exactly 15 s old, so the limit itself no longer counts as fresh. AAPL still
    // has all its facts, which leaves the age as the only reason to ask.
    h.us->set_quote_book({quote_of(h.aapl, 181, kNow + 20'000)});
    h.poll({h.aapl});
    EXPECT_EQ(h.us->quote_requests().size(), 2u);
}

// The first pass switches the provider off, the second keeps it on but gives it a key. Either way
// the answer belongs to a set-up that no longer holds, and the poll must come back empty.
TEST(QuotePolling, ABatchOfAProviderSwitchedOffOrReplacedMeanwhileIsDiscarded) {
    for (const bool replace : {false, true}) {
        PollEnv h;
        const QuoteSnapshot held = quote_of(h.aapl, 180, kNow - 60'000);
        h.cache(held);
        h.us->set_quote_book({quote_of(h.aapl, 181, kNow)});
        // The closed gate holds the provider's answer back, so the configuration can change while
        // the request is under way. The poll is spawned for the same reason: waiting for it here
        // would never end.
        h.us->close_gate();
        auto polling = kx_datahub::rt::spawn(h.env.runtime, h.hub->poll_quotes({h.aapl}));
        // The request must have reached the provider before the configuration changes. Otherwise
        // the poll might see the new set-up from the start, and nothing would be discarded.
        ASSERT_TRUE(hubtest::eventually([&] { return h.us->quote_requests().size() == 1; }));
        ASSERT_TRUE(h.hub->apply_config({"us-fake", replace,
                                         replace ? std::optional<std::string>("key") : std::nullopt, false,
                                         std::nullopt}));
        h.us->open_gate(1);
        EXPECT_TRUE(polling.wait().empty()) << replace;
        // A discarded batch doesn't count as a successful sync, although the provider did answer.
        EXPECT_FALSE(h.hub->telemetry_of("us-fake@cache").last_sync_ms) << replace;
        EXPECT_TRUE(h.published().empty()) << replace;
    }
}

} // namespace
