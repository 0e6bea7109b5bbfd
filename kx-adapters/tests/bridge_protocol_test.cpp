// The local bridge's HTTP protocol against the loopback bridge fake: the exact queries and the
// bearer token, the checking and ordering of bars, the search filter of each bridge, the checks
// of corporate actions, what each status means to each operation, and live bars polled every two
// seconds.

#include "kx_adapters/bridge/adapter.hpp"

#include "kx_datahub/rate_limiter.hpp"
#include "kx_datahub/rt/channel.hpp"
#include "kx_datahub/rt/runtime.hpp"

#include "testkit/bridge_fake.hpp"
#include "testkit/fake_clock.hpp"

#include "wait_util.hpp"

#include "../src/bridge/replies.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace bridge = kx_adapters::bridge;
namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using bridge::LocalhostBridgeAdapter;
using kx_datahub::DataHubError;
using kx_model::Bar;
using kx_model::Market;
using kx_model::SymbolId;
using kx_model::Timeframe;
using testkit::BridgeFake;
using Kind = kx_datahub::DataHubError::Kind;
using namespace std::chrono_literals;

// The result is unwrapped on the spot, so the text must be a valid canonical id.
SymbolId sym(std::string_view canonical) {
    return SymbolId::from_str(canonical).value();
}

// Builds a bar that passes the OHLCV checks: bar(1000, 9) opens and closes at 9, with a high of
// 10, a low of 8 and a volume of 100. Two bars with one time and different closes differ in all
// four prices, which the conflict rows rely on.
Bar bar(std::int64_t time, double close) {
    return Bar{time, close, close + 1, close - 1, close, 100};
}

// Keeps order and duplicates, so comparing the ids also checks that a filter neither reorders nor
// merges entries.
std::vector<std::string> ids_of(const std::vector<kx_model::SymbolInfo>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.id.canonical());
    return out;
}

// GoogleTest builds a new fixture for each test, so replies, recorded requests and clock changes
// do not carry over from one test to the next.
class BridgeProtocol : public ::testing::Test {
protected:
    // The bridge of `market` (none: the unbound one) on the fake, with the token when given.
    std::shared_ptr<LocalhostBridgeAdapter> on_fake(std::optional<Market> market = Market::Us,
                                                    std::optional<std::string> token = std::nullopt) {
        auto a = market ? LocalhostBridgeAdapter::for_market(*market, clock)
                        : LocalhostBridgeAdapter::create(clock);
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns one. The caller gets the adapter even if configuring it failed.
        EXPECT_TRUE(a->configure(std::move(token), fake.base_url()));
        return a;
    }
    template <class T>
    T run(rt::Task<T> task) {
        // Blocks the test thread until the task has finished, so the helpers below read as
        // ordinary calls that return results.
        return rt::block_on(runtime, std::move(task));
    }
    dh::HubResult<std::vector<Bar>> bars(dh::ProviderAdapter& a, dh::BarRequest req) {
        return run(a.fetch_bars(std::move(req)));
    }
    // A fixed request for tests that care about the reply. Its query is spelled out once, in the
    // first test: timeframe 1d and limit 100.
    dh::HubResult<std::vector<Bar>> daily(dh::ProviderAdapter& a) {
        return bars(a, dh::BarRequest{sym("US:NASDAQ:AAPL"), Timeframe::D1, 100});
    }
    dh::HubResult<std::vector<kx_model::SymbolInfo>> search(dh::ProviderAdapter& a, std::string q,
                                                            std::optional<Market> market = std::nullopt) {
        return run(a.search_symbols(std::move(q), market));
    }
    dh::HubResult<std::vector<kx_model::CorporateAction>> actions(dh::ProviderAdapter& a, SymbolId s) {
        return run(a.fetch_corporate_actions(std::move(s)));
    }
    // With no request on the path the placeholder makes the comparison fail with a readable text,
    // where back() on an empty list would be undefined.
    std::string last_query(std::string_view path) const {
        const auto seen = fake.requests(path);
        return seen.empty() ? "<none>" : BridgeFake::query_of(seen.back());
    }

    // Declared first and therefore destroyed last, after the fake and the fixture's hold on the
    // clock.
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    // Each adapter a test creates gets this same clock, so the test controls and reads their time
    // through one object.
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>();
    BridgeFake fake;
};

TEST_F(BridgeProtocol, QueriesAreFormEncodedInTheirOrderAndTheTokenOnlyInItsHeader) {
    // An empty array is a valid reply to all three operations, so the calls succeed and only the
    // requests are under test.
    fake.set(BridgeFake::kBarsPath, "[]");
    fake.set(BridgeFake::kSymbolsPath, "[]");
    fake.set(BridgeFake::kActionsPath, "[]");

    auto plain = on_fake();
    ASSERT_TRUE(daily(*plain));
    EXPECT_EQ(last_query(BridgeFake::kBarsPath), "symbol=US%3ANASDAQ%3AAAPL&timeframe=1d&limit=100");
    ASSERT_TRUE(
        bars(*plain, dh::BarRequest{sym("US:BRIDGE:BRK.B"), Timeframe::M5, 3, -60'000, 1'700'000'000'000}));
    EXPECT_EQ(last_query(BridgeFake::kBarsPath),
              "symbol=US%3ABRIDGE%3ABRK.B&timeframe=5m&limit=3&start_time=-60000&end_time=1700000000000");
    // A missing start leaves its key out altogether, so end_time follows limit directly. The
    // request before this one shows that a negative start is sent as it is.
    ASSERT_TRUE(bars(*plain, dh::BarRequest{sym("US:BRIDGE:X"), Timeframe::H1, 7, std::nullopt, 5}));
    EXPECT_EQ(last_query(BridgeFake::kBarsPath), "symbol=US%3ABRIDGE%3AX&timeframe=1h&limit=7&end_time=5");
    ASSERT_TRUE(actions(*plain, sym("US:NASDAQ:AAPL")));
    EXPECT_EQ(last_query(BridgeFake::kActionsPath), "symbol=US%3ANASDAQ%3AAAPL");

    // "q" trimmed and sent even when empty; "market" the bridge's own, else the caller's.
    const struct {
        std::optional<Market> bound;
        std::string q;
        std::optional<Market> asked;
        std::string query;
    } searches[] = {
        {Market::Us, "  apple inc ", Market::Cn, "q=apple+inc&market=US"},
        {Market::Crypto, "   ", std::nullopt, "q=&market=CRYPTO"},
        {std::nullopt, "a&b=c", Market::Cn, "q=a%26b%3Dc&market=CN"},
        {std::nullopt, "x", std::nullopt, "q=x"},
    };
    for (const auto& s : searches) {
        SCOPED_TRACE(s.query);
        // The market a bridge is bound to is chosen when the adapter is made, so each row needs
        // its own. In the first row the caller asks for Cn, but the Us bridge still sends
        // market=US.
        auto a = on_fake(s.bound);
        ASSERT_TRUE(search(*a, s.q, s.asked));
        EXPECT_EQ(last_query(BridgeFake::kSymbolsPath), s.query);
    }
    for (const char* path :
         {BridgeFake::kBarsPath.data(), BridgeFake::kSymbolsPath.data(), BridgeFake::kActionsPath.data()}) {
        // This has to run before the adapter with a token sends anything, because the fake keeps
        // all requests in one log and the later ones do carry the header.
        for (const auto& r : fake.requests(path)) {
            EXPECT_EQ(r.method, "GET");
            // nullopt means the header is absent, which is stricter than finding it empty.
            EXPECT_EQ(r.header("Authorization"), std::nullopt) << path;
        }
    }

    // With a token: exactly "Bearer <token>", on every operation, never in the URL.
    const auto before = fake.server().request_count();
    // The spaces around the token are there to be trimmed: the header expected below has none.
    auto keyed = on_fake(Market::Us, "  s3cret-token ");
    ASSERT_TRUE(daily(*keyed));
    ASSERT_TRUE(search(*keyed, "x"));
    ASSERT_TRUE(actions(*keyed, sym("US:NASDAQ:AAPL")));
    const auto seen = fake.server().requests();
    // Three calls must add exactly three requests. The check also guards the loop, which starts at
    // the old count to pass over the requests sent without a token.
    ASSERT_EQ(seen.size(), before + 3);
    for (std::size_t i = before; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].header("Authorization"), "Bearer s3cret-token");
        // Looking for a fragment also finds a token that was encoded or cut in part.
        EXPECT_EQ(seen[i].target.find("s3cret"), std::string::npos);
    }
}

// A reply is accepted or refused as a whole. Times 2000, 1000, 2000 with equal bars come back as
// 1000, 2000, but two different bars at 1000 fail the reply even with 4000 and 2000 between them.
// The bar at 7000 has a low of 10.5 above its close of 10, so the good bar at 8000 is not returned
// either, and the error names the time of the bad one.
TEST_F(BridgeProtocol, BarsAreCheckedThenOrderedWithExactCopiesDropped) {
    const struct Case {
        const char* what;
        std::string body;
        std::optional<std::vector<Bar>> bars; // none: fails with `error`
        std::string error;
    } cases[] = {
        {"copies of one time collapse", BridgeFake::bars_json({bar(2000, 10), bar(1000, 9), bar(2000, 10)}),
         std::vector<Bar>{bar(1000, 9), bar(2000, 10)}, ""},
        {"positional arrays read alike",
         BridgeFake::bars_json({bar(3000, 3), bar(1000, 1)}, BridgeFake::BarForm::Arrays),
         std::vector<Bar>{bar(1000, 1), bar(3000, 3)}, ""},
        {"empty", "[]", std::vector<Bar>{}, ""},
        {"a single bar is kept", BridgeFake::bars_json({bar(5, 1)}), std::vector<Bar>{bar(5, 1)}, ""},
        {"conflict next to each other", BridgeFake::bars_json({bar(1000, 1), bar(1000, 2)}), std::nullopt,
         "upstream parse error: conflicting bridge candles at the same timestamp"},
        {"conflict far apart",
         BridgeFake::bars_json({bar(1000, 1), bar(4000, 4), bar(2000, 2), bar(1000, 1.5)}), std::nullopt,
         "upstream parse error: conflicting bridge candles at the same timestamp"},
        {"low above close, before a good bar",
         R"([{"time":7000,"open":10,"high":12,"low":10.5,"close":10,"volume":1},)"
         R"({"time":8000,"open":1,"high":2,"low":0.5,"close":1.5,"volume":1}])",
         std::nullopt, "upstream parse error: invalid bridge OHLCV at 7000"},
        {"negative volume", R"([[9000,1,2,0.5,1.5,-1]])", std::nullopt,
         "upstream parse error: invalid bridge OHLCV at 9000"},
        {"high below open", R"([[-5000,3,2,0.5,1.5,1]])", std::nullopt,
         "upstream parse error: invalid bridge OHLCV at -5000"},
    };
    // One adapter serves all the rows and the requests after them, so a refused reply must not
    // affect the next: the 500 bars further down are read after several failures.
    auto a = on_fake();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.set(BridgeFake::kBarsPath, c.body);
        auto got = daily(*a);
        if (c.bars) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.bars);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind(), Kind::Parse);
            EXPECT_EQ(got.error().message(), c.error);
        }
    }

    // The bridge is trusted with the limit and the range: 500 bars for a limit of 100 all come back.
    std::vector<Bar> many;
    // Filled from the newest to the oldest, so the result must also be sorted: the times run from
    // 30,000,000 down to 60,000.
    for (int i = 500; i > 0; --i)
        many.push_back(bar(i * 60'000, i));
    fake.set(BridgeFake::kBarsPath, BridgeFake::bars_json(many));
    // The range asked for, 0 to 60,000, covers just one of the 500 bars, so trimming by range or
    // by limit would show in the size.
    auto all = bars(*a, dh::BarRequest{sym("US:BRIDGE:X"), Timeframe::M1, 100, 0, 60'000});
    ASSERT_TRUE(all);
    // Asserted before front() and back(), which are undefined on an empty list.
    ASSERT_EQ(all->size(), 500u);
    EXPECT_EQ(all->front().time, 60'000);
    EXPECT_EQ(all->back().time, 500 * 60'000);

    // Bodies that are not an array of bars: the JSON reader's fault, no partial list.
    for (const char* body : {R"({"bars":[]})", R"([[1,2,3]])", "[1000]", "<html>", ""}) {
        SCOPED_TRACE(body);
        fake.set(BridgeFake::kBarsPath, body);
        auto got = daily(*a);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), Kind::Parse);
        // Only the start of the message is fixed. What follows the parenthesis depends on the body
        // that failed to read.
        EXPECT_EQ(got.error().message().rfind("upstream parse error: Invalid market data (", 0), 0u)
            << got.error().message();
    }
}

TEST_F(BridgeProtocol, EachBridgeKeepsTheListingsOfItsOwnRoutes) {
    const std::vector<kx_model::SymbolInfo> listed{
        BridgeFake::entry("CN:SSE:600519"),
        BridgeFake::entry("CN:BRIDGE:X1"),
        BridgeFake::entry("US:NASDAQ:AAPL"),
        BridgeFake::entry("US:BRIDGE:SPX"),
        BridgeFake::entry("US:OTC:TINY"),
        BridgeFake::entry("CRYPTO:BRIDGE:BTCUSD"),
        BridgeFake::entry("CRYPTO:BINANCE:ETHUSDT"),
        BridgeFake::entry("CN:SZSE:000001"),
        BridgeFake::entry("US:BRIDGE:SPX"), // repeated entries stay
    };
    fake.set(BridgeFake::kSymbolsPath, BridgeFake::symbols_json(listed));
    // A bound bridge keeps its own market, but not every route in it: the Us one drops US:OTC:TINY
    // and the Crypto one drops CRYPTO:BINANCE:ETHUSDT. The unbound bridge keeps BRIDGE entries
    // alone, from any market unless the caller asks for one, so asking for Cn leaves CN:BRIDGE:X1
    // and drops CN:SSE:600519.
    const struct {
        std::optional<Market> bound;
        std::optional<Market> asked;
        std::vector<std::string> kept;
    } cases[] = {
        {Market::Cn, std::nullopt, {"CN:SSE:600519", "CN:BRIDGE:X1", "CN:SZSE:000001"}},
        {Market::Cn, Market::Us, {"CN:SSE:600519", "CN:BRIDGE:X1", "CN:SZSE:000001"}}, // its own market wins
        {Market::Us, std::nullopt, {"US:NASDAQ:AAPL", "US:BRIDGE:SPX", "US:BRIDGE:SPX"}},
        {Market::Crypto, std::nullopt, {"CRYPTO:BRIDGE:BTCUSD"}},
        {std::nullopt, Market::Cn, {"CN:BRIDGE:X1"}},
        {std::nullopt,
         std::nullopt,
         {"CN:BRIDGE:X1", "US:BRIDGE:SPX", "CRYPTO:BRIDGE:BTCUSD", "US:BRIDGE:SPX"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(bridge::bridge_id(c.bound)) + " asked " +
                     (c.asked ? std::string(kx_model::as_str(*c.asked)) : "-"));
        auto a = on_fake(c.bound);
        auto got = search(*a, "x", c.asked);
        ASSERT_TRUE(got) << got.error().message();
        // The comparison is by position, so the kept entries must stay in reply order and
        // US:BRIDGE:SPX must appear twice.
        EXPECT_EQ(ids_of(*got), c.kept);
    }
    // A reply of CN:SSE:600519, CN:BRIDGE:X1 and US:NASDAQ:AAPL to the CRYPTO bridge: nothing.
    fake.set(BridgeFake::kSymbolsPath, BridgeFake::symbols_json({listed[0], listed[1], listed[2]}));
    auto crypto = on_fake(Market::Crypto);
    auto none = search(*crypto, "");
    // A filter that leaves nothing is a success with an empty list, not an error.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // One entry that does not read fails the whole reply.
    fake.set(BridgeFake::kSymbolsPath, R"([{"id":"US:BRIDGE:SPX","displayName":"S&P"}])");
    // The temporary adapter lives until the end of the full expression, and run() blocks inside
    // it, so the search finishes before the adapter is released.
    auto broken = search(*on_fake(), "spx");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), Kind::Parse);
}

TEST_F(BridgeProtocol, CorporateActionsMustBelongToTheSymbolAndBeUsable) {
    const SymbolId aapl = sym("US:NASDAQ:AAPL");
    // A plain dividend has the neutral split ratio 1/1, and the split below, 4 for 1, has a
    // dividend of 0. Both are usable actions.
    const kx_model::CorporateAction dividend{aapl, 1'700'000'000'000, 0.24, 1, 1};
    // Its date is earlier than the dividend's although it comes second in the reply. The first row
    // expects that order back, so actions are not sorted the way bars are.
    const kx_model::CorporateAction split{aapl, 1'600'000'000'000, 0, 4, 1};
    // One bad entry refuses the whole reply, as the row with a good dividend in front shows. The
    // symbol has to match with its exchange: US:NYSE:AAPL does not count as US:NASDAQ:AAPL.
    const struct Case {
        const char* what;
        std::vector<kx_model::CorporateAction> reply;
        bool ok;
    } cases[] = {
        {"in reply order, unsorted", {dividend, split}, true},
        {"empty", {}, true},
        {"another symbol", {dividend, {sym("US:NYSE:AAPL"), 1, 0.1, 1, 1}}, false},
        {"a zero split denominator", {{aapl, 1, 0, 2, 0}}, false},
        {"a negative split numerator", {{aapl, 1, 0, -2, 1}}, false},
    };
    auto a = on_fake();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake.set(BridgeFake::kActionsPath, BridgeFake::actions_json(c.reply));
        auto got = actions(*a, aapl);
        if (c.ok) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, c.reply);
        } else {
            ASSERT_FALSE(got);
            // A foreign symbol and an unusable ratio give the same error, so the text does not
            // tell which check failed.
            EXPECT_EQ(got.error(), DataHubError::parse("Invalid corporate action in Bridge response"));
        }
    }
    // A dividend that is not a number is written as null, which does not read.
    fake.set(
        BridgeFake::kActionsPath,
        R"([{"symbolId":"US:NASDAQ:AAPL","exDateUtcMs":1,"dividendPerShare":null,"splitNumerator":1,"splitDenominator":1}])");
    auto unreadable = actions(*a, aapl);
    ASSERT_FALSE(unreadable);
    // Just the kind is compared, because this failure comes from reading the JSON and not from the
    // check of actions, which has the fixed text above.
    EXPECT_EQ(unreadable.error().kind(), Kind::Parse);
}

// What a status means, operation by operation. Redirects are never followed.
TEST_F(BridgeProtocol, EachOperationReadsStatusesByItsOwnTable) {
    // The tables differ most at 429: bars and symbols report a rate limit that names the provider,
    // while actions report an ordinary network error. Actions also word their HTTP errors
    // differently, with "client error" or "server error" in the text.
    enum class Op { Bars, Symbols, Actions };
    const struct Case {
        Op op;
        int status;
        DataHubError error;
    } cases[] = {
        {Op::Bars, 302, DataHubError::network("Bridge HTTP 302 Found")},
        {Op::Bars, 404, DataHubError::network("Bridge HTTP 404 Not Found")},
        {Op::Bars, 405, DataHubError::network("Bridge HTTP 405 Method Not Allowed")},
        {Op::Bars, 429, DataHubError::rate_limited("bridge-us")},
        {Op::Bars, 500, DataHubError::network("Bridge HTTP 500 Internal Server Error")},
        {Op::Bars, 503, DataHubError::network("Bridge HTTP 503 Service Unavailable")},
        {Op::Symbols, 301, DataHubError::network("Bridge HTTP 301 Moved Permanently")},
        {Op::Symbols, 404, DataHubError::network("Bridge HTTP 404 Not Found")},
        {Op::Symbols, 429, DataHubError::rate_limited("bridge-us")},
        {Op::Symbols, 500, DataHubError::network("Bridge HTTP 500 Internal Server Error")},
        {Op::Actions, 404, DataHubError::network("HTTP status client error (404 Not Found)")},
        {Op::Actions, 429, DataHubError::network("HTTP status client error (429 Too Many Requests)")},
        {Op::Actions, 503, DataHubError::network("HTTP status server error (503 Service Unavailable)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.op) << " " << c.status);
        // A new fake for each row, so the request count at the end belongs to that row alone. It
        // is declared before the adapter and so outlives it.
        BridgeFake answering;
        // All three paths answer with the same status, so the operation alone decides which error
        // comes out.
        for (const auto path : {BridgeFake::kBarsPath, BridgeFake::kSymbolsPath, BridgeFake::kActionsPath})
            answering.set(path, BridgeFake::status(c.status));
        auto a = LocalhostBridgeAdapter::for_market(Market::Us, clock);
        ASSERT_TRUE(a->configure(std::nullopt, answering.base_url()));
        // A starting value that no row expects; one of the branches below replaces it.
        DataHubError got = DataHubError::network("<no error>");
        if (c.op == Op::Bars) {
            got = daily(*a).error();
        } else if (c.op == Op::Symbols) {
            got = search(*a, "x").error();
        } else {
            got = actions(*a, sym("US:NASDAQ:AAPL")).error();
        }
        EXPECT_EQ(got, c.error) << got.message();
        // One request per call: a 429, 500 or 503 is reported at once and not tried again.
        EXPECT_EQ(answering.server().request_count(), 1u);
    }
    EXPECT_EQ(DataHubError::rate_limited("bridge-us").message(), "rate limited by provider 'bridge-us'");

    // "/actions" reads a redirect's body as a reply, here an empty one.
    fake.set(BridgeFake::kActionsPath, BridgeFake::status(302));
    // The same 302 that is a network error for bars goes on to the JSON reader here, and the empty
    // body fails there, hence a parse error.
    auto redirected = actions(*on_fake(), sym("US:NASDAQ:AAPL"));
    ASSERT_FALSE(redirected);
    EXPECT_EQ(redirected.error().kind(), Kind::Parse);
    // The body is a valid empty list and Location points to another port than the fake's. Success
    // with no actions therefore shows that the body of the 307 itself was read.
    fake.set(
        BridgeFake::kActionsPath,
        testkit::HttpReply{.status = 307, .headers = {{"Location", "http://127.0.0.1:9/"}}, .body = "[]"});
    auto followed_not = actions(*on_fake(), sym("US:NASDAQ:AAPL"));
    ASSERT_TRUE(followed_not) << followed_not.error().message();
    EXPECT_TRUE(followed_not->empty());
}

// A 429 holds the budget that every adapter derived from the bridge shares, for the time the
// bridge asked; the next request waits it out.
TEST_F(BridgeProtocol, ARateLimitHoldsTheSharedBudgetForItsRetryAfter) {
    // This adapter is never given the fake's address and sends nothing. It is here to show that a
    // limit met by the adapter derived from it holds it back as well.
    auto registered = LocalhostBridgeAdapter::for_market(Market::Us, clock);
    auto configured = registered->with_config(std::nullopt, fake.base_url());
    ASSERT_TRUE(configured);
    // The queued failure is used up by the first search. The reply set on the next line answers
    // the second.
    fake.fail_next(BridgeFake::kSymbolsPath, BridgeFake::status(429, 30));
    fake.set(BridgeFake::kSymbolsPath, BridgeFake::symbols_json({BridgeFake::entry("US:BRIDGE:SPX")}));
    auto limited = search(**configured, "spx");
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error(), DataHubError::rate_limited("bridge-us"));
    // The cast gives both pointers one type, which a braced list in a range-for needs.
    for (const auto* a : {static_cast<dh::ProviderAdapter*>(registered.get()), configured->get()}) {
        const auto left = a->retry_after();
        ASSERT_TRUE(left);
        // A range and not exactly 30 seconds, to leave room for time that passes between the reply
        // and this check.
        EXPECT_GE(*left, 29s);
        EXPECT_LE(*left, 30s);
    }
    clock->clear_sleeps();
    // Measured on the fake clock, which advances by itself while something sleeps, so the test
    // does not spend the 30 seconds in real time.
    const auto waited_from = clock->now_steady();
    auto after = search(**configured, "spx");
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->size(), 1u);
    EXPECT_GE(clock->now_steady() - waited_from, 29s);
    // The refused request and the one after the wait, with nothing sent in between.
    EXPECT_EQ(fake.requests(BridgeFake::kSymbolsPath).size(), 2u);
}

// Failures on the way: a dead port, a bridge that never answers (the eight-second limit), and a
// body cut short after its head. None of the texts holds the URL or the token.
TEST_F(BridgeProtocol, TransportFailuresFollowEachOperationsRules) {
    auto dead = LocalhostBridgeAdapter::for_market(Market::Us, clock);
    // Port 1 stands for an address where nobody listens. The token is set so that the error texts
    // can be searched for it.
    ASSERT_TRUE(dead->configure("tok-secret", "http://127.0.0.1:1"));
    // The three results are kept in variables because the loop below holds pointers to the errors
    // inside them.
    auto refused_bars = daily(*dead);
    auto refused_search = search(*dead, "x");
    auto refused_actions = actions(*dead, sym("US:NASDAQ:AAPL"));
    for (const auto* e : {&refused_bars.error(), &refused_search.error(), &refused_actions.error()}) {
        EXPECT_EQ(e->kind(), Kind::Network);
        EXPECT_EQ(e->message().find("127.0.0.1:1/"), std::string::npos) << e->message();
        EXPECT_EQ(e->message().find("tok-secret"), std::string::npos) << e->message();
    }

    // A body announced longer than it is: the head came, the body did not.
    testkit::HttpReply cut;
    // The head promises 100 bytes and a single "[" follows. Closing the connection after it ends
    // the body early, so the client need not wait for the rest.
    cut.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n[";
    cut.close = true;
    for (const auto path : {BridgeFake::kBarsPath, BridgeFake::kSymbolsPath, BridgeFake::kActionsPath})
        fake.set(path, cut);
    auto a = on_fake();
    // The head with status 200 has already arrived, so all three operations report a parse error,
    // unlike the network errors of the refused connection above.
    EXPECT_EQ(daily(*a).error().kind(), Kind::Parse);
    EXPECT_EQ(search(*a, "x").error().kind(), Kind::Parse);
    EXPECT_EQ(actions(*a, sym("US:NASDAQ:AAPL")).error().kind(), Kind::Parse);
}

// The client's failures, by operation: a time-out is "/bars"'s network error with the client's
// text, "/symbols"'s time-out (also while its body is read), "/actions"' time-out before the
// head; a failure after the head is the body's, a parse error.
TEST(BridgeTransport, EachOperationMapsTheClientsFailuresByItsOwnTable) {
    using kx_adapters::bridge::detail::Operation;
    using kx_adapters::bridge::detail::transport_error;
    using kx_adapters::http::ErrorKind;
    // Builds the client's error directly, so time-outs are tested without a server or any waiting.
    // The flag says whether the response head had arrived, and the expected mapping depends on it.
    const auto fail = [](ErrorKind kind, bool head) {
        return kx_adapters::http::Error{kind, "the client's text", head};
    };
    const auto text = std::string("the client's text");
    // Time-outs are where the operations part: before the head only bars keep the client's text,
    // and after it only symbols still report a time-out. A failed connection is a network error
    // for all three. The mapped time-out takes no text, so the client's wording is dropped there.
    const struct {
        Operation op;
        kx_adapters::http::Error error;
        DataHubError mapped;
    } cases[] = {
        {Operation::Bars, fail(ErrorKind::Timeout, false), DataHubError::network(text)},
        {Operation::Bars, fail(ErrorKind::Connect, false), DataHubError::network(text)},
        {Operation::Bars, fail(ErrorKind::Timeout, true), DataHubError::parse(text)},
        {Operation::Bars, fail(ErrorKind::TooLarge, true), DataHubError::parse(text)},
        {Operation::Symbols, fail(ErrorKind::Timeout, false), DataHubError::request_timed_out()},
        {Operation::Symbols, fail(ErrorKind::Connect, false), DataHubError::network(text)},
        {Operation::Symbols, fail(ErrorKind::Timeout, true), DataHubError::request_timed_out()},
        {Operation::Symbols, fail(ErrorKind::TooLarge, true), DataHubError::parse(text)},
        {Operation::Actions, fail(ErrorKind::Timeout, false), DataHubError::request_timed_out()},
        {Operation::Actions, fail(ErrorKind::Connect, false), DataHubError::network(text)},
        {Operation::Actions, fail(ErrorKind::Timeout, true), DataHubError::parse(text)},
        {Operation::Actions, fail(ErrorKind::Other, true), DataHubError::parse(text)},
    };
    for (const auto& c : cases) {
        // Scoped enums have no stream output of their own, so they are printed as integers.
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.op) << " " << static_cast<int>(c.error.kind)
                                        << " " << c.error.head_received);
        EXPECT_EQ(transport_error(c.error, c.op), c.mapped);
    }
}

TEST_F(BridgeProtocol, LiveBarsPollTheBridgeEveryTwoSecondsWithItsCurrentSettings) {
    // Time now moves only through advance(), so each poll happens when the test lets it.
    clock->set_auto_advance(false);
    // Taken before any advance, so later expectations can be written as offsets from it.
    const std::int64_t now = clock->now_utc_ms();
    fake.set(BridgeFake::kBarsPath, BridgeFake::bars_json({bar(now - 120'000, 10), bar(now - 60'000, 11)}));
    // A second bridge to switch to. It repeats the bar of a minute ago and adds one at now, a time
    // the first bridge does not have, so that bar can come only from here.
    BridgeFake moved;
    moved.set(BridgeFake::kBarsPath, BridgeFake::bars_json({bar(now - 60'000, 11), bar(now, 12)}));
    auto a = on_fake(Market::Us, "tok");

    auto [tx, rx] = rt::channel<kx_model::InternalMarketEvent>(16);
    // The sender moves into the subscription and the test keeps none, which is why the channel can
    // close once the subscription is gone.
    auto handle = run(a->subscribe(sym("US:BRIDGE:SPX"), Timeframe::M1, std::move(tx)));
    ASSERT_TRUE(handle) << handle.error().message();
    // Nothing goes out before the first interval has passed.
    ASSERT_TRUE(adapters_test::eventually([&] { return clock->sleeper_count() == 1; }));
    // The poller is known to be asleep at this point, so a count of zero means that subscribing
    // does not send a request by itself.
    EXPECT_EQ(fake.server().request_count(), 0u);
    clock->advance(2s);
    // Waiting for an event ensures that the first poll's request has been recorded before it is
    // examined below.
    auto first = run(rx.recv());
    ASSERT_TRUE(first);
    const auto& requests = fake.requests(BridgeFake::kBarsPath);
    ASSERT_EQ(requests.size(), 1u);
    // end_time is the clock at the moment of the poll: the starting time plus the 2000 ms just
    // advanced.
    EXPECT_EQ(BridgeFake::query_of(requests.front()),
              "symbol=US%3ABRIDGE%3ASPX&timeframe=1m&limit=3&end_time=" + std::to_string(now + 2000));
    EXPECT_EQ(requests.front().header("Authorization"), "Bearer tok");

    // A new endpoint and token apply from the next poll on.
    ASSERT_TRUE(a->configure("tok-2", moved.base_url()));
    // The poller has to be asleep again before time moves. An advance made earlier would not count
    // towards its next interval, and the second poll would not come.
    ASSERT_TRUE(adapters_test::eventually([&] { return clock->sleeper_count() == 1; }));
    clock->advance(2s);
    // Waits for the second poll to reach the new bridge, so that front() below has a request to
    // return.
    ASSERT_TRUE(moved.server().wait_for_requests(1));
    EXPECT_EQ(moved.requests(BridgeFake::kBarsPath).front().header("Authorization"), "Bearer tok-2");
    bool saw_new_bar = false;
    // Events about the older bars may still be queued, so they are read and passed over until the
    // bar at now appears. If the channel closes first, recv() gives nothing and the assertion ends
    // the loop.
    while (!saw_new_bar) {
        auto e = run(rx.recv());
        ASSERT_TRUE(e);
        // The event holds one of several alternatives, and get_if gives null for the others, which
        // are skipped.
        if (const auto* u = std::get_if<kx_model::InternalMarketEvent::BarUpdated>(&e->value))
            saw_new_bar = u->bar.time == now;
    }
    // Each recorded sleep is exactly one interval, so changing the settings added no extra or
    // shortened wait.
    for (const auto& d : clock->sleeps())
        EXPECT_EQ(d, 2s);
    // The first bridge still has just its one request: the second poll went to the new address
    // only.
    EXPECT_EQ(fake.requests(BridgeFake::kBarsPath).size(), 1u);

    // Dropping the handle ends the polling.
    { const dh::SubHandle dropped = std::move(*handle); }
    // The clock is not advanced again, so the poller cannot reach the end of its sleep. The
    // channel closes only if dropping the handle ends the task during that sleep and releases the
    // sender.
    EXPECT_TRUE(adapters_test::closes(runtime, rx));
}

} // namespace
