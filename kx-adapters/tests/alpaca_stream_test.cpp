// The Alpaca trade stream against the loopback IEX stream: the stream address, the trade
// messages, the exact frames, trades to quotes through the shared price maps, the reconnect
// waits on a clock the test drives, the probe's replies, and the live bars built on the stream.

#include "kx_adapters/alpaca/adapter.hpp"
#include "kx_adapters/alpaca/stream.hpp"

#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/json.hpp"

#include "testkit/alpaca_fake.hpp"
#include "testkit/fake_clock.hpp"

#include "wait_util.hpp"
#include "yahoo_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace alpaca_stream_test {
namespace {

namespace al = kx_adapters::alpaca_us;
namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using adapters_test::eventually;
using Kind = kx_datahub::DataHubError::Kind;
using kx_model::QuoteSnapshot;
using kx_model::SessionKind;
using kx_model::SymbolId;
using kx_model::Timeframe;
using testkit::AlpacaFake;
using yahoo_test::ny;
using namespace std::chrono_literals;

// The exchange is part of the identity: us("ABC") and us("ABC", "NYSE") are two symbols that share
// one ticker, which the quote test relies on.
SymbolId us(const std::string& code, const char* exchange = "NASDAQ") {
    return SymbolId::make(kx_model::Market::Us, exchange, code).value();
}

// Formats a time as the RFC 3339 text the provider uses. The times passed in here fall on whole
// minutes, so whole seconds lose nothing and a quote's ts can be compared exactly with the ny()
// value it came from.
std::string at(std::int64_t ms) {
    return al::format_rfc3339_seconds(ms).value();
}

// The loop's sleeps other than its connect limit and heartbeat period: the back-offs.
std::vector<std::chrono::nanoseconds> back_offs(const testkit::FakeClock& clock) {
    // Sleeps are told apart by length alone. The back-offs of 1, 2, 4, 8, 16 and 30 s never equal
    // the 10 s connect limit or the 20 s heartbeat; a new wait of either length would vanish from
    // this list.
    std::vector<std::chrono::nanoseconds> out;
    for (auto d : clock.sleeps())
        if (d != std::chrono::nanoseconds(10s) && d != std::chrono::nanoseconds(20s))
            out.push_back(d);
    return out;
}

// Fixture for the tests that need a loopback provider and a running executor. Each test gets a
// fresh pair, so counts of handshakes, messages and closes start from zero, but within one test
// they add up over every connection made.
class AlpacaStream : public ::testing::Test {
protected:
    al::AlpacaOptions options(std::shared_ptr<const kx_datahub::Clock> = nullptr) {
        al::AlpacaOptions o;
        // Both the REST base and the stream address point at the fake. The executor is handed over
        // because the tests call subscribe_tickers directly from the test thread, not from inside
        // block_on.
        o.rest_base = fake.base_url();
        o.stream = fake.stream_url();
        o.ticker_executor = runtime.executor();
        return o;
    }
    // Builds an adapter in the two steps the tests depend on: create makes the registered one,
    // then with_config makes a copy that carries the key. The nullopt endpoint keeps the REST base
    // from the options. A key without a colon, such as "oneword", passes here and is refused
    // later, when it is used.
    std::shared_ptr<al::AlpacaUsAdapter>
    adapter(std::optional<std::string> key, al::AlpacaOptions o,
            std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system()) {
        auto registered = al::AlpacaUsAdapter::create(std::move(o), std::move(clock)).value();
        return std::dynamic_pointer_cast<al::AlpacaUsAdapter>(
            registered->with_config(key, std::nullopt).value());
    }
    std::shared_ptr<al::AlpacaUsAdapter> keyed() { return adapter(fake.key_text(), options()); }
    // Used by the tests that call spawn_ws_trades directly, so that the loop's waits run on a fake
    // clock. The fields are filled by position, so a change in their order in TradeStreamTarget
    // must be followed here.
    al::TradeStreamTarget target(std::shared_ptr<const kx_datahub::Clock> clock) {
        return {fake.stream_url(), {fake.key_id(), fake.secret()}, std::nullopt, {}, std::move(clock), {}};
    }
    // Waits for an item from another thread by polling try_recv. Nullopt means nothing came within
    // the limit of eventually, so callers assert on the result before they dereference it.
    template <class T>
    std::optional<T> next(rt::Receiver<T>& rx) {
        std::optional<T> got;
        if (!eventually([&] { return (got = rx.try_recv()).has_value(); }))
            return std::nullopt;
        return got;
    }

    // Declared before the fake, so it is destroyed after it. Handles and adapters are locals of
    // the test body and go before both.
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    AlpacaFake fake;
};

// ---- the stream's address and messages --------------------------------------------------------

TEST(AlpacaStreamUrl, FollowsTheConfiguredBase) {
    auto registered = al::AlpacaUsAdapter::make();
    EXPECT_EQ(registered->ws_url(), "wss://stream.data.alpaca.markets/v2/iex");
    // With the provider's own data host the path is dropped and the standard stream address is
    // used, as /v1beta3 shows. Another host keeps its port and path, loses a trailing slash and
    // gains /v2/iex. The scheme follows the base: https gives wss, http gives ws.
    const struct {
        const char* endpoint;
        const char* url;
    } cases[] = {
        {"https://data.alpaca.markets", "wss://stream.data.alpaca.markets/v2/iex"},
        {"https://data.alpaca.markets/v1beta3", "wss://stream.data.alpaca.markets/v2/iex"},
        {"https://alpaca.example.test:8443/relay/", "wss://alpaca.example.test:8443/relay/v2/iex"},
        {"http://127.0.0.1:9", "ws://127.0.0.1:9/v2/iex"},
        {"http://localhost:9/a", "ws://localhost:9/a/v2/iex"},
    };
    for (const auto& c : cases) {
        auto copy = registered->with_config("PK:S", c.endpoint).value();
        EXPECT_EQ(std::dynamic_pointer_cast<al::AlpacaUsAdapter>(copy)->ws_url(), c.url) << c.endpoint;
    }
    // The comparison is with the REST base the adapter was built with.
    auto local =
        al::AlpacaUsAdapter::create({.rest_base = "http://127.0.0.1:7/", .stream = "ws://127.0.0.1:8/s"});
    ASSERT_TRUE(local);
    // With no endpoint the base is still the one given to create, so the explicit stream address
    // is kept. An address derived from the base would have had port 7 in place of 8.
    EXPECT_EQ(
        std::dynamic_pointer_cast<al::AlpacaUsAdapter>((*local)->with_config("PK:S", std::nullopt).value())
            ->ws_url(),
        "ws://127.0.0.1:8/s");
}

TEST(AlpacaTrades, OnlyWellFormedTradesAreRead) {
    const std::int64_t t0 = 1'717'425'000'000; // 2024-06-03T14:30:00Z
    // A message must be an array; a lone object gives nothing. The ticker is trimmed and
    // upper-cased, though an empty one is let through. A price must be a number above zero, else
    // the trade is dropped. A bad size does not drop the trade: missing, negative or quoted sizes
    // become 0, while 2.5 is kept.
    const struct {
        const char* message;
        std::vector<al::AlpacaTradeEvent> trades;
    } cases[] = {
        {R"({"T":"t","S":"AAPL","p":1,"t":"2024-06-03T14:30:00Z"})", {}},
        {R"([{"T":"q","S":"AAPL","p":1,"t":"2024-06-03T14:30:00Z"},{"T":"success","msg":"authenticated"}])",
         {}},
        {R"([{"T":"t","S":" aapl ","p":187,"s":100,"t":"2024-06-03T14:30:00.123456789Z"}])",
         {{"AAPL", 187, 100, t0 + 123}}},
        {R"([{"T":"t","S":"A","p":1.5,"t":"2024-06-03T10:30:00.5-04:00"},{"T":"t","S":"B","p":0,"t":"2024-06-03T14:30:00Z"},)"
         R"({"T":"t","S":"C","p":-1,"t":"2024-06-03T14:30:00Z"},{"T":"t","S":"D","p":"1","t":"2024-06-03T14:30:00Z"}])",
         {{"A", 1.5, 0, t0 + 500}}},
        {R"([{"T":"t","S":"A","p":1,"s":-5,"t":"2024-06-03T14:30:00Z"},{"T":"t","S":"B","p":1,"s":"9","t":"2024-06-03T14:30:00Z"},)"
         R"({"T":"t","S":"C","p":1,"s":2.5,"t":"2024-06-03T14:30:00Z"}])",
         {{"A", 1, 0, t0}, {"B", 1, 0, t0}, {"C", 1, 2.5, t0}}},
        {R"([{"T":"t","S":"A","p":1,"t":"1970-01-01T00:00:00Z"},{"T":"t","S":"B","p":1,"t":"1969-12-31T23:59:59Z"},)"
         R"({"T":"t","S":"C","p":1,"t":1717425000},{"T":"t","S":7,"p":1,"t":"2024-06-03T14:30:00Z"},)"
         R"({"T":"t","S":"E","p":1,"t":"2024-06-03T14:30:00"},{"S":"F","p":1,"t":"2024-06-03T14:30:00Z"}])",
         {}},
        {R"([{"T":"t","S":"","p":1,"t":"1970-01-01T00:00:00.001Z"}])", {{"", 1, 0, 1}}},
    };
    // Times are cut to milliseconds, so .123456789 gives t0 + 123, and offsets are applied, so
    // 10:30:00.5-04:00 gives t0 + 500. A time must be text with a zone and lie after the epoch: 0
    // ms is dropped and 1 ms is kept.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(al::parse_alpaca_ws_trades(json::parse(c.message).value()), c.trades);
    }
}

TEST(AlpacaFrames, TheAnnouncementsAreCompactJson) {
    // Quotes and backslashes in credentials must be escaped, or the frame would not be valid JSON.
    // Field order and the absence of spaces count too, because other tests compare received text
    // with these functions' output.
    EXPECT_EQ(al::auth_frame({"PK\"1", "s\\x"}), R"({"action":"auth","key":"PK\"1","secret":"s\\x"})");
    EXPECT_EQ(al::subscribe_frame({"AAPL", "BRK.B"}), R"({"action":"subscribe","trades":["AAPL","BRK.B"]})");
}

// ---- quotes -----------------------------------------------------------------------------------

// Snapshots through one configured copy fill the maps a stream of another copy reads; each
// trade of a message is its own quote, in order, under the later symbol of a shared ticker.
TEST_F(AlpacaStream, TradesBecomeQuotesThroughTheSharedPriceMaps) {
    // Both copies come from this one registered adapter, which is what makes them share the price
    // maps. Two separate calls to create would not show the sharing.
    auto registered = al::AlpacaUsAdapter::create(options()).value();
    auto first =
        std::dynamic_pointer_cast<al::AlpacaUsAdapter>(registered->with_config(fake.key_text(), {}).value());
    auto second =
        std::dynamic_pointer_cast<al::AlpacaUsAdapter>(registered->with_config(fake.key_text(), {}).value());
    // The previous close of 100 becomes the day base, and the daily close of 104 becomes the
    // regular price until a regular trade replaces it.
    fake.set_snapshot("AAPL", R"({"dailyBar":{"c":104},"prevDailyBar":{"c":100}})");
    // The fetch must finish before any trade is sent, since the first quote takes its base from
    // the maps this call fills.
    ASSERT_TRUE(rt::block_on(runtime, first->fetch_quote_snapshots({us("AAPL")})));

    auto [tx, rx] = rt::channel<QuoteSnapshot>(16);
    auto handle = second->subscribe_tickers({us("ABC"), us("AAPL"), us("ABC", "NYSE")}, std::move(tx));
    ASSERT_TRUE(handle);
    // Message one is the authentication and message two the subscription. Waiting for both ensures
    // that the broadcast below reaches a subscribed connection.
    ASSERT_TRUE(fake.stream().wait_for_messages(2));
    const auto sent = fake.stream().received();
    EXPECT_EQ(sent[0], al::auth_frame({fake.key_id(), fake.secret()}));
    auto subscribed = json::parse(sent[1]).value();
    EXPECT_EQ(subscribed.find("action")->as_string(), "subscribe");
    std::vector<std::string> tickers;
    for (const auto& t : subscribed.find("trades")->as_array())
        tickers.push_back(t.as_string());
    // Sorted because the order of tickers in the subscription is not part of what is checked.
    // Three symbols give two tickers, as both ABC symbols share one entry.
    std::sort(tickers.begin(), tickers.end());
    EXPECT_EQ(tickers, (std::vector<std::string>{"AAPL", "ABC"}));

    // Four trades give three quotes: ZZZ was not subscribed and is passed over, while the
    // lower-case abc still finds ABC.
    fake.stream().broadcast(AlpacaFake::trades({{"AAPL", 105, 10, at(ny(2024, 6, 4, 10, 0))},
                                                {"AAPL", 106, 5, at(ny(2024, 6, 4, 18, 0))},
                                                {"ZZZ", 1, 1, at(ny(2024, 6, 4, 18, 0))},
                                                {"abc", 7, 1, at(ny(2024, 6, 8, 11, 0))}}));
    auto regular = next(rx);
    ASSERT_TRUE(regular);
    EXPECT_EQ(regular->symbol, us("AAPL"));
    EXPECT_EQ(regular->last, 105);
    EXPECT_EQ(regular->ts, ny(2024, 6, 4, 10, 0));
    EXPECT_EQ(regular->facts.session, SessionKind::Regular);
    // The change is measured from the day base: (105 - 100) / 100 is 5 %.
    EXPECT_NEAR(*regular->change_pct, 5, 1e-9);
    EXPECT_EQ(regular->facts.regular, std::nullopt);
    EXPECT_EQ(regular->facts.day_base, (kx_model::QuoteBasis{100, std::nullopt}));
    // The trade's size of 10 is the size of one trade, not the day's volume, so volume stays
    // unset.
    EXPECT_EQ(regular->volume, std::nullopt);

    // The regular trade replaced the daily close as the regular price.
    auto post = next(rx);
    ASSERT_TRUE(post);
    EXPECT_EQ(post->last, 106);
    EXPECT_EQ(post->facts.session, SessionKind::Post);
    EXPECT_EQ(post->facts.regular, (kx_model::QuoteBasis{105, std::nullopt}));
    EXPECT_EQ(post->facts.extended_base, post->facts.regular);
    // After hours the change remains that of the regular session, 105 against 100. It is neither 6
    // %, which 106 against 100 would give, nor about 0.95 % against 105; the extended move can be
    // worked out from extended_base.
    EXPECT_NEAR(*post->change_pct, 5, 1e-9);

    // A Saturday trade is overnight; nothing known of ABC gives no change and no bases.
    auto weekend = next(rx);
    ASSERT_TRUE(weekend);
    EXPECT_EQ(weekend->symbol, us("ABC", "NYSE"));
    EXPECT_EQ(weekend->facts.session, SessionKind::Overnight);
    EXPECT_EQ(weekend->change_pct, std::nullopt);
    EXPECT_EQ(weekend->facts.day_base, std::nullopt);
    EXPECT_EQ(weekend->facts.regular, std::nullopt);
    // No wait is needed to know that ZZZ gave no quote: it was sent before abc, and quotes come in
    // order.
    EXPECT_FALSE(rx.try_recv());
    EXPECT_TRUE(handle->activity()->times().first);
    // The map holds the last regular trade. The post-market price of 106 was not written over it.
    EXPECT_EQ(second->price_maps().regular_prices->find("AAPL"), 105);
}

TEST_F(AlpacaStream, NoQuoteStreamWithoutCredentialsOrSymbols) {
    auto [tx, rx] = rt::channel<QuoteSnapshot>(4);
    EXPECT_FALSE(adapter("oneword", options())->subscribe_tickers({us("AAPL")}, std::move(tx)));
    // The receive ends without an item because the refused call let go of the sender. Were the
    // sender kept somewhere, this would block.
    EXPECT_FALSE(rt::block_on(runtime, rx.recv()));

    auto [tx2, rx2] = rt::channel<QuoteSnapshot>(4);
    auto handle = keyed()->subscribe_tickers({}, std::move(tx2));
    // An empty list is not an error: the caller gets a handle, the channel closes and no
    // connection is opened.
    EXPECT_TRUE(handle);
    EXPECT_FALSE(rt::block_on(runtime, rx2.recv()));
    EXPECT_EQ(fake.stream().handshakes().size(), 0u);
}

// The stop, and a consumer found gone, close the connection with its handshake, and nothing
// reconnects.
TEST_F(AlpacaStream, StopOrAGoneConsumerSendsAClose) {
    {
        // Locals die in reverse order, so the handle goes before the receiver at the end of this
        // block. That makes the handle's stop, not a lost consumer, the cause of the first close.
        auto [tx, rx] = rt::channel<QuoteSnapshot>(4);
        auto handle = keyed()->subscribe_tickers({us("AAPL")}, std::move(tx));
        ASSERT_TRUE(fake.stream().wait_for_messages(2));
    }
    ASSERT_TRUE(fake.stream().wait_for_closes(1));

    auto [tx, rx] = rt::channel<QuoteSnapshot>(4);
    auto handle = keyed()->subscribe_tickers({us("AAPL")}, std::move(tx));
    // Messages are counted over both connections: two from the first and two from this one.
    ASSERT_TRUE(fake.stream().wait_for_messages(4));
    { auto gone = std::move(rx); }
    // The loss of the receiver is noticed when there is a quote to deliver, so a trade has to be
    // sent to bring it to light.
    fake.stream().broadcast(AlpacaFake::trades({{"AAPL", 105, 10, at(ny(2024, 6, 4, 10, 0))}}));
    ASSERT_TRUE(fake.stream().wait_for_closes(2));
    // One handshake for each subscription; a reconnect would have made a third.
    EXPECT_EQ(fake.stream().handshakes().size(), 2u);
}

// Refused connections wait 1, 2, 4, 8, 16, 30, 30 s; a connection that opened and was lost
// waits 1 s again.
TEST_F(AlpacaStream, ReconnectWaitsDoubleToThirtyAndResetOnConnect) {
    // Declining the handshake makes each attempt fail before the connection opens, so the wait
    // keeps growing.
    fake.stream().set_script({.decline_status = 503});
    auto clock = std::make_shared<testkit::FakeClock>(1'700'000'000'000, false);
    auto [tx, rx] = rt::channel<QuoteSnapshot>(4);
    auto handle =
        al::spawn_ws_trades(runtime.executor(), target(clock), {us("AAPL")}, {}, std::move(tx), std::nullopt);
    // Doubling 16 would give 32, which is held at 30; the second 30 shows that the limit stays.
    const std::vector<std::chrono::nanoseconds> waits{1s, 2s, 4s, 8s, 16s, 30s, 30s};
    for (std::size_t n = 1; n <= waits.size(); ++n) {
        // Both conditions matter. The back-off must be recorded, and it must be the sole sleeper,
        // before the clock moves; an advance made too early would not wake the loop as intended.
        ASSERT_TRUE(eventually([&] { return back_offs(*clock).size() == n && clock->sleeper_count() == 1; }));
        // The script has to change before the last advance, because that advance releases the next
        // attempt. The attempt then connects, gets a greeting and is closed.
        if (n == waits.size())
            fake.stream().set_script({.frames = {R"([{"T":"success","msg":"connected"}])"},
                                      .then = testkit::WsScript::Then::Close});
        clock->advance(back_offs(*clock).back());
    }
    // The eighth wait follows the connection that opened. Had opening not reset the series, it
    // would be 30 s again instead of 1 s.
    ASSERT_TRUE(eventually(
        [&] { return back_offs(*clock).size() == waits.size() + 1 && clock->sleeper_count() == 1; }));
    auto expected = waits;
    expected.push_back(1s);
    EXPECT_EQ(back_offs(*clock), expected);
}

// A silent provider is pinged every 20 s; the tick that finds more than 54 s since the last frame
// gives the connection up and waits 1 s.
TEST_F(AlpacaStream, ASilentProviderIsPingedThenLeft) {
    // In this mode the greeting arrives but the authentication gets no answer, so nothing
    // refreshes the time of the last frame afterwards.
    fake.set_auth(AlpacaFake::Auth::Silent);
    auto clock = std::make_shared<testkit::FakeClock>(1'700'000'000'000, false);
    auto [tx, rx] = rt::channel<QuoteSnapshot>(4);
    auto handle =
        al::spawn_ws_trades(runtime.executor(), target(clock), {us("AAPL")}, {}, std::move(tx), std::nullopt);
    // Heartbeat waits: one begun before the greeting, the rest of it after; then one after each
    // ping. The greeting is the last frame, its read stamped on the activity.
    const auto beats = [&] {
        const auto all = clock->sleeps();
        return std::count(all.begin(), all.end(), std::chrono::nanoseconds(20s));
    };
    // Checks the count, the sole sleeper and that the latest sleep is a heartbeat, so the loop is
    // known to be parked on that wait before the test advances the clock.
    const auto waiting = [&](long n) {
        return eventually([&] {
            return beats() == n && clock->sleeper_count() == 1 &&
                   clock->sleeps().back() == std::chrono::nanoseconds(20s);
        });
    };
    ASSERT_TRUE(fake.stream().wait_for_messages(2));
    // Two waits are expected although no time has passed: the greeting interrupts the first, and
    // the rest of it is still the full 20 s.
    ASSERT_TRUE(waiting(2));
    ASSERT_TRUE(handle.activity()->times().first);
    // Counting empty pings alone keeps other control frames, such as a Close, out of the total.
    const auto pings = [&] {
        const auto control = fake.stream().control_frames();
        return std::count_if(control.begin(), control.end(), [](const testkit::WsControlFrame& f) {
            return f.kind == testkit::WsControlFrame::Kind::Ping && f.payload.empty();
        });
    };
    for (int i = 1; i <= 2; ++i) { // 20 s and 40 s
        clock->advance(20s);
        ASSERT_TRUE(waiting(2 + i));
        // The clock is fake but the socket is real, so the ping needs a moment to reach the fake
        // before it is counted.
        EXPECT_TRUE(fake.stream().wait_for_control_frames(static_cast<std::size_t>(i)));
        EXPECT_EQ(pings(), i);
        EXPECT_TRUE(back_offs(*clock).empty());
    }
    // At 40 s the silence was still within 54 s, so a ping went out. At 60 s it is over the limit,
    // and the same tick ends the connection without a third ping.
    clock->advance(20s); // 60 s
    ASSERT_TRUE(eventually([&] { return back_offs(*clock).size() == 1; }));
    EXPECT_EQ(back_offs(*clock).front(), std::chrono::nanoseconds(1s));
    EXPECT_EQ(pings(), 2);
}

// ---- probe ------------------------------------------------------------------------------------

TEST_F(AlpacaStream, TheProbeNeedsTheAuthenticationReply) {
    using Auth = AlpacaFake::Auth;
    // Each call builds a new adapter and probes once. It runs on the system clock, so the read
    // limit is cut to 300 ms to let the silent case fail quickly.
    const auto probe = [&](std::optional<std::string> key = std::nullopt) {
        auto o = options();
        o.timings.probe_read = 300ms;
        return rt::block_on(runtime, adapter(key.value_or(fake.key_text()), o)->websocket_latency());
    };
    EXPECT_TRUE(probe());
    // The probe closes its own connection once it has the answer.
    ASSERT_TRUE(fake.stream().wait_for_closes(1));
    EXPECT_EQ(fake.stream().received().front(), al::auth_frame({fake.key_id(), fake.secret()}));

    auto wrong = probe("PKOTHER:nope");
    ASSERT_FALSE(wrong);
    // A rejection is reported as a configuration error with the provider's reply appended, whereas
    // a missing reply below is a network error.
    EXPECT_EQ(wrong.error().message(), "invalid provider configuration: Alpaca WS authentication rejected: "
                                       R"([{"T":"error","code":402,"msg":"auth failed"}])");
    EXPECT_EQ(
        probe("oneword").error().message(),
        "invalid provider configuration: Enter Alpaca credentials as KEY_ID:SECRET_KEY in Data Sources.");

    // An early close and a read that runs out of time give the same message.
    for (const Auth mode : {Auth::CloseFirst, Auth::Silent}) {
        fake.set_auth(mode);
        auto failed = probe();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "upstream network error: Alpaca WS: no authentication reply");
    }

    // Scripted replies: the frames after the greeting, then the answer to the authentication.
    const auto replying = [&](std::vector<std::string> frames, std::string answer, bool binary = false) {
        testkit::WsScript s;
        s.frames = std::move(frames);
        s.reply = [answer, binary](const std::string& got) {
            // The echo answer puts the received authentication frame, quotes and all, inside a
            // string without escaping it. The result is not valid JSON, yet it must still be
            // recognised as a rejection.
            std::string text = answer == "echo" ? R"([{"T":"error","msg":"bad auth )" + got + "\"}]" : answer;
            return std::vector<testkit::WsPush>{binary
                                                    ? testkit::WsPush::of(testkit::WsPush::Kind::Binary, text)
                                                    : testkit::WsPush::text(text)};
        };
        fake.stream().set_script(std::move(s));
    };
    const std::string other = R"([{"T":"success","msg":"connected"}])";
    // The probe looks at no more than four frames: three greetings and then the reply succeed, but
    // after four greetings the reply comes too late. A reply with both words counts as success, so
    // "authenticated" outweighs "error". The right words in a binary frame do not count.
    const struct {
        const char* what;
        std::vector<std::string> frames;
        std::string answer;
        bool binary;
        std::optional<std::string> error;
    } cases[] = {
        {"both words", {other}, R"([{"T":"error","msg":"authenticated"}])", false, std::nullopt},
        {"authenticated fourth",
         {other, other, other},
         R"([{"T":"success","msg":"authenticated"}])",
         false,
         std::nullopt},
        {"four without",
         {other, other, other, other},
         R"([{"T":"success","msg":"authenticated"}])",
         false,
         "upstream network error: Alpaca WS: no authentication reply"},
        {"binary",
         {other},
         R"([{"T":"success","msg":"authenticated"}])",
         true,
         "upstream network error: Alpaca WS: no authentication reply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        replying(c.frames, c.answer, c.binary);
        auto got = probe();
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), *c.error);
        } else {
            EXPECT_TRUE(got) << got.error().message();
        }
    }
    // A rejection that quotes what it was sent shows neither the key id nor the secret.
    replying({other}, "echo");
    auto echoed = probe();
    ASSERT_FALSE(echoed);
    EXPECT_EQ(echoed.error().kind(), Kind::InvalidConfig);
    // The provider's own words must survive the masking, so that the user can still see why the
    // key was refused.
    EXPECT_NE(echoed.error().message().find("bad auth"), std::string::npos);
    EXPECT_EQ(echoed.error().message().find(fake.key_id()), std::string::npos) << echoed.error().message();
    // Searching for a fragment of the secret also catches a copy that is cut short or partly
    // masked.
    EXPECT_EQ(echoed.error().message().find("s3cret"), std::string::npos) << echoed.error().message();
}

// ---- live bars --------------------------------------------------------------------------------

TEST_F(AlpacaStream, TradesMoveTheFormingBarBetweenPolls) {
    // 12:02 lies inside the five-minute bar from 12:00 to 12:05, so that bar is still forming. The
    // test never advances this clock.
    auto clock = std::make_shared<testkit::FakeClock>(ny(2024, 6, 12, 12, 2), false);
    // The bars are listed newest first: the forming 12:00 bar, then the finished one of 11:55.
    fake.set_bars("AAPL", {AlpacaFake::bar(at(ny(2024, 6, 12, 12, 0)), 10, 11, 9.5, 10, 100),
                           AlpacaFake::bar(at(ny(2024, 6, 12, 11, 55)), 9, 10, 8, 9.5, 1000)});
    auto a = adapter(fake.key_text(), options(), clock);
    auto [tx, rx] = rt::channel<kx_model::InternalMarketEvent>(16);
    auto handle = rt::block_on(runtime, a->subscribe(us("AAPL"), Timeframe::M5, std::move(tx)));
    ASSERT_TRUE(handle) << handle.error().message();

    // The init-capture turns rx, a structured binding, into a plain reference that the lambda can
    // hold. Nullopt stands for a timeout and also for an event that is not a bar update, so an
    // unexpected event fails the assertion.
    const auto next_bar = [&, &rx = rx]() -> std::optional<kx_model::Bar> {
        auto e = next(rx);
        if (!e)
            return std::nullopt;
        if (auto* u = std::get_if<kx_model::InternalMarketEvent::BarUpdated>(&e->value))
            return u->bar;
        return std::nullopt;
    };
    auto polled = next_bar();
    ASSERT_TRUE(polled);
    EXPECT_EQ(polled->time, ny(2024, 6, 12, 12, 0));

    ASSERT_TRUE(fake.stream().wait_for_messages(2));
    EXPECT_EQ(fake.stream().received()[1], al::subscribe_frame({"AAPL"}));
    // Taken before the trade is sent, so the later comparison shows that the new bar came from the
    // stream and not from another REST request.
    const std::size_t requests = fake.rest().request_count();
    fake.stream().broadcast(AlpacaFake::trades({{"AAPL", 12.5, 3, at(ny(2024, 6, 12, 12, 2)) + ""}}));
    auto moved = next_bar();
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->time, ny(2024, 6, 12, 12, 0));
    EXPECT_EQ(moved->close, 12.5);
    // The trade at 12.5 is above the polled high of 11, so it raises the high as well as the
    // close, while the bar keeps its 12:00 start.
    EXPECT_EQ(moved->high, 12.5);
    EXPECT_EQ(fake.rest().request_count(), requests); // no poll in between

    // Dropping the handle ends the engine, which ends the stream with a Close.
    { kx_datahub::SubHandle dropped = std::move(*handle); }
    EXPECT_TRUE(fake.stream().wait_for_closes(1));
}

TEST_F(AlpacaStream, WithoutCredentialsBarsArePolledEveryThreeSeconds) {
    auto clock = std::make_shared<testkit::FakeClock>(ny(2024, 6, 12, 12, 2), false);
    auto a = adapter("oneword", options(), clock);
    auto [tx, rx] = rt::channel<kx_model::InternalMarketEvent>(16);
    auto handle = rt::block_on(runtime, a->subscribe(us("AAPL"), Timeframe::M5, std::move(tx)));
    ASSERT_TRUE(handle) << handle.error().message();
    ASSERT_TRUE(eventually([&] { return clock->sleeper_count() == 1; }));
    // The whole list is compared: a 10 s connect limit or a 20 s heartbeat in it would mean that a
    // stream had been started.
    EXPECT_EQ(clock->sleeps(), std::vector<std::chrono::nanoseconds>{3s});
    EXPECT_EQ(fake.stream().handshakes().size(), 0u);
}

TEST_F(AlpacaStream, SecondTimeframesAreRefusedBeforeAnythingStarts) {
    // One key is unusable and the other well formed, so the refusal is shown to depend on the
    // timeframe and not on the credentials.
    for (const char* key : {"oneword", "PKTEST1:s3cret/key"}) {
        SCOPED_TRACE(key);
        auto [tx, rx] = rt::channel<kx_model::InternalMarketEvent>(4);
        auto got = rt::block_on(runtime,
                                adapter(key, options())->subscribe(us("AAPL"), Timeframe::S1, std::move(tx)));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "provider 'us-alpaca' does not support timeframe 1s");
        // The refused call must also release the sender, or a consumer would wait for bars that
        // never come.
        EXPECT_FALSE(rt::block_on(runtime, rx.recv()));
    }
    EXPECT_EQ(fake.stream().handshakes().size(), 0u);
}

} // namespace
} // namespace alpaca_stream_test
