// The Yahoo price stream against the loopback Yahoo streamer: the subscription bytes, frames
// turned into snapshots, what is dropped, TLS, and the reconnects on a clock the test drives.

#include "kx_adapters/proxy.hpp"
#include "kx_adapters/yahoo/adapter.hpp"
#include "kx_adapters/yahoo/live.hpp"

#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/json.hpp"

#include "testkit/certs.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/http_server.hpp"
#include "testkit/yahoo_streamer.hpp"

#include "yahoo_test_util.hpp"

#include "failing_ws.hpp"
#include "wait_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

namespace yahoo_stream_test {

namespace y = kx_adapters::yahoo;
namespace rt = kx_datahub::rt;
using kx_model::QuoteSnapshot;
using kx_model::SessionKind;
using testkit::PricingMessage;
using yahoo_test::ny;
using namespace std::chrono_literals;

namespace {

using adapters_test::eventually;

PricingMessage priced(std::string id, float price, std::int64_t time) {
    PricingMessage m;
    m.id = std::move(id);
    m.price = price;
    m.time = time;
    m.market_hours = 1;
    return m;
}

// The loop's sleeps other than its connect limit and heartbeat period: the back-offs.
std::vector<std::chrono::nanoseconds> back_offs(const testkit::FakeClock& clock) {
    std::vector<std::chrono::nanoseconds> out;
    for (auto d : clock.sleeps())
        if (d != std::chrono::nanoseconds(10s) && d != std::chrono::nanoseconds(20s))
            out.push_back(d);
    return out;
}

using kx_adapters::proxy::WsError;
using kx_adapters::proxy::WsFrame;
using kx_adapters::proxy::WsMessage;
using kx_adapters::proxy::WsResult;

struct ClearProxy {
    ~ClearProxy() { (void)kx_adapters::proxy::set_network_proxy(std::nullopt); }
};

class YahooStream : public ::testing::Test {
protected:
    y::YahooStreamTarget target(const testkit::YahooStreamer& s, std::shared_ptr<const kx_datahub::Clock> c) {
        y::YahooStreamTarget t;
        t.url = s.url();
        t.clock = std::move(c);
        return t;
    }
    kx_datahub::SubHandle start(const y::YahooStreamTarget& t, std::vector<kx_model::SymbolId> symbols) {
        auto [tx, rx] = rt::channel<QuoteSnapshot>(64);
        quotes.emplace(std::move(rx));
        return y::subscribe_yahoo_tickers(runtime.executor(), t, symbols, std::move(tx));
    }
    std::optional<QuoteSnapshot> next() {
        std::optional<QuoteSnapshot> q;
        if (!eventually([&] { return (q = quotes->try_recv()).has_value(); }))
            return std::nullopt;
        return q;
    }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    std::optional<rt::Receiver<QuoteSnapshot>> quotes;
    ClearProxy guard;
};

} // namespace

TEST_F(YahooStream, ExactSubscriptionBytesWithAnEscapedTicker) {
    testkit::YahooStreamer streamer;
    auto odd = kx_model::SymbolId::make(kx_model::Market::Us, "NYSE", " a\"b\\c ").value();
    auto handle = start(target(streamer, kx_datahub::Clock::system()), {odd});
    ASSERT_TRUE(streamer.wait_for_subscriptions(1));
    EXPECT_EQ(streamer.subscriptions().front(), R"({"subscribe":["A\"B\\C"]})");
}

TEST_F(YahooStream, FramesBecomeSnapshotsAndJunkIsDropped) {
    testkit::YahooStreamer streamer;
    const auto aapl = yahoo_test::us("AAPL");
    const auto msft_nyse = kx_model::SymbolId::make(kx_model::Market::Us, "NYSE", "msft").value();
    const auto msft = yahoo_test::us("MSFT");
    // The same ticker twice: one entry, snapshots carry the later symbol.
    auto handle = start(target(streamer, kx_datahub::Clock::system()), {aapl, msft_nyse, msft});
    ASSERT_TRUE(streamer.wait_for_subscriptions(1));
    auto frame = kx_model::json::parse(streamer.subscriptions().front());
    ASSERT_TRUE(frame);
    std::vector<std::string> tickers;
    for (const auto& v : frame->find("subscribe")->as_array())
        tickers.push_back(v.as_string());
    std::sort(tickers.begin(), tickers.end());
    EXPECT_EQ(tickers, (std::vector<std::string>{"AAPL", "MSFT"}));

    const std::int64_t t = ny(2025, 3, 4, 11, 0);
    PricingMessage a = priced("aapl", 187.5f, t);
    a.change = 2.5f;
    streamer.push(a);
    streamer.push_text("not base64 at all!");
    streamer.push_binary(a.encode());
    streamer.push(priced("TSLA", 10.0f, t));               // not subscribed
    streamer.push(priced("MSFT", 0.0f, t));                // no price
    streamer.push_text(PricingMessage{}.frame() + "AAAA"); // decodes, but no message
    streamer.push(priced("MSFT", 410.25f, t + 1000));

    auto first = next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->symbol, aapl);
    EXPECT_EQ(first->last, 187.5);
    EXPECT_EQ(first->ts, t);
    EXPECT_EQ(first->facts.session, SessionKind::Regular);
    EXPECT_EQ(first->facts.day_base, (kx_model::QuoteBasis{185.0, std::nullopt}));
    auto second = next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->symbol, msft);
    EXPECT_EQ(second->last, 410.25);
    EXPECT_EQ(streamer.connections(), 1u); // the connection stayed up
}

TEST_F(YahooStream, OversizedFrameReconnects) {
    testkit::YahooStreamer streamer;
    auto t = target(streamer, kx_datahub::Clock::system());
    t.timings.first_delay = 1ms;
    auto handle = start(t, {yahoo_test::us("AAPL")});
    ASSERT_TRUE(streamer.wait_for_subscriptions(1));
    streamer.push_oversized(y::kMaxPricingFrameBytes + 1);
    ASSERT_TRUE(streamer.wait_for_subscriptions(2));
    streamer.push(priced("AAPL", 5.0f, ny(2025, 3, 4, 11, 0)));
    auto q = next();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->last, 5.0);
}

TEST_F(YahooStream, TlsStreamerNeedsItsCa) {
    testkit::YahooStreamer streamer(testkit::YahooStreamer::Tls::On);
    {
        auto t = target(streamer, kx_datahub::Clock::system());
        t.ca_file = testkit::test_ca_file();
        auto handle = start(t, {yahoo_test::us("AAPL")});
        ASSERT_TRUE(streamer.wait_for_subscriptions(1));
        streamer.push(priced("AAPL", 5.0f, ny(2025, 3, 4, 11, 0)));
        ASSERT_TRUE(next());
    }
    // Without the CA the peer is not trusted: no handshake, nothing decoded, and the task
    // backs off (1 s, then 2 s) instead of trying anything else.
    auto clock = std::make_shared<testkit::FakeClock>(1'700'000'000'000, false);
    auto handle = start(target(streamer, clock), {yahoo_test::us("AAPL")});
    ASSERT_TRUE(eventually([&] { return back_offs(*clock).size() == 1 && clock->sleeper_count() == 1; }));
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return back_offs(*clock).size() == 2 && clock->sleeper_count() == 1; }));
    EXPECT_EQ(back_offs(*clock), (std::vector<std::chrono::nanoseconds>{1s, 2s}));
    EXPECT_EQ(streamer.connections(), 1u); // the handshake of the trusted run only
    EXPECT_FALSE(quotes->try_recv());
}

TEST_F(YahooStream, BackOffDoublesAndResetsAfterAConnect) {
    testkit::YahooStreamer streamer;
    streamer.decline(503);
    auto clock = std::make_shared<testkit::FakeClock>(1'700'000'000'000, false);
    auto handle = start(target(streamer, clock), {yahoo_test::us("AAPL")});
    for (std::size_t n = 1; n <= 3; ++n) {
        ASSERT_TRUE(eventually([&] { return back_offs(*clock).size() == n && clock->sleeper_count() == 1; }));
        // The third wait ends in a connection that is reset once it has subscribed.
        if (n == 3)
            streamer.reset_after_subscribe();
        clock->advance(back_offs(*clock).back());
    }
    // The reset connection had connected: the next wait is 1 s again.
    ASSERT_TRUE(eventually([&] { return back_offs(*clock).size() == 4 && clock->sleeper_count() == 1; }))
        << ::testing::PrintToString(clock->sleeps()) << " sleepers " << clock->sleeper_count();
    EXPECT_EQ(back_offs(*clock), (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 1s}));
}

// The first connection's subscription send fails: the task drops it and connects again at
// once. The clock never moves, so a back-off wait would never end and the second connection
// would not come.
TEST_F(YahooStream, FailedSubscribeSendReconnectsAtOnce) {
    testkit::YahooStreamer streamer;
    auto clock = std::make_shared<testkit::FakeClock>(1'700'000'000'000, false);
    const auto start_time = clock->now_steady();
    auto t = target(streamer, clock);
    auto opened = std::make_shared<std::atomic<int>>(0);
    t.wrap = adapters_test::fail_first_connection_sends(opened);
    auto handle = start(t, {yahoo_test::us("AAPL")});

    // A back-off would show as a sleep of its own, and fail here at once.
    ASSERT_TRUE(
        eventually([&] { return streamer.subscriptions().size() == 1 || !back_offs(*clock).empty(); }));
    ASSERT_EQ(back_offs(*clock), std::vector<std::chrono::nanoseconds>{});
    EXPECT_EQ(opened->load(), 2);
    EXPECT_EQ(streamer.connections(), 2u);
    // Only the new connection's subscription arrived, byte for byte.
    EXPECT_EQ(streamer.subscriptions(), (std::vector<std::string>{R"({"subscribe":["AAPL"]})"}));
    // Each connection's limit and its subscription's write limit, then the first heartbeat wait,
    // no back-off between them, and no time passed.
    ASSERT_TRUE(eventually([&] { return clock->sleeps().size() == 5 && clock->sleeper_count() == 1; }));
    EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::nanoseconds>{10s, 10s, 10s, 10s, 20s}));
    EXPECT_EQ(clock->now_steady(), start_time);

    streamer.push(priced("AAPL", 5.0f, clock->now_utc_ms()));
    auto q = next();
    ASSERT_TRUE(q);
    EXPECT_EQ(q->last, 5.0);
    EXPECT_EQ(handle.activity()->times().first, clock->now_utc_ms());
    EXPECT_EQ(streamer.connections(), 2u);
}

TEST_F(YahooStream, SilenceReconnectsOnTheHeartbeat) {
    testkit::YahooStreamer streamer;
    streamer.go_silent();
    auto clock = std::make_shared<testkit::FakeClock>(1'700'000'000'000, false);
    auto handle = start(target(streamer, clock), {yahoo_test::us("AAPL")});
    ASSERT_TRUE(streamer.wait_for_connections(1));
    // Ticks at 20 s and 40 s send pings; at 60 s more than 54 s have passed: reconnect.
    const auto beats = [&] {
        auto all = clock->sleeps();
        return std::count(all.begin(), all.end(), std::chrono::nanoseconds(20s));
    };
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(eventually([&] { return beats() == i && clock->sleeper_count() == 1; }));
        EXPECT_TRUE(back_offs(*clock).empty());
        clock->advance(20s);
    }
    ASSERT_TRUE(eventually([&] { return back_offs(*clock).size() == 1; }));
    EXPECT_EQ(back_offs(*clock).front(), std::chrono::nanoseconds(1s));
    EXPECT_EQ(beats(), 3);
}

TEST_F(YahooStream, EmptySymbolListEndsAtOnce) {
    testkit::YahooStreamer streamer;
    auto handle = start(target(streamer, kx_datahub::Clock::system()), {});
    EXPECT_FALSE(rt::block_on(runtime, quotes->recv())); // the channel is closed
    EXPECT_EQ(streamer.connections(), 0u);
}

// The streamer is told when the stream goes: on the stop, and when a snapshot finds its
// consumer gone.
TEST_F(YahooStream, StopOrAGoneConsumerClosesTheConnectionWithItsHandshake) {
    testkit::YahooStreamer streamer;
    auto handle =
        std::make_optional(start(target(streamer, kx_datahub::Clock::system()), {yahoo_test::us("AAPL")}));
    ASSERT_TRUE(streamer.wait_for_subscriptions(1));
    handle.reset();
    ASSERT_TRUE(streamer.wait_for_closes(1));
    EXPECT_FALSE(rt::block_on(runtime, quotes->recv())); // the task let go of its sender

    auto kept = start(target(streamer, kx_datahub::Clock::system()), {yahoo_test::us("AAPL")});
    ASSERT_TRUE(streamer.wait_for_subscriptions(2));
    quotes.reset();
    streamer.push(priced("AAPL", 5.0f, ny(2025, 3, 4, 11, 0)));
    ASSERT_TRUE(streamer.wait_for_closes(2));
    EXPECT_EQ(streamer.connections(), 2u); // no reconnect after either
}

TEST_F(YahooStream, PriceTicksCarryTheQuoteSession) {
    testkit::YahooStreamer streamer;
    auto [ticks, handle] = y::spawn_yahoo_price_ticks(
        runtime.executor(), target(streamer, kx_datahub::Clock::system()), yahoo_test::us("AAPL"));
    ASSERT_TRUE(streamer.wait_for_subscriptions(1));
    PricingMessage m = priced("AAPL", 9.5f, ny(2025, 3, 4, 21, 0));
    m.market_hours = 3;
    streamer.push(m);
    std::optional<y::LivePriceTick> t;
    ASSERT_TRUE(eventually([&, &ticks = ticks] { return (t = ticks.try_recv()).has_value(); }));
    EXPECT_EQ(t->price, 9.5);
    EXPECT_EQ(t->time, ny(2025, 3, 4, 21, 0));
    EXPECT_EQ(t->size, 0.0);
    EXPECT_EQ(t->session, SessionKind::Overnight);
}

// ---- the adapter's live operations ------------------------------------------------------------

class YahooLive : public YahooStream {
protected:
    std::shared_ptr<y::YahooUsAdapter> adapter(const testkit::YahooStreamer& s,
                                               std::optional<std::string> key) {
        y::YahooEndpoints e{http.base_url(), s.url()};
        auto registered = y::YahooUsAdapter::create(e).value();
        return std::dynamic_pointer_cast<y::YahooUsAdapter>(
            registered->with_config(key, std::nullopt).value());
    }
    testkit::HttpServer http;
};

TEST_F(YahooLive, StreamedQuotesKeepOvernightPrices) {
    testkit::YahooStreamer streamer;
    auto a = adapter(streamer, std::nullopt);
    const auto aapl = yahoo_test::us("AAPL");
    auto [tx, rx] = rt::channel<QuoteSnapshot>(8);
    auto handle = a->subscribe_tickers_on(runtime.executor(), {aapl}, std::move(tx));
    ASSERT_TRUE(handle);
    ASSERT_TRUE(streamer.wait_for_subscriptions(1));
    PricingMessage m = priced("AAPL", 9.5f, ny(2025, 3, 4, 21, 0, 10));
    m.market_hours = 3;
    streamer.push(m);
    std::optional<QuoteSnapshot> q;
    ASSERT_TRUE(eventually([&, &rx = rx] { return (q = rx.try_recv()).has_value(); }));
    EXPECT_EQ(q->facts.session, SessionKind::Overnight);
    EXPECT_TRUE(handle->activity()->times().first);
    const auto bars = a->overnight_bars(aapl);
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars.begin()->second, (kx_model::Bar{ny(2025, 3, 4, 21, 0), 9.5, 9.5, 9.5, 9.5, 0}));
}

TEST_F(YahooLive, NoStreamOffThePublicEndpoint) {
    testkit::YahooStreamer streamer;
    auto keyed = adapter(streamer, std::string("k"));
    auto [tx, rx] = rt::channel<QuoteSnapshot>(8);
    EXPECT_FALSE(keyed->subscribe_tickers_on(runtime.executor(), {yahoo_test::us("AAPL")}, std::move(tx)));
    EXPECT_FALSE(rt::block_on(runtime, rx.recv()));
}

TEST_F(YahooLive, RefusedTimeframeLeavesNoStreamRunning) {
    testkit::YahooStreamer streamer;
    auto a = adapter(streamer, std::nullopt);
    auto [tx, rx] = rt::channel<kx_model::InternalMarketEvent>(8);
    auto r =
        rt::block_on(runtime, a->subscribe(yahoo_test::us("AAPL"), kx_model::Timeframe::S1, std::move(tx)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), kx_datahub::DataHubError::Kind::UnsupportedTimeframe);
    EXPECT_FALSE(rt::block_on(runtime, rx.recv()));
}

// The public-endpoint subscription end to end on loopback: chart polls from the HTTP server,
// prices from the streamer, on a clock the test drives.
TEST_F(YahooLive, StreamedPriceMovesTheFormingBarBetweenPolls) {
    testkit::YahooStreamer streamer;
    auto clock = std::make_shared<testkit::FakeClock>(ny(2024, 6, 12, 12, 2), false);
    http.set_handler([](const testkit::RecordedRequest& r) {
        if (r.target.find("interval=1d") != std::string::npos)
            return testkit::HttpReply::json(
                yahoo_test::chart_doc("1d", {yahoo_test::row(ny(2024, 6, 11, 9, 30), 9, 10, 8, 9.5, 1000),
                                             yahoo_test::row(ny(2024, 6, 12, 9, 30), 9.5, 11, 9, 10, 1000)}));
        return yahoo_test::grid_chart(r);
    });
    auto registered =
        y::YahooUsAdapter::create(y::YahooEndpoints{http.base_url(), streamer.url()}, clock).value();
    auto a = std::dynamic_pointer_cast<y::YahooUsAdapter>(
        registered->with_config(std::nullopt, std::nullopt).value());
    const auto aapl = yahoo_test::us("AAPL");
    auto [tx, rx] = rt::channel<kx_model::InternalMarketEvent>(16);
    auto handle = rt::block_on(runtime, a->subscribe(aapl, kx_model::Timeframe::M5, std::move(tx)));
    ASSERT_TRUE(handle) << handle.error().message();

    const auto next_bar = [&, &rx = rx]() -> std::optional<kx_model::Bar> {
        std::optional<kx_model::InternalMarketEvent> e;
        if (!eventually([&, &rx = rx] { return (e = rx.try_recv()).has_value(); }))
            return std::nullopt;
        if (auto* u = std::get_if<kx_model::InternalMarketEvent::BarUpdated>(&e->value))
            return u->bar;
        return std::nullopt;
    };
    auto polled = next_bar();
    ASSERT_TRUE(polled);
    EXPECT_EQ(polled->time, ny(2024, 6, 12, 12, 0));

    ASSERT_TRUE(streamer.wait_for_subscriptions(1));
    EXPECT_EQ(streamer.subscriptions().front(), R"({"subscribe":["AAPL"]})");
    const std::size_t requests = http.request_count();
    streamer.push(priced("AAPL", 12.5f, ny(2024, 6, 12, 12, 2, 30)));
    auto moved = next_bar();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->time, ny(2024, 6, 12, 12, 0));
    EXPECT_EQ(moved->close, 12.5);
    EXPECT_EQ(moved->high, 12.5);
    EXPECT_EQ(http.request_count(), requests); // no poll in between

    // An overnight price is kept for the history loads on its way to the engine. The evening
    // has come (on the wall clock only: no poll falls due).
    clock->set_utc_ms(ny(2024, 6, 12, 21, 1));
    PricingMessage night = priced("AAPL", 12.75f, ny(2024, 6, 12, 21, 0, 5));
    night.market_hours = 3;
    streamer.push(night);
    ASSERT_TRUE(eventually([&] { return !a->overnight_bars(aapl).empty(); }));
    EXPECT_EQ(a->overnight_bars(aapl).begin()->second.close, 12.75);
    // So is a price the feed calls pre-market whose time lies in the overnight window.
    PricingMessage early = priced("AAPL", 12.25f, ny(2024, 6, 12, 20, 30));
    early.market_hours = 0;
    streamer.push(early);
    ASSERT_TRUE(eventually([&] { return a->overnight_bars(aapl).size() == 2; }));
    EXPECT_EQ(a->overnight_bars(aapl).begin()->second,
              (kx_model::Bar{ny(2024, 6, 12, 20, 30), 12.25, 12.25, 12.25, 12.25, 0}));

    // Dropping the handle ends the engine (its sender goes) and the chain behind it.
    { kx_datahub::SubHandle dropped = std::move(*handle); }
    // What was queued before (the overnight price opened a new bar) drains, then the channel ends.
    int queued = 0;
    while (rt::block_on(runtime, rx.recv()))
        ASSERT_LT(++queued, 4);
    // At the far end of the chain the stream task closed its connection with the handshake.
    EXPECT_TRUE(streamer.wait_for_closes(1));
}

TEST_F(YahooLive, KeyedEndpointOnlyPollsEveryThreeSeconds) {
    testkit::YahooStreamer streamer;
    auto clock = std::make_shared<testkit::FakeClock>(ny(2024, 6, 12, 12, 2), false);
    http.set_handler([](const testkit::RecordedRequest& r) {
        if (r.target.find("interval=1d") != std::string::npos)
            return testkit::HttpReply::json(
                yahoo_test::chart_doc("1d", {yahoo_test::row(ny(2024, 6, 12, 9, 30), 9.5, 11, 9, 10, 1000)}));
        return yahoo_test::grid_chart(r);
    });
    auto registered =
        y::YahooUsAdapter::create(y::YahooEndpoints{http.base_url(), streamer.url()}, clock).value();
    auto a =
        std::dynamic_pointer_cast<y::YahooUsAdapter>(registered->with_config("key", std::nullopt).value());
    auto [tx, rx] = rt::channel<kx_model::InternalMarketEvent>(16);
    auto handle =
        rt::block_on(runtime, a->subscribe(yahoo_test::us("AAPL"), kx_model::Timeframe::M5, std::move(tx)));
    ASSERT_TRUE(handle) << handle.error().message();
    ASSERT_TRUE(eventually([&] { return clock->sleeper_count() == 1; }));
    EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::nanoseconds>{3s}));
    clock->advance(3s);
    std::optional<kx_model::InternalMarketEvent> e;
    ASSERT_TRUE(eventually([&, &rx = rx] { return (e = rx.try_recv()).has_value(); }));
    EXPECT_TRUE(std::holds_alternative<kx_model::InternalMarketEvent::BarUpdated>(e->value));
    EXPECT_EQ(streamer.connections(), 0u);
    EXPECT_EQ(http.requests().front().header("Authorization"), "Bearer key");
}

TEST_F(YahooLive, WebSocketProbeTrustsOnlyTheCaItWasBuiltWith) {
    testkit::YahooStreamer streamer(testkit::YahooStreamer::Tls::On);
    y::YahooEndpoints e{http.base_url(), streamer.url()};
    const auto probe = [&](const y::YahooEndpoints& endpoints) {
        auto a =
            y::YahooUsAdapter::create(endpoints).value()->with_config(std::nullopt, std::nullopt).value();
        return rt::block_on(runtime, a->websocket_latency());
    };
    auto untrusted = probe(e);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().message().rfind("upstream network error: Yahoo WS: ", 0), 0u);
    e.stream_ca_file = testkit::test_ca_file();
    auto trusted = probe(e);
    EXPECT_TRUE(trusted) << trusted.error().message();
}

} // namespace yahoo_stream_test
