// The Finnhub adapter's REST side against the loopback Finnhub service and a loopback Yahoo
// chart service for the embedded adapter: configuration and the key header, candles with their
// window, cleaning and Yahoo fallback, symbol search, quote snapshots and the probe.

#include "kx_adapters/finnhub/adapter.hpp"

#include "kx_datahub/rate_limiter.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/text.hpp"

#include "testkit/eastmoney_fake.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/finnhub_fake.hpp"

#include "yahoo_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace finnhub_rest_test {
namespace {

namespace fh = kx_adapters::finnhub;
namespace rt = kx_datahub::rt;
using kx_datahub::BarRequest;
using kx_datahub::DataHubError;
using Kind = kx_datahub::DataHubError::Kind;
using kx_model::Bar;
using kx_model::Market;
using kx_model::SymbolId;
using kx_model::Timeframe;
using testkit::FinnhubFake;
using yahoo_test::ny;
using yahoo_test::us;
using namespace std::chrono_literals;

std::map<std::string, std::string> query(const testkit::RecordedRequest& r) {
    return testkit::EastmoneyFake::query_of(r);
}

// Five daily bars for every chart request of the embedded Yahoo adapter.
testkit::HttpReply yahoo_daily(const testkit::RecordedRequest&) {
    // Trades fall on 6, 7, 10, 11 and 12 June 2024; the 8th and 9th are a Saturday and a Sunday.
    // Prices grow with the day, so each bar can be told apart: 6 June gets 16, 18, 15, 17 and a
    // volume of 6000.
    std::vector<yahoo_test::Row> rows;
    for (unsigned d = 6; d <= 12; ++d)
        if (d != 8 && d != 9)
            rows.push_back(yahoo_test::row(ny(2024, 6, d, 9, 30), 10 + d, 12 + d, 9 + d, 11 + d, 1000 * d));
    return testkit::HttpReply::json(yahoo_test::chart_doc("1d", rows));
}

// GoogleTest builds a new fixture object for each test, so request counts, recorded prices and
// rate limit holds start afresh every time. Within one test they add up, because every adapter
// made here comes from the same registered one and talks to the same two loopback services.
class FinnhubRest : public ::testing::Test {
protected:
    FinnhubRest() { yahoo.set_handler(yahoo_daily); }

    // Both upstreams have to be redirected: the REST address to the Finnhub fake and the embedded
    // adapter's query address to the Yahoo server. Their separate request counters then show which
    // of the two was asked.
    fh::FinnhubEndpoints endpoints() const {
        fh::FinnhubEndpoints e;
        e.rest = fake.base_url();
        e.yahoo.query = yahoo.base_url();
        return e;
    }
    // The registered adapter; its configured copies share its token bucket and price maps.
    std::shared_ptr<fh::FinnhubUsAdapter> base() {
        // Built on first use and then kept. A second create() would give an adapter with its own
        // bucket and price maps, and the tests that record on one copy and read from another would
        // no longer see the shared state.
        if (!registered)
            registered = fh::FinnhubUsAdapter::create(endpoints(), clock).value();
        return registered;
    }
    std::shared_ptr<fh::FinnhubUsAdapter> with_key(std::optional<std::string> key) {
        // Always configured from the registered adapter, never from an earlier copy, so each call
        // yields a new object with the shared state behind it. Passing no endpoint keeps the
        // loopback address.
        auto a = base()->with_config(std::move(key), std::nullopt);
        if (!a) {
            // ASSERT macros only work in functions returning void, so a refused configuration is
            // reported as a non-fatal failure and the caller gets null.
            ADD_FAILURE() << a.error().message();
            return nullptr;
        }
        // The cast is unchecked. It relies on the Finnhub adapter's with_config() returning
        // another Finnhub adapter behind the general pointer type.
        return std::static_pointer_cast<fh::FinnhubUsAdapter>(*a);
    }
    std::shared_ptr<fh::FinnhubUsAdapter> keyed() { return with_key(fake.token()); }
    // What the embedded adapter alone answers: a public Yahoo adapter of its own on the same
    // service.
    kx_datahub::HubResult<kx_datahub::ObservedBars> yahoo_alone(const BarRequest& q) {
        // Built from scratch and not taken out of the Finnhub adapter, so the expected bars do not
        // depend on the code under test. It shares the fixture's clock, which keeps both answers
        // tied to the same moment.
        auto y = kx_adapters::yahoo::YahooUsAdapter::public_preset({yahoo.base_url()}, clock).value();
        return run(y->fetch_observed_bars(q));
    }
    template <class T>
    T run(rt::Task<T> task) {
        // Blocks the test's thread until the coroutine has finished, so any requests it awaited
        // are already counted when the next line looks at a fake.
        return rt::block_on(runtime, std::move(task));
    }

    // Members are destroyed in reverse order of declaration: the registered adapter is released
    // first, then the servers, and the runtime goes last. Keep it at the top.
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    FinnhubFake fake;
    testkit::HttpServer yahoo;
    // A Wednesday, one hour and one minute after the New York open. The exact from and to values
    // in the candle window test depend on this clock standing still.
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(ny(2024, 6, 12, 10, 31));
    std::shared_ptr<fh::FinnhubUsAdapter> registered;
};

// ---- configuration ----------------------------------------------------------------------------

TEST_F(FinnhubRest, ConfigurationKeysEndpointsAndIdentity) {
    // No key has been configured on this one, which is why streams are not offered below although
    // the display name speaks of a WebSocket.
    const auto fresh = base();
    EXPECT_EQ(fresh->cache_id(), "us-finnhub");
    EXPECT_FALSE(fresh->capabilities().supports_websocket);
    EXPECT_EQ(fresh->capabilities().display_name, "Finnhub \u00B7 Real-Time US WebSocket");
    EXPECT_EQ(fresh->capabilities().preset_endpoint, fake.base_url());
    EXPECT_TRUE(fresh->capabilities().requires_api_key);
    EXPECT_EQ(fresh->capabilities().max_bars_per_request, 5000u);

    // Uses the built-in endpoints. A configured copy carries its endpoint in the cache id, so data
    // from different hosts is not mixed; the id of the registered adapter above has no such
    // suffix.
    const auto shipped = fh::FinnhubUsAdapter::make();
    EXPECT_EQ(shipped->with_config(std::nullopt, std::nullopt).value()->cache_id(),
              "us-finnhub@https://finnhub.io");
    // The trailing slash is dropped and the path is kept, so both spellings of one endpoint lead
    // to the same cache id.
    EXPECT_EQ(shipped->with_config(std::nullopt, "https://fh.example.com/api/").value()->cache_id(),
              "us-finnhub@https://fh.example.com/api");

    // Plain http is refused for a named host but accepted for the loopback address, which the
    // fakes need. The last key holds a line break that would start a second header, so the
    // configuration is refused before such a key can reach a request.
    const struct {
        std::optional<std::string> key;
        std::optional<std::string> endpoint;
        bool ok;
        bool websocket;
    } cases[] = {
        {"   ", std::nullopt, true, true}, // kept as given: streams are offered, requests refused
        {"", std::nullopt, true, false},   // an empty key is no key
        {"k", "http://fh.example.com", false, false},
        {"k", "http://127.0.0.1:9", true, true},
        {"k\r\nX-Injected: 1", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.value_or("<none>") + " @ " + c.endpoint.value_or("<default>"));
        auto a = base()->with_config(c.key, c.endpoint);
        ASSERT_EQ(a.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(a.error().kind(), Kind::InvalidConfig);
            // A refused configuration holds no adapter, so the checks below must not dereference
            // it.
            continue;
        }
        EXPECT_EQ((*a)->capabilities().supports_websocket, c.websocket);
        EXPECT_TRUE((*a)->traits().includes_overnight_bars);
    }

    // A key of white space only fails like no key, before any request.
    const auto blank = with_key(" \u3000 ");
    // The blank key includes U+3000, the ideographic space, so trimming has to know more than
    // ASCII blanks. Both adapters must give the same error from the probe and no stream address.
    for (const auto& a : {base(), blank}) {
        auto probe = run(a->connection_latency());
        ASSERT_FALSE(probe);
        EXPECT_EQ(probe.error(), DataHubError::invalid_config(std::string(fh::kKeyMessage)));
        EXPECT_FALSE(a->ws_url());
    }
    // Zero requests show that the key is checked before the network is touched, not inferred from
    // a reply by the provider.
    EXPECT_EQ(fake.server().request_count(), 0u);
}

TEST_F(FinnhubRest, TimeframesInSecondsAreRefused) {
    const auto a = base();
    using U = kx_model::CustomTimeframeUnit;
    // One preset and one custom timeframe, since both ways of writing seconds have to be refused
    // with the error naming this adapter and the timeframe asked for.
    for (const Timeframe tf : {Timeframe::S1, Timeframe::custom(30, U::Second)}) {
        auto r = a->validate_timeframe(tf);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), DataHubError::unsupported_timeframe("us-finnhub", tf));
    }
    for (const Timeframe tf : {Timeframe::M1, Timeframe::M3, Timeframe::H4, Timeframe::Mo1,
                               Timeframe::custom(45, U::Minute), Timeframe::custom(3, U::Week)})
        EXPECT_TRUE(a->validate_timeframe(tf)) << tf.as_str();
}

// The key goes in its header, trimmed, and nowhere else; codes are percent-encoded with the
// unreserved characters kept.
TEST_F(FinnhubRest, TheKeyTravelsOnlyInItsHeader) {
    // Only BRK.B has a quote to give. "A B" is there for its encoding: its request goes out and is
    // checked below, but it adds no snapshot, hence the single result. The lower-case "brk.b" must
    // reach the service in upper case.
    fake.set_quote("BRK.B", FinnhubFake::quote(410, 400, 2.5, 1'718'200'000));
    const auto a = with_key("  " + fake.token() + " ");
    auto quotes = run(a->fetch_quote_snapshots({us("brk.b"), us("A B")}));
    ASSERT_TRUE(quotes) << quotes.error().message();
    ASSERT_EQ(quotes->size(), 1u);
    (void)run(a->fetch_bars(BarRequest{us("BRK.B"), Timeframe::D1, 5}));
    (void)run(a->search_symbols("brk b", std::nullopt));
    const auto sent = fake.server().requests();
    // Two quotes, one candle request and one search. Any Yahoo fallback for the bars goes to the
    // other server and does not count here.
    ASSERT_EQ(sent.size(), 4u);
    std::vector<std::string> targets;
    for (const auto& r : sent) {
        EXPECT_EQ(r.header("X-Finnhub-Token"), fake.token());
        EXPECT_EQ(r.header("Authorization"), std::nullopt);
        EXPECT_EQ(r.target.find(fake.token()), std::string::npos);
        // Cutting at the first ampersand leaves the path and its first parameter. This drops the
        // candle window, which has its own test, and keeps the expected strings short.
        targets.push_back(r.target.substr(0, r.target.find('&')));
    }
    // The two quote requests may overlap, so their order of arrival is not fixed; sorting makes
    // the comparison independent of it.
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets,
              (std::vector<std::string>{"/api/v1/quote?symbol=A%20B", "/api/v1/quote?symbol=BRK.B",
                                        "/api/v1/search?q=BRK%20B", "/api/v1/stock/candle?symbol=BRK.B"}));
    // The header is marked sensitive, so the request layer never shows it.
    auto req = a->get_authed("/x");
    ASSERT_TRUE(req);
    const auto key = std::find_if(req->headers.begin(), req->headers.end(),
                                  [](const auto& h) { return h.name == "X-Finnhub-Token"; });
    // Stops the test before the iterator is dereferenced when the header is absent.
    ASSERT_NE(key, req->headers.end());
    EXPECT_TRUE(key->sensitive);
}

// ---- candles ----------------------------------------------------------------------------------

TEST_F(FinnhubRest, WithoutAKeyTheEmbeddedYahooAnswersAlone) {
    const BarRequest q{us("AAPL"), Timeframe::D1, 5};
    const auto expected = yahoo_alone(q);
    ASSERT_TRUE(expected) << expected.error().message();
    ASSERT_EQ(expected->bars.size(), 5u);
    const auto a = base();
    // Observed bars, plain bars and corporate actions are three separate entry points, and each
    // one has to reach the embedded adapter when there is no key. The request count at the end
    // shows that Finnhub was left alone throughout.
    auto observed = run(a->fetch_observed_bars(q));
    ASSERT_TRUE(observed) << observed.error().message();
    EXPECT_EQ(observed->bars, expected->bars);
    EXPECT_EQ(observed->observed_through, expected->observed_through);
    auto bars = run(a->fetch_bars(q));
    ASSERT_TRUE(bars);
    EXPECT_EQ(*bars, expected->bars);
    auto actions = run(a->fetch_corporate_actions(us("AAPL")));
    EXPECT_TRUE(actions) << actions.error().message();
    EXPECT_EQ(fake.server().request_count(), 0u);
}

TEST_F(FinnhubRest, TheCandleWindowAndResolutionFollowTheRequest) {
    // The window parameters are in seconds while the clock and the request bounds are in
    // milliseconds, hence the divisions by 1000 here and in the table.
    const std::int64_t now = clock->now_utc_ms() / 1000;
    using U = kx_model::CustomTimeframeUnit;
    // Without a start, the window reaches back limit x bar length x 4 seconds, but at least
    // 604,800. 500 daily bars give 500 x 86,400 x 4 = 172,800,000. The limit is capped at 5000,
    // and a start before 1970 becomes 0. A given end gets 60 seconds added and cannot pass now; a
    // given start is used as it is. Custom lengths take the coarsest resolution that divides them:
    // 45 minutes uses 15, 90 uses 30, and 7 falls back to 1.
    const struct {
        Timeframe tf;
        std::uint32_t limit;
        std::optional<std::int64_t> from_ms, to_ms;
        const char* resolution;
        std::int64_t from, to;
    } cases[] = {
        {Timeframe::M1, 100, {}, {}, "1", now - 604'800, now}, // 24000 s is under the seven days
        {Timeframe::D1, 500, {}, {}, "D", now - 172'800'000, now},
        {Timeframe::M5, 0, {}, {}, "5", now - 604'800, now},
        {Timeframe::M15, 9000, {}, {}, "15", now - 5000 * 900 * 4, now},
        {Timeframe::H2,
         10,
         {},
         ny(2024, 6, 10, 12, 0),
         "60",
         ny(2024, 6, 10, 12, 0) / 1000 + 60 - 604'800,
         ny(2024, 6, 10, 12, 0) / 1000 + 60},
        {Timeframe::M30, 10, ny(2024, 6, 3, 9, 30), ny(2030, 1, 1, 0, 0), "30", ny(2024, 6, 3, 9, 30) / 1000,
         now},
        {Timeframe::custom(10, U::Minute), 10, {}, {}, "5", now - 604'800, now},
        {Timeframe::custom(45, U::Minute), 10, {}, {}, "15", now - 604'800, now},
        {Timeframe::custom(90, U::Minute), 10, {}, {}, "30", now - 604'800, now},
        {Timeframe::custom(7, U::Minute), 10, {}, {}, "1", now - 604'800, now},
        {Timeframe::custom(3, U::Hour), 10, {}, {}, "60", now - 604'800, now},
        {Timeframe::Mo1, 5000, {}, {}, "M", 0, now}, // 5000 months back is before 1970
        {Timeframe::custom(2, U::Week), 3, {}, {}, "W", now - 3 * 1'209'600 * 4, now},
    };
    const auto a = keyed();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tf.as_str());
        // The fake keeps every request of the loop, so the count before the call is needed to show
        // that this case sent exactly one. The bars themselves are not looked at here.
        const std::size_t before = fake.requests(FinnhubFake::kCandlePath).size();
        (void)run(a->fetch_observed_bars(BarRequest{us("AAPL"), c.tf, c.limit, c.from_ms, c.to_ms}));
        const auto sent = fake.requests(FinnhubFake::kCandlePath);
        ASSERT_EQ(sent.size(), before + 1);
        const auto q = query(sent.back());
        EXPECT_EQ(q.at("symbol"), "AAPL");
        EXPECT_EQ(q.at("resolution"), c.resolution);
        EXPECT_EQ(q.at("from"), std::to_string(c.from));
        EXPECT_EQ(q.at("to"), std::to_string(c.to));
    }
}

TEST_F(FinnhubRest, CandlesAreCleanedOrderedUniqueAndTrimmed) {
    // Times are in seconds, as the service sends them; the expected bars multiply them by 1000
    // because a Bar holds milliseconds.
    const auto t = [](int d) { return ny(2024, 6, d, 9, 30) / 1000; };
    // Out of order; a repeated time (the first after sorting stays); a negative volume; a high
    // under the close; a low over the high; "v" one short, so the last row has none.
    fake.set_candles("AAPL", "D",
                     R"({"s":"ok","t":[)" +
                         fmt::format("{},{},{},{},{},{},{}", t(11), t(5), t(6), t(6), t(7), t(10), t(4)) +
                         R"(],"o":[11,5,6,66,7,10,4],"h":[12,6,7,67,6,11,5],"l":[10,4,5,65,6,12,3],)"
                         R"("c":[11.5,5.5,6.5,66.5,7.5,10.5,4.5],"v":[100,-1,60,66,70,100],"x":"ignored"})");
    const auto a = keyed();
    auto got = run(a->fetch_observed_bars(BarRequest{us("AAPL"), Timeframe::D1, 3}));
    ASSERT_TRUE(got) << got.error().message();
    // Kept: 5 (volume 0), 6 (the first of the two), 11; 7 has its high under its close, 10 its
    // low over its high, 4 no volume.
    const std::vector<Bar> expected{{t(5) * 1000, 5, 6, 4, 5.5, 0},
                                    {t(6) * 1000, 6, 7, 5, 6.5, 60},
                                    {t(11) * 1000, 11, 12, 10, 11.5, 100}};
    EXPECT_EQ(got->bars, expected);
    // The newest bar that survived cleaning sets this mark, not the time of the request.
    EXPECT_EQ(got->observed_through, t(11) * 1000);
    // Three bars survive, so a limit of 3 trims nothing. With 2 the oldest goes, 5 June, and the
    // newest stay.
    auto two = run(a->fetch_bars(BarRequest{us("AAPL"), Timeframe::D1, 2}));
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, std::vector<Bar>(expected.begin() + 1, expected.end()));
    // Dropping some rows is not a failure: as long as usable bars remain, the fallback is not
    // asked.
    EXPECT_EQ(yahoo.request_count(), 0u);
}

TEST_F(FinnhubRest, HoursAreMergedIntoTwoHourBuckets) {
    std::vector<FinnhubFake::Candle> hours;
    // Six hourly candles starting at 9:30, each with prices one higher than the one before and a
    // volume of 100.
    for (int h = 0; h < 6; ++h)
        hours.push_back(
            {ny(2024, 6, 11, 9, 30) / 1000 + h * 3600, 10.0 + h, 11.0 + h, 9.0 + h, 10.5 + h, 100});
    fake.set_candles("AAPL", "60", FinnhubFake::candles(hours));
    auto got = run(keyed()->fetch_observed_bars(BarRequest{us("AAPL"), Timeframe::H2, 10}));
    ASSERT_TRUE(got) << got.error().message();
    // Each bucket takes the open of its first hour, the highest high, the lowest low, the close of
    // its second hour and the summed volume. The first merges 10, 11, 9, 10.5 with 11, 12, 10,
    // 11.5 into 10, 12, 9, 11.5 and 200. Buckets start at 9:30, not on even clock hours.
    const std::vector<Bar> expected{{ny(2024, 6, 11, 9, 30), 10, 12, 9, 11.5, 200},
                                    {ny(2024, 6, 11, 11, 30), 12, 14, 11, 13.5, 200},
                                    {ny(2024, 6, 11, 13, 30), 14, 16, 13, 15.5, 200}};
    EXPECT_EQ(got->bars, expected);
}

// Every way Finnhub can fail to give candles ends in the embedded Yahoo adapter's answer.
TEST_F(FinnhubRest, EveryCandleFailureFallsBackToYahoo) {
    const BarRequest q{us("AAPL"), Timeframe::D1, 5};
    const auto expected = yahoo_alone(q);
    ASSERT_TRUE(expected);
    // A missing "v" rejects the whole reply, unlike the list that is one short in the cleaning
    // test, which only loses a row. In "all corrupt" the high of 0.5 is under the close of 1, so
    // cleaning leaves nothing and the empty result counts as a failure. The 429 comes last because
    // the hold it leaves is read after the loop.
    const struct {
        const char* what;
        testkit::HttpReply reply;
    } cases[] = {
        {"no access", FinnhubFake::status(403)},
        {"bad key", FinnhubFake::status(401)},
        {"server error", FinnhubFake::status(502)},
        {"no data", testkit::HttpReply::json(R"({"s":"no_data"})")},
        {"ok without v", testkit::HttpReply::json(R"({"s":"ok","t":[1],"o":[1],"h":[1],"l":[1],"c":[1]})")},
        {"float time",
         testkit::HttpReply::json(R"({"s":"ok","t":[1.5],"o":[1],"h":[1],"l":[1],"c":[1],"v":[1]})")},
        {"null price",
         testkit::HttpReply::json(R"({"s":"ok","t":[1],"o":[null],"h":[1],"l":[1],"c":[1],"v":[1]})")},
        {"all corrupt",
         testkit::HttpReply::json(R"({"s":"ok","t":[1],"o":[1],"h":[0.5],"l":[1],"c":[1],"v":[1]})")},
        {"html", testkit::HttpReply::json("<html>busy</html>")},
        {"rate limited", FinnhubFake::status(429, 60)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The failure is used up by one request, so it has to be set again for every case.
        fake.fail_next(FinnhubFake::kCandlePath, c.reply);
        const auto a = keyed();
        auto got = run(a->fetch_observed_bars(q));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->bars, expected->bars);
    }
    // One request per case: the adapter goes straight to Yahoo and does not try Finnhub again, not
    // even after the 502.
    EXPECT_EQ(fake.requests(FinnhubFake::kCandlePath).size(), std::size(cases));
    // The rate limit still holds the provider's budget back.
    const auto left = keyed()->retry_after();
    ASSERT_TRUE(left);
    EXPECT_GE(*left, 59s);

    // A one-second chart is not asked of Finnhub: Yahoo's own rule answers.
    const BarRequest seconds{us("AAPL"), Timeframe::S1, 5};
    // The test does not fix whether Yahoo accepts this timeframe. It only requires the same
    // outcome from both adapters, with the same error if there is one.
    auto own = yahoo_alone(seconds);
    auto got = run(keyed()->fetch_observed_bars(seconds));
    ASSERT_EQ(got.has_value(), own.has_value());
    if (!got) {
        EXPECT_EQ(got.error(), own.error());
    }
    EXPECT_EQ(fake.requests(FinnhubFake::kCandlePath).size(), std::size(cases));
}

// ---- search -----------------------------------------------------------------------------------

std::vector<std::string> ids(const std::vector<kx_model::SymbolInfo>& list) {
    std::vector<std::string> out;
    for (const auto& e : list)
        out.push_back(kx_model::to_string(e.id));
    return out;
}

TEST_F(FinnhubRest, SearchPutsLocalMatchesFirstThenTheProvidersAcceptedItems) {
    // BRK.B and AAPL:VI are left out although they are common stock, and the warrant goes because
    // of its type. An empty or absent type is accepted. "xyz " is trimmed and put in upper case,
    // which makes the later XYZ a duplicate, so the first description stays. The object in
    // "displaySymbol" must not spoil the reply.
    fake.set_search("AAPL", R"({"count":9,"result":[
        {"description":"APPLE INC","displaySymbol":"AAPL","symbol":"AAPL","type":"Common Stock"},
        {"description":"BERKSHIRE HATHAWAY","symbol":"BRK.B","type":"Common Stock"},
        {"description":"Apple Vienna","symbol":"AAPL:VI","type":"Common Stock"},
        {"description":"Apple warrant","symbol":"AAPLW","type":"Warrant"},
        {"description":"Xyz Holdings","symbol":"xyz ","type":"ADR"},
        {"description":"Xyz again","symbol":"XYZ","type":"ETF"},
        {"symbol":"NOTYPE","type":""},
        {"description":"","symbol":"JPM","displaySymbol":{"odd":true}},
        {"description":"Apple ETP","symbol":"AAPE","type":"ETP"}]})");
    auto found = run(keyed()->search_symbols(" aapl ", Market::Us));
    ASSERT_TRUE(found);
    EXPECT_EQ(ids(*found), (std::vector<std::string>{"US:NASDAQ:AAPL", "US:NASDAQ:XYZ", "US:NASDAQ:NOTYPE",
                                                     "US:NASDAQ:JPM", "US:NASDAQ:AAPE"}));
    // The provider sends "APPLE INC" for the same code; the local entry wins and its name is kept.
    EXPECT_EQ((*found)[0].display_name, "Apple Inc.");
    const auto& xyz = (*found)[1];
    EXPECT_EQ(xyz.display_name, "Xyz Holdings");
    EXPECT_EQ(xyz.base_asset, "XYZ");
    EXPECT_EQ(xyz.quote_asset, "USD");
    EXPECT_EQ(xyz.meta, kx_adapters::yahoo::us_meta());
    // With no description at all the code serves as the name, whereas the empty description of the
    // next item is kept empty.
    EXPECT_EQ((*found)[2].display_name, "NOTYPE");
    EXPECT_EQ((*found)[3].display_name, ""); // a seed NYSE code, listed as the provider gives it
}

TEST_F(FinnhubRest, SearchKeepsItsLocalMatchesWhateverTheProviderDoes) {
    const auto a = keyed();
    // Other markets, and a blank query, ask nothing.
    for (const Market m : {Market::Cn, Market::Crypto})
        EXPECT_TRUE(run(a->search_symbols("aapl", m))->empty());
    // A blank query lists the whole local catalogue. Its 36 entries are more than the thirty that
    // a real search is capped at, so that cap must not be applied here.
    auto all = run(a->search_symbols("   ", std::nullopt));
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 36u);
    EXPECT_EQ(fake.server().request_count(), 0u);

    // "apple" is only in a display name.
    const std::vector<std::string> local{"US:NASDAQ:AAPL"};
    // One bad item rejects the whole reply: AX is well formed, yet it must not show up beside the
    // local match. The rate limit is reported as a failure by other calls, but a search swallows
    // it.
    const struct {
        const char* what;
        testkit::HttpReply reply;
    } failures[] = {
        {"rate limited", FinnhubFake::status(429, 1)},
        {"server error", FinnhubFake::status(500)},
        {"an item without symbol",
         testkit::HttpReply::json(R"({"result":[{"symbol":"AX"},{"description":"x"}]})")},
        {"a null result", testkit::HttpReply::json(R"({"result":null})")},
        {"no result at all (the positional form)", testkit::HttpReply::json("[]")},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        fake.fail_next(FinnhubFake::kSearchPath, f.reply);
        auto found = run(keyed()->search_symbols("apple", std::nullopt));
        ASSERT_TRUE(found);
        EXPECT_EQ(ids(*found), local);
    }
    // Without a key the same local match comes back, and the count below shows that this search
    // added no request of its own.
    const auto without = base();
    EXPECT_EQ(ids(run(without->search_symbols("apple", Market::Us)).value()), local);
    EXPECT_EQ(fake.requests(FinnhubFake::kSearchPath).size(), std::size(failures));
}

TEST_F(FinnhubRest, SearchIsCappedAtThirtyAfterTheLocalMatches) {
    // The number of local matches is worked out from the catalogue with the search's own rule, an
    // X in the code or in the upper-cased name, so the test survives changes to the catalogue.
    std::size_t local = 0;
    for (const auto& e : base()->embedded_yahoo()->seed_catalog())
        if (e.id.code().find('X') != std::string::npos ||
            kx_model::unicode_upper(e.display_name).find('X') != std::string::npos)
            ++local;
    // Both bounds are needed: with no local match the order would not be tested, and with thirty
    // or more there would be no room for the provider's items that are indexed below.
    ASSERT_GT(local, 0u);
    ASSERT_LT(local, 30u);
    std::string items;
    // Forty items are enough to go over the cap whatever the local count is. The two-digit numbers
    // make the expected codes easy to compute.
    for (int i = 0; i < 40; ++i)
        items += fmt::format(R"({}{{"symbol":"ZZ{:02}","type":"Common Stock"}})", i ? "," : "", i);
    fake.set_search("X", R"({"result":[)" + items + "]}");
    auto found = run(keyed()->search_symbols("x", Market::Us));
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 30u);
    EXPECT_EQ((*found)[local].id.code(), "ZZ00");
    // The provider fills the 30 - local remaining places, counted from ZZ00. With 4 local matches,
    // for example, that would be 26 items and the last one ZZ25.
    EXPECT_EQ(found->back().id.code(), fmt::format("ZZ{:02}", 29 - local));
}

// ---- quotes -----------------------------------------------------------------------------------

TEST_F(FinnhubRest, NineQuotesGoInThreeChunksOfFourAtMost) {
    std::vector<SymbolId> symbols;
    for (int i = 0; i < 9; ++i) {
        const std::string code = fmt::format("S{}", i);
        symbols.push_back(us(code.c_str()));
        // S4 has no price and is left out; each reply waits so that a chunk's requests overlap.
        testkit::HttpReply r =
            testkit::HttpReply::json(i == 4 ? FinnhubFake::quote(0, 0, std::nullopt, 0)
                                            : FinnhubFake::quote(100 + i, 100, std::nullopt, 1'718'200'000));
        r.delay = 150ms;
        fake.set_quote(code, r);
    }
    auto got = run(keyed()->fetch_quote_snapshots(symbols));
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> codes;
    for (const auto& q : *got)
        codes.push_back(q.symbol.code());
    // Results follow the order of the request, not that of the replies, and S4 simply leaves a
    // gap.
    EXPECT_EQ(codes, (std::vector<std::string>{"S0", "S1", "S2", "S3", "S5", "S6", "S7", "S8"}));
    EXPECT_EQ(fake.requests(FinnhubFake::kQuotePath).size(), 9u);
    // Nine symbols go out as 4, 4 and 1. An exact 4 shows both that the requests of a chunk
    // overlap and that a chunk never grows larger.
    EXPECT_EQ(fake.max_in_flight(FinnhubFake::kQuotePath), 4u);

    EXPECT_TRUE(run(keyed()->fetch_quote_snapshots({}))->empty());
    // No key is not an error for quotes: the answer is an empty list, and the count stays at nine.
    auto without = run(base()->fetch_quote_snapshots(symbols));
    ASSERT_TRUE(without);
    EXPECT_TRUE(without->empty());
    EXPECT_EQ(fake.requests(FinnhubFake::kQuotePath).size(), 9u);
}

TEST_F(FinnhubRest, ARateLimitInAChunkFailsTheWholeCall) {
    std::vector<SymbolId> symbols;
    // S0 to S3 form the first chunk, with the 429 at S1 and, set below, a 503 at S2. S4 and S5
    // would be the second.
    for (int i = 0; i < 6; ++i) {
        const std::string code = fmt::format("S{}", i);
        symbols.push_back(us(code.c_str()));
        fake.set_quote(code, i == 1 ? FinnhubFake::status(429, 30)
                                    : testkit::HttpReply::json(FinnhubFake::quote(10, 9, 1, 1'718'200'000)));
    }
    // Another failure only leaves its symbol out.
    fake.set_quote("S2", FinnhubFake::status(503));
    // The rate limit outweighs everything else in its chunk: the good quotes of S0 and S3 are
    // given up too, and the caller sees one error.
    auto got = run(keyed()->fetch_quote_snapshots(symbols));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), DataHubError::rate_limited("us-finnhub"));
    EXPECT_EQ(fake.requests(FinnhubFake::kQuotePath).size(), 4u); // the second chunk never went out
    EXPECT_TRUE(keyed()->retry_after());
}

TEST_F(FinnhubRest, QuoteSnapshotsAndThePricesTheyRecord) {
    const std::int64_t t = 1'718'200'000;
    // A "dp" from the provider wins even where it disagrees with the prices, and 0 is a value, not
    // a gap. Only when it is missing is the change computed: (125 - 100) / 100 gives 25 percent. A
    // previous close of 0 or null leaves no change and no day basis, and a time that is null, zero
    // or negative gives no timestamp.
    const struct {
        const char* code;
        std::string body;
        std::optional<double> change;
        std::optional<std::int64_t> ts;
        std::optional<double> previous; // recorded, and the day basis
    } cases[] = {
        {"PLAIN", R"({"c":125,"pc":100,"t":1718200000})", 25.0, t * 1000, 100.0},
        {"GIVEN", R"({"c":125,"pc":100,"dp":-3.5,"t":1718200000})", -3.5, t * 1000, 100.0},
        {"ZERODP", R"({"c":125,"pc":100,"dp":0,"t":0})", 0.0, std::nullopt, 100.0},
        {"NOPREV", R"({"c":125,"pc":0,"t":-5})", std::nullopt, std::nullopt, std::nullopt},
        {"NULLS", R"({"c":125.5,"dp":null,"pc":null,"t":null,"extra":{"a":[1,2]}})", std::nullopt,
         std::nullopt, std::nullopt},
    };
    std::vector<SymbolId> symbols;
    for (const auto& c : cases) {
        fake.set_quote(c.code, c.body);
        symbols.push_back(us(c.code));
    }
    // No snapshot and nothing recorded: no price, an invalid body.
    const std::pair<const char*, const char*> dropped[] = {{"EMPTY", R"({"c":0,"pc":0,"t":0})"},
                                                           {"FLOATT", R"({"c":5,"pc":4,"t":1700000000.5})"},
                                                           {"TWICE", R"({"c":5,"c":6})"},
                                                           {"TEXT", R"({"c":"5"})"}};
    // FLOATT has a usable price, but its fractional time rejects the whole body, as do the
    // repeated "c" and the price sent as text.
    for (const auto& [code, body] : dropped) {
        fake.set_quote(code, body);
        symbols.push_back(us(code));
    }
    const auto a = keyed();
    auto got = run(a->fetch_quote_snapshots(symbols));
    ASSERT_TRUE(got) << got.error().message();
    // The dropped symbols were added last and results keep the request order, so index i below
    // still matches the table.
    ASSERT_EQ(got->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto& q = (*got)[i];
        SCOPED_TRACE(c.code);
        EXPECT_EQ(q.symbol, us(c.code));
        EXPECT_EQ(q.last, i == 4 ? 125.5 : 125.0);
        EXPECT_EQ(q.change_pct, c.change);
        EXPECT_EQ(q.ts, c.ts);
        EXPECT_EQ(q.volume, std::nullopt);
        EXPECT_EQ(q.source, kx_model::QuoteSource::Ticker);
        EXPECT_EQ(q.facts.provider, "");
        EXPECT_EQ(q.facts.session, kx_model::SessionKind::Regular);
        EXPECT_FALSE(q.facts.market_closed); // 10:31 on a Wednesday
        EXPECT_EQ(q.facts.regular, (kx_model::QuoteBasis{q.last, c.ts}));
        // The day basis carries the previous close without a time, because the quote's timestamp
        // belongs to the last price only.
        EXPECT_EQ(q.facts.day_base,
                  c.previous ? std::optional(kx_model::QuoteBasis{*c.previous, std::nullopt}) : std::nullopt);
        EXPECT_EQ(q.facts.extended_base, std::nullopt);
        // Taking a snapshot also records prices by code. Without a previous close the map has to
        // stay empty for that code, and must not hold a 0 that later looks like a real price.
        EXPECT_EQ(a->prices().previous_closes->find(c.code), c.previous);
        EXPECT_EQ(a->prices().regular_prices->find(c.code), q.last);
    }
    for (const auto& [code, body] : dropped) {
        EXPECT_EQ(a->prices().previous_closes->find(code), std::nullopt) << code;
        EXPECT_EQ(a->prices().regular_prices->find(code), std::nullopt) << code;
    }

    // At 21:00 New York the quote still says REGULAR, with the market closed.
    clock->set_utc_ms(ny(2024, 6, 12, 21, 0));
    auto late = run(a->fetch_quote_snapshots({us("PLAIN")}));
    ASSERT_TRUE(late);
    ASSERT_EQ(late->size(), 1u);
    EXPECT_EQ(late->front().facts.session, kx_model::SessionKind::Regular);
    EXPECT_TRUE(late->front().facts.market_closed);
}

// ---- the connection check ---------------------------------------------------------------------

TEST_F(FinnhubRest, TheProbeIsOneAaplQuote) {
    const auto a = keyed();
    // The reply is well-formed JSON with a price of 0. The probe has to treat it as a failure and
    // record nothing, since a measured latency alone would make the connection look usable.
    fake.set_quote("AAPL", R"({"c":0,"d":null,"dp":null,"h":0,"l":0,"o":0,"pc":0,"t":0})");
    auto empty = run(a->connection_latency());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), DataHubError::parse("Finnhub returned empty AAPL quote"));
    EXPECT_EQ(a->prices().regular_prices->find("AAPL"), std::nullopt);

    // Applies to the next request only, so the probe after it gets the regular AAPL reply again.
    fake.fail_next(FinnhubFake::kQuotePath, FinnhubFake::status(401));
    auto refused = run(a->connection_latency());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "upstream network error: Market API returned HTTP 401 Unauthorized");

    fake.set_quote("AAPL", FinnhubFake::quote(190.5, 188, std::nullopt, 1'718'200'000));
    auto took = run(a->connection_latency());
    ASSERT_TRUE(took) << took.error().message();
    // Recorded as a quote poll would: seen by every copy.
    const auto other = a->with_config("another", std::nullopt).value();
    const auto& prices = std::static_pointer_cast<fh::FinnhubUsAdapter>(other)->prices();
    EXPECT_EQ(prices.previous_closes->find("AAPL"), 188.0);
    EXPECT_EQ(prices.regular_prices->find("AAPL"), 190.5);
}

} // namespace
} // namespace finnhub_rest_test
