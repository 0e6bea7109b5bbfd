// What every provider owes, whoever it talks to: each case runs once per provider fixture,
// against the loopback HTTP and WebSocket servers and the loopback CONNECT proxy.

#include "provider_fixture.hpp"

#include "../wait_util.hpp"

#include "kx_adapters/http.hpp"
#include "kx_adapters/proxy.hpp"

#include "kx_datahub/rt/channel.hpp"
#include "kx_datahub/rt/runtime.hpp"

#include "testkit/connect_proxy.hpp"
#include "testkit/ws_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <chrono>
#include <string>

namespace contract {

std::vector<ProviderFixture>& registry() {
    // A function-local static is built on first use. The fixture files call join from their own
    // static initializers, whose order across files is unspecified, so a namespace-scope vector
    // might not exist yet when the first of them runs.
    static std::vector<ProviderFixture> all;
    return all;
}

// Returns a value so that a namespace-scope constant can be initialized with the call, which runs
// it before main.
bool join(ProviderFixture fixture) {
    registry().push_back(std::move(fixture));
    return true;
}

const std::vector<ProviderFixture>& fixtures() {
    return registry();
}

// GoogleTest finds this overload through the argument's namespace and prints the name for a
// parameter, where it would otherwise dump the object's bytes.
void PrintTo(const ProviderFixture& fixture, std::ostream* os) {
    *os << fixture.name;
}

// The request is made before it is awaited: a temporary inside the awaited expression is not
// safe with this compiler's coroutines.
kx_datahub::rt::Task<kx_datahub::HubResult<std::size_t>> five_daily_bars(kx_datahub::ProviderAdapter& a,
                                                                         kx_model::SymbolId symbol) {
    // Five bars are asked for, and the fixtures that use this helper serve five, so a good answer
    // gives 5 whether or not the provider trims to the limit.
    auto op = a.fetch_bars(kx_datahub::BarRequest{std::move(symbol), kx_model::Timeframe::D1, 5});
    auto bars = co_await std::move(op);
    if (!bars)
        co_return kx_datahub::hub_error(std::move(bars.error()));
    co_return bars->size();
}

namespace contract_test {
namespace {

namespace rt = kx_datahub::rt;
namespace proxy = kx_adapters::proxy;
using kx_datahub::DataHubError;
using Kind = kx_datahub::DataHubError::Kind;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

using contract::kSecret;

struct ClearProxy {
    // The proxy setting outlives a test, so it is cleared in a destructor: that also runs when an
    // ASSERT leaves the test body early, and the next test starts without a proxy.
    ~ClearProxy() { (void)proxy::set_network_proxy(std::nullopt); }
};

class ProviderContract : public ::testing::TestWithParam<ProviderFixture> {
protected:
    const ProviderFixture& f() const { return GetParam(); }

    // Without a key the fixture's own make decides what is sent; a test that looks for the key in
    // texts passes kSecret explicitly.
    kx_datahub::AdapterPtr make(std::optional<std::string> key = std::nullopt) {
        return make_at(server, std::move(key));
    }
    kx_datahub::AdapterPtr make_at(const testkit::HttpServer& at,
                                   std::optional<std::string> key = std::nullopt) {
        auto a = f().make(at.base_url(), std::move(key));
        // ASSERT cannot be used in a function that returns a value, so a failure is recorded here
        // and nullptr returned. Callers check the pointer with ASSERT_TRUE before using it.
        EXPECT_TRUE(a) << a.error().message();
        return a ? *a : nullptr;
    }
    std::string status_message(int status) const {
        // A provider with its own wording for a status supplies status_text; the others share the
        // text below.
        if (f().status_text)
            return f().status_text(status);
        return fmt::format("Market API returned HTTP {} {}", status,
                           kx_adapters::http::reason_phrase(status));
    }
    kx_datahub::HubResult<std::size_t> call(kx_datahub::ProviderAdapter& a) {
        // Runs the fixture's request to its end on the test's runtime. The task works on the
        // adapter by reference, which stays valid because this call blocks until the task is done.
        return rt::block_on(runtime, f().call(a));
    }
    // A failure's text shows neither a request's query nor the key.
    void expect_clean(const DataHubError& e) {
        const std::string text = e.message();
        // Any question mark counts as a leaked query, so a failure text may not contain one for
        // another purpose either.
        EXPECT_EQ(text.find('?'), std::string::npos) << text;
        EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
        EXPECT_EQ(text.find("Bearer"), std::string::npos) << text;
        // Even the header's name must stay out of the text, not just its value.
        if (f().key_header) {
            EXPECT_EQ(text.find(*f().key_header), std::string::npos) << text;
        }
    }

    // Members are destroyed in reverse order: the proxy setting is cleared first, then the server
    // goes, and the runtime last. Adapters and handles local to a test body are gone before any of
    // them.
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    testkit::HttpServer server;
    ClearProxy guard;
};

TEST_P(ProviderContract, TheFixtureServesAGoodAnswer) {
    server.set_handler(f().good_reply);
    auto a = make();
    ASSERT_TRUE(a);
    auto got = call(*a);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, f().good_records);
    EXPECT_EQ(a->id(), f().provider_id);
    // A successful answer must leave the budget unblocked.
    EXPECT_EQ(a->retry_after(), std::nullopt);
}

TEST_P(ProviderContract, RateLimitRepliesBlockTheBudgetForTheirRetryAfter) {
    const struct {
        int status;
        const char* retry_after;
        std::chrono::seconds at_least;
    } cases[] = {{429, "120", 119s}, {418, "90", 89s}, {429, "soon", 1s}};
    // The lower bounds leave a second for the test's own running time: "120" must still show at
    // least 119 s. "soon" is no number of seconds, yet the budget must be blocked for at least 1
    // s.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // A server for each case starts its request count at zero, so the check for exactly one
        // request at the end counts this case alone.
        testkit::HttpServer limiting;
        limiting.set_handler([&](const testkit::RecordedRequest&) {
            testkit::HttpReply r;
            r.status = c.status;
            r.headers = {{"Retry-After", c.retry_after}};
            return r;
        });
        auto a = make_at(limiting);
        ASSERT_TRUE(a);
        auto got = call(*a);
        ASSERT_FALSE(got);
        // 429 is a rate limit for every provider, 418 just for those whose fixture says so. For
        // the others a 418 reads as a plain status failure, though it blocks the budget all the
        // same.
        if (c.status == 429 || f().teapot_is_rate_limit) {
            EXPECT_EQ(got.error(), DataHubError::rate_limited(f().provider_id));
            EXPECT_EQ(got.error().message(), "rate limited by provider '" + f().provider_id + "'");
        } else {
            EXPECT_EQ(got.error().message(), "upstream network error: " + status_message(418));
        }
        // Either way the budget is blocked, and the hub can tell the user for how long.
        const auto left = a->retry_after();
        ASSERT_TRUE(left);
        EXPECT_GE(*left, c.at_least);
        EXPECT_EQ(limiting.request_count(), 1u) << "a rate-limited request was repeated at once";
    }
}

TEST_P(ProviderContract, FailuresShowNoQueryKeyOrSecretHeader) {
    // The handler answers every request with 503, so a provider that tries again meets the same
    // failure; hence the count below is "at least one".
    server.set_handler([](const testkit::RecordedRequest&) {
        testkit::HttpReply r;
        r.status = 503;
        return r;
    });
    auto a = make(kSecret);
    ASSERT_TRUE(a);
    auto status = call(*a);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "upstream network error: " + status_message(503));
    expect_clean(status.error());
    ASSERT_GE(server.request_count(), 1u);
    if (f().key_header) {
        // A missing header becomes an empty string, in which the key is not found, so the check
        // fails instead of passing unnoticed. The key is searched for within the value because a
        // header may carry other text around it.
        const auto sent = server.requests().front().header(*f().key_header).value_or("");
        EXPECT_NE(sent.find(kSecret), std::string::npos)
            << "the key was not sent, so its absence proves nothing";
    }

    // A transport failure names the failure, not the address with its query.
    auto dead = f().make("http://127.0.0.1:1", kSecret);
    ASSERT_TRUE(dead);
    auto refused = call(**dead);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::Network);
    // rfind with position 0 can match at the very start alone, so a result of 0 means "starts
    // with".
    EXPECT_EQ(refused.error().message().rfind("upstream network error: ", 0), 0u)
        << refused.error().message();
    expect_clean(refused.error());
}

TEST_P(ProviderContract, CancellingMidRequestLeavesTheProviderUsable) {
    // One reply that hangs is queued, which keeps the request open until the task is aborted.
    server.push(testkit::HttpReply{.hang = true});
    auto a = make();
    ASSERT_TRUE(a);
    auto running = rt::spawn(runtime, f().call(*a));
    // Waiting for the request to reach the server makes the abort fall in the middle of it;
    // otherwise the task might be cancelled before it had sent anything.
    ASSERT_TRUE(server.wait_for_requests(1));
    running.abort();
    // The task ends at once, as cancelled or with a failure; never with data.
    try {
        // join may throw for a cancelled task or return a failed result. Both are accepted, and a
        // result holding data fails the expectation.
        auto ended = rt::block_on(runtime, running.join());
        EXPECT_FALSE(ended);
    } catch (const std::exception&) {
    }
    // The hung request is gone; the next one is served.
    server.set_handler(f().good_reply);
    // The same adapter is used again, so a connection or a slot still held by the aborted request
    // would show here.
    auto next = call(*a);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(*next, f().good_records);
}

TEST_P(ProviderContract, MalformedAndOversizedBodiesAreErrorsNotData) {
    // The oversized body is one byte past the cap: 64 << 20 is 67108864, the number in the
    // expected text, and the body has 67108865 bytes. Its error kind comes from the fixture, since
    // providers differ in whether they report it as a network or a parse failure.
    const struct {
        const char* what;
        std::string body;
        Kind kind;
        std::string starts;
    } cases[] = {
        {"truncated", R"({"chart":{"result":[)", Kind::Parse, "upstream parse error: Invalid market data ("},
        {"html", "<html><body>busy</body></html>", Kind::Parse,
         "upstream parse error: Invalid market data ("},
        {"empty", "", Kind::Parse, "upstream parse error: Invalid market data (Eof at "},
        {"oversized", std::string((64u << 20) + 1, ' '), f().oversized_kind,
         std::string(f().oversized_kind == Kind::Network ? "upstream network error: "
                                                         : "upstream parse error: ") +
             "response body exceeds 67108864 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.set_handler([&](const testkit::RecordedRequest&) { return testkit::HttpReply::json(c.body); });
        auto a = make();
        ASSERT_TRUE(a);
        auto got = call(*a);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), c.kind);
        EXPECT_EQ(got.error().message().rfind(c.starts, 0), 0u) << got.error().message();
    }
}

TEST_P(ProviderContract, AnEmptyCatalogIsNeverFilledIn) {
    if (!f().empty_catalog)
        GTEST_SKIP() << f().name << " downloads no catalog";
    server.set_handler(*f().empty_catalog);
    auto a = make();
    ASSERT_TRUE(a);
    // The request goes to the catalog directly, not through the fixture's call, which fetches
    // bars.
    auto list = rt::block_on(runtime, a->fetch_catalog());
    // An empty list or a failure; whether an empty list is usable is the traits' call.
    if (list) {
        EXPECT_TRUE(list->empty());
    } else {
        expect_clean(list.error());
    }
}

TEST_P(ProviderContract, AStreamTheServerRefusesIsANetworkError) {
    if (!f().with_stream)
        GTEST_SKIP() << f().name << " has no stream";
    testkit::WsServer stream;
    stream.set_script({.decline_status = 403});
    // Two ways to fail: a server that declines the handshake with 403, and a port where no
    // connection is expected to succeed. Both addresses carry a query, so expect_clean has
    // something to catch if the text repeats the address.
    const std::string urls[] = {stream.url("/feed?version=2"), "ws://127.0.0.1:1/feed?version=2"};
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        auto a = f().with_stream(server.base_url(), url);
        ASSERT_TRUE(a) << a.error().message();
        auto probe = rt::block_on(runtime, (*a)->websocket_latency());
        ASSERT_FALSE(probe);
        EXPECT_EQ(probe.error().kind(), Kind::Network);
        EXPECT_EQ(probe.error().message().rfind("upstream network error: " + f().stream_error_prefix, 0), 0u)
            << probe.error().message();
        expect_clean(probe.error());
    }
    // Just the first address leads to this server, so one handshake also shows that the declined
    // probe was not repeated.
    EXPECT_EQ(stream.handshakes().size(), 1u);
}

// Ticker streams: pushed prices of the subscribed symbol arrive as snapshots and stamp the
// handle's activity; dropping the handle ends the stream. Without its executor, or off its
// streaming endpoint, the provider offers none and lets go of the sender at once.
TEST_P(ProviderContract, TickerStreamsDeliverUntilTheirHandleGoes) {
    if (!f().with_tickers)
        GTEST_SKIP() << f().name << " streams no tickers";
    const kx_model::SymbolId symbol = *f().ticker_symbol;
    testkit::WsServer stream;
    const auto closed = [&](rt::Receiver<kx_model::QuoteSnapshot>& rx) {
        return adapters_test::closes(runtime, rx);
    };

    // This adapter has both an executor and the streaming endpoint; the two variants further down
    // each lack one of them.
    auto a = f().with_tickers(server.base_url(), stream.url("/ws"), runtime.executor());
    ASSERT_TRUE(a) << a.error().message();
    auto [tx, rx] = rt::channel<kx_model::QuoteSnapshot>(8);
    auto handle = (*a)->subscribe_tickers({symbol}, std::move(tx));
    ASSERT_TRUE(handle);
    ASSERT_TRUE(stream.wait_for_messages(1)); // the subscription went out first
    // Sent after the subscription has arrived, when the connection is known to be open; an earlier
    // broadcast could find no client and be lost.
    stream.broadcast(f().ticker_frame(symbol, 187.5));
    auto q = rt::block_on(runtime, rx.recv());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->symbol, symbol);
    EXPECT_EQ(q->last, 187.5);
    EXPECT_TRUE(handle->activity()->times().first);
    // Letting go of the handle must end the stream and with it the sender, which the receiver sees
    // as a closed channel.
    handle.reset();
    EXPECT_TRUE(closed(rx));

    auto without = f().with_tickers(server.base_url(), stream.url("/ws"), std::nullopt);
    ASSERT_TRUE(without) << without.error().message();
    // Derived from the working adapter, so what changes is its configuration. A fixture for which
    // a new key does not take it off the streaming endpoint supplies without_tickers instead.
    auto keyed = f().without_tickers ? f().without_tickers(**a) : (*a)->with_config(kSecret, std::nullopt);
    ASSERT_TRUE(keyed) << keyed.error().message();
    for (const auto& offers_none : {*without, *keyed}) {
        // Each attempt gets its own channel, because the sender is moved into the call. The
        // receiver closes just when that sender has been released, even though no handle came
        // back.
        auto [tx2, rx2] = rt::channel<kx_model::QuoteSnapshot>(8);
        EXPECT_FALSE(offers_none->subscribe_tickers({symbol}, std::move(tx2)));
        EXPECT_TRUE(closed(rx2));
    }
    // Still the one handshake of the first subscription: the two refused ones opened no
    // connection.
    EXPECT_EQ(stream.handshakes().size(), 1u);
}

TEST_P(ProviderContract, AProxyThatRefusesIsANetworkErrorForRequestsAndStreams) {
    testkit::ConnectProxy refusing;
    // Each CONNECT is answered with 403, so no tunnel opens and a request can succeed just by
    // going around the proxy.
    refusing.set_connect_reply("HTTP/1.1 403 Forbidden");
    ASSERT_TRUE(proxy::set_network_proxy(refusing.url()));
    if (f().loopback_only) {
        // Never through the proxy, even on a loopback address outside its usual exemptions.
        testkit::HttpServer other_loopback("127.0.0.2");
        other_loopback.set_handler(f().good_reply);
        auto direct = make_at(other_loopback);
        ASSERT_TRUE(direct);
        auto got = call(*direct);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, f().good_records);
        // The good answer alone would not show the route; the empty list proves the proxy was not
        // even asked.
        EXPECT_TRUE(refusing.heads().empty());
        return;
    }
    // Loopback addresses bypass the proxy, so the provider is pointed at a name.
    auto a = f().make("https://quotes.example.test", kSecret);
    ASSERT_TRUE(a) << a.error().message();
    auto got = call(**a);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Kind::Network);
    expect_clean(got.error());
    ASSERT_TRUE(refusing.wait_for_heads(1));
    // The port comes from the https scheme, as the address names none. The space after 443 ends
    // the match on the whole port, so 4430 would not pass.
    EXPECT_EQ(refusing.heads().front().rfind("CONNECT quotes.example.test:443 ", 0), 0u);

    if (!f().with_stream)
        return;
    auto streaming =
        f().with_stream("https://quotes.example.test", "ws://stream.example.test:9/feed?version=2");
    ASSERT_TRUE(streaming) << streaming.error().message();
    auto probe = rt::block_on(runtime, (*streaming)->websocket_latency());
    ASSERT_FALSE(probe);
    // The text is put together from the kind's prefix, the provider's stream prefix and the
    // proxy's status line. For a stream prefix of "WebSocket: " it reads "upstream network error:
    // WebSocket: proxy CONNECT failed: HTTP/1.1 403 Forbidden".
    EXPECT_EQ(probe.error().message(), "upstream network error: " + f().stream_error_prefix +
                                           "proxy CONNECT failed: HTTP/1.1 403 Forbidden");
    // The second CONNECT belongs to the stream, which shows that it went to the proxy as the
    // request did.
    ASSERT_TRUE(refusing.wait_for_heads(2));
}

// GoogleTest requires these names to be unique and made of letters, digits and underscores, so a
// fixture's name must keep to that: "BridgeCrypto", with no space.
std::string fixture_name(const ::testing::TestParamInfo<ProviderFixture>& info) {
    return info.param.name;
}

// GoogleTest evaluates the ValuesIn expression when it is initialized from main, not during static
// initialization. By then every fixture file linked in has joined, whatever order their
// initializers ran in.
INSTANTIATE_TEST_SUITE_P(Providers, ProviderContract, ::testing::ValuesIn(fixtures()), fixture_name);

} // namespace
} // namespace contract_test
} // namespace contract
