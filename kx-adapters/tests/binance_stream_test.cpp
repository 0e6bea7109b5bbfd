// Live Binance candles and tickers from the exchange stream against the loopback Binance fake,
// on a clock the test drives: the subscribe text, bar events, reconnects after a reset or the
// venue's daily Close, the back-off, keep-alive pings and silence, refused handshakes,
// rejection codes, the latency probe and the end of a stream.

#include "kx_adapters/crypto/binance_adapter.hpp"
#include "kx_adapters/proxy.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include "testkit/binance_fake.hpp"
#include "testkit/certs.hpp"
#include "testkit/connect_proxy.hpp"
#include "testkit/fake_clock.hpp"

#include "wait_util.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace binance_stream_test {

namespace {

namespace b = kx_adapters::binance;
namespace ex = kx_adapters::exchange_ws;
namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using kx_model::Bar;
using kx_model::InternalMarketEvent;
using kx_model::Timeframe;
using testkit::BinanceFake;
using testkit::WsPush;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using Duration = std::chrono::nanoseconds;

// The messages are compared with this byte for byte, so a change of field order or spacing in the
// adapter's JSON fails these tests even where its meaning stays the same. The symbol goes out in
// lower case and Timeframe::M1 as 1m.
constexpr char kSubscribe[] = R"({"id":1,"method":"SUBSCRIBE","params":["btcusdt@kline_1m"]})";

using adapters_test::eventually;

// The recorded diagnostic events, as "message field=value ...".
struct Recorded {
    // Guards lines, which the stream's hook appends to while a test reads. seen() hands out a
    // copy, so a caller can compare it without holding the lock.
    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<std::string> seen() {
        std::lock_guard lock(mu);
        return lines;
    }
    void clear() {
        std::lock_guard lock(mu);
        lines.clear();
    }
};

// Reduces an event to its kind and its bar's time, so that a whole sequence compares as strings;
// prices and volumes are left out. An unexpected kind becomes "other" and shows up as a mismatch
// instead of vanishing.
std::string tag(const InternalMarketEvent& e) {
    if (e.is<InternalMarketEvent::StreamInterrupted>())
        return "interrupted";
    if (auto* u = e.get_if<InternalMarketEvent::BarUpdated>())
        return "updated " + std::to_string(u->bar.time);
    if (auto* c = e.get_if<InternalMarketEvent::BarClosed>())
        return "closed " + std::to_string(c->bar.time);
    return "other";
}

// candles() starts one stream against the fake, drained() and received() gather its events into
// got, and back_offs(), one_sleeper() and settled() read from the fake clock what the stream's
// loop is waiting for. A test first waits until the loop sleeps and only then advances the clock;
// an advance made earlier would be missed by a sleep that starts after it.
class BinanceStream : public ::testing::Test {
protected:
    BinanceStream() {
        // The hook holds its own share of the record, so a stream that reports late still writes
        // to a live object. The line is put together before the lock is taken.
        ex::set_stream_event_hook([rec = recorded](const ex::StreamEvent& e) {
            std::string line = e.message;
            for (const auto& [k, v] : e.fields)
                line += " " + k + "=" + v;
            std::lock_guard lock(rec->mu);
            rec->lines.push_back(line);
        });
    }
    ~BinanceStream() override {
        // The hook and the network proxy are both process-wide, so they are cleared here or the
        // next test would inherit them. The members, the runtime among them, are still alive while
        // this body runs.
        ex::set_stream_event_hook({});
        (void)kx_adapters::proxy::set_network_proxy(std::nullopt);
    }

    b::BinanceOptions options(std::string stream_url) {
        b::BinanceOptions o;
        // REST points at the fixture's fake even when the stream URL belongs to another server.
        o.streams.endpoints.binance_spot_rest = fake.rest_url();
        o.streams.endpoints.binance_spot_stream = std::move(stream_url);
        // Read at each call: a test that replaces clock must do so before candles(), and only the
        // adapter made afterwards uses the new one.
        o.streams.clock = clock;
        o.streams.options.ca_file = testkit::test_ca_file();
        // subscribe_tickers is called straight from the test thread rather than through block_on,
        // so the executor for its work is supplied here.
        o.ticker_executor = runtime.executor();
        return o;
    }
    // Replaces both adapter and events, so an earlier stream's queue is no longer readable. An
    // empty url means the fixture's own fake. The caller has to keep the returned handle, because
    // dropping it ends the stream.
    dh::SubHandle candles(std::string url = {}) {
        adapter = b::BinanceAdapter::make(options(url.empty() ? fake.stream_url() : url));
        auto [tx, rx] = rt::channel<InternalMarketEvent>(256);
        events = std::move(rx);
        auto sub = rt::block_on(runtime, adapter->subscribe(btc, Timeframe::M1, std::move(tx)));
        EXPECT_TRUE(sub);
        return std::move(*sub);
    }
    // Everything delivered so far, kept in order.
    std::vector<std::string>& drained() {
        // Takes what is queued without waiting and appends it to got, which is never emptied here.
        // A test that runs several cases on one fixture clears got itself.
        while (auto e = events.try_recv())
            got.push_back(tag(*e));
        return got;
    }
    // n counts from the last clearing of got, not from the previous call: after received(2),
    // received(3) waits for one more event. Surplus events also satisfy it, so the tests compare
    // got afterwards.
    bool received(std::size_t n) {
        return eventually([&] { return drained().size() >= n; });
    }
    // The queue closed: every sender is gone.
    bool closed() {
        // Events read on the way to the end of the queue are discarded and do not reach got. The
        // receiver is a parameter, so the coroutine's frame holds the reference itself and does
        // not depend on the lambda object.
        return rt::block_on(runtime, [](rt::Receiver<InternalMarketEvent>& rx) -> rt::Task<bool> {
            for (;;) {
                // The limit runs on the system clock because the fake one moves only when a test
                // moves it. Each event received starts a new five seconds; index 1 means that the
                // sleep won, an empty result that the queue closed.
                auto race = rx.recv() || dh::Clock::system()->sleep_for(5s);
                auto r = co_await std::move(race);
                if (r.index() == 1)
                    co_return false;
                if (!std::get<0>(r))
                    co_return true;
            }
        }(events));
    }
    std::vector<Duration> back_offs() const {
        // Reads the clock's whole history, so the count grows until a test installs a new clock.
        // The filter works because the expected delays, 0.5, 1, 2, 4, 8, 16 and 30 s, include
        // neither 10 nor 20; a back-off of either length would be lost here.
        std::vector<Duration> out;
        for (Duration d : clock->sleeps())
            if (d != 10s && d != 20s && d >= 500ms) // not a connect limit or a keep-alive tick
                out.push_back(d);
        return out;
    }
    // The loop waits on one sleep: a keep-alive tick or a back-off, not the limit of a connect
    // or a write in progress.
    bool one_sleeper() {
        return eventually([&] {
            const auto sleeps = clock->sleeps();
            // The last requested sleep tells which kind it is, and the count tells that it is
            // still pending. Neither is enough alone: a finished sleep stays in the history.
            return !sleeps.empty() && sleeps.back() != 10s && clock->sleeper_count() == 1;
        });
    }
    // The loop has asked for a sleep since `mark` and is the one sleeper: a sleep it gave up
    // for a frame is gone, and the next one waits.
    bool settled(std::size_t& mark) {
        const bool ok = eventually([&] {
            const auto sleeps = clock->sleeps();
            // Without the comparison with mark, the tick from before the last advance could pass
            // for the new one.
            return sleeps.size() > mark && sleeps.back() != 10s && clock->sleeper_count() == 1;
        });
        // Read again after the wait, so the next call asks for a sleep newer than those seen so
        // far.
        mark = clock->sleeps().size();
        return ok;
    }
    std::size_t subscribes() {
        // Counts over the fake's whole life, so a test with several cases compares with a count
        // taken beforehand.
        std::size_t n = 0;
        for (const auto& m : fake.ws().received())
            n += m == kSubscribe ? 1 : 0;
        return n;
    }

    // Declared first and so destroyed last: the adapter, the receiver and the fake go while the
    // runtime still exists.
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    BinanceFake fake;
    // Shared with the streams, so putting a new clock here leaves a stream that is still ending
    // with a valid one.
    std::shared_ptr<testkit::FakeClock> clock =
        std::make_shared<testkit::FakeClock>(1'700'000'000'000, false);
    std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
    std::shared_ptr<b::BinanceAdapter> adapter;
    kx_model::SymbolId btc = kx_model::SymbolId::make(kx_model::Market::Crypto, "BINANCE", "BTCUSDT").value();
    rt::Receiver<InternalMarketEvent> events;
    std::vector<std::string> got;
};

TEST_F(BinanceStream, SubscribesAndTurnsKlinesIntoBarEvents) {
    // The same bar is sent twice and only the final flag differs: false gives "updated", true
    // gives "closed", both at 60000. The text that is not JSON and the binary frame after them
    // should add no event and cause no reconnect.
    const Bar forming{60000, 1, 2, 1, 1.5, 3};
    fake.set_stream({WsPush::text(BinanceFake::kline_frame("BTCUSDT", "1m", forming, false)),
                     WsPush::text(BinanceFake::kline_frame("BTCUSDT", "1m", forming, true)),
                     WsPush::text("not json"), WsPush::of(WsPush::Kind::Binary, "\x01")});
    auto sub = candles();
    ASSERT_TRUE(fake.ws().wait_for_messages(1));
    EXPECT_EQ(fake.ws().received().front(), kSubscribe);
    ASSERT_TRUE(received(2));
    EXPECT_EQ(got, (std::vector<std::string>{"updated 60000", "closed 60000"}));
    // The test has not advanced the clock, so equality shows that activity is stamped from the
    // fake clock and not from the system's.
    EXPECT_EQ(sub.activity()->times().first, clock->now_utc_ms());
    EXPECT_TRUE(back_offs().empty());
}

TEST_F(BinanceStream, AResetOrTheVenuesDailyCloseInterruptsOnceAndSubscribesAgain) {
    for (auto ending : {WsPush::Kind::Reset, WsPush::Kind::Close}) {
        SCOPED_TRACE(ending == WsPush::Kind::Reset ? "reset" : "close");
        got.clear();
        // A clock of its own: the last case's stream may still be ending on the old one.
        clock = std::make_shared<testkit::FakeClock>(1'700'000'000'000, false);
        // The venue ends every connection after its lifetime (scaled down).
        fake.set_stream(
            {WsPush::text(BinanceFake::kline_frame("BTCUSDT", "1m", {60000, 1, 1, 1, 1, 1}, false)),
             WsPush::of(ending, {}, 20ms)});
        // The fake's log also holds the previous case's subscriptions.
        const std::size_t before = subscribes();
        auto sub = candles();
        ASSERT_TRUE(received(2));
        EXPECT_EQ(got, (std::vector<std::string>{"updated 60000", "interrupted"}));
        ASSERT_TRUE(eventually([&] { return back_offs().size() == 1; }));
        EXPECT_EQ(back_offs()[0], 500ms); // a delivered bar set the delay back
        ASSERT_TRUE(one_sleeper());
        clock->advance(500ms);
        // One subscription comes from candles() and one from the reconnect. The fake plays its
        // script again for the new connection, so the same bar arrives a second time.
        ASSERT_TRUE(eventually([&] { return subscribes() == before + 2; }));
        ASSERT_TRUE(received(3));
        EXPECT_EQ(got[2], "updated 60000");
        // The replayed ending may or may not have arrived by now; one_sleeper() accepts a
        // keep-alive tick as well as the second back-off.
        ASSERT_TRUE(one_sleeper());
    }
}

TEST_F(BinanceStream, BackOffDoublesToThirtySecondsAndFallsBackAfterADeliveredItem) {
    // Status 500 is retried, unlike the statuses in RefusedHandshakes, which end the stream.
    fake.ws().set_script({.decline_status = 500});
    auto sub = candles();
    // Each wait doubles the last: 500 ms doubled five times is 16 s, and the next step, 32 s, is
    // cut to 30 s. The second 30 s shows that the delay stays at the cap.
    const std::vector<Duration> waits{500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s};
    for (std::size_t n = 1; n <= waits.size(); ++n) {
        ASSERT_TRUE(eventually([&] { return back_offs().size() == n; }));
        ASSERT_TRUE(received(n));
        ASSERT_TRUE(one_sleeper());
        // The script has to change before the clock moves, because the advance lets the next
        // attempt start at once.
        if (n == waits.size()) {
            // After the last wait the server accepts: one delivered bar, then a Close.
            fake.set_stream(
                {WsPush::text(BinanceFake::kline_frame("BTCUSDT", "1m", {60000, 1, 1, 1, 1, 1}, true)),
                 WsPush::of(WsPush::Kind::Close, {}, 20ms)});
        }
        clock->advance(back_offs().back());
    }
    ASSERT_TRUE(eventually([&] { return back_offs().size() == waits.size() + 1; }));
    const auto seen = back_offs();
    EXPECT_EQ(std::vector<Duration>(seen.begin(), seen.begin() + 8), waits);
    // The delivered bar set the delay back: the next failure waits 0.5 s.
    EXPECT_EQ(seen.back(), 500ms);
    // Eight failed attempts gave eight events, at indexes 0 to 7. The delivered bar is therefore
    // got[8], and the interruption after the Close makes ten.
    ASSERT_TRUE(received(waits.size() + 2));
    EXPECT_EQ(got[waits.size()], "closed 60000");
    const auto debug = recorded->seen();
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug.front(), "Market stream handshake failed feed=BinanceSpot");
}

TEST_F(BinanceStream, ASilentServerGetsPingsAtTwentyAndFortySecondsAndIsDroppedAtSixty) {
    fake.ws().set_script({.then = testkit::WsScript::Then::Silent});
    auto sub = candles();
    ASSERT_TRUE(fake.ws().wait_for_messages(1));
    for (int tick = 1; tick <= 2; ++tick) {
        // Each tick is reached separately: the loop must have set its next sleep before time moves
        // on, or a ping could be skipped.
        ASSERT_TRUE(one_sleeper());
        clock->advance(20s);
        // The fake counts control frames over the whole connection, so the tick number is the
        // expected total.
        ASSERT_TRUE(fake.ws().wait_for_control_frames(static_cast<std::size_t>(tick)));
        EXPECT_EQ(fake.ws().control_frames().back().kind, testkit::WsControlFrame::Kind::Ping);
    }
    EXPECT_TRUE(drained().empty());
    ASSERT_TRUE(one_sleeper());
    clock->advance(20s);
    ASSERT_TRUE(received(1));
    EXPECT_EQ(got, std::vector<std::string>{"interrupted"});
    // Still two: the third tick, at 60 s, drops the connection instead of sending another Ping.
    EXPECT_EQ(fake.ws().control_frames().size(), 2u);
    ASSERT_TRUE(eventually([&] { return back_offs().size() == 1; }));
}

TEST_F(BinanceStream, AResponsiveQuietServerKeepsItsConnection) {
    auto sub = candles();
    ASSERT_TRUE(fake.ws().wait_for_messages(1));
    std::size_t mark = 0;
    // Four ticks make 80 s, past the 60 s at which a silent server is dropped. settled() is used
    // because an arriving Pong makes the loop give up its sleep and start another, and the old one
    // could be mistaken for it.
    for (int tick = 1; tick <= 4; ++tick) {
        ASSERT_TRUE(settled(mark));
        clock->advance(20s);
        // The Pong to the keep-alive Ping is a frame: it stamps the activity.
        ASSERT_TRUE(eventually([&] { return sub.activity()->times().first == clock->now_utc_ms(); }));
    }
    EXPECT_TRUE(drained().empty()) << "interrupted";
    // A single handshake shows that the stream did not reconnect quietly.
    EXPECT_EQ(fake.ws().handshakes().size(), 1u);
}

TEST_F(BinanceStream, RefusedHandshakes) {
    // These statuses are final: the queue closes with no "interrupted" event and no back-off.
    for (int status : {401, 403, 451}) {
        SCOPED_TRACE(status);
        recorded->clear();
        got.clear();
        fake.ws().set_script({.decline_status = status});
        {
            // The inner scope drops the handle before the next status is scripted.
            auto sub = candles();
            ASSERT_TRUE(closed());
        }
        EXPECT_TRUE(drained().empty());
        EXPECT_TRUE(back_offs().empty());
        // The whole list is compared, so a second attempt that reported anything would fail here.
        EXPECT_EQ(recorded->seen(),
                  std::vector<std::string>{"Market stream access denied feed=BinanceSpot status=" +
                                           std::to_string(status)});
    }
}

TEST_F(BinanceStream, RejectionCodesAsNumbersOrStrings) {
    const struct {
        std::string frame;
        bool retried;
        std::string code;
    } cases[] = {
        {R"({"code":429,"msg":"slow down"})", true, "429"},
        {R"({"code":"429","msg":"slow down"})", true, "429"},
        {R"({"code":"50011"})", true, "50011"},
        {R"({"code":2,"msg":"Invalid request"})", false, "2"},
        {R"({"code":"2"})", false, "2"},
    };
    // A code counts the same as a JSON number or a string. 429 and 50011 interrupt the stream and
    // lead to a back-off, while 2 ends it and closes the queue.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        recorded->clear();
        got.clear();
        // A new clock starts with an empty history, so the single back-off expected below belongs
        // to this case.
        clock = std::make_shared<testkit::FakeClock>(1'700'000'000'000, false);
        fake.set_stream({WsPush::text(c.frame)});
        auto sub = candles();
        if (c.retried) {
            ASSERT_TRUE(received(1));
            EXPECT_EQ(got, std::vector<std::string>{"interrupted"});
            ASSERT_TRUE(eventually([&] { return back_offs().size() == 1; }));
        } else {
            ASSERT_TRUE(closed());
            EXPECT_TRUE(drained().empty());
        }
        EXPECT_EQ(recorded->seen().at(0),
                  "Market stream subscription rejected feed=BinanceSpot code=" + c.code);
    }
}

TEST_F(BinanceStream, TickersOfSeveralSymbolsIgnoreARejection) {
    // Code 2 ends a candle stream, but here the ETHUSDT quote that follows it must still arrive.
    fake.set_stream({WsPush::text(R"({"code":2,"msg":"Invalid symbol"})"),
                     WsPush::text(BinanceFake::ticker_frame("ETHUSDT", 2000, 5, 1'700'000'000'000)),
                     WsPush::text(BinanceFake::ticker_frame("DOGEUSDT", 1, 5, 1'700'000'000'000))});
    adapter = b::BinanceAdapter::make(options(fake.stream_url()));
    auto [tx, rx] = rt::channel<kx_model::QuoteSnapshot>(16);
    const auto eth = kx_model::SymbolId::make(kx_model::Market::Crypto, "BINANCE", "ETHUSDT").value();
    auto sub = adapter->subscribe_tickers({btc, eth}, std::move(tx));
    ASSERT_TRUE(sub);
    ASSERT_TRUE(fake.ws().wait_for_messages(1));
    // Both symbols share one SUBSCRIBE message, in the order they were passed.
    EXPECT_EQ(fake.ws().received().front(),
              R"({"id":1,"method":"SUBSCRIBE","params":["btcusdt@ticker","ethusdt@ticker"]})");
    std::optional<kx_model::QuoteSnapshot> q;
    // rx is a structured binding; the init-capture gives the lambda an ordinary reference to it.
    // Polling stops at the first quote, which stays in q.
    ASSERT_TRUE(eventually([&, &rx = rx] { return (q = rx.try_recv()).has_value(); }));
    EXPECT_EQ(q->symbol, eth);
    EXPECT_EQ(q->last, 2000);
    EXPECT_EQ(q->source, kx_model::QuoteSource::Ticker);
    // A configured copy offers no ticker stream.
    auto copy = adapter->with_config("key", std::nullopt).value();
    auto [tx2, rx2] = rt::channel<kx_model::QuoteSnapshot>(1);
    EXPECT_FALSE(copy->subscribe_tickers({btc}, std::move(tx2)));
    EXPECT_TRUE(rx2.try_recv() == std::nullopt);
}

TEST_F(BinanceStream, DroppingTheHandleOrTheReceiverEndsTheTask) {
    for (bool drop_handle : {true, false}) {
        SCOPED_TRACE(drop_handle ? "handle" : "receiver");
        fake.set_stream(
            {WsPush::text(BinanceFake::kline_frame("BTCUSDT", "1m", {60000, 1, 1, 1, 1, 1}, false))});
        // Waiting for one more handshake than before proves that this case's connection existed.
        // Otherwise open_connections() == 0 could hold before the stream had connected at all.
        const std::size_t open_before = fake.ws().handshakes().size();
        // The optional lets the handle be dropped in the middle of the case, while in the other
        // case it lives on and only the receiver goes.
        auto sub = std::make_optional(candles());
        ASSERT_TRUE(fake.ws().wait_for_handshakes(open_before + 1));
        if (drop_handle) {
            sub.reset();
            ASSERT_TRUE(closed());
        } else {
            events = {};
            // The next push after the queue is gone finds it gone and ends the stream: the server
            // sees the connection go. (The scripted push may be that push, if it comes after the
            // drop; else one is broadcast, again until the connection has gone.)
            ASSERT_TRUE(eventually([&] {
                if (fake.ws().open_connections() == 0)
                    return true;
                fake.ws().broadcast(
                    BinanceFake::kline_frame("BTCUSDT", "1m", {120000, 1, 1, 1, 1, 1}, false));
                return false;
            }));
        }
        // Either way the connection is dropped at once, without a closing handshake.
        ASSERT_TRUE(eventually([&] { return fake.ws().open_connections() == 0; }));
        EXPECT_EQ(fake.ws().closes_received(), 0u);
    }
}

TEST_F(BinanceStream, AMessageAboveTheLimitDropsTheConnection) {
    // 16 << 20 is 16,777,216 bytes, and the message is one byte longer. Text that is not JSON is
    // otherwise ignored, so the interruption comes from the size and not from the content.
    fake.set_stream({WsPush::text(std::string((16u << 20) + 1, 'x'))});
    auto sub = candles();
    ASSERT_TRUE(received(1));
    EXPECT_EQ(got, std::vector<std::string>{"interrupted"});
}

TEST_F(BinanceStream, SecureStreamThroughTheConnectProxy) {
    BinanceFake secure(testkit::WsServer::Tls::On);
    secure.set_stream(
        {WsPush::text(BinanceFake::kline_frame("BTCUSDT", "1m", {60000, 1, 1, 1, 1, 1}, true))});
    testkit::ConnectProxy tunnel;
    // Set before candles(), so the stream connects under this setting; the fixture's destructor
    // clears it.
    ASSERT_TRUE(kx_adapters::proxy::set_network_proxy(tunnel.url()));
    // The .test domain is reserved and absent from public DNS, so the connection relies on the
    // tunnel to reach the local server.
    auto sub = candles(secure.stream_url("stream.nuvor.test"));
    ASSERT_TRUE(received(1));
    EXPECT_EQ(got, std::vector<std::string>{"closed 60000"});
    EXPECT_EQ(tunnel.tunnels_opened(), 1u);
}

TEST_F(BinanceStream, LatencyProbe) {
    const auto probe = [&](std::string url) {
        ex::StreamEnv env;
        env.endpoints.binance_spot_stream = std::move(url);
        return rt::block_on(runtime, ex::Feed::binance_spot().websocket_latency(env));
    };
    // A Pong with another payload first: ignored; the answer to the probe's own Ping counts.
    fake.ws().set_script({.pushes = {WsPush::of(WsPush::Kind::Ping, "other")}});
    // The script pushes a Ping of the server's own with the payload "other"; the probe has to keep
    // waiting for the answer to the Ping that it sent.
    auto ok = probe(fake.stream_url());
    ASSERT_TRUE(ok) << ok.error().message();
    ASSERT_TRUE(fake.ws().wait_for_control_frames(1));
    // The client's control frames may include its Pong to the scripted Ping, so the probe's own
    // frame is picked out by its kind and its 12-byte payload.
    bool probe_ping = false;
    for (const auto& f : fake.ws().control_frames())
        probe_ping = probe_ping || (f.kind == testkit::WsControlFrame::Kind::Ping && f.payload.size() == 12);
    EXPECT_TRUE(probe_ping);

    const struct {
        testkit::WsScript script;
        std::string text;
    } failures[] = {
        {{.then = testkit::WsScript::Then::Close}, "upstream network error: WebSocket closed before pong"},
        {{.then = testkit::WsScript::Then::Reset}, "upstream network error: WebSocket"},
        {{.decline_status = 403}, "upstream network error: WebSocket: "},
    };
    for (const auto& f : failures) {
        testkit::WsServer server;
        server.set_script(f.script);
        auto r = probe(server.url("/ws"));
        ASSERT_FALSE(r);
        // rfind with position 0 matches only at the start, so the rest of the message, which may
        // hold varying error text, is left open.
        EXPECT_EQ(r.error().message().rfind(f.text, 0), 0u) << r.error().message();
    }
}

// The adapter's stream probe is the spot stream's Ping and its Pong on the public stream,
// whatever REST endpoint or key the adapter is configured with; it asks nothing of the REST
// side and closes its connection with the handshake.
TEST_F(BinanceStream, AdapterProbesThePublicStreamWhateverItsEndpoint) {
    std::shared_ptr<dh::ProviderAdapter> registered = b::BinanceAdapter::make(options(fake.stream_url()));
    // The custom endpoint is a different address from the fake's, so a probe that followed it
    // would not show up in the fake's counts below.
    auto custom = registered->with_config(std::string("key"), std::string("http://127.0.0.1:1/custom"));
    ASSERT_TRUE(custom) << custom.error().message();
    for (const auto& a : {registered, *custom}) {
        auto r = rt::block_on(runtime, a->websocket_latency());
        ASSERT_TRUE(r) << r.error().message();
    }
    // Each probe ends with a Close frame, whereas a dropped subscription sends none.
    ASSERT_TRUE(fake.ws().wait_for_closes(2));
    std::size_t probes = 0;
    for (const auto& f : fake.ws().control_frames())
        probes += f.kind == testkit::WsControlFrame::Kind::Ping && f.payload.size() == 12;
    EXPECT_EQ(probes, 2u);
    EXPECT_EQ(fake.ws().handshakes().size(), 2u);
    EXPECT_TRUE(fake.requests().empty());
}

} // namespace

} // namespace binance_stream_test
