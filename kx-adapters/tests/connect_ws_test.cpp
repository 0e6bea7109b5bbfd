#include "kx_adapters/proxy.hpp"
#include "kx_adapters/ws.hpp"
#include "kx_model/base64.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include "testkit/certs.hpp"
#include "testkit/connect_proxy.hpp"
#include "testkit/ws_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator calls these hooks on every allocation and release of the process.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
#define CONNECT_WS_TEST_SEES_ALLOCATIONS 1
#endif

namespace connect_ws_test {

namespace proxy = kx_adapters::proxy;
namespace rt = kx_datahub::rt;
using Kind = proxy::WsError::Kind;

namespace {

struct ClearProxy {
    ~ClearProxy() { (void)proxy::set_network_proxy(std::nullopt); }
};

class ConnectWs : public ::testing::Test {
protected:
    // Connects, sends "ping" and returns the echoed text, or the error text.
    std::string round_trip(const std::string& url, proxy::WsOptions opts = {}) {
        return rt::block_on(runtime, [](std::string url, proxy::WsOptions opts) -> rt::Task<std::string> {
            auto c = co_await proxy::connect_ws(url, opts);
            if (!c)
                co_return "error: " + c.error().message;
            if (auto w = co_await c->stream->write_text("ping"); !w)
                co_return "write error: " + w.error().message;
            auto m = co_await c->stream->read();
            co_await c->stream->close();
            co_return m ? m->data : "read error: " + m.error().message;
        }(url, std::move(opts)));
    }

    // Reads one message under a size limit: 0 when it arrives, else the kind of the error (-1:
    // no connection).
    int read_one(const std::string& url, std::size_t max_message_bytes) {
        return rt::block_on(runtime, [](std::string url, std::size_t max) -> rt::Task<int> {
            auto c = co_await proxy::connect_ws(url, proxy::WsOptions{.max_message_bytes = max});
            if (!c)
                co_return -1;
            auto m = co_await c->stream->read();
            co_return m ? 0 : static_cast<int>(m.error().kind);
        }(url, max_message_bytes));
    }

    proxy::WsResult<proxy::WsConnected> connect(const std::string& url, proxy::WsOptions opts = {}) {
        return rt::block_on(runtime, proxy::connect_ws(url, std::move(opts)));
    }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    ClearProxy guard;
};

proxy::WsOptions trust_test_ca() {
    return proxy::WsOptions{.ca_file = testkit::test_ca_file()};
}

} // namespace

TEST_F(ConnectWs, DirectWithoutProxy) {
    testkit::WsServer server;
    server.set_script({.echo = true});
    EXPECT_EQ(round_trip(server.url("/v2/iex?x=1")), "ping");
    auto hs = server.handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].target, "/v2/iex?x=1");
}

// A close sends the Close frame and does not hang on a peer that never answers it: the
// connection is dropped after a short wait. The bound below only catches a hang.
TEST_F(ConnectWs, CloseDoesNotWaitForeverOnASilentPeer) {
    for (const auto then : {testkit::WsScript::Then::Stay, testkit::WsScript::Then::Silent}) {
        testkit::WsServer server;
        server.set_script({.then = then});
        auto c = connect(server.url());
        ASSERT_TRUE(c) << c.error().message;
        const auto started = std::chrono::steady_clock::now();
        rt::block_on(runtime, [](std::unique_ptr<proxy::WsStream> s) -> rt::Task<void> {
            co_await s->close();
        }(std::move(c->stream)));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
}

TEST_F(ConnectWs, LoopbackNamesBypassTheProxy) {
    testkit::WsServer server;
    server.set_script({.echo = true});
    testkit::WsServer v6(testkit::WsServer::Tls::Off, true);
    v6.set_script({.echo = true});
    testkit::ConnectProxy fake_proxy;
    ASSERT_TRUE(proxy::set_network_proxy(fake_proxy.url()));
    for (const char* host : {"127.0.0.1", "LocalHost"})
        EXPECT_EQ(round_trip(server.url("/", host)), "ping") << host;
    EXPECT_EQ(round_trip(v6.url("/", "[::1]")), "ping");
    EXPECT_TRUE(fake_proxy.heads().empty());
}

// While the network is refused (a saved proxy that cannot be used), nothing connects, not even to
// a loopback name; a proxy set again lifts the refusal.
TEST_F(ConnectWs, RefusedNetworkConnectsNowhere) {
    testkit::WsServer server;
    server.set_script({.echo = true});
    proxy::refuse_network("the saved proxy cannot be used");
    auto refused = connect(server.url());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::Other);
    EXPECT_EQ(refused.error().message, "the saved proxy cannot be used");
    EXPECT_TRUE(server.handshakes().empty());
    ASSERT_TRUE(proxy::set_network_proxy(std::nullopt));
    EXPECT_EQ(round_trip(server.url()), "ping");
}

TEST_F(ConnectWs, TunnelSendsTheExactConnectRequest) {
    testkit::WsServer server;
    server.set_script({.echo = true});
    testkit::ConnectProxy fake_proxy;
    struct Case {
        std::string userinfo, auth_line;
    } cases[] = {
        {"", ""},
        {"user:pa%40ss", "Proxy-Authorization: Basic " + kx_model::base64_encode("user:pa@ss") + "\r\n"},
        {":secret", "Proxy-Authorization: Basic " + kx_model::base64_encode(":secret") + "\r\n"},
        {"user", "Proxy-Authorization: Basic " + kx_model::base64_encode("user:") + "\r\n"},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(proxy::set_network_proxy(fake_proxy.url(c.userinfo)));
        // 127.0.0.2 is not a loopback name, so it goes through the proxy (which maps it
        // back to 127.0.0.1).
        EXPECT_EQ(round_trip(server.url("/stream", "127.0.0.2")), "ping") << c.userinfo;
        auto heads = fake_proxy.heads();
        ASSERT_EQ(heads.size(), ++n);
        const std::string hp = "127.0.0.2:" + std::to_string(server.port());
        EXPECT_EQ(heads.back(), "CONNECT " + hp + " HTTP/1.1\r\nHost: " + hp + "\r\n" + c.auth_line + "\r\n");
    }
    EXPECT_EQ(fake_proxy.tunnels_opened(), n);
}

TEST_F(ConnectWs, DefaultPortsOfTheConnectLine) {
    testkit::ConnectProxy fake_proxy;
    fake_proxy.set_connect_reply("HTTP/1.1 403 Forbidden");
    ASSERT_TRUE(proxy::set_network_proxy(fake_proxy.url()));
    EXPECT_FALSE(connect("ws://feed.nuvor.test/x"));
    EXPECT_FALSE(connect("wss://feed.nuvor.test/x"));
    EXPECT_FALSE(connect("wss://[2001:db8::1]:9443/x"));
    // A scheme the client does not speak still opens the tunnel first.
    auto other = connect("http://feed.nuvor.test/x");
    auto heads = fake_proxy.heads();
    ASSERT_EQ(heads.size(), 4u);
    EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), "CONNECT feed.nuvor.test:80 HTTP/1.1");
    EXPECT_EQ(heads[1].substr(0, heads[1].find("\r\n")), "CONNECT feed.nuvor.test:443 HTTP/1.1");
    EXPECT_EQ(heads[2].substr(0, heads[2].find("\r\n")), "CONNECT [2001:db8::1]:9443 HTTP/1.1");
    EXPECT_EQ(heads[3].substr(0, heads[3].find("\r\n")), "CONNECT feed.nuvor.test:80 HTTP/1.1");
}

TEST_F(ConnectWs, JudgesOnlyTheFirstTwelveBytesOfTheStatusLine) {
    testkit::WsServer server;
    server.set_script({.echo = true});
    testkit::ConnectProxy fake_proxy;
    ASSERT_TRUE(proxy::set_network_proxy(fake_proxy.url()));
    const std::string target = server.url("/", "127.0.0.2");
    struct Case {
        std::string reply;
        std::string outcome;
    } cases[] = {
        {"HTTP/1.1 200 Connection established", "ping"},
        {"HTTP/1.0 200 OK\r\nVia: test", "ping"},
        {"HTTP/1.1 2000 whatever", "ping"},
        {"HTTP/1.1 201 Created", "error: proxy CONNECT failed: HTTP/1.1 201 Created"},
        {"HTTP/2 200", "error: proxy CONNECT failed: HTTP/2 200"},
        {"http/1.1 200 OK", "error: proxy CONNECT failed: http/1.1 200 OK"},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nX: y",
         "error: proxy CONNECT failed: HTTP/1.1 407 Proxy Authentication Required"},
        {"HTTP/1.1 502 Bad \xff Gateway",
         "error: proxy CONNECT failed: HTTP/1.1 502 Bad \xEF\xBF\xBD Gateway"},
    };
    for (const auto& c : cases) {
        fake_proxy.set_connect_reply(c.reply);
        EXPECT_EQ(round_trip(target), c.outcome) << c.reply;
    }
}

TEST_F(ConnectWs, ProxyClosingBeforeTheReply) {
    testkit::ConnectProxy fake_proxy;
    fake_proxy.set_connect_reply(std::nullopt);
    ASSERT_TRUE(proxy::set_network_proxy(fake_proxy.url()));
    auto r = connect("ws://feed.nuvor.test/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::UnexpectedEof);
    EXPECT_EQ(r.error().message, "proxy closed connection before CONNECT response");
}

TEST_F(ConnectWs, WssThroughTheTunnelVerifiesTheCertificate) {
    testkit::WsServer server(testkit::WsServer::Tls::On);
    server.set_script({.echo = true});
    testkit::ConnectProxy fake_proxy;
    ASSERT_TRUE(proxy::set_network_proxy(fake_proxy.url("u:p")));
    // The certificate names *.nuvor.test; the proxy maps every host to 127.0.0.1.
    EXPECT_EQ(round_trip(server.url("/s", "feed.nuvor.test"), trust_test_ca()), "ping");
    // Without the test CA the system store does not know the certificate.
    EXPECT_EQ(round_trip(server.url("/s", "feed.nuvor.test")).rfind("error: ", 0), 0u);
    // A name the certificate does not cover fails the host-name check.
    auto wrong = connect(server.url("/s", "feed.example.test"), trust_test_ca());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, Kind::Tls);
    EXPECT_EQ(fake_proxy.tunnels_opened(), 3u);
}

TEST_F(ConnectWs, HttpsProxyIsSpokenToOverTls) {
    testkit::WsServer server;
    server.set_script({.echo = true});
    testkit::WsServer tls_server(testkit::WsServer::Tls::On);
    tls_server.set_script({.echo = true});
    testkit::ConnectProxy fake_proxy(testkit::ConnectProxy::Tls::On);
    ASSERT_TRUE(proxy::set_network_proxy(fake_proxy.url("user:pw")));
    EXPECT_EQ(round_trip(server.url("/s", "127.0.0.2"), trust_test_ca()), "ping");
    // TLS to the server inside the TLS connection to the proxy.
    EXPECT_EQ(round_trip(tls_server.url("/s", "feed.nuvor.test"), trust_test_ca()), "ping");
    EXPECT_EQ(fake_proxy.tls_handshakes(), 2u);
    auto heads = fake_proxy.heads();
    ASSERT_EQ(heads.size(), 2u);
    const std::string hp = "127.0.0.2:" + std::to_string(server.port());
    EXPECT_EQ(heads[0], "CONNECT " + hp + " HTTP/1.1\r\nHost: " + hp + "\r\nProxy-Authorization: Basic " +
                            kx_model::base64_encode("user:pw") + "\r\n\r\n");
    // A proxy whose certificate is not trusted never sees the request, nor the credentials.
    auto untrusted = connect(server.url("/s", "127.0.0.2"));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind, Kind::Tls);
    EXPECT_EQ(fake_proxy.heads().size(), 2u);
}

TEST_F(ConnectWs, AnOverlongReplyHeadIsJudgedByItsFirstLine) {
    testkit::WsServer server;
    server.set_script({.echo = true});
    testkit::ConnectProxy fake_proxy;
    ASSERT_TRUE(proxy::set_network_proxy(fake_proxy.url()));
    // 8192 bytes end in the middle of a header; the rest reaches the WebSocket handshake.
    fake_proxy.set_connect_reply("HTTP/1.1 200 OK\r\nX-Pad: " + std::string(9000, 'a'));
    auto r = connect(server.url("/", "127.0.0.2"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Handshake);
    fake_proxy.set_connect_reply("HTTP/1.1 407 Denied\r\nX-Pad: " + std::string(9000, 'a'));
    auto denied = connect(server.url("/", "127.0.0.2"));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message, "proxy CONNECT failed: HTTP/1.1 407 Denied");
}

TEST_F(ConnectWs, WssDirect) {
    testkit::WsServer server(testkit::WsServer::Tls::On);
    server.set_script({.echo = true});
    EXPECT_EQ(round_trip(server.url("/", "localhost"), trust_test_ca()), "ping");
    EXPECT_EQ(round_trip(server.url("/", "127.0.0.1"), trust_test_ca()), "ping");
}

// A read still pending when the runtime stops is destroyed without running when the runtime
// goes. Over TLS its completion handler nests the type-erased handlers of every layer, which
// Asio 1.81 could free before asking them for their allocator (a heap-use-after-free).
TEST_F(ConnectWs, AReadPendingWhenTheRuntimeStopsIsDroppedUnrun) {
    testkit::WsServer server(testkit::WsServer::Tls::On);
    server.set_script({.then = testkit::WsScript::Then::Silent});
    rt::Runtime local{rt::RuntimeOptions{.workers = 2}};
    auto c = rt::block_on(local, proxy::connect_ws(server.url("/", "localhost"), trust_test_ca()));
    ASSERT_TRUE(c) << c.error().message;
    std::promise<void> reading;
    rt::spawn_detached(local.executor(),
                       [](proxy::WsStream& s, std::promise<void>& started) -> rt::Task<void> {
                           // The read starts in the same step that keeps the promise: once the workers have
                           // stopped, it is pending.
                           auto frame = s.next_frame();
                           started.set_value();
                           (void)co_await std::move(frame);
                       }(*c->stream, reading));
    reading.get_future().wait();
    local.shutdown();
    // The socket closes and its read completes, but nothing runs it any more; the runtime
    // destroys it as it goes.
    c->stream.reset();
}

TEST_F(ConnectWs, ErrorsBeforeAnyConnection) {
    testkit::ConnectProxy fake_proxy;
    ASSERT_TRUE(proxy::set_network_proxy(fake_proxy.url()));
    auto bad = connect("ws://exa mple.com/");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, Kind::InvalidInput);
    EXPECT_EQ(bad.error().message.rfind("invalid websocket url: ", 0), 0u);
    auto scheme = connect("http://127.0.0.1:1/");
    ASSERT_FALSE(scheme);
    EXPECT_EQ(scheme.error().message, "unsupported URL scheme: http");
    EXPECT_TRUE(fake_proxy.heads().empty());
}

TEST_F(ConnectWs, DeclinedHandshakeAndServerBehaviour) {
    testkit::WsServer server;
    server.set_script({.decline_status = 403});
    auto declined = connect(server.url());
    ASSERT_FALSE(declined);
    EXPECT_EQ(declined.error().kind, Kind::Handshake);
    EXPECT_EQ(declined.error().declined_status, 403);

    server.set_script({.frames = {"a", "b"}, .then = testkit::WsScript::Then::Close});
    auto frames = rt::block_on(runtime, [](std::string url) -> rt::Task<std::vector<std::string>> {
        std::vector<std::string> got;
        auto c = co_await proxy::connect_ws(url);
        if (!c)
            co_return got;
        for (;;) {
            auto m = co_await c->stream->read();
            if (!m) {
                got.push_back(m.error().kind == Kind::Closed ? "<closed>" : "<error>");
                co_return got;
            }
            got.push_back(m->data);
        }
    }(server.url()));
    EXPECT_EQ(frames, (std::vector<std::string>{"a", "b", "<closed>"}));
}

#ifdef CONNECT_WS_TEST_SEES_ALLOCATIONS
// The largest block allocated since the last reset, by any thread.
std::atomic<std::size_t> largest_block{0};

void note_block(const volatile void*, std::size_t size) {
    std::size_t seen = largest_block.load(std::memory_order_relaxed);
    while (size > seen && !largest_block.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
}

void note_release(const volatile void*) {}
#endif

// A message sent in fragments is refused at the fragment that passes the limit, and what was
// gathered of it never takes a block larger than the limit.
TEST_F(ConnectWs, AFragmentedMessageAboveTheLimitIsRefusedWithoutBufferingPastIt) {
#ifndef CONNECT_WS_TEST_SEES_ALLOCATIONS
    GTEST_SKIP() << "the allocations are seen only through a sanitizer's allocator";
#else
    constexpr std::size_t kLimit = 1u << 20;
    static const bool hooked = __sanitizer_install_malloc_and_free_hooks(note_block, note_release) != 0;
    ASSERT_TRUE(hooked);
    testkit::WsServer server;
    // 4 MiB in fragments of 64 KiB, so that the limit falls between two of them.
    server.set_script({.pushes = {testkit::WsPush::fragments(std::string(64u << 10, 'x'), 64)}});
    largest_block = 0;
    auto kind = read_one(server.url(), kLimit);
    EXPECT_EQ(kind, static_cast<int>(Kind::TooLarge));
    EXPECT_GT(server.fragment_bytes_sent(), kLimit);
    EXPECT_LE(largest_block.load(), kLimit + 1);
#endif
}

TEST_F(ConnectWs, MaximumMessageSize) {
    testkit::WsServer server;
    server.set_script({.frames = {std::string(2048, 'x')}});
    auto kind = read_one(server.url(), 1024);
    EXPECT_EQ(kind, static_cast<int>(Kind::TooLarge));
}

} // namespace connect_ws_test
