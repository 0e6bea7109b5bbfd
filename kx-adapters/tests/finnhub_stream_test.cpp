// The Finnhub trade stream against the loopback WebSocket server: the message fold, the stream
// URL, trades turned into quotes against the shared price maps, the waits and pings on a clock
// the test drives, the live bars with their overnight relay, and the stream probe.

#include "kx_adapters/finnhub/adapter.hpp"
#include "kx_adapters/proxy.hpp"

#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/json.hpp"

#include "testkit/connect_proxy.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/finnhub_fake.hpp"
#include "testkit/ws_server.hpp"

#include "hub_chart_util.hpp"
#include "wait_util.hpp"
#include "yahoo_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace finnhub_stream_test {
namespace {

namespace fh = kx_adapters::finnhub;
namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using adapters_test::eventually;
using kx_datahub::DataHubError;
using kx_model::InternalMarketEvent;
using kx_model::QuoteBasis;
using kx_model::QuoteSnapshot;
using kx_model::SessionKind;
using kx_model::SymbolId;
using kx_model::Timeframe;
using testkit::FinnhubFake;
using yahoo_test::ny;
using yahoo_test::us;
using namespace std::chrono_literals;

// The '+' and '/' are here because a query string would misread them if they were sent raw, so a
// missing encoding step shows up in the URL checks.
constexpr char kToken[] = "fh+key/1"; // percent-encoded in the stream URL
// The same key with '+' as %2B and '/' as %2F. The two constants must change together: one test
// looks for this form in the handshake target, and the probe test looks for both forms in texts
// that must hold neither.
constexpr char kEncodedToken[] = "fh%2Bkey%2F1";

// The proxy setting belongs to the whole process, so a test that sets it would change the
// connections of later tests. Resetting it in a destructor also covers a test that an ASSERT ends
// early.
struct ClearProxy {
    ~ClearProxy() { (void)kx_adapters::proxy::set_network_proxy(std::nullopt); }
};

// ---- messages ---------------------------------------------------------------------------------

std::vector<fh::FinnhubTrade> fold(const std::string& text) {
    // The text has to be valid JSON, because the parse result is unwrapped without a check; the
    // malformed cases are malformed only as trade messages. Sorting by symbol makes the comparison
    // independent of the order in which the tickers come out.
    auto trades = fh::parse_finnhub_trades(json::parse(text).value());
    std::sort(trades.begin(), trades.end(), [](const auto& a, const auto& b) { return a.symbol < b.symbol; });
    return trades;
}

// Each case gives one whole message and the trades left after folding. In the first, " aapl " is
// trimmed and upper-cased into AAPL; its trade at time 900 is older than the one at 1000, so the
// price stays 10, while both volumes count: 2 + 3 = 5. A bad volume costs an element only its
// volume, whereas a bad symbol, price or time drops the element altogether, as with 1.5e3, which
// is not an integer time, or a time too large for a signed 64-bit integer.
TEST(FinnhubTrades, AMessageFoldsToOneTradePerTicker) {
    const struct {
        const char* what;
        std::string message;
        std::vector<fh::FinnhubTrade> trades;
    } cases[] = {
        {"the latest price and the summed volume",
         R"({"type":"trade","data":[{"s":"AAPL","p":10,"t":1000,"v":2},{"s":" aapl ","p":9,"t":900,"v":3},)"
         R"({"s":"MSFT","p":5.5,"t":7,"v":1}]})",
         {{"AAPL", 10, 1000, 5}, {"MSFT", 5.5, 7, 1}}},
        {"equal times: the later element",
         R"({"type":"trade","data":[{"s":"A","p":1,"t":5,"v":1},{"s":"A","p":2,"t":5,"v":1}]})",
         {{"A", 2, 5, 2}}},
        {"bad volumes count 0",
         R"({"type":"trade","data":[{"s":"A","p":1,"t":5,"v":-4},{"s":"A","p":1,"t":6},)"
         R"({"s":"A","p":1,"t":7,"v":"9"},{"s":"A","p":1,"t":8,"v":1.5}]})",
         {{"A", 1, 8, 1.5}}},
        {"malformed elements are skipped",
         R"({"type":"trade","data":[{"s":"A","p":1,"t":1.5e3,"v":1},{"s":"A","p":0,"t":9,"v":1},)"
         R"({"s":7,"p":1,"t":9,"v":1},{"s":"A","p":-1,"t":9,"v":1},{"s":"A","p":1,"t":0,"v":1},)"
         R"({"s":"A","p":1,"t":-3,"v":1},{"s":"A","p":1,"t":18446744073709551615,"v":1},)"
         R"({"s":"A","p":"1","t":9,"v":1},[1,2],null,{"s":"B","p":3,"t":9,"v":1}]})",
         {{"B", 3, 9, 1}}},
        {"another type", R"({"type":"ping"})", {}},
        {"no type", R"({"data":[{"s":"A","p":1,"t":5,"v":1}]})", {}},
        {"data not an array", R"({"type":"trade","data":{"s":"A"}})", {}},
        {"not an object", R"([1,2,3])", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fold(c.message), c.trades);
    }
    // The frame is compared as text, so the key order counts too, and the dot of a share class has
    // to survive unchanged.
    EXPECT_EQ(fh::subscribe_frame("BRK.B"), R"({"symbol":"BRK.B","type":"subscribe"})");
}

// ---- the stream -------------------------------------------------------------------------------

class FinnhubStream : public ::testing::Test {
protected:
    // Sends every upstream the adapter knows to a loopback server of this fixture and runs the
    // ticker work on the fixture's runtime. A test that needs one different address changes the
    // returned copy.
    fh::FinnhubEndpoints endpoints() const {
        fh::FinnhubEndpoints e;
        e.rest = fake.base_url();
        e.stream = ws.url("/");
        e.ticker_executor = runtime.executor();
        e.yahoo.query = yahoo.base_url();
        return e;
    }
    // For tests that bring their own clock or endpoints: it builds a new base adapter on each call
    // and does not touch the registered one. The configured copy comes back as a base pointer, and
    // the cast restores the concrete type, which the tests need for calls such as
    // websocket_latency and embedded_yahoo.
    std::shared_ptr<fh::FinnhubUsAdapter> make(std::optional<std::string> key,
                                               std::shared_ptr<const kx_datahub::Clock> clock,
                                               fh::FinnhubEndpoints e) {
        auto base = fh::FinnhubUsAdapter::create(std::move(e), std::move(clock)).value();
        return std::static_pointer_cast<fh::FinnhubUsAdapter>(
            base->with_config(std::move(key), std::nullopt).value());
    }
    // A configured copy of the registered adapter: all of them share the price maps.
    std::shared_ptr<fh::FinnhubUsAdapter> make(std::optional<std::string> key = kToken) {
        // The base adapter is created on the first call and kept, so a test can fetch through one
        // copy and stream through another and still see the same prices. Passing std::nullopt as
        // the key gives a copy without one.
        if (!registered)
            registered = fh::FinnhubUsAdapter::create(endpoints()).value();
        return std::static_pointer_cast<fh::FinnhubUsAdapter>(
            registered->with_config(std::move(key), std::nullopt).value());
    }
    // The loop's sleeps other than its connect limit and ping period: the waits.
    static std::vector<std::chrono::nanoseconds> waits(const testkit::FakeClock& clock) {
        // The filter goes by length alone, so a reconnect wait of exactly 10 s or 20 s would
        // vanish from the result. The delays the tests expect (1, 2, 4, 8, 16 and 30 s) avoid both
        // values.
        std::vector<std::chrono::nanoseconds> out;
        for (auto d : clock.sleeps())
            if (d != std::chrono::nanoseconds(10s) && d != std::chrono::nanoseconds(20s))
                out.push_back(d);
        return out;
    }
    // Polls the channel until a value arrives. An empty result means that none came within the
    // patience of eventually, so callers assert on it before they use the value.
    template <class T>
    std::optional<T> next(rt::Receiver<T>& rx) {
        std::optional<T> got;
        if (!eventually([&] { return (got = rx.try_recv()).has_value(); }))
            return std::nullopt;
        return got;
    }
    template <class T>
    bool closed(rt::Receiver<T>& rx) {
        return adapters_test::closes(runtime, rx);
    }

    // Members are destroyed in reverse order, so the runtime, declared first, goes last: the
    // adapters hold its executor and the servers are still up while the registered adapter is
    // released.
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    FinnhubFake fake{kToken};
    testkit::HttpServer yahoo;
    testkit::WsServer ws;
    ClearProxy guard;
    std::shared_ptr<fh::FinnhubUsAdapter> registered;
};

TEST_F(FinnhubStream, TheStreamUrlFollowsTheConfiguredBase) {
    // These hosts are never contacted: the test only asks the adapter for the URL it would use.
    fh::FinnhubEndpoints e;
    e.rest = "https://finnhub.example.com";
    e.stream = "wss://ws.finnhub.example.com";
    const auto base = fh::FinnhubUsAdapter::create(e).value();
    // An endpoint on the configured REST host, with a path or a www prefix or without, keeps the
    // configured stream address. Any other host is taken as a relay that serves the stream itself:
    // "/ws" is added to its path without doubling a trailing slash, and the scheme follows the
    // endpoint, https to wss and http to ws.
    const struct {
        std::optional<std::string> endpoint;
        std::string url;
    } cases[] = {
        {std::nullopt, "wss://ws.finnhub.example.com?token=fh%2Bkey%2F1"},
        {"https://finnhub.example.com/api/v1", "wss://ws.finnhub.example.com?token=fh%2Bkey%2F1"},
        {"https://www.finnhub.example.com", "wss://ws.finnhub.example.com?token=fh%2Bkey%2F1"},
        {"https://relay.example.org/finnhub/", "wss://relay.example.org/finnhub/ws?token=fh%2Bkey%2F1"},
        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/ws?token=fh%2Bkey%2F1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint.value_or("<default>"));
        auto a =
            std::static_pointer_cast<fh::FinnhubUsAdapter>(base->with_config(kToken, c.endpoint).value());
        EXPECT_EQ(a->ws_url(), c.url);
    }
    // U+3000 is the ideographic space, so the second key is blank in a way that trimming only
    // ASCII whitespace would not notice. It has to give the same error as having no key at all.
    for (const std::optional<std::string>& key :
         {std::optional<std::string>{}, std::optional<std::string>{" \u3000"}}) {
        auto a = std::static_pointer_cast<fh::FinnhubUsAdapter>(base->with_config(key, std::nullopt).value());
        auto url = a->ws_url();
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error(), DataHubError::invalid_config(std::string(fh::kKeyMessage)));
    }
}

// Watchlist quotes: one subscription per ticker, trades folded per message, the previous close
// from a quote fetched through another copy of the adapter, and the regular price of a regular
// trade used by a later overnight one.
TEST_F(FinnhubStream, TradesBecomeQuotesAgainstThePriceMaps) {
    // The previous close of 100 is what the streamed AAPL trades are measured against later. ABC
    // gets no quote here, so that its trade has nothing to compare with.
    fake.set_quote("AAPL", FinnhubFake::quote(101, 100, std::nullopt, 1'718'200'000));
    ASSERT_TRUE(rt::block_on(runtime, make()->fetch_quote_snapshots({us("AAPL")})));

    auto [tx, rx] = rt::channel<QuoteSnapshot>(16);
    const auto abc_nyse = SymbolId::make(kx_model::Market::Us, "NYSE", "abc").value();
    // Three symbols but two tickers: us("ABC") and the NYSE symbol made from "abc" share one,
    // which is why two subscribe frames are awaited. The frames are sorted before the comparison
    // because their order is not part of the rule.
    auto handle = make()->subscribe_tickers({us("ABC"), us("AAPL"), abc_nyse}, std::move(tx));
    ASSERT_TRUE(handle);
    ASSERT_TRUE(ws.wait_for_messages(2));
    auto frames = ws.received();
    std::sort(frames.begin(), frames.end());
    EXPECT_EQ(frames, (std::vector<std::string>{R"({"symbol":"AAPL","type":"subscribe"})",
                                                R"({"symbol":"ABC","type":"subscribe"})"}));
    // Both tickers share one connection, and its target carries the key in encoded form.
    ASSERT_EQ(ws.handshakes().size(), 1u);
    EXPECT_NE(ws.handshakes().front().target.find(std::string("token=") + kEncodedToken), std::string::npos);

    const std::int64_t t = ny(2024, 6, 12, 11, 0); // a Wednesday, regular hours
    // The 999 trade comes second in the message but is 100 ms older than the 102 one, so it must
    // not set the price. Nobody subscribed to XYZ, so this message yields exactly the two quotes
    // read below.
    ws.broadcast(FinnhubFake::trades(
        {{"AAPL", 102, t + 1000, 5}, {"AAPL", 999, t + 900, 7}, {"ABC", 7.5, t, 1}, {"XYZ", 3, t, 1}}));
    std::vector<QuoteSnapshot> quotes;
    for (int i = 0; i < 2; ++i) {
        auto q = next(rx);
        ASSERT_TRUE(q);
        quotes.push_back(std::move(*q));
    }
    std::sort(quotes.begin(), quotes.end(),
              [](const auto& a, const auto& b) { return a.symbol.code() < b.symbol.code(); });
    const auto& aapl = quotes[0];
    EXPECT_EQ(aapl.symbol, us("AAPL"));
    EXPECT_EQ(aapl.last, 102);
    EXPECT_EQ(aapl.ts, t + 1000);
    // (102 - 100) / 100 is 2 %, with the 100 coming from the quote that another copy of the
    // adapter fetched.
    EXPECT_DOUBLE_EQ(aapl.change_pct.value(), 2.0);
    // The volume stays empty although the fold adds up 5 + 7: a quote does not pass off the volume
    // of one message as that of the day.
    EXPECT_EQ(aapl.volume, std::nullopt);
    EXPECT_EQ(aapl.facts.session, SessionKind::Regular);
    EXPECT_EQ(aapl.facts.regular, std::nullopt);
    EXPECT_EQ(aapl.facts.day_base, (QuoteBasis{100, std::nullopt}));
    const auto& abc = quotes[1];
    EXPECT_EQ(abc.symbol, abc_nyse); // the later of the two symbols of one ticker
    // Without a known previous close the change is left empty instead of being reported as 0.
    EXPECT_EQ(abc.change_pct, std::nullopt);
    EXPECT_EQ(abc.facts.day_base, std::nullopt);
    // Read through yet another copy, which shows that the regular trade was written to the shared
    // map and not to state of the subscription.
    EXPECT_EQ(make()->prices().regular_prices->find("AAPL"), 102.0);

    // A message that is no trade gives nothing but is a sign of life; then an overnight trade
    // (03:00 New York, Thursday) and one on a Saturday afternoon are both OVERNIGHT against the
    // regular price of the regular trade.
    const auto stamped = handle->activity()->times().first;
    ws.broadcast(R"({"type":"ping"})");
    // Waiting for the stamp to move proves that the ping was processed; checking the channel alone
    // could not tell an ignored message from one that had not arrived yet.
    ASSERT_TRUE(eventually([&] { return handle->activity()->times().first != stamped; }));
    for (const std::int64_t at : {ny(2024, 6, 13, 3, 0), ny(2024, 6, 15, 14, 0)}) {
        ws.broadcast(FinnhubFake::trades({{"AAPL", 104, at, 1}}));
        // Each quote is taken before the next broadcast, so the two trades cannot be mixed up.
        auto night = next(rx);
        ASSERT_TRUE(night);
        EXPECT_EQ(night->ts, at);
        EXPECT_EQ(night->last, 104);
        EXPECT_EQ(night->facts.session, SessionKind::Overnight);
        // The base is still 102 in the second round, so the overnight trade at 104 did not replace
        // the regular price.
        EXPECT_EQ(night->facts.regular, (QuoteBasis{102, std::nullopt}));
        EXPECT_EQ(night->facts.extended_base, night->facts.regular);
        // The 2.0 is the change of the regular price, 102 against 100. The overnight price would
        // give about 1.96 against 102, or 4 against 100, so this field does not follow it.
        EXPECT_DOUBLE_EQ(night->change_pct.value(), 2.0);
        EXPECT_FALSE(night->facts.market_closed);
    }

    // Letting go closes the connection with a Close frame and the quote channel with it.
    handle.reset();
    EXPECT_TRUE(ws.wait_for_closes(1));
    EXPECT_TRUE(closed(rx));

    // No symbols: a handle, no connection.
    auto [tx2, rx2] = rt::channel<QuoteSnapshot>(4);
    EXPECT_TRUE(make()->subscribe_tickers({}, std::move(tx2)));
    EXPECT_TRUE(closed(rx2));
    // The count covers the whole test, so it is still the one handshake of the first subscription.
    EXPECT_EQ(ws.handshakes().size(), 1u);
}

TEST_F(FinnhubStream, FailedConnectsWaitOneTwoFourUpToThirtyAndAConnectResets) {
    ws.set_script({.decline_status = 503});
    auto clock = std::make_shared<testkit::FakeClock>(1'700'000'000'000, false);
    auto [tx, rx] = rt::channel<QuoteSnapshot>(4);
    auto handle = make(kToken, clock, endpoints())->subscribe_tickers({us("AAPL")}, std::move(tx));
    ASSERT_TRUE(handle);
    // The wait doubles after each failure, and 32 is cut to 30. The closing 1s follows a
    // connection that was made and then lost, which shows that a successful connect starts the
    // series over.
    const std::vector<std::chrono::nanoseconds> expected{1s, 2s, 4s, 8s, 16s, 30s, 30s, 1s};
    // Round n handles the n-th wait, up to the seventh. The eighth is only awaited after the loop
    // and never advanced, so no ninth attempt blurs the counts.
    for (std::size_t n = 1; n < expected.size(); ++n) {
        // Both conditions are needed before the clock moves: the n-th wait is on record, and it is
        // the only sleeper left. Advancing earlier could fire a leftover connect limit or miss a
        // sleep that has not begun.
        ASSERT_TRUE(eventually([&] { return waits(*clock).size() == n && clock->sleeper_count() == 1; }))
            << ::testing::PrintToString(clock->sleeps());
        // The last wait ends in a connection that the server drops once it has subscribed.
        if (n + 1 == expected.size())
            ws.set_script({.then = testkit::WsScript::Then::Stay, .reply = [](const std::string&) {
                               // The reset is sent in answer to the subscribe frame, so the
                               // connection is lost after it was fully up, unlike the declined
                               // ones before it.
                               return std::vector<testkit::WsPush>{
                                   testkit::WsPush::of(testkit::WsPush::Kind::Reset)};
                           }});
        // Advancing by exactly the recorded delay ends this wait and leads to the next attempt.
        clock->advance(waits(*clock).back());
    }
    ASSERT_TRUE(eventually([&] {
        return waits(*clock).size() == expected.size() && clock->sleeper_count() == 1;
    })) << ::testing::PrintToString(clock->sleeps());
    EXPECT_EQ(waits(*clock), expected);
    // Eight handshakes for eight waits: seven declined ones and the one accepted and then reset,
    // each followed by its wait.
    EXPECT_EQ(ws.handshakes().size(), expected.size());
}

TEST_F(FinnhubStream, PingsEveryTwentySecondsAndLeavesASilentServer) {
    // The server takes frames but sends nothing back, so no answer to a ping can count as a sign
    // of life.
    ws.set_script({.then = testkit::WsScript::Then::Silent});
    auto clock = std::make_shared<testkit::FakeClock>(1'700'000'000'000, false);
    auto [tx, rx] = rt::channel<QuoteSnapshot>(4);
    auto handle = make(kToken, clock, endpoints())->subscribe_tickers({us("AAPL")}, std::move(tx));
    ASSERT_TRUE(ws.wait_for_messages(1));
    // Counts the Ping frames the server has received so far, which proves that they were really
    // written and not just due.
    const auto pings = [&] {
        const auto frames = ws.control_frames();
        return std::count_if(frames.begin(), frames.end(),
                             [](const auto& f) { return f.kind == testkit::WsControlFrame::Kind::Ping; });
    };
    // The n-th wait for the ping timer has begun, and nothing else (a write's time limit) waits
    // on the clock.
    const auto timer_waits = [&](long n) {
        // The clock keeps a history of its sleeps, so the number of 20 s entries tells how many
        // ping periods have begun, finished ones included.
        const auto sleeps = clock->sleeps();
        return std::count(sleeps.begin(), sleeps.end(), std::chrono::nanoseconds(20s)) == n &&
               clock->sleeper_count() == 1;
    };
    // Pings at 20 s and 40 s; at 60 s without a frame the connection is given up.
    for (long n = 1; n <= 3; ++n) {
        ASSERT_TRUE(eventually([&] { return timer_waits(n); })) << ::testing::PrintToString(clock->sleeps());
        clock->advance(20s);
        // In the first two rounds the ping has to reach the server before the clock moves again.
        // The third round sends none, since that timer finds 60 s of silence and ends the
        // connection.
        if (n < 3) {
            ASSERT_TRUE(eventually([&] { return pings() == n; })) << n;
        }
    }
    // Giving up leads into the ordinary reconnect path, which starts with its 1 s wait.
    ASSERT_TRUE(eventually([&] { return waits(*clock) == std::vector<std::chrono::nanoseconds>{1s}; }));
    EXPECT_EQ(pings(), 2);
    // The wait must be the only sleeper before the clock moves, for the same reason as in the
    // rounds above.
    ASSERT_TRUE(eventually([&] { return clock->sleeper_count() == 1; }));
    clock->advance(1s);
    EXPECT_TRUE(ws.wait_for_handshakes(2));
}

// Live bars with a key: the polls' candles and the streamed trades in between; an overnight trade
// reaches the embedded Yahoo adapter's overnight bars through the relay; letting go ends the
// engine, the relay and the stream, which sends its Close.
TEST_F(FinnhubStream, TradesMoveTheLiveBarAndOvernightTradesAreKept) {
    // Two minutes into the five-minute bar that starts at 12:00, so the last polled candle is
    // still open and trades can move it.
    const std::int64_t now = ny(2024, 6, 12, 12, 2);
    auto clock = std::make_shared<testkit::FakeClock>(now, false); // no second poll comes
    std::vector<FinnhubFake::Candle> fives;
    // Both ends are included, 09:30 to 12:00 in steps of 300'000 ms, which makes 31 candles. The
    // loop counts in milliseconds and the candles take seconds, hence the division by 1000.
    for (std::int64_t t = ny(2024, 6, 12, 9, 30); t <= ny(2024, 6, 12, 12, 0); t += 300'000)
        fives.push_back({t / 1000, 10, 11, 9, 10, 5});
    fake.set_candles("AAPL", "5", FinnhubFake::candles(fives));
    const auto a = make(kToken, clock, endpoints());
    auto chart = std::make_shared<adapters_test::ChartEvents>();
    auto [tx, rx] = rt::channel<InternalMarketEvent>(256);
    auto sub = rt::block_on(runtime, a->subscribe(us("AAPL"), Timeframe::M5, std::move(tx)));
    ASSERT_TRUE(sub) << sub.error().message();
    // The reader runs detached on the runtime and shares ownership of chart with the test, so the
    // events can be looked at while more arrive.
    rt::spawn_detached(runtime.executor(), adapters_test::read_chart(std::move(rx), chart));
    // Walks through everything seen so far and keeps the bar of the latest BarUpdated event; other
    // kinds of event are passed over. It is empty until the first such event.
    const auto last_bar = [&]() -> std::optional<kx_model::Bar> {
        std::optional<kx_model::Bar> out;
        for (const auto& e : chart->seen())
            if (auto* u = e.get_if<InternalMarketEvent::BarUpdated>())
                out = u->bar;
        return out;
    };
    ASSERT_TRUE(eventually([&] { return last_bar().has_value(); }));
    EXPECT_EQ(last_bar()->time, ny(2024, 6, 12, 12, 0));
    ASSERT_TRUE(ws.wait_for_messages(1));
    EXPECT_EQ(ws.received().front(), R"({"symbol":"AAPL","type":"subscribe"})");

    // 12:02:30 lies between 12:00 and 12:05, so the trade changes the open bar and does not start
    // a new one. No candle holds a price above 11, so a high of 12.5 can only come from the trade.
    ws.broadcast(FinnhubFake::trades({{"AAPL", 12.5, ny(2024, 6, 12, 12, 2, 30), 3}}));
    ASSERT_TRUE(eventually([&] { return last_bar() && last_bar()->close == 12.5; }));
    EXPECT_EQ(last_bar()->time, ny(2024, 6, 12, 12, 0));
    EXPECT_EQ(last_bar()->high, 12.5);

    // 21:00:05 on the evening before is overnight trading. The trade must land in the bars the
    // embedded Yahoo adapter keeps, where the test finds its price and its volume of 2.
    ws.broadcast(FinnhubFake::trades({{"AAPL", 12.75, ny(2024, 6, 11, 21, 0, 5), 2}}));
    ASSERT_TRUE(eventually([&] { return !a->embedded_yahoo()->overnight_bars(us("AAPL")).empty(); }));
    const auto night = a->embedded_yahoo()->overnight_bars(us("AAPL"));
    EXPECT_EQ(night.begin()->second.close, 12.75);
    EXPECT_EQ(night.begin()->second.volume, 2);

    // The handle is moved out of the result into an optional, so that reset() destroys it at a
    // chosen moment and the shutdown can be watched while the test still runs.
    std::optional<kx_datahub::SubHandle> live(std::move(*sub));
    live.reset();
    EXPECT_TRUE(ws.wait_for_closes(1));
    ASSERT_TRUE(eventually([&] { return chart->has_ended(); }));
    // One handshake from start to end: the live bar and the overnight relay were fed by the same
    // connection.
    EXPECT_EQ(ws.handshakes().size(), 1u);
}

TEST_F(FinnhubStream, SecondsAreRefusedAndWithoutAKeyBarsArePolled) {
    // The refusal must be the same with and without a key, so the timeframe decides and not a
    // missing stream. The event channel has to close as well, or a reader would wait for bars that
    // never come.
    for (const std::optional<std::string>& key :
         {std::optional<std::string>(kToken), std::optional<std::string>{}}) {
        auto [tx, rx] = rt::channel<InternalMarketEvent>(4);
        auto refused = rt::block_on(runtime, make(key)->subscribe(us("AAPL"), Timeframe::S1, std::move(tx)));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), DataHubError::unsupported_timeframe("us-finnhub", Timeframe::S1));
        EXPECT_TRUE(closed(rx));
    }
    auto [tx, rx] = rt::channel<InternalMarketEvent>(4);
    // Without a key the bar subscription still succeeds, since polling can serve it. Quotes by
    // ticker have no such fallback and are refused below.
    auto polled =
        rt::block_on(runtime, make(std::nullopt)->subscribe(us("AAPL"), Timeframe::M5, std::move(tx)));
    ASSERT_TRUE(polled) << polled.error().message();
    auto [qtx, qrx] = rt::channel<QuoteSnapshot>(4);
    EXPECT_FALSE(make(std::nullopt)->subscribe_tickers({us("AAPL")}, std::move(qtx)));
    EXPECT_TRUE(closed(qrx));
    // Checked while the polled subscription is still held, so the missing handshake is not just
    // the result of letting it go.
    EXPECT_TRUE(ws.handshakes().empty());
}

TEST_F(FinnhubStream, TheProbeTimesTheHandshakeAndShowsNoToken) {
    // The probe opens a connection of its own and closes it properly once the handshake is timed;
    // it sends no subscribe frame.
    auto took = rt::block_on(runtime, make()->websocket_latency());
    ASSERT_TRUE(took) << took.error().message();
    EXPECT_TRUE(ws.wait_for_closes(1));
    EXPECT_TRUE(ws.received().empty()); // nothing subscribed

    auto no_key = rt::block_on(runtime, make(std::nullopt)->websocket_latency());
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error(), DataHubError::invalid_config(std::string(fh::kKeyMessage)));

    auto e = endpoints();
    // Nothing is expected to listen on port 1, so the connect fails at once. The rest of the
    // message depends on the platform, so only its beginning is compared.
    e.stream = "ws://127.0.0.1:1/";
    auto refused = rt::block_on(runtime, make(kToken, kx_datahub::Clock::system(), e)->websocket_latency());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message().rfind("upstream network error: Finnhub WS: ", 0), 0u);

    // Through the proxy: neither its recorded head nor the failure carries the token.
    testkit::ConnectProxy proxy;
    // The proxy turns down the CONNECT, so the stream host named below is never reached and need
    // not exist.
    proxy.set_connect_reply("HTTP/1.1 403 Forbidden");
    ASSERT_TRUE(kx_adapters::proxy::set_network_proxy(proxy.url()));
    e.stream = "wss://stream.example.test/";
    auto denied = rt::block_on(runtime, make(kToken, kx_datahub::Clock::system(), e)->websocket_latency());
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(),
              "upstream network error: Finnhub WS: proxy CONNECT failed: HTTP/1.1 403 Forbidden");
    ASSERT_TRUE(proxy.wait_for_heads(1));
    // The check covers both failure texts and the head the proxy recorded. It looks for the raw
    // key, the encoded key and the bare word "token", so a URL with its value blanked out but its
    // query left in would fail too.
    for (const auto& text : {refused.error().message(), denied.error().message(), proxy.heads().front()}) {
        EXPECT_EQ(text.find(kToken), std::string::npos) << text;
        EXPECT_EQ(text.find(kEncodedToken), std::string::npos) << text;
        EXPECT_EQ(text.find("token"), std::string::npos) << text;
    }
}

} // namespace
} // namespace finnhub_stream_test
