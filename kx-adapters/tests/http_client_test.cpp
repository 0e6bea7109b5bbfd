/*
 * Sends real requests through the HTTP client to loopback servers and proxies and checks replies,
 * failure kinds and connection handling. Most tests queue the server's replies first, build a
 * request with get(), run it to its end with send() and then look at what the server or proxy
 * recorded. The proxy setting is shared by the whole process and is read when a client is built,
 * so the order of setting the proxy and building the client decides the route. The runtime tests
 * send from their own runtimes instead, to check that a runtime may go away around a request.
 */
#include "kx_adapters/http.hpp"
#include "kx_adapters/proxy.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include "testkit/certs.hpp"
#include "testkit/connect_proxy.hpp"
#include "testkit/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "testkit/patience.hpp"
#include <optional>
#include <thread>

namespace asio = boost::asio;
namespace http = kx_adapters::http;
namespace proxy = kx_adapters::proxy;
using namespace std::chrono_literals;

namespace {

// Clears the process-wide proxy, and any refusal with it, when a test ends, also after a failed
// ASSERT. Without it the next test's clients would be built with the leftover setting.
struct ClearProxy {
    ~ClearProxy() { (void)proxy::set_network_proxy(std::nullopt); }
};

// Takes up the proxy setting in force at the moment of the call, so a test that needs a proxy has
// to set it first.
std::shared_ptr<const http::Client> client(std::chrono::milliseconds timeout = 5s) {
    auto c = proxy::build_http_client_with_ua(timeout, "Nuvor/0.1");
    EXPECT_TRUE(c);
    return *c;
}

// Runs one request to its end on the calling thread. The coroutine refers to req by reference,
// which holds because ctx.run() returns only when the coroutine has finished, while req is still
// in scope.
http::Result send(http::Request req) {
    asio::io_context ctx;
    auto fut = asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<http::Result> {
            co_return co_await http::async_send(req, asio::use_awaitable);
        },
        asio::use_future);
    ctx.run();
    return fut.get();
}

// The default client is built anew for every call that leaves it out, since default arguments are
// evaluated per call. Pass one explicitly to keep its proxy or limits over several requests.
http::Request get(std::string url, std::shared_ptr<const http::Client> c = client()) {
    http::Request r;
    r.client = std::move(c);
    r.url = std::move(url);
    return r;
}

} // namespace

TEST(HttpClient, SendsHeadersAndReadsTheReply) {
    testkit::HttpServer server;
    server.push(testkit::HttpReply{201, {{"X-One", "1"}, {"Retry-After", "5"}}, "hello"});
    auto req = get(server.base_url() + "/v1/bars");
    // The query goes out form-encoded: the space in the value becomes '+', the '&' inside the name
    // becomes %26 and the '=' given as a value becomes %3D, so neither can be taken for a
    // separator.
    req.header("Authorization", "Bearer k", true).query("symbol", "BRK B").query("a&b", "=");
    auto res = send(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, "hello");
    // Reply headers are found whatever the case of the name, and a missing one gives an empty
    // optional, not an empty string.
    EXPECT_EQ(res->header("x-one"), "1");
    EXPECT_EQ(res->header("RETRY-AFTER"), "5");
    EXPECT_EQ(res->header("missing"), std::nullopt);
    auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/v1/bars?symbol=BRK+B&a%26b=%3D");
    EXPECT_EQ(seen.header("User-Agent"), "Nuvor/0.1");
    EXPECT_EQ(seen.header("Authorization"), "Bearer k");
}

TEST(HttpClient, NeverFollowsRedirects) {
    testkit::HttpServer server;
    server.push(testkit::HttpReply{302, {{"Location", "/elsewhere"}}, ""});
    auto res = send(get(server.base_url() + "/a"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    // The 302 goes back to the caller as it is; a second request would mean that the Location
    // header had been followed.
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, TimesOutAndKeepsTheUrlOutOfErrors) {
    testkit::HttpServer server;
    server.push(testkit::HttpReply{.hang = true});
    // The short limit replaces the helper's 5 s, so the hanging reply fails the request quickly.
    auto res = send(get(server.base_url() + "/slow?token=SECRET", client(200ms)));
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().is_timeout());

    // A refused connection is a failure of its own kind, apart from timeouts. Its message may
    // contain neither the key in the query nor the path, since errors end up in logs and on
    // screens.
    auto refused = send(get("http://127.0.0.1:1/x?apikey=SECRET"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, http::ErrorKind::Connect);
    EXPECT_EQ(refused.error().message.find("SECRET"), std::string::npos) << refused.error().message;
    EXPECT_EQ(refused.error().message.find("/x"), std::string::npos) << refused.error().message;
}

TEST(HttpClient, FailuresTellWhetherTheResponseHeadHadArrived) {
    testkit::HttpServer server;
    // No head at all; an interim head only; a whole head, then a stalled body; a cut body.
    server.push(testkit::HttpReply{.hang = true});
    // The 100 reply is complete but only interim, and the final head lacks the blank line that
    // would end it. So no response head has arrived yet and head_received stays false.
    server.push(testkit::HttpReply{.hang = true, .raw = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"});
    // Here the head is complete and promises 9 bytes, of which 4 arrive before the stall: still a
    // timeout, but with the head received.
    server.push(
        testkit::HttpReply{.hang = true, .raw = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{\"a\""});
    // One byte of nine and then the end of the connection: this fails as Other, not as a timeout.
    server.push(testkit::HttpReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{"});
    struct Case {
        http::ErrorKind kind;
        bool head;
    };
    // The wanted results are in the order in which the replies were queued, since the server hands
    // them out one per request; reordering one list means reordering the other.
    for (const Case want : {Case{http::ErrorKind::Timeout, false}, Case{http::ErrorKind::Timeout, false},
                            Case{http::ErrorKind::Timeout, true}, Case{http::ErrorKind::Other, true}}) {
        auto res = send(get(server.base_url() + "/h", client(400ms)));
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().kind, want.kind) << res.error().message;
        EXPECT_EQ(res.error().head_received, want.head) << res.error().message;
    }
    http::ClientConfig capped;
    // The body has 8 bytes against a limit of 4. The size failure also counts as one after the
    // head.
    capped.max_body_bytes = 4;
    server.push(testkit::HttpReply{.body = "too long"});
    auto large = send(get(server.base_url() + "/", http::Client::build(capped).value()));
    ASSERT_FALSE(large);
    EXPECT_TRUE(large.error().head_received);
}

TEST(HttpClient, PerRequestTimeoutReplacesTheClients) {
    testkit::HttpServer server;
    // The reply comes after 300 ms, past the client's 100 ms but well within the request's 3 s, so
    // success shows that the request's own limit applied.
    server.push(testkit::HttpReply{.body = "late", .delay = 300ms});
    auto req = get(server.base_url() + "/", client(100ms));
    req.timeout = 3s;
    auto res = send(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, "late");
}

TEST(HttpClient, CapsTheReplySize) {
    testkit::HttpServer server;
    server.push(testkit::HttpReply{.body = std::string(4096, 'x')});
    http::ClientConfig cfg;
    cfg.max_body_bytes = 1024;
    auto res = send(get(server.base_url() + "/", http::Client::build(cfg).value()));
    ASSERT_FALSE(res);
    // 4096 bytes against a limit of 1024 give an error of their own kind and not a shortened body.
    EXPECT_EQ(res.error().kind, http::ErrorKind::TooLarge);
}

TEST(HttpClient, CancellationRemovesTheTransfer) {
    testkit::HttpServer server;
    server.push(testkit::HttpReply{.hang = true});
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ctx;
    auto req = get(server.base_url() + "/hang");
    auto fut = asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<int> {
            // The race between the two operations is won by whichever ends first, and the other is
            // cancelled. The server never answers, so the timer, the second operand with index 1,
            // has to win after 100 ms.
            asio::steady_timer t(ctx, 100ms);
            auto r =
                co_await (http::async_send(req, asio::use_awaitable) || t.async_wait(asio::use_awaitable));
            co_return static_cast<int>(r.index());
        },
        asio::use_future);
    const auto t0 = std::chrono::steady_clock::now();
    ctx.run();
    EXPECT_EQ(fut.get(), 1);
    // The context runs until the cancelled request has ended as well. Staying under 3 s shows that
    // it ended through the cancellation and not through the client's 5 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// The driver thread hands a finished transfer to the caller's executor and must be done with that
// executor by then: the caller may end its runtime as soon as the answer arrives.
TEST(HttpClient, ARuntimeMayEndAsSoonAsItsRequestIsAnswered) {
    namespace rt = kx_datahub::rt;
    auto refused = get("http://127.0.0.1:1/refused");
    // The order of events between the driver thread and the ending runtime varies from run to run,
    // so the case is repeated many times to give a bad order the chance to occur.
    for (int round = 0; round < 300; ++round) {
        rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
        // The request is a parameter and not a capture, so it lives in the coroutine's own frame.
        // Each round copies the one prepared request.
        auto r = rt::block_on(runtime, [](http::Request req) -> rt::Task<http::Result> {
            co_return co_await http::async_send(std::move(req), rt::use_task);
        }(refused));
        ASSERT_FALSE(r);
    }
}

// A runtime may also end while its request is still in flight: the answer that comes later has
// no context left to go to and is dropped, with the task that waited for it.
TEST(HttpClient, ARuntimeMayEndWhileItsRequestIsInFlight) {
    namespace rt = kx_datahub::rt;
    for (int round = 0; round < 20; ++round) {
        // Held in an optional so that the server can be destroyed in the middle of the round,
        // after the runtime and before the final request.
        std::optional<testkit::HttpServer> server(std::in_place);
        server->push(testkit::HttpReply{.hang = true});
        {
            rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
            // The task outlives this statement, and the lambda object does not, so a capture would
            // dangle here; the by-value parameter moves the request into the coroutine.
            rt::spawn_detached(runtime, [](http::Request req) -> rt::Task<void> {
                (void)co_await http::async_send(std::move(req), rt::use_task);
            }(get(server->base_url() + "/hang")));
            const auto until = std::chrono::steady_clock::now() + testkit::kPatience;
            // The runtime may end only once the server has seen the request, otherwise nothing
            // would be in flight. The deadline keeps a lost request from hanging the test, and the
            // assertion below then reports it.
            while (server->requests().empty() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(1ms);
            ASSERT_EQ(server->requests().size(), 1u);
        }
        // The connection closes: the transfer fails now, after its runtime has gone.
        server.reset();
        // The driver serves requests one after another in its loop; a later request that
        // completes shows it went past the failed one.
        ASSERT_FALSE(send(get("http://127.0.0.1:1/refused")));
    }
}

TEST(HttpClient, KeepsConnectionsAlive) {
    testkit::HttpServer server;
    // Each round builds a new client through get()'s default argument, and send() uses a new
    // io_context. A single accepted connection therefore means that it is reused across clients,
    // not just within one.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(send(get(server.base_url() + "/k")));
    EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(HttpClient, HttpsVerifiesAgainstTheGivenCa) {
    testkit::HttpServer server(testkit::HttpServer::Tls::On);
    // Both requests go to the same TLS server and differ only in the CA file. The second client
    // does not know the test CA, so it must fail with a Tls error and not fall back to an
    // unverified connection.
    http::ClientConfig trusted;
    trusted.ca_file = testkit::test_ca_file();
    auto ok = send(get(server.base_url() + "/", http::Client::build(trusted).value()));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->status, 200);
    auto untrusted = send(get(server.base_url() + "/", http::Client::build({}).value()));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind, http::ErrorKind::Tls);
}

TEST(HttpClient, ProxyCarriesOtherHostsAndLoopbackGoesDirect) {
    ClearProxy guard;
    testkit::HttpServer server;
    testkit::ConnectProxy fake_proxy;
    ASSERT_TRUE(proxy::set_network_proxy(fake_proxy.url("u:p")));
    // Built after the proxy was set, so the direct requests below come from the loopback exemption
    // and not from a client without a proxy.
    auto c = client();
    // The exemption has to match the host name regardless of case, hence the upper-case spelling.
    for (const char* host : {"127.0.0.1", "localhost", "LOCALHOST"}) {
        auto res =
            send(get("http://" + std::string(host) + ":" + std::to_string(server.port()) + "/direct", c));
        ASSERT_TRUE(res) << host << ": " << res.error().message;
        EXPECT_EQ(res->body, "{}") << host;
    }
    EXPECT_EQ(server.request_count(), 3u);
    testkit::HttpServer v6(testkit::HttpServer::Tls::Off, true);
    auto res6 = send(get(v6.base_url() + "/direct", c));
    ASSERT_TRUE(res6) << res6.error().message;
    EXPECT_EQ(v6.request_count(), 1u);
    EXPECT_TRUE(fake_proxy.heads().empty());

    // The proxy answers this request itself, so the host name need not resolve. For plain HTTP the
    // request line carries the whole URL instead of just the path.
    auto via = send(get("http://quotes.nuvor.test/v1?x=1", c));
    ASSERT_TRUE(via) << via.error().message;
    EXPECT_EQ(via->body, "via proxy");
    auto heads = fake_proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].rfind("GET http://quotes.nuvor.test/v1?x=1 HTTP/1.1\r\n", 0), 0u) << heads[0];
    // dTpw is the Base64 form of the "u:p" given to the proxy URL above.
    EXPECT_NE(heads[0].find("Proxy-Authorization: Basic dTpw\r\n"), std::string::npos) << heads[0];
}

// A loopback service on 127.0.0.2, which the proxy exemptions do not cover, is reached
// directly without a proxy, and through a proxy that relays plain HTTP once one is set.
TEST(HttpClient, AnotherLoopbackAddressGoesThroughARelayingProxy) {
    ClearProxy guard;
    testkit::HttpServer server("127.0.0.2");
    server.set_default(testkit::HttpReply::json(R"({"ok":1})"));
    ASSERT_EQ(server.base_url(), "http://127.0.0.2:" + std::to_string(server.port()));
    auto direct = send(get(server.base_url() + "/a", client()));
    ASSERT_TRUE(direct) << direct.error().message;
    EXPECT_EQ(direct->body, R"({"ok":1})");

    testkit::ConnectProxy relay;
    relay.relay_plain_http(true);
    // The first client was built before this line and would go on connecting directly, so a new
    // one is built below.
    ASSERT_TRUE(proxy::set_network_proxy(relay.url()));
    auto c = client();
    for (int i = 0; i < 2; ++i) {
        auto via = send(get(server.base_url() + "/b?x=1", c));
        ASSERT_TRUE(via) << via.error().message;
        EXPECT_EQ(via->body, R"({"ok":1})");
    }
    const auto heads = relay.heads();
    ASSERT_EQ(heads.size(), 2u);
    for (const auto& head : heads)
        EXPECT_EQ(head.rfind("GET " + server.base_url() + "/b?x=1 HTTP/1.1\r\n", 0), 0u) << head;
    // Three requests reached the server: the direct one first, then the two relayed ones. Index 1
    // is thus the first relayed request, and it arrives with just the path as its target although
    // the proxy was given the full URL.
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].target, "/b?x=1");
    EXPECT_EQ(seen[1].header("Connection"), "close");
}

TEST(HttpClient, AClientKeepsTheProxyItWasBuiltWith) {
    ClearProxy guard;
    testkit::ConnectProxy fake_proxy;
    auto before = client();
    ASSERT_TRUE(proxy::set_network_proxy(fake_proxy.url()));
    // This address is not among the exempt loopback names, so a client that looked up the current
    // setting per request would show up at the proxy. The failure comes from port 1, where nothing
    // is expected to listen.
    auto res = send(get("http://127.0.0.2:1/", before));
    ASSERT_FALSE(res); // went directly, not to the proxy
    EXPECT_TRUE(fake_proxy.heads().empty());
}

TEST(HttpClient, ARefusedProxyFailsRequestsInsteadOfGoingDirect) {
    testkit::HttpServer server;
    http::ClientConfig cfg;
    // The bracket of the IPv6 address is never closed, so the proxy URL cannot be parsed. Building
    // the client still succeeds, and the error appears on each request, with its own kind.
    cfg.proxy = "http://[::1";
    auto c = http::Client::build(cfg);
    ASSERT_TRUE(c);
    auto res = send(get("http://quotes.nuvor.test/", *c));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, http::ErrorKind::Proxy);
    EXPECT_EQ(server.request_count(), 0u);
}

// While the network is refused, a client built from the process-wide setting sends nothing, to
// loopback names neither; the next proxy set lifts the refusal for clients built after it.
TEST(HttpClient, ARefusedNetworkSendsNothingUntilAProxyIsSetAgain) {
    ClearProxy guard;
    testkit::HttpServer server;
    proxy::refuse_network("the saved proxy cannot be used");
    EXPECT_EQ(proxy::network_refusal(), "the saved proxy cannot be used");
    auto refused = client();
    // The loopback server would be reachable and is normally exempt from the proxy, so its request
    // count of 0 shows that the refusal comes before that exemption.
    for (const std::string& url : {server.base_url() + "/", std::string("http://quotes.nuvor.test/")}) {
        auto res = send(get(url, refused));
        ASSERT_FALSE(res) << url;
        EXPECT_EQ(res.error().kind, http::ErrorKind::Proxy);
        // The reason given to refuse_network reaches the caller word for word.
        EXPECT_EQ(res.error().message, "the saved proxy cannot be used");
    }
    EXPECT_EQ(server.request_count(), 0u);

    // Setting no proxy counts as a choice too: it lifts the refusal and allows direct connections.
    ASSERT_TRUE(proxy::set_network_proxy(std::nullopt));
    EXPECT_EQ(proxy::network_refusal(), std::nullopt);
    auto res = send(get(server.base_url() + "/", client()));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, ReasonPhrases) {
    EXPECT_EQ(http::reason_phrase(503), "Service Unavailable");
    EXPECT_EQ(http::reason_phrase(418), "I'm a teapot");
    // A code without a registered phrase gives a fixed placeholder, so callers can put the result
    // into a message without checking it.
    EXPECT_EQ(http::reason_phrase(299), "<unknown status code>");
}
