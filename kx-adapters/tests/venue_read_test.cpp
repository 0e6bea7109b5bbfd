// The venue read path against the loopback venue fake: the envelope's result codes, the
// statuses of the Binance futures venues, the rate limits that block the venue's budget and the
// two time-outs.

#include "kx_adapters/crypto/exchange_rest/adapter.hpp"

#include "kx_datahub/rate_limiter.hpp"
#include "kx_datahub/rt/runtime.hpp"

#include "testkit/fake_clock.hpp"
#include "testkit/venue_fake.hpp"

#include "venue_test_util.hpp"

#include <gtest/gtest.h>

#include <string>

namespace venue_read_test {
namespace {

namespace er = kx_adapters::exchange_rest;
namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using er::Venue;
using testkit::VenueFake;
using Kind = dh::DataHubError::Kind;
using namespace std::chrono_literals;

// Each test sets the fake server's handler, points an adapter at it and blocks until the adapter's
// coroutine has finished. Server, clock and runtime are shared by the adapters made within one
// test, and googletest builds a new fixture for the next.
class VenueRead : public ::testing::Test {
protected:
    std::shared_ptr<er::ExchangeRest> venue(Venue v, er::VenueTiming timing = {}) {
        auto o = venue_test::options_at(server.base_url(), clock);
        o.timing = timing;
        return er::ExchangeRest::make(v, std::move(o)).value();
    }
    // The rows stay raw JSON values, so a list of numbers such as [1,2,3] passes as well as a list
    // of objects, and only the envelope is under test. Since block_on returns the finished result,
    // a caller may pass an adapter held by a temporary.
    dh::HubResult<std::vector<json::Value>> read(const er::ExchangeRest& a, std::string path = "/rows") {
        return rt::block_on(runtime, a.get<std::vector<json::Value>>(std::move(path), {}));
    }
    // Replaces the handler for the requests that follow. Body and status are captured by value
    // because the handler runs after this call has returned.
    void answer(std::string body, int status = 200) {
        server.set_handler([body, status](const testkit::RecordedRequest&) {
            return testkit::HttpReply::json(body, status);
        });
    }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    testkit::HttpServer server;
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>();
};

TEST_F(VenueRead, TheEnvelopeCodeDecidesBetweenPayloadRateLimitAndVenueError) {
    const struct {
        const char* what;
        Venue venue;
        std::string body;
        std::optional<std::size_t> rows; // success with that many rows
        Kind kind = Kind::Parse;
        // Compared in full when set. Empty means that only the fixed start of the parse error is
        // checked, as its detail in parentheses is not pinned here.
        std::string message;
    } cases[] = {
        {"bitget empty list", Venue::BitgetSpot, R"({"code":"00000","msg":"success","data":[]})", 0u},
        {"okx rows, other keys skipped", Venue::OkxSpot,
         R"({"code":"0","msg":"","extra":{"a":[1,2]},"data":[{"a":1},{"b":2}]})", 2u},
        {"00000 on okx too", Venue::OkxSwap, R"({"code":"00000","msg":"","data":[1]})", 1u},
        {"array form", Venue::OkxSpot, R"(["0","",[1,2,3]])", 3u},
        {"data null", Venue::OkxSpot, R"({"code":"0","msg":"","data":null})", std::nullopt, Kind::Parse,
         "upstream parse error: missing market data"},
        {"data missing", Venue::BitgetUsdtFutures, R"({"code":"0","msg":""})", std::nullopt, Kind::Parse,
         "upstream parse error: missing market data"},
        {"array form without data", Venue::OkxSpot, R"(["0",""])", std::nullopt, Kind::Parse, ""},
        {"code as a number", Venue::OkxSpot, R"({"code":0,"msg":"","data":[]})", std::nullopt, Kind::Parse,
         ""},
        {"no msg", Venue::OkxSpot, R"({"code":"0","data":[]})", std::nullopt, Kind::Parse, ""},
        {"msg null", Venue::OkxSpot, R"({"code":"0","msg":null,"data":[]})", std::nullopt, Kind::Parse, ""},
        {"code twice", Venue::OkxSpot, R"({"code":"0","code":"0","msg":"","data":[]})", std::nullopt,
         Kind::Parse, ""},
        {"trailing text", Venue::OkxSpot, R"({"code":"0","msg":"","data":[]} x)", std::nullopt, Kind::Parse,
         ""},
        {"venue error", Venue::OkxSpot, R"({"code":"51001","msg":"Instrument ID does not exist","data":[]})",
         std::nullopt, Kind::Network, "upstream network error: OKX 51001: Instrument ID does not exist"},
        {"bitget venue error", Venue::BitgetCoinFutures,
         R"({"code":"40034","msg":"Parameter does not exist"})", std::nullopt, Kind::Network,
         "upstream network error: BITGET-COIN-FUTURES 40034: Parameter does not exist"},
        {"binance futures plain", Venue::BinanceUsdm, R"([{"a":1}])", 1u},
        {"binance futures envelope is no list", Venue::BinanceCoinm, R"({"code":"0","msg":"","data":[]})",
         std::nullopt, Kind::Parse, ""},
        {"binance futures 400 ignores its body", Venue::BinanceUsdm, "", std::nullopt, Kind::Network,
         "upstream network error: Market API returned HTTP 400 Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The table has no status column: the row whose label contains "400" gets this body and
        // status, and its own empty body goes unused. Changing that label, or putting "400" into
        // another one, changes what the server answers.
        if (std::string_view(c.what).find("400") != std::string_view::npos)
            answer(R"({"code":-1121,"msg":"Invalid symbol."})", 400);
        else
            answer(c.body);
        const auto got = read(*venue(c.venue));
        // Tests whether a count is present, not its value, so the empty list with 0 rows still
        // counts as a success.
        if (c.rows) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got->size(), *c.rows);
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), c.kind) << got.error().message();
        // In the branch for an empty message, rfind with position 0 can match only at the very
        // start, which makes it a starts-with check.
        if (!c.message.empty())
            EXPECT_EQ(got.error().message(), c.message);
        else
            EXPECT_EQ(got.error().message().rfind("upstream parse error: Invalid market data (", 0), 0u)
                << got.error().message();
    }
}

TEST_F(VenueRead, RateLimitCodesAndStatusesBlockTheVenuesBudget) {
    // The first three rows signal the limit through the envelope's code under HTTP 200, the last
    // two through the HTTP status itself. The 418 row has an empty body, so the status must be
    // enough there.
    const struct {
        Venue venue;
        std::string body;
        int status;
    } cases[] = {
        {Venue::OkxSpot, R"({"code":"50011","msg":"Too Many Requests"})", 200},
        {Venue::BitgetSpot, R"({"code":"429","msg":"Too Many Requests"})", 200},
        {Venue::BitgetUsdcFutures, R"({"code":"50011","msg":""})", 200},
        {Venue::BinanceUsdm, R"({"code":-1003,"msg":"Too many requests"})", 429},
        {Venue::BinanceCoinm, "", 418},
    };
    for (const auto& c : cases) {
        const auto a = venue(c.venue);
        SCOPED_TRACE(std::string(a->id()));
        answer(c.body, c.status);
        // The clock is shared by all rows. Without this, sleeps.front() below could be a wait left
        // over from the previous venue.
        clock->clear_sleeps();
        const auto got = read(*a);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), dh::DataHubError::rate_limited(std::string(a->id())));
        EXPECT_EQ(got.error().message(), "rate limited by provider '" + std::string(a->id()) + "'");
        // A value here means the block is in force after the failed read, so the limit reaches the
        // venue's limiter as well as the caller.
        ASSERT_TRUE(a->rate_limiter()->retry_after());
        // The next request of the venue waits out the block (on the venue's clock) before it goes.
        answer(R"({"code":"0","msg":"","data":[]})");
        // The result of the next read is dropped because this envelope is not a valid payload for
        // the two Binance venues. What counts is that the request went out.
        const auto before = server.request_count();
        (void)read(*a);
        // Exactly one more: the blocked request is neither refused locally nor sent twice.
        EXPECT_EQ(server.request_count(), before + 1);
        const auto sleeps = clock->sleeps();
        ASSERT_FALSE(sleeps.empty());
        // A lower bound only, with 10 ms of slack for a wait that is slightly shorter than the
        // full first back-off.
        EXPECT_GE(sleeps.front(), dh::TokenBucketLimiter::first_backoff - 10ms);
    }
}

TEST_F(VenueRead, OnlyTheByteExactCatalogRequestGetsTheLongTimeOut) {
    server.set_handler([](const testkit::RecordedRequest&) {
        auto r = testkit::HttpReply::json(R"({"code":"0","msg":"","data":[]})");
        // The delay lies between the two limits set below, 50 ms and 60 s, so a read succeeds only
        // if it was given the catalog's limit.
        r.delay = 400ms;
        return r;
    });
    const auto a = venue(Venue::OkxSpot, er::VenueTiming{.catalog_timeout = 60s, .request_timeout = 50ms});
    const auto catalog = read(*a, "/api/v5/public/instruments?instType=SPOT");
    ASSERT_TRUE(catalog) << catalog.error().message();
    // Path and leading query equal those of the catalog request. Matching on the path or on a
    // prefix would grant this one 60 s too, and the read would succeed.
    const auto other = read(*a, "/api/v5/public/instruments?instType=SPOT&x=1");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), Kind::RequestTimedOut);
}

TEST_F(VenueRead, QueryPairsAreFormEncodedInOrderAndTheKeyTravelsOnlyInItsHeader) {
    answer(R"({"code":"0","msg":"","data":[]})");
    const auto official = venue(Venue::OkxSpot);
    const auto keyed = official->with_config("sekrit", server.base_url()).value();
    // with_config returns a more general type, and the cast gets back to the templated get. The
    // pointer owns nothing, so keyed has to stay alive while it is used.
    auto* a = static_cast<er::ExchangeRest*>(keyed.get());
    const auto got = rt::block_on(
        runtime, a->get<std::vector<json::Value>>("/q", {{"instId", "BTC-USDT/../x&y=1"}, {"bar", "1H"}}));
    ASSERT_TRUE(got) << got.error().message();
    const auto sent = server.requests().back();
    EXPECT_EQ(VenueFake::path_of(sent.target), "/q");
    const auto pairs = VenueFake::query_pairs(sent.target);
    // The first value contains "&y=1". Sent unencoded it would split off a pair of its own and
    // give three pairs instead of two.
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"instId", "BTC-USDT/../x&y=1"}));
    EXPECT_EQ(pairs[1].first, "bar");
    // Searches the whole target, path and query, so the key may not show up in either.
    EXPECT_EQ(sent.target.find("sekrit"), std::string::npos);
    EXPECT_EQ(sent.header("authorization").value_or(""), "Bearer sekrit");
}

} // namespace
} // namespace venue_read_test
