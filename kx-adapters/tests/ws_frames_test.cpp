// Frames as a reader of a WebSocket connection sees them: data messages whole, the control
// frames in between, pings with a payload, and a read that a racing timer must not cut off.

#include "kx_adapters/ws.hpp"

#include "kx_datahub/clock.hpp"
#include "kx_datahub/rt/runtime.hpp"

#include "testkit/ws_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <string>
#include <vector>

namespace {

namespace proxy = kx_adapters::proxy;
namespace rt = kx_datahub::rt;
using Frame = proxy::WsFrame;
using Push = testkit::WsPush;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

std::string show(const proxy::WsResult<Frame>& f) {
    if (!f)
        return f.error().kind == proxy::WsError::Kind::Closed ? "<closed>" : "<error>";
    switch (f->kind) {
    case Frame::Kind::Text:
        return "text:" + f->data;
    case Frame::Kind::Binary:
        return "binary:" + f->data;
    case Frame::Kind::Ping:
        return "ping:" + f->data;
    case Frame::Kind::Pong:
        return "pong:" + f->data;
    case Frame::Kind::Close:
        return "close";
    }
    return "?";
}

class WsFrames : public ::testing::Test {
protected:
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    testkit::WsServer server;
};

TEST_F(WsFrames, ControlFramesArriveInOrderBetweenDataMessages) {
    // The client's "ack" follows its Pong, so the server has read the Pong before it closes.
    server.set_script({.frames = {"first"},
                       .pushes = {Push::of(Push::Kind::Ping, "srv-ping"),
                                  Push::of(Push::Kind::Binary, "\x01\x02"), Push::text("second")},
                       .reply = [](const std::string& m) {
                           return m == "ack" ? std::vector<Push>{Push::of(Push::Kind::Close)}
                                             : std::vector<Push>{};
                       }});
    auto seen = rt::block_on(runtime, [](std::string url) -> rt::Task<std::vector<std::string>> {
        std::vector<std::string> out;
        auto c = co_await proxy::connect_ws(url);
        if (!c)
            co_return out;
        for (int i = 0; i < 6; ++i) {
            auto f = co_await c->stream->next_frame();
            out.push_back(show(f));
            if (!f)
                break;
            if (f->data == "second")
                (void)co_await c->stream->write_text("ack");
        }
        co_return out;
    }(server.url()));
    EXPECT_EQ(seen, (std::vector<std::string>{"text:first", "ping:srv-ping", "binary:\x01\x02", "text:second",
                                              "close", "<closed>"}));
    // The read that met the Ping answered it with the same payload.
    ASSERT_TRUE(server.wait_for_control_frames(1));
    EXPECT_EQ(server.control_frames()[0].kind, testkit::WsControlFrame::Kind::Pong);
    EXPECT_EQ(server.control_frames()[0].payload, "srv-ping");
}

TEST_F(WsFrames, PingCarriesItsPayloadAndThePongComesBackAsAFrame) {
    auto got = rt::block_on(runtime, [](std::string url) -> rt::Task<std::vector<std::string>> {
        std::vector<std::string> out;
        auto c = co_await proxy::connect_ws(url);
        if (!c)
            co_return out;
        auto too_long = co_await c->stream->ping(std::string(proxy::kMaxControlPayload + 1, 'x'));
        out.push_back(too_long ? "sent" : "refused");
        auto sent = co_await c->stream->ping("probe-123456");
        out.push_back(sent ? "sent" : "failed");
        out.push_back(show(co_await c->stream->next_frame()));
        co_return out;
    }(server.url()));
    EXPECT_EQ(got, (std::vector<std::string>{"refused", "sent", "pong:probe-123456"}));
    ASSERT_TRUE(server.wait_for_control_frames(1));
    EXPECT_EQ(server.control_frames()[0].kind, testkit::WsControlFrame::Kind::Ping);
    EXPECT_EQ(server.control_frames()[0].payload, "probe-123456");
}

// A large message takes many socket reads; a timer that keeps winning the race against the
// wait must leave the read whole, so the message still arrives intact, and the connection
// stays usable for the next one.
TEST_F(WsFrames, ARacingTimerNeverCutsAFrameOff) {
    std::string big(6u << 20, 'x');
    for (std::size_t i = 0; i < big.size(); i += 4096)
        big[i] = static_cast<char>('a' + (i / 4096) % 26);
    server.set_script({.frames = {big, "after"}});
    struct Out {
        std::vector<std::string> frames;
        int timer_wins = 0;
    };
    auto out = rt::block_on(runtime, [](std::string url) -> rt::Task<Out> {
        Out o;
        auto c = co_await proxy::connect_ws(url);
        if (!c)
            co_return o;
        const auto clock = kx_datahub::Clock::system();
        while (o.frames.size() < 2) {
            auto race = c->stream->next_frame() || clock->sleep_for(0ns);
            auto r = co_await std::move(race);
            if (r.index() == 1) {
                ++o.timer_wins;
                continue;
            }
            auto& f = std::get<0>(r);
            o.frames.push_back(f ? f->data : "<error>");
        }
        co_return o;
    }(server.url()));
    ASSERT_EQ(out.frames.size(), 2u);
    EXPECT_TRUE(out.frames[0] == big) << "size " << out.frames[0].size();
    EXPECT_EQ(out.frames[1], "after");
    EXPECT_GT(out.timer_wins, 0);
}

} // namespace
