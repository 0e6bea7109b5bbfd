#include "kx_adapters/proxy.hpp"
#include "kx_adapters/ws.hpp"
#include "kx_adapters/yahoo/adapter.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include "testkit/connect_proxy.hpp"
#include "testkit/http_server.hpp"
#include "testkit/ws_server.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace yahoo_ws_probe_test {

namespace y = kx_adapters::yahoo;
namespace proxy = kx_adapters::proxy;
namespace rt = kx_datahub::rt;
using kx_datahub::DataHubError;
using namespace std::chrono_literals;

namespace {

// A monotonic clock that moves 7 ms forward on every reading, so a probe's elapsed time
// tells how many readings lie between its start and its end.
class SteppingClock final : public kx_datahub::Clock {
public:
    std::int64_t now_utc_ms() const override { return 1'700'000'000'000; }
    Instant now_steady() const override { return Instant{} + 7ms * ++readings_; }
    rt::Task<void> sleep_for(std::chrono::nanoseconds) const override { co_return; }

private:
    mutable std::atomic<int> readings_{0};
};

struct ClearProxy {
    ~ClearProxy() { (void)proxy::set_network_proxy(std::nullopt); }
};

class YahooWsProbe : public ::testing::Test {
protected:
    // The hub's configured copy for the public endpoint, streaming from `stream`.
    std::shared_ptr<y::YahooUsAdapter> public_adapter(const std::string& stream) {
        auto registered =
            y::YahooUsAdapter::create(y::YahooEndpoints{http.base_url(), stream}, clock).value();
        return std::dynamic_pointer_cast<y::YahooUsAdapter>(
            registered->with_config(std::nullopt, std::nullopt).value());
    }

    kx_datahub::HubResult<kx_datahub::Duration> probe(const std::string& stream) {
        return rt::block_on(runtime, public_adapter(stream)->websocket_latency());
    }

    // What the WebSocket connector itself reports for `url`.
    std::string connect_error(const std::string& url) {
        auto r = rt::block_on(runtime, proxy::connect_ws(url));
        return r ? "connected" : r.error().message;
    }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    testkit::HttpServer http;
    std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
    ClearProxy guard;
};

} // namespace

TEST_F(YahooWsProbe, HandshakeTimeIsTheLatency) {
    testkit::WsServer server;
    // A streamer that talks right away: the probe still closes and answers.
    server.set_script({.frames = {"hello"}});
    auto ok = probe(server.url("/?version=2"));
    ASSERT_TRUE(ok) << ok.error().message();
    // One reading at the start, one right after the handshake.
    EXPECT_EQ(*ok, std::chrono::duration_cast<kx_datahub::Duration>(7ms));
    auto hs = server.handshakes();
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].target, "/?version=2");
    EXPECT_EQ(http.request_count(), 0u);
}

TEST_F(YahooWsProbe, ConnectionFailuresCarryTheWebSocketError) {
    testkit::WsServer server;
    server.set_script({.decline_status = 403});
    const std::string declined = server.url("/");
    const std::string refused = "ws://127.0.0.1:1/";
    for (const auto& url : {declined, refused}) {
        auto r = probe(url);
        ASSERT_FALSE(r) << url;
        EXPECT_EQ(r.error(), DataHubError::network("Yahoo WS: " + connect_error(url))) << url;
    }
    EXPECT_EQ(server.handshakes().size(), 2u);
}

TEST_F(YahooWsProbe, ProxySetting) {
    testkit::WsServer server;
    testkit::ConnectProxy fake_proxy;
    ASSERT_TRUE(proxy::set_network_proxy(fake_proxy.url()));

    // A loopback streamer is reached directly.
    ASSERT_TRUE(probe(server.url("/", "127.0.0.1")));
    EXPECT_TRUE(fake_proxy.heads().empty());

    // Any other host goes through the tunnel (the fake proxy maps it back to the server).
    auto tunnelled = probe(server.url("/", "127.0.0.2"));
    ASSERT_TRUE(tunnelled) << tunnelled.error().message();
    auto heads = fake_proxy.heads();
    ASSERT_EQ(heads.size(), 1u);
    const std::string hp = "127.0.0.2:" + std::to_string(server.port());
    EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), "CONNECT " + hp + " HTTP/1.1");
    EXPECT_EQ(server.handshakes().size(), 2u);

    fake_proxy.set_connect_reply("HTTP/1.1 403 Forbidden");
    auto refused = probe(server.url("/", "127.0.0.2"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              DataHubError::network("Yahoo WS: proxy CONNECT failed: HTTP/1.1 403 Forbidden"));
    EXPECT_EQ(server.handshakes().size(), 2u);
}

} // namespace yahoo_ws_probe_test
