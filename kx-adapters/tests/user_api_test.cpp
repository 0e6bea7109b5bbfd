/*
 * Drives the market API client against a loopback HTTP server, from configuration to the decoded
 * reply. A configured copy prepares a request with `get`, and `send`, `read_body` or `read_json`
 * then runs it on the runtime while the test thread blocks. Copies made from one instance share
 * its limiter and its client holder, so several tests look at that shared state after a reply or a
 * proxy change. Tests that need an untouched limiter start from a newly made API.
 */
#include "kx_adapters/proxy.hpp"
#include "kx_adapters/user_api.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include "testkit/connect_proxy.hpp"
#include "testkit/http_server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace user_api_test {

using kx_adapters::UserMarketApi;
using kx_datahub::DataHubError;
using Kind = kx_datahub::DataHubError::Kind;
namespace user_api = kx_adapters::user_api;
namespace proxy = kx_adapters::proxy;
namespace http = kx_adapters::http;
namespace rt = kx_datahub::rt;
using namespace std::chrono_literals;

namespace {

struct Quote {
    double price = 0;
};

} // namespace

// The member table comes before the description that refers to it, and the codec specialisation
// further down takes that description as a template argument. `read_json<Quote>` relies on this
// chain.
inline constexpr kx_model::json::Member<Quote> quote_members[] = {
    kx_model::json::field<&Quote::price>("price")};
inline constexpr kx_model::json::RecordDesc<Quote> quote_desc{"Quote", quote_members};

} // namespace user_api_test

// A specialisation of the library's template: it lives outside the test's own namespace.
template <>
struct kx_model::json::Codec<user_api_test::Quote>
    : kx_model::json::RecordCodec<user_api_test::Quote, user_api_test::quote_desc> {};

namespace user_api_test {

namespace {

// The runtime is declared before the server, so it is destroyed after it.
class UserApi : public ::testing::Test {
protected:
    // Each call starts from `empty` and so gets a limiter of its own. A backoff caused through one
    // instance does not hold up the next, which the status and backoff tests depend on.
    UserMarketApi api(const char* provider = "us-equities") {
        auto a = UserMarketApi::empty(provider, 100, 100).configured(std::nullopt, server.base_url());
        EXPECT_TRUE(a);
        return *a;
    }

    // Preparing a request can fail before anything is sent, with an error type of its own; it is
    // converted so that the caller sees one result type for both stages.
    kx_datahub::HubResult<std::string> read(const UserMarketApi& a, std::string path = "/q") {
        auto req = a.get(path);
        if (!req)
            return kx_datahub::hub_error(req.error());
        return rt::block_on(runtime, a.read_body(std::move(*req)));
    }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    testkit::HttpServer server;
};

} // namespace

TEST(NormalizeEndpoint, AcceptsHttpsAndLoopbackHttp) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  HTTPS://API.Example.COM/v1/  ", "https://api.example.com/v1"},
        {"https://api.example.com", "https://api.example.com"},
        {"https://api.example.com/", "https://api.example.com"},
        {"https://api.example.com:443//", "https://api.example.com"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://127.9.0.1:8080/", "http://127.9.0.1:8080"},
        {"http://LOCALHOST:3000/api/", "http://localhost:3000/api"},
        {"http://[::1]:3000", "http://[::1]:3000"},
    };
    for (const auto& c : cases) {
        auto r = user_api::normalize_endpoint(c.in);
        ASSERT_TRUE(r) << c.in;
        EXPECT_EQ(*r, c.out) << c.in;
    }
    for (const char* bad :
         {"http://api.example.com", "http://128.0.0.1", "http://127.evil.example", "http://[::ffff:7f00:1]",
          "https://user@api.example.com", "https://user:pw@api.example.com", "https://:pw@api.example.com",
          "https://api.example.com?", "https://api.example.com/?a=1", "https://api.example.com#",
          "ftp://files.example.com", "ws://127.0.0.1", "api.example.com", "", "https://"}) {
        auto r = user_api::normalize_endpoint(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), DataHubError::invalid_config(std::string(user_api::kEndpointMessage))) << bad;
    }
}

TEST(UserMarketApiConfig, ConfiguredCopies) {
    auto base = UserMarketApi::empty("us-equities", 5, 1);
    EXPECT_EQ(base.cache_id, "us-equities");
    // An empty key is stored as no key, and the cache id is built from the normalised address, so
    // different spellings of one address share an id.
    auto a = base.configured(std::string(""), std::string(" https://API.example.com/ ")).value();
    EXPECT_EQ(a.cache_id, "us-equities@https://api.example.com");
    EXPECT_EQ(a.base_url, "https://api.example.com");
    EXPECT_EQ(a.api_key, std::nullopt);
    // Pointer equality: the copy refers to the same limiter and client holder as its source.
    EXPECT_EQ(a.limiter, base.limiter);
    EXPECT_EQ(a.client, base.client);

    // Configuring an already configured copy replaces the address part of the cache id instead of
    // adding a second one. The key keeps its blanks, unlike the address.
    auto b = a.configured(std::string(" key "), std::string("https://other.example.com")).value();
    EXPECT_EQ(b.cache_id, "us-equities@https://other.example.com");
    EXPECT_EQ(b.api_key, " key ");

    // A blank address returns the copy to the unconfigured state, and the key passed along with it
    // is dropped as well.
    auto blank = b.configured(std::string("key"), std::string("   ")).value();
    EXPECT_EQ(blank.cache_id, "us-equities");
    EXPECT_EQ(blank.base_url, std::nullopt);
    EXPECT_EQ(blank.api_key, std::nullopt);

    auto bad = a.configured(std::nullopt, std::string("http://api.example.com"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), Kind::InvalidConfig);

    // A line break inside the key would end the Authorization header and start another one, so the
    // key is refused at configuration time, before a request exists.
    auto injected = a.configured(std::string("k\r\nX-Evil: 1"), std::string("https://api.example.com"));
    ASSERT_FALSE(injected);
    EXPECT_EQ(injected.error().kind(), Kind::InvalidConfig);

    // Without an address `get` fails by itself; nothing has to be sent to learn this.
    auto none = base.get("/x");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "invalid provider configuration: Set your market API address in Data sources.");
}

TEST_F(UserApi, BearerKeyOnlyOnAuthenticatedRequests) {
    auto a = api().configured(std::string("s3cr=t key"), server.base_url()).value();
    ASSERT_TRUE(read(a, "/v1/bars?symbol=AAPL"));
    auto req = a.get_unauthed("/open").value();
    ASSERT_TRUE(rt::block_on(runtime, a.send(std::move(req))));
    // Both sends were blocked on in turn, so the recorded order is the call order and the indices
    // below are reliable.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/v1/bars?symbol=AAPL");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer s3cr=t key");
    // The key arrives unchanged, with its blank and its equals sign.
    EXPECT_EQ(seen[0].header("User-Agent"), "Nuvor/0.1");
    EXPECT_EQ(seen[1].header("Authorization"), std::nullopt);
}

// Shows which statuses reach the decoder. 200 and 299 do, so an empty 299 body fails as a parse
// error at 1:0, while 302, 404 and 503 are reported with their status text and without a look at
// the body.
TEST_F(UserApi, MapsStatusesToErrors) {
    struct Case {
        const char* provider;
        int status;
        std::string body;
        std::optional<std::string> message; // none: success
    } cases[] = {
        {"us-equities", 200, "{\"price\":1.5}", std::nullopt},
        {"us-equities", 429, "", "rate limited by provider 'us-equities'"},
        {"binance", 418, "", "rate limited by provider 'binance'"}, // a provider whose traits say so
        {"us-equities", 418, "", "upstream network error: Market API returned HTTP 418 I'm a teapot"},
        {"us-equities", 404, "", "upstream network error: Market API returned HTTP 404 Not Found"},
        {"us-equities", 503, "", "upstream network error: Market API returned HTTP 503 Service Unavailable"},
        {"us-equities", 299, "", "upstream parse error: Invalid market data (Eof at 1:0)"},
        {"us-equities", 200, "<html><body>busy</body></html>",
         "upstream parse error: Invalid market data (Syntax at 1:1)"},
        {"us-equities", 302, "", "upstream network error: Market API returned HTTP 302 Found"},
    };
    for (const auto& c : cases) {
        server.push(testkit::HttpReply{.status = c.status, .body = c.body});
        auto a = api(c.provider);
        // The flag is set by hand on this copy, and it is what separates the two 418 rows: with it
        // the reply is a rate limit, without it an ordinary upstream error.
        a.teapot_is_rate_limit = std::string_view(c.provider) == "binance";
        auto req = a.get("/q").value();
        auto r = rt::block_on(runtime, a.read_json<Quote>(std::move(req)));
        if (!c.message) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->price, 1.5);
        } else {
            ASSERT_FALSE(r) << c.status;
            EXPECT_EQ(r.error().message(), *c.message) << c.provider << " " << c.status;
        }
    }
}

TEST_F(UserApi, TransportFailures) {
    server.push(testkit::HttpReply{.hang = true});
    auto a = api();
    auto req = a.get("/slow").value();
    // The limit is changed on the prepared request, so it applies to this one call and not to the
    // API object.
    req.timeout = 200ms;
    auto slow = rt::block_on(runtime, a.read_body(std::move(req)));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), DataHubError::request_timed_out());

    // The address points at port 1 on loopback, where no server is expected, so the connection
    // itself fails. Key, query token and base path are all given distinct texts to search for in
    // the message.
    auto dead = UserMarketApi::empty("us-equities", 10, 10)
                    .configured(std::string("KEY123"), std::string("http://127.0.0.1:1/base"))
                    .value();
    auto r = rt::block_on(runtime, dead.read_body(dead.get("/v1?apikey=TOKEN456").value()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Network);
    for (const char* secret : {"KEY123", "TOKEN456", "/base", "apikey"})
        EXPECT_EQ(r.error().message().find(secret), std::string::npos) << r.error().message();
}

TEST(RetryHint, NumbersAndDates) {
    // Every accepted date below is 22:14:50 UTC in some notation, 90 seconds after this moment:
    // 23:14:50 +0100 and 17:14:50 EST are the same instant.
    const std::int64_t now = 1'700'000'000'000; // 2023-11-14T22:13:20Z
    EXPECT_EQ(user_api::retry_hint("120", now), std::chrono::nanoseconds(120s));
    EXPECT_EQ(user_api::retry_hint("+30", now), std::chrono::nanoseconds(30s));
    EXPECT_EQ(user_api::retry_hint("0", now), std::chrono::nanoseconds(0));
    // The largest unsigned 64-bit number is still read, then held at the longest duration, because
    // that many seconds do not fit in nanoseconds. One more, in the list below, no longer parses
    // and gives no hint.
    EXPECT_EQ(user_api::retry_hint("18446744073709551615", now), std::chrono::nanoseconds::max());
    // A date equal to now or already past gives no hint, whereas the number "0" gives a hint of
    // zero. Callers can tell the two apart.
    for (const char* none : {"-30", "1.5", " 30", "30 ", "+", "", "soon", "18446744073709551616", "3\x01",
                             "Tue, 14 Nov 2023 22:13:20 GMT", "Tue, 14 Nov 2023 22:00:00 GMT"})
        EXPECT_EQ(user_api::retry_hint(std::string_view(none), now), std::nullopt) << none;
    EXPECT_EQ(user_api::retry_hint(std::nullopt, now), std::nullopt);
    EXPECT_EQ(user_api::retry_hint("Tue, 14 Nov 2023 22:14:50 GMT", now), std::chrono::nanoseconds(90s));
    EXPECT_EQ(user_api::retry_hint("14 Nov 2023 23:14:50 +0100", now), std::chrono::nanoseconds(90s));
    EXPECT_EQ(user_api::retry_hint("Tue, 14 Nov 2023 17:14:50 EST", now), std::chrono::nanoseconds(90s));
    EXPECT_EQ(user_api::retry_hint("Tue, 31 Feb 2023 22:14:50 GMT", now), std::nullopt);
}

TEST_F(UserApi, RateLimitRepliesPutTheLimiterIntoBackoff) {
    auto a = api();
    server.push(testkit::HttpReply{.status = 429, .headers = {{"Retry-After", "120"}}});
    auto r = rt::block_on(runtime, a.send(a.get("/q").value()));
    // `send` hands a 429 back as a normal response; turning it into an error is left to the
    // reading calls. The limiter has been told by then.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429);
    auto left = a.limiter->retry_after();
    ASSERT_TRUE(left);
    // The lower bound leaves five seconds for the time spent between the reply and this check.
    EXPECT_GT(*left, 115s);
    EXPECT_LE(*left, 120s);

    auto b = api();
    server.push(testkit::HttpReply{.status = 503, .headers = {{"Retry-After", "120"}}});
    ASSERT_EQ(rt::block_on(runtime, b.send(b.get("/q").value()))->status, 503);
    // The same header on a 503 leaves the limiter alone: the status decides, not the header.
    EXPECT_EQ(b.limiter->retry_after(), std::nullopt);

    auto c = api("us-eastmoney");
    server.push(testkit::HttpReply{.status = 418});
    ASSERT_EQ(rt::block_on(runtime, c.send(c.get("/q").value()))->status, 418);
    // This provider treats 418 as a rate limit without the flag being set here, and it backs off
    // even though the reply carries no Retry-After.
    EXPECT_TRUE(c.limiter->retry_after());

    // No provider holds its requests longer than a day, and the error says so when it asked for
    // more; a day exactly is an ordinary block.
    const struct {
        const char* asked;
        bool over_a_day;
    } long_waits[] = {
        {"999999999999", true}, {"18446744073709551615", true}, {"86401", true}, {"86400", false}};
    for (const auto& w : long_waits) {
        SCOPED_TRACE(w.asked);
        auto held = api();
        server.push(testkit::HttpReply{.status = 429, .headers = {{"Retry-After", w.asked}}});
        auto r = rt::block_on(runtime, held.read_body(held.get("/q").value()));
        ASSERT_FALSE(r);
        // A day is 86400 seconds, so 86401 is the smallest request that gets the longer error. The
        // block itself is a day in every row, as the bounds below check.
        EXPECT_EQ(r.error(), w.over_a_day ? DataHubError::rate_limited_over_a_day("us-equities")
                                          : DataHubError::rate_limited("us-equities"));
        const auto blocked = held.limiter->retry_after();
        ASSERT_TRUE(blocked);
        EXPECT_LE(*blocked, std::chrono::hours(24));
        EXPECT_GT(*blocked, std::chrono::hours(24) - 5s);
    }

    auto dead =
        UserMarketApi::empty("x", 10, 10).configured(std::nullopt, std::string("http://127.0.0.1:1")).value();
    // A failed connection is no answer from the provider, so it must not start a backoff.
    EXPECT_FALSE(rt::block_on(runtime, dead.send(dead.get("/").value())));
    EXPECT_EQ(dead.limiter->retry_after(), std::nullopt);
}

TEST_F(UserApi, AdmissionFollowsTheTaskPriority) {
    // Capacity 2: after one request, 1 token is left; Idle keeps a reserve of 0.7.
    auto a = UserMarketApi::empty("p", 2, 0.1).configured(std::nullopt, server.base_url()).value();
    ASSERT_TRUE(rt::block_on(runtime, a.send(a.get("/1").value())));
    using namespace boost::asio::experimental::awaitable_operators;
    // The lambda captures nothing and takes the API as a parameter, which places the copy in the
    // coroutine frame, where it lives as long as the coroutine does.
    auto idle_waits = rt::block_on(runtime, [](UserMarketApi a) -> rt::Task<bool> {
        rt::Executor ex = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer t(ex.inner(), 300ms);
        // The first side to finish wins and the other is cancelled; index 1 means the timer won.
        // An idle request needs its own token plus the reserve, 1.7 in total, and only 1 is left.
        auto r =
            co_await (rt::with_priority(kx_datahub::RequestPriority::Idle, a.send(a.get("/idle").value())) ||
                      t.async_wait(rt::use_task));
        co_return r.index() == 1;
    }(a));
    EXPECT_TRUE(idle_waits);
    ASSERT_TRUE(rt::block_on(runtime, a.send(a.get("/fg").value()))); // Foreground: no reserve
    auto targets = server.requests();
    // Two requests, not three: the cancelled idle call neither reached the server nor used up the
    // token that the foreground call needed.
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[1].target, "/fg");
}

TEST_F(UserApi, ProxyChangeRebuildsTheSharedClientOnce) {
    // The proxy setting outlives this test, so it is cleared on every way out, including the early
    // return of a failed ASSERT.
    struct ClearProxy {
        ~ClearProxy() { (void)proxy::set_network_proxy(std::nullopt); }
    } guard;
    auto a = api();
    auto copy = a.clone();
    // Preparing a request is what builds the client, and the request holds on to it. This one is
    // kept to show later that a proxy change does not reach it.
    auto before = a.get("/q").value();
    ASSERT_EQ(a.client->builds.load(), 1u);
    testkit::ConnectProxy fake_proxy;
    ASSERT_TRUE(proxy::set_network_proxy(fake_proxy.url()));
    // Fifty callers released together, half on the copy: the stale client is rebuilt once.
    constexpr int kCallers = 50;
    std::vector<std::shared_ptr<const http::Client>> seen(kCallers);
    std::latch go(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&, i] {
            go.arrive_and_wait();
            // Each thread writes to its own element of a vector that is already full size, so no
            // lock is needed.
            seen[static_cast<std::size_t>(i)] = (i % 2 ? a : copy).get("/q").value().client;
        });
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(a.client->builds.load(), 2u);
    for (const auto& c : seen) {
        EXPECT_EQ(c, seen[0]);
        // `before` still owns the old client, so its address cannot have been reused and the
        // comparison proves that a new one was built.
        EXPECT_NE(c, before.client);
    }
    EXPECT_EQ(seen[0]->config().proxy, fake_proxy.url());
    EXPECT_EQ(before.client->config().proxy, std::nullopt);
    // The request prepared earlier keeps its client and still goes directly.
    ASSERT_TRUE(rt::block_on(runtime, a.send(std::move(before))));
    EXPECT_TRUE(fake_proxy.heads().empty());
    // Every change is a new generation, also setting the same value again.
    ASSERT_TRUE(proxy::set_network_proxy(fake_proxy.url()));
    (void)a.get("/q");
    (void)copy.get("/q");
    // One change followed by two calls, on the original and on the copy, adds a single build: 2
    // becomes 3.
    EXPECT_EQ(a.client->builds.load(), 3u);
}

} // namespace user_api_test
