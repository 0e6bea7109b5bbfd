/*
 * Exercises the Yahoo US equities adapter: identity, timeframe mapping, history limits, chart
 * requests, error texts and trading sessions. Requests go to a loopback HTTP server, so a test
 * queues its replies first, then blocks on the adapter's task and inspects both the result and
 * what the server received. An adapter starts out unconfigured and refuses chart requests;
 * configuring it yields a copy that fetches. Decoding a chart also has a lasting effect, because
 * the trading periods it finds are remembered per symbol and change later answers about session
 * kinds and candle closes. Tests that need no server build the adapter with its built-in
 * endpoints.
 */
#include "kx_adapters/yahoo/adapter.hpp"
#include "kx_adapters/yahoo/sessions.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include "testkit/fake_clock.hpp"
#include "testkit/http_server.hpp"

#include "yahoo_test_util.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace y = kx_adapters::yahoo;
namespace rt = kx_datahub::rt;
using kx_datahub::DataHubError;
using kx_model::SessionKind;
using kx_model::SymbolId;
using kx_model::Timeframe;
using yahoo_test::chart_doc;
using yahoo_test::ny;
using yahoo_test::row;
using yahoo_test::us;
using Unit = kx_model::CustomTimeframeUnit;
using namespace std::chrono_literals;

namespace {

// The cast gives null when the adapter is of another type. Callers here dereference the result at
// once, so pass adapters that come from a Yahoo adapter's own with_config.
std::shared_ptr<y::YahooUsAdapter> as_yahoo(const kx_datahub::AdapterPtr& a) {
    return std::dynamic_pointer_cast<y::YahooUsAdapter>(a);
}

// GoogleTest builds a new fixture for every test, so queued replies, request indexes and the clock
// start afresh. Members are destroyed in reverse order: the clock reference goes first, then the
// server, and the runtime last.
class YahooAdapter : public ::testing::Test {
protected:
    // The adapter as registered, with the loopback server standing in for the public endpoint.
    std::shared_ptr<y::YahooUsAdapter> registered() {
        // Naming the loopback server as the built-in endpoint makes its URL the one that counts as
        // public in these tests. The WebSocket address is a placeholder on port 1.
        return y::YahooUsAdapter::create(y::YahooEndpoints{server.base_url(), "ws://127.0.0.1:1/"}, clock)
            .value();
    }
    // The hub's configured copy for the public endpoint.
    std::shared_ptr<y::YahooUsAdapter> public_adapter() {
        // Passing neither key nor endpoint selects the built-in endpoint. This step matters: the
        // adapter from registered() answers chart requests with a configuration error until it has
        // been through with_config.
        return as_yahoo(registered()->with_config(std::nullopt, std::nullopt).value());
    }

    // Blocks the test thread until the task is done, so a reply the task depends on must be pushed
    // to the server before this call.
    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(runtime, std::move(task));
    }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    testkit::HttpServer server;
    // Noon in New York on a Wednesday, inside the regular session. It falls on a whole minute,
    // which keeps the arithmetic of the retention test exact.
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(ny(2024, 6, 12, 12, 0));
};

} // namespace

// Pins the values that the hub and its cache rely on, and the difference between the adapter as
// made and its configured copy: the first is not on the public endpoint and offers no WebSocket,
// the second is and does.
TEST(YahooIdentity, BuiltInEndpointsAndIdentity) {
    const auto a = y::YahooUsAdapter::make();
    EXPECT_EQ(a->endpoints().query, "https://query1.finance.yahoo.com");
    EXPECT_EQ(a->id(), "us-equities");
    EXPECT_EQ(a->cache_id(), "us-equities");
    EXPECT_EQ(a->connection_group(), "us-equities");
    EXPECT_FALSE(a->uses_public_endpoint());
    EXPECT_TRUE(a->basis_current());
    EXPECT_EQ(a->subscription_base(us("AAPL"), Timeframe::M5), Timeframe::M5);

    const auto caps = a->capabilities();
    EXPECT_EQ(caps.id, "us-equities");
    // The two escapes are the UTF-8 bytes of a middle dot. The space after them also ends the
    // second escape, since a hex escape takes in as many hex digits as follow it.
    EXPECT_EQ(caps.display_name, "US equities \xC2\xB7 Yahoo Finance");
    EXPECT_EQ(caps.markets, std::vector<kx_model::Market>{kx_model::Market::Us});
    EXPECT_EQ(caps.preset_endpoint, "https://query1.finance.yahoo.com");
    EXPECT_EQ(caps.max_bars_per_request, 5000u);
    EXPECT_EQ(caps.rate_limit_capacity, 15.0);
    EXPECT_EQ(caps.rate_limit_refill_per_sec, 5.0);
    // The flags are joined with "or" under EXPECT_FALSE, so the line passes when all three are
    // false, but a failure does not say which one was set.
    EXPECT_FALSE(caps.supports_websocket || caps.requires_api_key || caps.enabled_by_default);
    EXPECT_TRUE(caps.supports_endpoint_config);
    EXPECT_EQ(a->rate_limiter()->capacity(), 15.0);

    // The hub's copy for the public endpoint keys the store's Yahoo cache.
    const auto pub = as_yahoo(a->with_config(std::nullopt, std::nullopt).value());
    EXPECT_TRUE(pub->uses_public_endpoint());
    // The endpoint is part of the cache id, which keeps bars from different endpoints under
    // different keys. The unconfigured adapter above has the bare id.
    EXPECT_EQ(pub->cache_id(), "us-equities@https://query1.finance.yahoo.com");
    EXPECT_TRUE(pub->capabilities().supports_websocket);
    EXPECT_TRUE(pub->traits().includes_overnight_bars && pub->traits().extended_volume_incomplete);

    // The preset must land in the same state as configuring with no arguments; a different cache
    // id would split one endpoint's bars over two caches.
    const auto preset = y::YahooUsAdapter::public_preset().value();
    EXPECT_TRUE(preset->uses_public_endpoint());
    EXPECT_EQ(preset->cache_id(), "us-equities@https://query1.finance.yahoo.com");

    // A bad built-in endpoint is a construction error, not a later failure.
    for (const char* bad : {"http://finance.example.com", "https://user@example.com", "not a url"}) {
        // The three inputs fail for different reasons: plain http to a host that is not loopback,
        // user information in the URL, and text that is no URL. The fixture's plain http address
        // passes because it is loopback.
        auto r = y::YahooUsAdapter::create(y::YahooEndpoints{bad, ""});
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind(), DataHubError::Kind::InvalidConfig);
        EXPECT_NE(r.error().message().find("Yahoo public endpoint"), std::string::npos);
    }
}

TEST_F(YahooAdapter, PublicEndpointIsAByteComparisonAfterNormalising) {
    const auto base = registered();
    const std::string url = server.base_url();
    struct Case {
        std::optional<std::string> key;
        std::optional<std::string> endpoint;
        bool is_public;
    } cases[] = {
        {std::nullopt, std::nullopt, true},
        {std::string(""), std::nullopt, true},
        {std::nullopt, "  " + url + "/ ", true},
        {std::nullopt, "HTTP://127.0.0.1:" + std::to_string(server.port()), true},
        {std::string("key"), std::nullopt, false},
        {std::nullopt, url + "/v1", false},
        {std::nullopt, "http://localhost:" + std::to_string(server.port()), false},
        {std::nullopt, std::string("https://query1.finance.yahoo.com"), false},
    };
    for (const auto& c : cases) {
        auto a = base->with_config(c.key, c.endpoint);
        ASSERT_TRUE(a) << a.error().message();
        EXPECT_EQ(as_yahoo(*a)->uses_public_endpoint(), c.is_public)
            << c.endpoint.value_or("-") << c.key.value_or("-");
        // WebSocket support follows the public flag, so a keyed or custom endpoint loses it
        // together with the public status.
        EXPECT_EQ((*a)->capabilities().supports_websocket, c.is_public);
    }
    // An address the user typed is rejected with the message meant for users, not with the one
    // about the built-in endpoint that create() gives.
    auto rejected = base->with_config(std::nullopt, std::string("http://example.com"));
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error(),
              DataHubError::invalid_config(std::string(kx_adapters::user_api::kEndpointMessage)));
}

// Two ways of copying with different sharing. A clone works on the same overnight ticks and quote
// block as its source; a copy made by with_config keeps the rate limiter but starts with empty
// caches, so data from one endpoint cannot show up under another.
TEST_F(YahooAdapter, CopiesShareTheBudgetButNotTheCaches) {
    const auto base = public_adapter();
    const auto id = us("AAPL");
    const std::int64_t night = ny(2024, 6, 12, 22, 0);
    // By the rules alone 22:00 is LunchBreak. One recorded tick is enough to turn it into
    // Overnight for this symbol, which makes the session kind a handy probe for whether two
    // adapters share their ticks.
    base->record_overnight_tick(id, night, 100, 1);
    ASSERT_EQ(base->session_kind(id, night), SessionKind::Overnight);

    const auto clone = base->clone();
    EXPECT_EQ(clone->session_kind(id, night), SessionKind::Overnight);
    // Written through the clone and read through the source. The tick is a minute after the first
    // and gives a second bar, so the count of 2 proves that the store is shared and was not copied
    // at the time of cloning.
    clone->record_overnight_tick(id, night + 60'000, 101, 1);
    EXPECT_EQ(base->overnight_bars(id).size(), 2u);
    EXPECT_EQ(clone->quote_blocked_until(), base->quote_blocked_until());

    const auto configured = as_yahoo(base->with_config(std::string("key"), server.base_url()).value());
    // Sharing the limiter keeps the request budget common to all copies; a limiter of its own
    // would let each reconfiguration start with a full bucket.
    EXPECT_EQ(configured->rate_limiter(), base->rate_limiter());
    EXPECT_EQ(configured->session_kind(id, night), SessionKind::LunchBreak); // the rules again
    EXPECT_TRUE(configured->overnight_bars(id).empty());
    EXPECT_NE(configured->quote_blocked_until(), base->quote_blocked_until());
}

// A mapping names the interval to ask Yahoo for, how far back it reaches in seconds, and whether
// bars must be combined. For example 5097600 s is 59 days. Minute frames use the coarsest of 1m,
// 5m and 15m that divides them: 45 minutes uses 15m, 10 uses 5m, 7 uses 1m. Custom frames carry
// the flag even when the interval already fits, as one custom day shows.
TEST(YahooTimeframes, MapAndPageSizes) {
    struct Case {
        Timeframe tf;
        std::optional<y::TimeframeMapping> mapping;
        // The hourly pages fit 640 divided by the hours, cut to a multiple of 40 and never below
        // 40: 3 hours gives 213, so 200; 5 hours gives 128, so 120; 23 hours gives 27, raised to
        // 40. At 24 hours the page is 5000 again. An unsupported timeframe still has a page size.
        std::uint32_t page;
    } cases[] = {
        {Timeframe::S1, std::nullopt, 5000},
        {Timeframe::M1, y::TimeframeMapping{"1m", 2592000, false}, 5000},
        {Timeframe::M3, y::TimeframeMapping{"1m", 2592000, true}, 5000},
        {Timeframe::M5, y::TimeframeMapping{"5m", 5097600, false}, 5000},
        {Timeframe::M15, y::TimeframeMapping{"15m", 5097600, false}, 5000},
        {Timeframe::M30, y::TimeframeMapping{"15m", 5097600, true}, 5000},
        {Timeframe::H1, y::TimeframeMapping{"60m", 62640000, false}, 640},
        {Timeframe::H2, y::TimeframeMapping{"60m", 62640000, true}, 320},
        {Timeframe::H4, y::TimeframeMapping{"60m", 62640000, true}, 160},
        {Timeframe::D1, y::TimeframeMapping{"1d", 630720000, false}, 5000},
        {Timeframe::W1, y::TimeframeMapping{"1wk", 788400000, false}, 5000},
        {Timeframe::Mo1, y::TimeframeMapping{"1mo", 946080000, false}, 5000},
        {Timeframe::custom(10, Unit::Second), std::nullopt, 5000},
        {Timeframe::custom(45, Unit::Minute), y::TimeframeMapping{"15m", 5097600, true}, 5000},
        {Timeframe::custom(10, Unit::Minute), y::TimeframeMapping{"5m", 5097600, true}, 5000},
        {Timeframe::custom(7, Unit::Minute), y::TimeframeMapping{"1m", 2592000, true}, 5000},
        {Timeframe::custom(3, Unit::Hour), y::TimeframeMapping{"60m", 62640000, true}, 200},
        {Timeframe::custom(5, Unit::Hour), y::TimeframeMapping{"60m", 62640000, true}, 120},
        {Timeframe::custom(23, Unit::Hour), y::TimeframeMapping{"60m", 62640000, true}, 40},
        {Timeframe::custom(24, Unit::Hour), y::TimeframeMapping{"60m", 62640000, true}, 5000},
        {Timeframe::custom(1, Unit::Day), y::TimeframeMapping{"1d", 630720000, true}, 5000},
        {Timeframe::custom(2, Unit::Week), y::TimeframeMapping{"1wk", 788400000, true}, 5000},
        {Timeframe::custom(3, Unit::Month), y::TimeframeMapping{"1mo", 946080000, true}, 5000},
    };
    const auto a = y::YahooUsAdapter::make();
    for (const auto& c : cases) {
        auto m = y::YahooUsAdapter::map_timeframe(c.tf);
        if (c.mapping) {
            ASSERT_TRUE(m) << c.tf;
            EXPECT_EQ(*m, *c.mapping) << c.tf;
            EXPECT_TRUE(a->validate_timeframe(c.tf)) << c.tf;
        } else {
            ASSERT_FALSE(m) << c.tf;
            EXPECT_EQ(m.error().message(),
                      fmt::format("provider 'us-equities' does not support timeframe {}", c.tf));
            // Validation must return the very error of the mapping, so callers see one message
            // whichever of the two they ask.
            EXPECT_EQ(a->validate_timeframe(c.tf).error(), m.error());
        }
        EXPECT_EQ(y::YahooUsAdapter::history_page_size_for(c.tf), c.page) << c.tf;
    }
    // A one-minute chart has a floor of 1920 bars: 300 is raised to it, 5000 stays as asked.
    // Five-minute charts have no such floor at 300.
    EXPECT_EQ(a->initial_chart_limit(Timeframe::M1, 300), 1920u);
    EXPECT_EQ(a->initial_chart_limit(Timeframe::M1, 5000), 5000u);
    EXPECT_EQ(a->initial_chart_limit(Timeframe::M5, 300), 300u);
}

// Walks through the sources of a boundary in turn: the fixed retention of an interval, a cached
// daily reference, and a fresh minute page. The caches are filled by hand, so no request is made.
TEST_F(YahooAdapter, HistoryBoundary) {
    const auto a = public_adapter();
    const auto id = us("AAPL");
    const std::int64_t now = clock->now_utc_ms();
    const std::int64_t day = 86'400'000;
    // Five-minute data reaches back 59 days, so 60 days is past the limit and 58 is within it.
    // Daily bars report no retention boundary even at 9000 days, and an unsupported timeframe
    // gives no answer instead of an error.
    EXPECT_EQ(a->history_boundary(id, Timeframe::M5, now - 60 * day), "retention");
    EXPECT_EQ(a->history_boundary(id, Timeframe::M5, now - 58 * day), std::nullopt);
    EXPECT_EQ(a->history_boundary(id, Timeframe::D1, now - 9000 * day), std::nullopt);
    EXPECT_EQ(a->history_boundary(id, Timeframe::S1, now - 9000 * day), std::nullopt);

    // The minute family: 30 days back, truncated to the minute, plus one minute.
    const std::int64_t now_s = now / 1000;
    // The clock stands at noon on 12 June, so this is 12:01 on 13 May. The comparison works in
    // whole seconds and includes the limit: 12:01:00.999 still counts as the boundary, 12:01:01 no
    // longer does.
    const std::int64_t earliest = ((now_s - 2'592'000) / 60) * 60 + 60;
    EXPECT_EQ(a->history_boundary(id, Timeframe::M1, earliest * 1000 + 999), "retention");
    EXPECT_EQ(a->history_boundary(id, Timeframe::M1, earliest * 1000 + 1000), std::nullopt);

    // A cached daily reference that starts at or after the request answers "start".
    auto reference = std::make_shared<kx_datahub::DailyReference>(
        kx_datahub::DailyReference::make({{now - 10 * day, 1, 1, 1, 1, 1}}, {}));
    // The reference's first bar is 10 days old. Asking for that bar or anything earlier means
    // nothing older exists, hence "start"; 9 days back is after the first bar, so older history
    // remains.
    a->daily_references()->value[id] = y::DailyReferenceEntry{0, clock->now_steady(), reference};
    EXPECT_EQ(a->history_boundary(id, Timeframe::D1, now - 10 * day), "start");
    EXPECT_EQ(a->history_boundary(id, Timeframe::D1, now - 11 * day), "start");
    EXPECT_EQ(a->history_boundary(id, Timeframe::D1, now - 9 * day), std::nullopt);
    EXPECT_EQ(a->daily_reference(id), reference);

    // A fresh minute page that reaches Yahoo's earliest minute.
    auto page = std::make_shared<y::MinutePage>();
    page->symbol = id;
    // Without this flag the first bar of a page says nothing about where the data ends; with it,
    // that bar's time becomes the boundary.
    page->reaches_start = true;
    page->fetched_at = clock->now_steady();
    page->bars = {{now - 5 * day, 1, 1, 1, 1, 1}};
    a->minute_pages()->value.push_back(page);
    const auto other = us("MSFT");
    // A copy for a second symbol, identical otherwise, so that the discard at the end can show it
    // removes pages by symbol.
    auto other_page = std::make_shared<y::MinutePage>(*page);
    other_page->symbol = other;
    a->minute_pages()->value.push_back(other_page);
    EXPECT_EQ(a->history_boundary(id, Timeframe::M1, now - 5 * day), "retention");
    // One millisecond after the page's first bar there is still a bar to load, so no boundary is
    // reported. The page also has no say for five-minute bars, though the time is the same.
    EXPECT_EQ(a->history_boundary(id, Timeframe::M1, now - 5 * day + 1), std::nullopt);
    EXPECT_EQ(a->history_boundary(id, Timeframe::M5, now - 5 * day), std::nullopt);
    // The page counts as stale at an age of exactly 300 seconds. The request time was fixed before
    // the clock moved, so age is the one thing that changes the answer.
    clock->advance(300s);
    EXPECT_EQ(a->history_boundary(id, Timeframe::M1, now - 5 * day), std::nullopt); // stale page

    // Discarding for five-minute bars must leave minute pages alone; discarding for one-minute
    // bars drops this symbol's page and keeps the other's.
    a->discard_incomplete_history(id, Timeframe::M5);
    EXPECT_EQ(a->minute_pages()->value.size(), 2u);
    a->discard_incomplete_history(id, Timeframe::M1);
    ASSERT_EQ(a->minute_pages()->value.size(), 1u);
    EXPECT_EQ(a->minute_pages()->value.front()->symbol, other);
}

TEST_F(YahooAdapter, ChartRequests) {
    const auto a = public_adapter();
    const std::int64_t t = ny(2024, 6, 11, 9, 30);
    server.push(testkit::HttpReply::json(chart_doc("1d", {row(t, 1, 2, 0.5, 1.5, 10)})));
    // The symbol is escaped, so its space becomes %20, while the query goes out untouched: its %2C
    // must not be escaped a second time.
    auto doc =
        run(a->fetch_chart_json("BRK B", "interval=1d&period1=0&period2=1718200000&events=div%2Csplits"));
    ASSERT_TRUE(doc) << doc.error().message();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target,
              "/v8/finance/chart/BRK%20B?interval=1d&period1=0&period2=1718200000&events=div%2Csplits");
    EXPECT_EQ(server.requests()[0].header("Authorization"), std::nullopt);

    // The whole-history daily request waits longer than every other chart request.
    struct Timeouts {
        // The long timeout needs both a daily interval and a start of zero. A daily request for a
        // five-day range and a minute request from zero each meet one condition and keep 25
        // seconds.
        const char* query;
        std::chrono::milliseconds timeout;
    } timeouts[] = {
        {"interval=1d&period1=0&period2=5&events=div%2Csplits", 90s},
        {"interval=1d&range=5d&events=div%2Csplits", 25s},
        {"interval=1m&period1=0", 25s},
        {"interval=1m&period1=10&period2=20&includePrePost=true", 25s},
    };
    for (const auto& c : timeouts) {
        // Builds the request without sending it. The server has therefore still seen one request
        // after the loop, and the keyed one below is at index 1.
        auto req = a->chart_request("AAPL", c.query);
        ASSERT_TRUE(req);
        EXPECT_EQ(req->timeout, c.timeout) << c.query;
        EXPECT_EQ(req->url, server.base_url() + "/v8/finance/chart/AAPL?" + c.query);
    }

    // A keyed endpoint sends the key as a bearer token.
    const auto keyed = as_yahoo(a->with_config(std::string("k1"), server.base_url() + "/api").value());
    server.push(testkit::HttpReply::json(chart_doc("1d", {})));
    ASSERT_TRUE(run(keyed->fetch_chart_json("^GSPC", "interval=1d&range=5d")));
    EXPECT_EQ(server.requests()[1].target, "/api/v8/finance/chart/%5EGSPC?interval=1d&range=5d");
    EXPECT_EQ(server.requests()[1].header("Authorization"), "Bearer k1");
}

TEST_F(YahooAdapter, ChartRequestFailures) {
    const auto a = public_adapter();
    // Each reply fails at a different stage: the HTTP status, text that is no JSON, valid JSON
    // without the needed data, and JSON that breaks off. The parse errors carry line and column,
    // so a change to a body also changes its expected message.
    struct Case {
        testkit::HttpReply reply;
        std::string message;
    } cases[] = {
        {testkit::HttpReply{.status = 503},
         "upstream network error: Market API returned HTTP 503 Service Unavailable"},
        {testkit::HttpReply::json("<html><body>busy</body></html>"),
         "upstream parse error: Invalid market data (Syntax at 1:1)"},
        {testkit::HttpReply::json(R"({"chart":{"result":[{"meta":{}}]}})"),
         "upstream parse error: Invalid market data (Data at 1:30)"},
        {testkit::HttpReply::json(R"({"chart":)"), "upstream parse error: Invalid market data (Eof at 1:9)"},
    };
    for (auto& c : cases) {
        server.push(c.reply);
        auto r = run(a->fetch_chart_json("AAPL", "interval=1d&range=5d"));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }

    // 429: rate limited by this provider, and the shared bucket backs off for every copy.
    server.push(testkit::HttpReply{.status = 429, .headers = {{"Retry-After", "7"}}});
    // Comes after the other failures because it leaves the shared limiter backing off, which would
    // affect later requests through the same adapter.
    auto limited = run(a->fetch_chart_json("AAPL", "interval=1d&range=5d"));
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error(), DataHubError::rate_limited("us-equities"));
    const auto registered_limiter = a->rate_limiter();
    ASSERT_TRUE(registered_limiter->retry_after());
    // The server asked for 7 seconds; the looser bound of 5 allows for time that passes before the
    // check.
    EXPECT_GT(*registered_limiter->retry_after(), 5s);
    EXPECT_TRUE(a->retry_after());

    // Unconfigured: no request at all.
    const std::size_t before = server.request_count();
    auto unconfigured = run(registered()->fetch_chart_json("AAPL", "interval=1d&range=5d"));
    ASSERT_FALSE(unconfigured);
    EXPECT_EQ(unconfigured.error(),
              DataHubError::invalid_config("Set your market API address in Data sources."));
    EXPECT_EQ(server.request_count(), before);
}

// The HTTP probe asks for a small daily chart and judges its content as well as its arrival: a
// well-formed answer without bars, or for another interval, is a failure.
TEST_F(YahooAdapter, Probes) {
    const auto a = public_adapter();
    const std::int64_t t = ny(2024, 6, 11, 9, 30);
    server.push(testkit::HttpReply::json(chart_doc("1d", {row(t, 1, 2, 0.5, 1.5, 10)})));
    auto ok = run(a->connection_latency());
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(server.requests().back().target, "/v8/finance/chart/AAPL?interval=1d&range=5d");

    server.push(testkit::HttpReply::json(chart_doc("1d", {})));
    auto empty = run(a->connection_latency());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), DataHubError::parse("No Yahoo chart data"));

    // This reply has no rows either, yet the error names the interval, so the interval is checked
    // before the bars are.
    server.push(testkit::HttpReply::json(chart_doc("5d", {})));
    auto wrong = run(a->connection_latency());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), DataHubError::parse("Yahoo returned 5d for requested 1d"));

    auto unconfigured = run(registered()->connection_latency());
    ASSERT_FALSE(unconfigured);
    EXPECT_EQ(unconfigured.error().kind(), DataHubError::Kind::InvalidConfig);

    const std::size_t before = server.request_count();
    // Neither an unconfigured nor a keyed adapter has a WebSocket to probe. The request count
    // taken before the loop shows that both fail without falling back to HTTP.
    for (const auto& other :
         {registered(), as_yahoo(a->with_config(std::string("k"), std::nullopt).value())}) {
        auto ws = run(other->websocket_latency());
        ASSERT_FALSE(ws);
        EXPECT_EQ(ws.error(), DataHubError::invalid_config("No WebSocket health endpoint"));
    }
    EXPECT_EQ(server.request_count(), before);
}

TEST_F(YahooAdapter, IntradayDecodingRemembersPeriods) {
    const auto a = public_adapter();
    const auto id = us("AAPL");
    const std::int64_t open = ny(2024, 6, 12, 9, 30);
    const std::int64_t early = ny(2024, 6, 12, 13, 0);
    // The fragment starts with a comma because it is appended to the fields of the chart's meta
    // object. Times are in seconds there, hence the divisions. It describes an early close:
    // regular trading from 09:30 to 13:00, then post until 17:00.
    const std::string meta =
        fmt::format(R"(,"regularMarketTime":{},"currentTradingPeriod":{{"regular":{{"start":{},"end":{}}},)"
                    R"("post":{{"start":{},"end":{}}}}})",
                    ny(2024, 6, 12, 14, 0) / 1000, open / 1000, early / 1000, early / 1000,
                    ny(2024, 6, 12, 17, 0) / 1000);
    auto doc =
        y::read_chart(chart_doc("5m", {row(open, 1, 1, 1, 1, 1), row(open + 300'000, 1, 1, 1, 1, 1)}, meta));
    ASSERT_TRUE(doc);
    auto decoded = a->decode_intraday(id, "5m", *doc);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->bars.size(), 2u);
    EXPECT_EQ(decoded->observed_until, ny(2024, 6, 12, 14, 0)); // the meta's time is later than the last bar
    EXPECT_EQ(decoded->periods.size(), 2u);

    // Remembered: the early close and the post period answer for this symbol only.
    EXPECT_EQ(a->session_kind(id, ny(2024, 6, 12, 14, 0)), SessionKind::Post);
    // The same instant for a symbol that was never charted follows the ordinary rules, where 14:00
    // is still regular trading.
    EXPECT_EQ(a->session_kind(us("MSFT"), ny(2024, 6, 12, 14, 0)), SessionKind::Regular);
    // 12:58 plus five minutes would be 13:03, but the remembered early close cuts the candle at
    // 13:00. The daily candle ends there too.
    EXPECT_EQ(a->candle_close_time(id, Timeframe::M5, ny(2024, 6, 12, 12, 58)), early);
    EXPECT_EQ(a->candle_close_time(id, Timeframe::D1, open), early);

    // Without a bar the meta's time alone; without either, nothing.
    auto bare = y::read_chart(chart_doc("5m", {}, fmt::format(R"(,"regularMarketTime":{})", 1'700'000'000)));
    EXPECT_EQ(a->decode_intraday(id, "5m", *bare)->observed_until, 1'700'000'000'000);
    auto nothing = y::read_chart(chart_doc("5m", {}));
    EXPECT_EQ(a->decode_intraday(id, "5m", *nothing)->observed_until, std::nullopt);
    // The interval is checked against the chart's meta, so a mismatch is an error even when the
    // chart has no bars.
    auto wrong = a->decode_intraday(id, "15m", *nothing);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), DataHubError::parse("Yahoo returned 5m for requested 15m"));
}

TEST(YahooSessionsOfAdapter, KindsCloseTimesAndObservedPeriods) {
    const auto a = y::YahooUsAdapter::make();
    const auto id = us("AAPL");
    // Never charted: the rules.
    EXPECT_EQ(a->session_kind(id, ny(2024, 6, 12, 3, 0)), SessionKind::LunchBreak);
    EXPECT_EQ(a->session_kind(id, ny(2024, 6, 12, 5, 0)), SessionKind::Pre);
    // With nothing observed the result is an empty calendar, which callers can tell from a
    // failure.
    EXPECT_EQ(a->observed_sessions(id, 0, 1), kx_datahub::SessionCalendar{});

    const std::int64_t open = ny(2024, 6, 12, 9, 30);
    const std::int64_t close = ny(2024, 6, 12, 16, 0);
    const std::int64_t night = ny(2024, 6, 12, 20, 0);
    const std::int64_t morning = ny(2024, 6, 13, 4, 0);
    // Each kind holds a list of lists of periods. The overnight one runs from 20:00 to 04:00, so
    // it crosses midnight and belongs to two calendar dates.
    const std::string meta = fmt::format(
        R"(,"tradingPeriods":{{"regular":[[{{"start":{},"end":{}}}]],"overnight":[[{{"start":{},"end":{}}}]]}})",
        open / 1000, close / 1000, night / 1000, morning / 1000);
    a->remember_sessions(id, y::read_chart(chart_doc("5m", {}, meta)).value());
    EXPECT_EQ(a->session_kind(id, ny(2024, 6, 12, 22, 0)), SessionKind::Overnight);

    // The close is the start plus the length, cut at the end of the observed period: 15:58 gives
    // 16:00, 15:50 gives 15:55. Midnight does not cut, as 23:30 plus an hour gives 00:30. For a
    // symbol without observed periods nothing is cut, so 15:58 gives 16:03.
    EXPECT_EQ(a->candle_close_time(id, Timeframe::M5, ny(2024, 6, 12, 15, 58)), close);
    EXPECT_EQ(a->candle_close_time(id, Timeframe::M5, ny(2024, 6, 12, 15, 50)), ny(2024, 6, 12, 15, 55));
    EXPECT_EQ(a->candle_close_time(id, Timeframe::H1, ny(2024, 6, 12, 23, 30)), ny(2024, 6, 13, 0, 30));
    EXPECT_EQ(a->candle_close_time(id, Timeframe::D1, open), close);
    EXPECT_EQ(a->candle_close_time(us("MSFT"), Timeframe::M5, ny(2024, 6, 12, 15, 58)),
              ny(2024, 6, 12, 16, 3));

    // [t, t]: a period that started up to a day before and runs at t is in; one ending at t is not.
    EXPECT_EQ(a->observed_sessions(id, morning - 1, morning - 1),
              (kx_datahub::SessionCalendar{{night, {morning, SessionKind::Overnight}}}));
    EXPECT_EQ(a->observed_sessions(id, morning, morning), kx_datahub::SessionCalendar{});
    EXPECT_EQ(a->observed_sessions(id, close - 1, close - 1),
              (kx_datahub::SessionCalendar{{open, {close, SessionKind::Regular}}}));
    // A period that starts exactly at the end of the range is included, so the overnight one
    // counts beside the regular one.
    EXPECT_EQ(a->observed_sessions(id, open, night).value().size(), 2u);
    // The search looks back before the start of the range, so the smallest possible start checks
    // that the subtraction does not wrap around. The regular period, starting at the range's end,
    // is still found.
    EXPECT_EQ(a->observed_sessions(id, std::numeric_limits<std::int64_t>::min(), open).value().size(), 1u);
}

// A recorded-shape five-minute chart with extended hours, served by the loopback endpoint.
TEST_F(YahooAdapter, ServedIntradayChartDecodesEndToEnd) {
    std::ifstream in(std::string(::nuvor_testing::source_path("kx-adapters/tests/data")) +
                     "/yahoo/aapl_5m_extended.json");
    ASSERT_TRUE(in);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    server.push(testkit::HttpReply::json(body));

    const auto a = public_adapter();
    const auto id = us("AAPL");
    const std::int64_t from = ny(2024, 6, 12, 4, 0);
    const std::int64_t to = ny(2024, 6, 12, 20, 0);
    // The fixture works in milliseconds and Yahoo's query in seconds. The served body is fixed, so
    // the range affects the request target and not the bars that come back.
    const std::string query = fmt::format(
        "interval=5m&period1={}&period2={}&includePrePost=true&events=div%2Csplits", from / 1000, to / 1000);
    auto doc = run(a->fetch_chart_json(id.code(), query));
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(server.requests().back().target, "/v8/finance/chart/AAPL?" + query);

    auto decoded = a->decode_intraday(id, "5m", *doc);
    ASSERT_TRUE(decoded) << decoded.error().message();
    // 04:05 has no prices, 09:37 is off the grid, 20:00 lies in no period, and the repeated
    // 09:35 row loses to the first one.
    EXPECT_EQ(decoded->bars,
              (std::vector<kx_model::Bar>{
                  {ny(2024, 6, 12, 4, 0), 212.1, 212.3, 212.0, 212.2, 1200},
                  {ny(2024, 6, 12, 9, 30), 213.37000274658203, 214.0, 213.1, 213.8000030517578, 2100000},
                  {ny(2024, 6, 12, 9, 35), 213.8, 214.2, 213.5, 214.1, 900000},
                  {ny(2024, 6, 12, 15, 55), 212.9, 213.2, 212.8, 213.07, 1500000},
                  {ny(2024, 6, 12, 16, 0), 213.07, 213.3, 213.0, 213.1, 0},
                  {ny(2024, 6, 12, 19, 55), 213.5, 213.5, 213.4, 213.45, 300},
              }));
    // The value is the opening time of the last bar that was kept; the rejected 20:00 row does not
    // push it later.
    EXPECT_EQ(decoded->observed_until, ny(2024, 6, 12, 19, 55));
    EXPECT_EQ(decoded->periods,
              (y::PeriodMap{{from, {ny(2024, 6, 12, 9, 30), SessionKind::Pre}},
                            {ny(2024, 6, 12, 9, 30), {ny(2024, 6, 12, 16, 0), SessionKind::Regular}},
                            {ny(2024, 6, 12, 16, 0), {to, SessionKind::Post}}}));
    EXPECT_EQ(a->session_kind(id, ny(2024, 6, 12, 16, 30)), SessionKind::Post);
    // The last remembered period ends at 20:00 and no overnight tick was recorded, so half an hour
    // later no session applies. The 19:55 candle ends exactly with that period.
    EXPECT_EQ(a->session_kind(id, ny(2024, 6, 12, 20, 30)), SessionKind::LunchBreak);
    EXPECT_EQ(a->candle_close_time(id, Timeframe::M5, ny(2024, 6, 12, 19, 55)), to);
}
