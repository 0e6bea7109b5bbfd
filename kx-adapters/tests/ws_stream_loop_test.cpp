// The reconnecting WebSocket loop against the loopback WebSocket server, on a clock the test
// drives: nothing here sleeps in real time except while waiting for the loop to get somewhere.

#include "kx_adapters/proxy.hpp"
#include "kx_adapters/ws/stream_loop.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include "testkit/connect_proxy.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/ws_server.hpp"

#include "failing_ws.hpp"
#include "wait_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ws_stream_loop_test {

namespace {

namespace rt = kx_datahub::rt;
namespace ws = kx_adapters::ws;
namespace proxy = kx_adapters::proxy;
using namespace std::chrono_literals;
using Duration = std::chrono::nanoseconds;

constexpr char kSubscribe[] = R"({"subscribe":["AAPL"]})";
// Distinct from every back-off, so the back-offs can be picked out of the clock's sleeps.
constexpr Duration kConnectLimit = 7s;
constexpr Duration kPeriod = 20s;

using adapters_test::eventually;

// What the venue saw: decoded messages in order, subscriptions and interruptions.
struct Venue {
    std::mutex mu;
    std::vector<std::string> decoded;
    int subscriptions = 0;
    int interruptions = 0;
    ws::Decoded answer = ws::Decoded::Ignored;

    std::vector<std::string> seen() {
        std::lock_guard lock(mu);
        return decoded;
    }
    int count(int Venue::*field) {
        std::lock_guard lock(mu);
        return this->*field;
    }
};

rt::Task<ws::Decoded> decode_into(std::shared_ptr<Venue> v, proxy::WsMessage m) {
    std::lock_guard lock(v->mu);
    v->decoded.push_back(m.data);
    co_return v->answer;
}

rt::Task<bool> interrupted(std::shared_ptr<Venue> v) {
    std::lock_guard lock(v->mu);
    ++v->interruptions;
    co_return true;
}

ws::StreamVenue venue_of(std::shared_ptr<Venue> v, std::string url, ws::KeepAlive keep_alive) {
    ws::StreamVenue out;
    out.url = std::move(url);
    out.subscribe = [v] {
        std::lock_guard lock(v->mu);
        ++v->subscriptions;
        return std::vector<std::string>{kSubscribe};
    };
    out.decode = [v](proxy::WsMessage m) { return decode_into(v, std::move(m)); };
    out.interrupted = [v] { return interrupted(v); };
    out.heartbeat = std::move(keep_alive);
    return out;
}

std::vector<Duration> back_offs(const testkit::FakeClock& clock) {
    std::vector<Duration> out;
    // A frame that lands just as the clock passes a heartbeat tick leaves the loop a tick that
    // is already due: it waits zero. That is the heartbeat, not a back-off.
    for (Duration d : clock.sleeps())
        if (d != kConnectLimit && d != kPeriod && d != Duration::zero())
            out.push_back(d);
    return out;
}

struct ClearProxy {
    ~ClearProxy() { (void)proxy::set_network_proxy(std::nullopt); }
};

class StreamLoop : public ::testing::Test {
protected:
    ws::StreamTiming timing() const {
        ws::StreamTiming t;
        t.connect_limit = kConnectLimit;
        t.heartbeat_period = kPeriod;
        t.first_delay = 500ms;
        t.max_delay = 30s;
        return t;
    }
    kx_datahub::SubHandle start(std::string url, ws::StreamTiming t,
                                ws::KeepAlive keep_alive = ws::KeepAlive::text("hb")) {
        return ws::start_stream(runtime.executor(), venue_of(venue, std::move(url), std::move(keep_alive)), t,
                                clock);
    }
    // The loop waits on exactly one sleep of the clock: a heartbeat tick or a back-off, not the
    // limit of a connect or a write in progress (the latest sleep asked for).
    bool one_sleeper() {
        return eventually([&] {
            const auto asked = clock->sleeps();
            return clock->sleeper_count() == 1 && !asked.empty() && asked.back() != kConnectLimit;
        });
    }
    std::size_t server_got(const std::string& text) {
        auto all = server.received();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), text));
    }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    testkit::WsServer server;
    std::shared_ptr<testkit::FakeClock> clock =
        std::make_shared<testkit::FakeClock>(1'700'000'000'000, false);
    std::shared_ptr<Venue> venue = std::make_shared<Venue>();
    ClearProxy guard;
};

TEST_F(StreamLoop, SubscribesThenDecodesEveryMessageInOrder) {
    server.set_script({.frames = {"m1", "m2", "m3"}});
    auto handle = start(server.url(), timing());
    ASSERT_TRUE(server.wait_for_messages(1));
    EXPECT_EQ(server.received().front(), kSubscribe);
    ASSERT_TRUE(eventually([&] { return venue->seen().size() == 3; }));
    EXPECT_EQ(venue->seen(), (std::vector<std::string>{"m1", "m2", "m3"}));
    EXPECT_EQ(handle.activity()->times().first, clock->now_utc_ms());
    // Messages the server pushes later arrive behind them.
    server.broadcast("m4");
    ASSERT_TRUE(eventually([&] { return venue->seen().size() == 4; }));
    EXPECT_EQ(venue->seen().back(), "m4");
    EXPECT_EQ(venue->count(&Venue::subscriptions), 1);
}

TEST_F(StreamLoop, ServerCloseWaitsReconnectsAndSubscribesAgain) {
    // Ignored messages leave the delay growing; a delivered one resets it before the close.
    const struct {
        ws::Decoded answer;
        std::vector<Duration> waits;
    } cases[] = {
        {ws::Decoded::Ignored, {500ms, 1s, 1500ms, 1500ms}},
        {ws::Decoded::Delivered, {500ms, 500ms, 500ms, 500ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        testkit::WsServer closing;
        closing.set_script({.frames = {"tick"}, .then = testkit::WsScript::Then::Close});
        venue = std::make_shared<Venue>();
        venue->answer = c.answer;
        clock->clear_sleeps();
        auto t = timing();
        t.max_delay = 1500ms;
        auto handle = start(closing.url(), t);
        for (std::size_t n = 1; n <= c.waits.size(); ++n) {
            ASSERT_TRUE(closing.wait_for_handshakes(n));
            ASSERT_TRUE(eventually([&] { return back_offs(*clock).size() == n; }));
            ASSERT_TRUE(one_sleeper());
            // Every connection subscribed; its failure was announced before the wait.
            EXPECT_EQ(venue->count(&Venue::subscriptions), int(n));
            EXPECT_EQ(venue->count(&Venue::interruptions), int(n));
            EXPECT_EQ(closing.wait_for_handshakes(n + 1, 20ms), false) << "reconnected before the wait";
            clock->advance(back_offs(*clock).back());
        }
        ASSERT_TRUE(closing.wait_for_handshakes(c.waits.size() + 1));
        const auto waits = back_offs(*clock);
        ASSERT_GE(waits.size(), c.waits.size());
        EXPECT_EQ(std::vector<Duration>(waits.begin(), waits.begin() + long(c.waits.size())), c.waits);
    }
}

// The first connection's subscription send fails before it reaches the server. A venue that
// resends at once is on a new connection without a wait or an interruption; the others wait
// the delay like after any other failure, their consumer told first.
TEST_F(StreamLoop, AFailedSubscriptionSendReconnectsAtOnceOrAfterTheDelay) {
    for (const bool at_once : {true, false}) {
        SCOPED_TRACE(at_once);
        testkit::WsServer fresh;
        venue = std::make_shared<Venue>();
        clock->clear_sleeps();
        auto t = timing();
        t.resend_at_once = at_once;
        auto v = venue_of(venue, fresh.url(), ws::KeepAlive::text("hb"));
        auto opened = std::make_shared<std::atomic<int>>(0);
        v.wrap = adapters_test::fail_first_connection_sends(opened);
        auto handle = ws::start_stream(runtime.executor(), std::move(v), t, clock);
        ASSERT_TRUE(fresh.wait_for_handshakes(1));
        if (!at_once) {
            ASSERT_TRUE(eventually([&] { return back_offs(*clock).size() == 1; }));
            ASSERT_TRUE(one_sleeper());
            EXPECT_EQ(back_offs(*clock), std::vector<Duration>{500ms});
            EXPECT_EQ(venue->count(&Venue::interruptions), 1);
            EXPECT_FALSE(fresh.wait_for_handshakes(2, 20ms)) << "reconnected before the wait";
            clock->advance(500ms);
        }
        ASSERT_TRUE(fresh.wait_for_messages(1));
        EXPECT_EQ(fresh.received(), std::vector<std::string>{kSubscribe});
        EXPECT_EQ(opened->load(), 2);
        EXPECT_EQ(fresh.handshakes().size(), 2u);
        EXPECT_EQ(venue->count(&Venue::subscriptions), 2);
        EXPECT_EQ(venue->count(&Venue::interruptions), at_once ? 0 : 1);
        if (at_once) {
            EXPECT_TRUE(back_offs(*clock).empty());
        }
        // Messages flow on the new connection.
        fresh.broadcast("m1");
        ASSERT_TRUE(eventually([&] { return venue->seen() == std::vector<std::string>{"m1"}; }));
    }
}

TEST_F(StreamLoop, HeartbeatGoesOutEveryPeriodAndSilenceReconnects) {
    auto handle = start(server.url(), timing());
    ASSERT_TRUE(server.wait_for_messages(1));
    for (std::size_t beat = 1; beat <= 2; ++beat) {
        ASSERT_TRUE(one_sleeper());
        EXPECT_EQ(server_got("hb"), beat - 1) << "heartbeat before its tick";
        clock->advance(kPeriod);
        ASSERT_TRUE(server.wait_for_messages(1 + beat));
        EXPECT_EQ(server.received().back(), "hb");
    }
    // 60 s without a frame: the third tick drops the connection instead of beating.
    ASSERT_TRUE(one_sleeper());
    clock->advance(kPeriod);
    ASSERT_TRUE(eventually([&] { return back_offs(*clock).size() == 1; }));
    EXPECT_EQ(server_got("hb"), 2u);
    ASSERT_TRUE(one_sleeper());
    clock->advance(500ms);
    ASSERT_TRUE(server.wait_for_handshakes(2));
    ASSERT_TRUE(eventually([&] { return server_got(kSubscribe) == 2; }));
}

// More bytes than a loopback connection holds while its peer reads nothing: the largest send
// buffer of the writer and the largest receive buffer of the peer, as the kernel tunes them,
// and a MiB more.
std::size_t more_than_a_connection_holds() {
    std::size_t total = 1u << 20;
    for (const char* tuning : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
        std::ifstream in(tuning);
        std::size_t least = 0, usual = 0, most = 0;
        total += in >> least >> usual >> most ? most : std::size_t{64} << 20;
    }
    return total;
}

// A hostile peer floods Pings and reads nothing, so a write of the loop that the connection
// cannot hold never finishes: a heartbeat, or a subscription. The write gives up once the
// connection's limit has passed on the clock, and the loop reconnects after its delay, its
// consumer told, as after any other failed write.
TEST_F(StreamLoop, AWriteThePeerDoesNotTakeGivesUpWithinTheLimit) {
    const std::string bulky(more_than_a_connection_holds(), 'w');
    for (const bool heartbeat : {true, false}) {
        SCOPED_TRACE(heartbeat ? "heartbeat" : "subscription");
        testkit::WsServer flooding;
        flooding.set_script({.then = testkit::WsScript::Then::Flood});
        venue = std::make_shared<Venue>();
        // A clock of its own: the loop of the case before is only told to stop, and may still
        // ask its clock for a limit (its last subscription's) while this case counts them.
        clock = std::make_shared<testkit::FakeClock>(1'700'000'000'000, false);
        auto v = venue_of(venue, flooding.url(), ws::KeepAlive::text(heartbeat ? bulky : "hb"));
        if (!heartbeat)
            v.subscribe = [seen = venue, &bulky] {
                std::lock_guard lock(seen->mu);
                ++seen->subscriptions;
                return std::vector<std::string>{bulky};
            };
        auto handle = ws::start_stream(runtime.executor(), std::move(v), timing(), clock);
        const auto limits_asked = [&] {
            const auto asked = clock->sleeps();
            return std::count(asked.begin(), asked.end(), kConnectLimit);
        };
        if (heartbeat) {
            // Streaming: the flood's Pings stamp the activity; then the tick's heartbeat begins.
            ASSERT_TRUE(eventually([&] { return handle.activity()->times().first == clock->now_utc_ms(); }));
            ASSERT_TRUE(one_sleeper());
            clock->advance(kPeriod);
        }
        // The connect's limit, the small subscription's and the write's that waits, or the
        // connect's and the bulky subscription's.
        const long limits = heartbeat ? 3 : 2;
        ASSERT_TRUE(eventually([&] { return limits_asked() == limits && clock->sleeper_count() == 1; }))
            << "the write waits without a limit";
        EXPECT_EQ(clock->sleeps().back(), kConnectLimit);
        EXPECT_EQ(venue->count(&Venue::interruptions), 0);
        // The limit that passes is the write's: the first connection stands and is subscribed.
        EXPECT_EQ(flooding.handshakes().size(), 1u);
        EXPECT_EQ(venue->count(&Venue::subscriptions), 1);
        clock->advance(kConnectLimit);
        ASSERT_TRUE(eventually([&] { return venue->count(&Venue::interruptions) == 1; }));
        ASSERT_TRUE(one_sleeper());
        EXPECT_EQ(clock->sleeps().back(), 500ms);
        clock->advance(500ms);
        ASSERT_TRUE(flooding.wait_for_handshakes(2));
        EXPECT_TRUE(eventually([&] { return venue->count(&Venue::subscriptions) == 2; }));
    }
}

TEST_F(StreamLoop, PongsToPingFramesKeepAQuietConnection) {
    auto handle = start(server.url(), timing(), ws::KeepAlive::ping_frame());
    ASSERT_TRUE(server.wait_for_messages(1));
    for (int beat = 1; beat <= 4; ++beat) {
        ASSERT_TRUE(one_sleeper());
        clock->advance(kPeriod);
        // The server's Pong is a frame: it stamps the feed's activity and the silence clock.
        ASSERT_TRUE(eventually([&] { return handle.activity()->times().first == clock->now_utc_ms(); }))
            << "beat " << beat;
    }
    EXPECT_TRUE(back_offs(*clock).empty());
    EXPECT_EQ(server.handshakes().size(), 1u);
}

// Server Pings are frames: they stamp the activity and the silence clock but never reach the
// venue, which gets the data messages, binary ones marked as such.
TEST_F(StreamLoop, ServerPingsKeepTheConnectionAndOnlyDataReachesTheVenue) {
    auto v = venue_of(venue, server.url(), ws::KeepAlive::ping_frame());
    v.decode = [seen = venue](proxy::WsMessage m) {
        if (m.binary)
            m.data = "binary:" + m.data;
        return decode_into(seen, std::move(m));
    };
    auto handle = ws::start_stream(runtime.executor(), std::move(v), timing(), clock);
    ASSERT_TRUE(server.wait_for_messages(1));
    for (int beat = 1; beat <= 3; ++beat) {
        ASSERT_TRUE(one_sleeper());
        clock->advance(kPeriod);
        server.push(testkit::WsPush::of(testkit::WsPush::Kind::Ping, "srv"));
        ASSERT_TRUE(eventually([&] { return handle.activity()->times().first == clock->now_utc_ms(); }));
    }
    server.push(testkit::WsPush::of(testkit::WsPush::Kind::Binary, "bin"));
    server.push(testkit::WsPush::text("txt"));
    ASSERT_TRUE(eventually([&] { return venue->seen().size() == 2; }));
    EXPECT_EQ(venue->seen(), (std::vector<std::string>{"binary:bin", "txt"}));
    EXPECT_TRUE(back_offs(*clock).empty());
    EXPECT_EQ(server.handshakes().size(), 1u);
}

TEST_F(StreamLoop, DroppingTheHandleEndsTheStreamWhereverItWaits) {
    for (bool while_waiting : {false, true}) {
        SCOPED_TRACE(while_waiting ? "waiting" : "streaming");
        testkit::WsServer peer;
        if (while_waiting)
            peer.set_script({.then = testkit::WsScript::Then::Close});
        venue = std::make_shared<Venue>();
        std::weak_ptr<Venue> held = venue;
        {
            auto handle = start(peer.url(), timing());
            ASSERT_TRUE(peer.wait_for_handshakes(1));
            ASSERT_TRUE(eventually([&] { return venue->count(&Venue::subscriptions) == 1; }));
            if (while_waiting) {
                ASSERT_TRUE(eventually([&] { return venue->count(&Venue::interruptions) == 1; }));
            }
            ASSERT_TRUE(one_sleeper());
            venue.reset();
        }
        // The clock never moves: only the stop can have ended the task, which lets go of
        // the venue.
        EXPECT_TRUE(eventually([&] { return held.expired(); }));
        EXPECT_EQ(peer.handshakes().size(), 1u);
    }
}

// The stream ends by the stop or because its consumer is gone (the venue says End); either
// way the open connection gets the closing handshake when the venue asks for it, and is
// dropped otherwise. A peer that never answers the Close holds the end only for the close's
// bounded wait.
TEST_F(StreamLoop, AnEndedStreamLeavesItsConnectionAsTheVenueSays) {
    using Leave = ws::StreamVenue::Leave;
    using Then = testkit::WsScript::Then;
    const struct {
        const char* name;
        Leave leave;
        bool by_stop;
        Then peer;
        std::size_t closes;
    } cases[] = {
        {"stop, close", Leave::Close, true, Then::Stay, 1},
        {"consumer gone, close", Leave::Close, false, Then::Stay, 1},
        {"stop, close, silent peer", Leave::Close, true, Then::Silent, 1},
        {"stop, drop", Leave::Drop, true, Then::Stay, 0},
        {"consumer gone, drop", Leave::Drop, false, Then::Stay, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::WsServer peer;
        peer.set_script({.then = c.peer});
        venue = std::make_shared<Venue>();
        if (!c.by_stop)
            venue->answer = ws::Decoded::End;
        std::weak_ptr<Venue> held = venue;
        auto v = venue_of(venue, peer.url(), ws::KeepAlive::ping_frame());
        v.leave = c.leave;
        venue.reset();
        std::optional<kx_datahub::SubHandle> handle =
            ws::start_stream(runtime.executor(), std::move(v), timing(), clock);
        ASSERT_TRUE(peer.wait_for_messages(1));
        ASSERT_TRUE(one_sleeper()); // streaming: a read is in progress
        if (c.by_stop)
            handle.reset();
        else
            peer.broadcast("last");
        // The clock never moves: the task ends without a heartbeat or a back-off.
        ASSERT_TRUE(eventually([&] { return held.expired(); }));
        ASSERT_TRUE(eventually([&] { return peer.open_connections() == 0; }));
        EXPECT_EQ(peer.closes_received(), c.closes);
        EXPECT_EQ(peer.handshakes().size(), 1u);
        EXPECT_TRUE(back_offs(*clock).empty());
    }
}

TEST_F(StreamLoop, AHandshakeThatDeniesAccessEndsTheStreamOthersAreRetried) {
    const struct {
        int status;
        bool ends;
    } cases[] = {{403, true}, {451, true}, {500, false}, {404, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        testkit::WsServer refusing;
        refusing.set_script({.decline_status = c.status});
        venue = std::make_shared<Venue>();
        std::weak_ptr<Venue> held = venue;
        clock->clear_sleeps();
        auto v = venue_of(venue, refusing.url(), ws::KeepAlive::ping_frame());
        v.denied_statuses = {401, 403, 451};
        venue.reset();
        auto handle = ws::start_stream(runtime.executor(), std::move(v), timing(), clock);
        ASSERT_TRUE(refusing.wait_for_handshakes(1));
        if (c.ends) {
            // The task let go of the venue without waiting or telling the consumer anything.
            ASSERT_TRUE(eventually([&] { return held.expired(); }));
            EXPECT_TRUE(back_offs(*clock).empty());
        } else {
            ASSERT_TRUE(eventually([&] { return back_offs(*clock).size() == 1; }));
            EXPECT_EQ(held.lock()->count(&Venue::interruptions), 1);
        }
        EXPECT_EQ(refusing.handshakes().size(), 1u);
    }
}

TEST_F(StreamLoop, ConnectsThroughTheProxyAndRetriesWhenItRefuses) {
    testkit::ConnectProxy tunnel;
    ASSERT_TRUE(proxy::set_network_proxy(tunnel.url()));
    server.set_script({.frames = {"via tunnel"}});
    tunnel.set_connect_reply("HTTP/1.1 403 Forbidden");
    auto handle = start(server.url("/feed", "stream.example.test"), timing());
    ASSERT_TRUE(tunnel.wait_for_heads(1));
    EXPECT_EQ(tunnel.heads()[0].rfind("CONNECT stream.example.test:" + std::to_string(server.port()), 0), 0u);
    // The refusal is a failed connect: wait, then try again.
    ASSERT_TRUE(eventually([&] { return back_offs(*clock).size() == 1; }));
    EXPECT_EQ(server.handshakes().size(), 0u);
    tunnel.set_connect_reply("HTTP/1.1 200 Connection established");
    ASSERT_TRUE(one_sleeper());
    clock->advance(500ms);
    ASSERT_TRUE(eventually([&] { return venue->seen().size() == 1; }));
    EXPECT_EQ(venue->seen().front(), "via tunnel");
    EXPECT_EQ(tunnel.tunnels_opened(), 1u);
    ASSERT_TRUE(server.wait_for_messages(1));
    EXPECT_EQ(server.received().front(), kSubscribe);
}

TEST(StreamLoopBackOff, DoublesToItsCeilingWithJitterOnTop) {
    // A port nothing listens on refuses every attempt; the clock advances by itself.
    const struct { double jitter; } cases[] = {{0.0}, {0.5}};
    const std::vector<Duration> exact{500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jitter);
        rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
        auto clock = std::make_shared<testkit::FakeClock>();
        auto venue = std::make_shared<Venue>();
        ws::StreamTiming t;
        t.connect_limit = kConnectLimit;
        t.jitter = c.jitter;
        auto handle =
            ws::start_stream(runtime.executor(), venue_of(venue, "ws://127.0.0.1:1/", {}), t, clock);
        ASSERT_TRUE(eventually([&] { return back_offs(*clock).size() >= exact.size(); }, 20s));
        const auto waits = back_offs(*clock);
        for (std::size_t i = 0; i < exact.size(); ++i) {
            EXPECT_GE(waits[i], exact[i]) << i;
            EXPECT_LE(waits[i], exact[i] + Duration(static_cast<std::int64_t>(exact[i].count() * c.jitter)))
                << i;
        }
        if (c.jitter == 0.0) {
            EXPECT_EQ(std::vector<Duration>(waits.begin(), waits.begin() + long(exact.size())), exact);
        }
        EXPECT_EQ(venue->count(&Venue::subscriptions), 0);
    }
}

} // namespace

} // namespace ws_stream_loop_test
