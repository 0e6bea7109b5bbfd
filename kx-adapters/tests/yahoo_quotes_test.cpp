// Quote snapshots over loopback HTTP: the two routes, batching, the quote endpoint's pause,
// and the conversions of quote rows, spark items and spark series.

#include "kx_adapters/yahoo/adapter.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include "testkit/fake_clock.hpp"
#include "testkit/http_server.hpp"

#include "yahoo_test_util.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace y = kx_adapters::yahoo;
namespace rt = kx_datahub::rt;
using kx_datahub::DataHubError;
using kx_model::QuoteBasis;
using kx_model::QuoteSnapshot;
using kx_model::QuoteSource;
using kx_model::SessionKind;
using kx_model::SymbolId;
using yahoo_test::ny;
using yahoo_test::us;

namespace {

// The tests count in milliseconds while the JSON holds seconds. A fraction of a second is lost, so
// times to be read back must be whole seconds.
std::int64_t secs(std::int64_t ms) {
    return ms / 1000;
}

// A quote row; `extra` holds further members (leading comma included).
std::string row(const std::string& symbol, const std::string& extra) {
    // A doubled brace in these format strings prints as one.
    return fmt::format(R"({{"symbol":"{}"{}}})", symbol, extra);
}

std::string quotes(const std::vector<std::string>& rows) {
    return fmt::format(R"({{"quoteResponse":{{"result":[{}],"error":null}}}})", fmt::join(rows, ","));
}

// One public spark series of one-minute (or other) points.
std::string series(const std::string& symbol, const std::string& granularity,
                   const std::vector<std::pair<std::int64_t, double>>& points, const std::string& meta) {
    // `timestamp` and `close` are two parallel arrays matched by index. Points are given in
    // milliseconds, and `meta` brings its own leading comma.
    std::vector<std::string> ts, cs;
    for (const auto& [t, c] : points) {
        ts.push_back(std::to_string(secs(t)));
        cs.push_back(fmt::format("{}", c));
    }
    return fmt::format(
        R"({{"symbol":"{}","response":[{{"meta":{{"symbol":"{}","dataGranularity":"{}"{}}},"timestamp":[{}],)"
        R"("indicators":{{"quote":[{{"close":[{}]}}]}}}}]}})",
        symbol, symbol, granularity, meta, fmt::join(ts, ","), fmt::join(cs, ","));
}

std::string spark(const std::vector<std::string>& series) {
    return fmt::format(R"({{"spark":{{"result":[{}],"error":null}}}})", fmt::join(series, ","));
}

// The trading periods of one New York day with extended hours.
std::string periods_of(int y, unsigned m, unsigned d) {
    // The periods touch one another, 04:00 to 9:30 to 16:00 to 20:00, so a time after 20:00 falls
    // in none of them.
    return fmt::format(
        R"(,"currentTradingPeriod":{{"pre":{{"start":{},"end":{}}},"regular":{{"start":{},"end":{}}},)"
        R"("post":{{"start":{},"end":{}}}}})",
        secs(ny(y, m, d, 4, 0)), secs(ny(y, m, d, 9, 30)), secs(ny(y, m, d, 9, 30)), secs(ny(y, m, d, 16, 0)),
        secs(ny(y, m, d, 16, 0)), secs(ny(y, m, d, 20, 0)));
}

std::string symbols_of(const testkit::RecordedRequest& r) {
    // 8 is the length of "symbols=", which must be in the target. When no '&' follows, the count
    // passed to `substr` is huge and the list runs to the end of the target.
    const auto at = r.target.find("symbols=") + 8;
    return r.target.substr(at, r.target.find('&', at) - at);
}

// Each test gets its own server, runtime and clock, so queued replies and recorded requests do not
// mix. The helpers build one adapter per route: the custom one tries the quote endpoint and asks
// spark for what is missing, while the public one goes to spark.
class YahooQuotes : public ::testing::Test {
protected:
    // Custom route: the loopback server is a custom endpoint.
    std::shared_ptr<y::YahooUsAdapter> custom() {
        // The default endpoints are replaced by the base URL given to `with_config`; that override
        // is what makes the route custom.
        auto a = y::YahooUsAdapter::create(y::YahooEndpoints{}, clock).value();
        return std::dynamic_pointer_cast<y::YahooUsAdapter>(
            a->with_config(std::nullopt, http.base_url()).value());
    }
    // Public route: the loopback server stands in for the public endpoint.
    std::shared_ptr<y::YahooUsAdapter> public_route() {
        // Here the loopback address is built in as the endpoint and `with_config` overrides
        // nothing, so the adapter treats it as the public one. The stream address is a filler:
        // these tests fetch quotes and open no stream.
        auto a =
            y::YahooUsAdapter::create(y::YahooEndpoints{http.base_url(), "ws://127.0.0.1:1"}, clock).value();
        return std::dynamic_pointer_cast<y::YahooUsAdapter>(
            a->with_config(std::nullopt, std::nullopt).value());
    }
    // Blocks the test until the fetch has finished, so the requests it made can be inspected right
    // after.
    kx_datahub::HubResult<std::vector<QuoteSnapshot>> fetch(y::YahooUsAdapter& a, std::vector<SymbolId> s) {
        return rt::block_on(runtime, a.fetch_quote_snapshots(std::move(s)));
    }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    testkit::HttpServer http;
    // Noon on a Tuesday, inside regular hours. Tests about later sessions move the clock first.
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(ny(2025, 3, 4, 12, 0));
};

} // namespace

TEST_F(YahooQuotes, EmptyListSendsNothing) {
    auto r = fetch(*custom(), {});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(http.request_count(), 0u);
}

TEST_F(YahooQuotes, BatchesOfTwentyInInputOrder) {
    std::vector<SymbolId> symbols;
    for (int i = 0; i < 45; ++i)
        symbols.push_back(us(fmt::format("S{:02}", i).c_str()));
    // Prices each ticker found in the request, so none is left over for a spark request.
    http.set_handler([](const testkit::RecordedRequest& r) {
        std::vector<std::string> rows;
        std::string list = symbols_of(r);
        // The last ticker has no comma after it: `comma` then equals the size, and the next `at`
        // is one past it, which ends the loop.
        for (std::size_t at = 0; at <= list.size();) {
            const auto comma = std::min(list.find(',', at), list.size());
            rows.push_back(row(list.substr(at, comma - at), R"(,"regularMarketPrice":10)"));
            at = comma + 1;
        }
        return testkit::HttpReply::json(quotes(rows));
    });
    auto r = fetch(*custom(), symbols);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 45u);
    EXPECT_EQ(r->front().symbol, symbols.front());
    EXPECT_EQ(r->back().symbol, symbols.back());
    const auto reqs = http.requests();
    ASSERT_EQ(reqs.size(), 3u); // every ticker answered: no spark request
    std::vector<std::size_t> sizes;
    for (const auto& q : reqs) {
        // `rfind` with position 0 can match at the start alone, so this is a prefix test.
        EXPECT_EQ(q.target.rfind("/v7/finance/quote?symbols=", 0), 0u) << q.target;
        const auto list = symbols_of(q);
        sizes.push_back(static_cast<std::size_t>(std::count(list.begin(), list.end(), ',')) + 1);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 5}));
    EXPECT_EQ(symbols_of(reqs[2]), "S40,S41,S42,S43,S44");
}

TEST_F(YahooQuotes, QuoteRowConversions) {
    const std::int64_t t100 = ny(2025, 3, 4, 10, 0);
    const std::int64_t t200 = t100 + 200'000;
    const std::int64_t t150 = t100 + 150'000;
    const std::int64_t t250 = t100 + 250'000;
    // The price with the latest time wins. In PREX the pre-market time is 200 s after the regular
    // one and the post-market time 150 s, so 101 is taken; in POST the post-market time is 250 s
    // after, so 102 is.
    const auto times = [&](std::int64_t pre, std::int64_t post) {
        return fmt::format(
            R"(,"regularMarketPrice":100,"regularMarketTime":{},"regularMarketPreviousClose":80,)"
            R"("preMarketPrice":101,"preMarketTime":{},"postMarketPrice":102,"postMarketTime":{})",
            secs(t100), secs(pre), secs(post));
    };
    http.push(testkit::HttpReply::json(quotes({
        row("PREX", times(t200, t150)),
        row("POST", times(t200, t250) + R"(,"marketState":"CLOSED","exchangeDataDelayedBy":15)"),
        row("NOTM",
            R"(,"regularMarketPrice":100,"preMarketPrice":101,"preMarketTime":99999999999,"marketState":"closed")"),
        row("ZERO", R"(,"regularMarketPrice":0)"),
        row("case", R"(,"regularMarketPrice":5)"),
    })));
    // The answer to the spark request for the two rows that were not usable. It is empty, so five
    // symbols asked for give three snapshots and no error.
    http.push(testkit::HttpReply::json("{}"));
    auto r = fetch(*custom(), {us("PREX"), us("POST"), us("NOTM"), us("ZERO"), us("CASE")});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 3u);
    const QuoteSnapshot& pre = (*r)[0];
    EXPECT_EQ(pre.last, 101);
    EXPECT_EQ(pre.ts, t200);
    EXPECT_EQ(pre.facts.session, SessionKind::Pre);
    // (100 - 80) / 80 is 25 %, although the last price is 101.
    EXPECT_DOUBLE_EQ(pre.change_pct.value(), 25.0); // the regular session's change
    EXPECT_EQ(pre.facts.regular, (QuoteBasis{100, t100}));
    EXPECT_EQ(pre.facts.extended_base, (QuoteBasis{100, t100}));
    EXPECT_EQ(pre.facts.day_base, (QuoteBasis{80, std::nullopt}));
    EXPECT_EQ(pre.source, QuoteSource::Ticker);
    EXPECT_FALSE(pre.facts.market_closed);
    const QuoteSnapshot& post = (*r)[1];
    EXPECT_EQ(post.last, 102);
    EXPECT_EQ(post.facts.session, SessionKind::Post);
    EXPECT_TRUE(post.facts.market_closed);
    EXPECT_EQ(post.facts.delay_minutes, 15u);
    const QuoteSnapshot& plain = (*r)[2];
    // Without a regular time the pre-market price does not take over, even with a time far ahead:
    // the last price stays 100 and has no time.
    EXPECT_EQ(plain.last, 100);
    EXPECT_FALSE(plain.ts);
    EXPECT_EQ(plain.facts.session, SessionKind::Regular);
    EXPECT_FALSE(plain.facts.extended_base);
    EXPECT_FALSE(plain.facts.market_closed); // "closed" is not "CLOSED"
    // The unpriced and the wrongly cased rows go to the spark request.
    const auto reqs = http.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The custom route asks for five-minute points from the v8 path, with the leftover tickers in
    // the order of the call.
    EXPECT_EQ(reqs[1].target, "/v8/finance/spark?symbols=ZERO,CASE&range=1d&interval=5m&includePrePost=true");
}

TEST_F(YahooQuotes, QuotePauseAfterAFailureIsSharedByClones) {
    auto a = custom();
    // A 404 from the quote endpoint does not fail the call. It starts the pause, and the same call
    // goes on to the spark request.
    http.push(testkit::HttpReply::json("gone", 404));
    http.push(testkit::HttpReply::json(R"({"AAPL":{"timestamp":[],"close":[]}})"));
    auto r = fetch(*a, {us("AAPL")});
    ASSERT_TRUE(r) << r.error().message();
    // The end of the pause is kept in seconds, not milliseconds.
    EXPECT_EQ(a->quote_blocked_until()->load(), clock->now_utc_ms() / 1000 + 300);
    // Within 300 s every call, of any clone, goes straight to the spark request.
    clock->advance(std::chrono::seconds(299));
    http.push(testkit::HttpReply::json("{}"));
    // The clone sends no quote request either, because it reads the same pause value as the
    // adapter it came from.
    ASSERT_TRUE(fetch(*a->clone(), {us("AAPL")}));
    // A configured copy starts without the pause.
    auto fresh =
        std::dynamic_pointer_cast<y::YahooUsAdapter>(a->with_config(std::nullopt, http.base_url()).value());
    EXPECT_EQ(fresh->quote_blocked_until()->load(), 0);
    // 299 + 1 = 300 s: at the very second stored, the pause is over and the quote endpoint is
    // asked again.
    clock->advance(std::chrono::seconds(1));
    http.push(testkit::HttpReply::json(quotes({row("AAPL", R"(,"regularMarketPrice":3)")})));
    auto back = fetch(*a, {us("AAPL")});
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1u);
    std::vector<std::string> paths;
    for (const auto& q : http.requests())
        paths.push_back(q.target.substr(0, q.target.find('?')));
    // The last quote request has no spark request after it, since its answer covered the one
    // ticker.
    EXPECT_EQ(paths, (std::vector<std::string>{"/v7/finance/quote", "/v8/finance/spark", "/v8/finance/spark",
                                               "/v7/finance/quote"}));
}

TEST_F(YahooQuotes, RateLimitFailsTheCallAndDropsEarlierBatches) {
    std::vector<SymbolId> symbols;
    // 25 symbols make a batch of 20 and one of 5, so three requests are expected: quote and spark
    // for the first batch, then quote for the second.
    for (int i = 0; i < 25; ++i)
        symbols.push_back(us(fmt::format("R{:02}", i).c_str()));
    http.push(testkit::HttpReply::json(quotes({row("R00", R"(,"regularMarketPrice":1)")})));
    http.push(testkit::HttpReply::json("{}")); // the spark for the other 19
    // Unlike the 404, a 429 is not followed by a spark request. The whole call becomes an error,
    // and the price already read for R00 is not returned.
    http.push(testkit::HttpReply::json("slow down", 429));
    auto r = fetch(*custom(), symbols);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DataHubError::Kind::RateLimited);
}

TEST_F(YahooQuotes, SparkFailuresEndTheCall) {
    http.push(testkit::HttpReply::json("{}", 503));
    // On the public route the first request is the spark one, so its failure has nothing to fall
    // back on.
    auto r = fetch(*public_route(), {us("AAPL")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "upstream network error: Market API returned HTTP 503 Service Unavailable");
    // One-minute points from the v7 path, where the custom route uses five minutes and v8.
    EXPECT_EQ(http.requests().front().target,
              "/v7/finance/spark?symbols=AAPL&range=1d&interval=1m&includePrePost=true");
}

TEST_F(YahooQuotes, SparkItemConversions) {
    clock->set_utc_ms(ny(2025, 3, 4, 17, 0));
    auto a = custom();
    // Setting the pause by hand makes the first queued reply serve the spark request.
    a->quote_blocked_until()->store(clock->now_utc_ms() / 1000 + 100); // straight to the spark
    const std::int64_t t = ny(2025, 3, 4, 10, 0);
    // POST: the regular close is the pair whose candle ends at the day's 16:00 close.
    const std::int64_t last_regular = ny(2025, 3, 4, 15, 55);
    const std::int64_t post_t = ny(2025, 3, 4, 16, 30);
    // Replies are keyed by ticker, and lower-case "aaa" must still match AAA. Its three closes
    // share one timestamp, and the last two, null and 0, are no prices.
    http.push(testkit::HttpReply::json(fmt::format(
        R"({{"aaa":{{"timestamp":[{}],"close":[1.0,null,0.0],"chartPreviousClose":0,"previousClose":180}},)"
        R"("BBB":{{"timestamp":[],"close":[2.0],"previousClose":1.0}},)"
        R"("CCC":{{"timestamp":[{},{},{}],"close":[150,160,170],"chartPreviousClose":140}}}})",
        secs(t), secs(last_regular - 300'000), secs(last_regular), secs(post_t))));
    auto r = fetch(*a, {us("AAA"), us("BBB"), us("CCC")});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 3u);
    // Looks a snapshot up by code, so the checks do not depend on the order of the result. It
    // expects a match, which the size check above makes likely to hold for the three tickers.
    const auto by = [&](const char* code) {
        return *std::find_if(r->begin(), r->end(),
                             [&](const QuoteSnapshot& q) { return q.symbol.code() == code; });
    };
    const auto aaa = by("AAA");
    EXPECT_EQ(aaa.last, 1.0);
    EXPECT_EQ(aaa.ts, t);
    EXPECT_EQ(aaa.facts.session, SessionKind::Regular);
    EXPECT_FALSE(aaa.change_pct); // chartPreviousClose 0 is not replaced by previousClose
    EXPECT_EQ(aaa.source, QuoteSource::Candle);
    const auto bbb = by("BBB");
    // A close without a timestamp still gives a price, but neither a time nor a session can be
    // told from it.
    EXPECT_FALSE(bbb.ts);
    EXPECT_FALSE(bbb.facts.session);
    // With no `chartPreviousClose` in the item, `previousClose` serves: (2 - 1) / 1 is 100 %.
    EXPECT_DOUBLE_EQ(bbb.change_pct.value(), 100.0);
    const auto ccc = by("CCC");
    EXPECT_EQ(ccc.last, 170);
    EXPECT_EQ(ccc.facts.session, SessionKind::Post);
    // The basis carries the time the candle ended, 16:00, not its start at 15:55.
    EXPECT_EQ(ccc.facts.regular, (QuoteBasis{160, ny(2025, 3, 4, 16, 0)}));
    EXPECT_EQ(ccc.facts.extended_base, ccc.facts.regular);
    EXPECT_EQ(ccc.facts.day_base, (QuoteBasis{140, std::nullopt}));
    // About 21.43 %, counted from the last price 170. The regular close of 160 would give 14.29 %.
    EXPECT_DOUBLE_EQ(ccc.change_pct.value(), (170.0 - 140.0) / 140.0 * 100.0);
}

TEST_F(YahooQuotes, SparkSeriesRegularMinute) {
    // The start of the last regular minute.
    const std::int64_t last = ny(2025, 3, 4, 15, 59);
    const auto meta = [&](std::int64_t regular_time) {
        return fmt::format(R"(,"regularMarketPrice":101.5,"regularMarketTime":{},"chartPreviousClose":100)",
                           secs(regular_time)) +
               periods_of(2025, 3, 4);
    };
    // AAPL's regular time, 15:59:30, is later than the start of its last point, so the meta's
    // 101.5 is used. For "msft" it is 15:58:10, before the last point at 15:59, so the candle's
    // close of 50 stands, although the meta holds 101.5 there too.
    http.push(testkit::HttpReply::json(spark(
        {series("AAPL", "1m", {{last - 60'000, 100.5}, {last, 101.0}}, meta(ny(2025, 3, 4, 15, 59, 30))),
         series("msft", "1m", {{last, 50.0}}, meta(ny(2025, 3, 4, 15, 58, 10))),
         series("NVDA", "15m", {{last, 9.0}}, meta(last))})));
    auto r = fetch(*public_route(), {us("AAPL"), us("MSFT"), us("NVDA")});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 2u); // a 15m series yields nothing
    EXPECT_EQ((*r)[0].last, 101.5);
    EXPECT_EQ((*r)[0].ts, ny(2025, 3, 4, 15, 59, 30));
    EXPECT_EQ((*r)[0].source, QuoteSource::Ticker);
    // (101.5 - 100) / 100 is 1.5 %, compared with a tolerance because of rounding.
    EXPECT_NEAR((*r)[0].change_pct.value(), 1.5, 1e-9);
    EXPECT_EQ((*r)[0].facts.day_base, (QuoteBasis{100, std::nullopt}));
    EXPECT_FALSE((*r)[0].facts.regular); // REGULAR drops the meta's regular price
    EXPECT_EQ((*r)[1].symbol, us("MSFT"));
    EXPECT_EQ((*r)[1].last, 50.0);
    EXPECT_EQ((*r)[1].ts, last);
    EXPECT_EQ((*r)[1].source, QuoteSource::Candle);
}

TEST_F(YahooQuotes, SparkSeriesOvernightRowAt21OnATuesday) {
    clock->set_utc_ms(ny(2025, 3, 4, 21, 0));
    const std::int64_t last = ny(2025, 3, 4, 19, 59);
    const auto body = [&](double fullday) {
        const std::string meta = fmt::format(R"(,"regularMarketPrice":101,"regularMarketTime":{},)"
                                             R"("chartPreviousClose":100,"fulldayPrice":{})",
                                             secs(ny(2025, 3, 4, 16, 0)), fullday) +
                                 periods_of(2025, 3, 4);
        return testkit::HttpReply::json(spark({series("AAPL", "1m", {{last, 102.0}}, meta)}));
    };
    // The last candle closed at 102. A full-day price of 102.01 counts as a move, while
    // 102.0000005 is close enough to count as unchanged.
    http.push(body(102.01));
    http.push(body(102.0000005));
    auto a = public_route();
    auto moved = fetch(*a, {us("AAPL")});
    ASSERT_TRUE(moved) << moved.error().message();
    ASSERT_EQ(moved->size(), 1u);
    const QuoteSnapshot& q = moved->front();
    EXPECT_EQ(q.last, 102.01);
    // The full-day price comes without a time of its own, so the snapshot takes the clock's.
    EXPECT_EQ(q.ts, clock->now_utc_ms());
    EXPECT_EQ(q.facts.session, SessionKind::Overnight);
    EXPECT_EQ(q.source, QuoteSource::Ticker);
    // The regular close is of the same day: day base, extended base and change from it.
    EXPECT_EQ(q.facts.regular, (QuoteBasis{101, ny(2025, 3, 4, 16, 0)}));
    EXPECT_EQ(q.facts.extended_base, q.facts.regular);
    EXPECT_EQ(q.facts.day_base, (QuoteBasis{100, std::nullopt}));
    EXPECT_NEAR(q.change_pct.value(), 1.0, 1e-9);

    // The same adapter asks again and falls back to the candle: the overnight price of the first
    // call is not carried over.
    auto kept = fetch(*a, {us("AAPL")});
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(kept->front().last, 102.0);
    EXPECT_EQ(kept->front().ts, last);
    // 19:59 is the last minute before the post-market period ends at 20:00.
    EXPECT_EQ(kept->front().facts.session, SessionKind::Post);
    EXPECT_EQ(kept->front().source, QuoteSource::Candle);
}

TEST_F(YahooQuotes, SparkSeriesPostWithYesterdaysRegularClose) {
    const std::int64_t last = ny(2025, 3, 4, 17, 0);
    // The regular price dates from Monday 16:00 and the last point from Tuesday 17:00. A close
    // from another day must not serve as the base of today's post-market move.
    const std::string meta =
        fmt::format(R"(,"regularMarketPrice":99,"regularMarketTime":{},"previousClose":98)",
                    secs(ny(2025, 3, 3, 16, 0))) +
        periods_of(2025, 3, 4);
    http.push(testkit::HttpReply::json(spark({series("AAPL", "1m", {{last, 97.0}}, meta)})));
    auto r = fetch(*public_route(), {us("AAPL")});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().facts.session, SessionKind::Post);
    EXPECT_FALSE(r->front().facts.regular);
    EXPECT_FALSE(r->front().facts.extended_base);
    // No change is reported, although a day base of 98 and a last price of 97 are both known.
    EXPECT_FALSE(r->front().change_pct);
    EXPECT_EQ(r->front().facts.day_base, (QuoteBasis{98, std::nullopt}));
}
