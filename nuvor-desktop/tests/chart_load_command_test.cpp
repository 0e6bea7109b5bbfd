// fetch_bars_binary through the dispatcher: a real database file, the real hub over scripted
// adapters registered through the AppState hook, and the chart session the load installs.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "../../kx-adapters/tests/yahoo_test_util.hpp"
#include "chart_test_support.hpp"
#include "dispatch_test_support.hpp"
#include "golden_support.hpp"
#include "kx_adapters/yahoo/adapter.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/packets.hpp"
#include "nuvor_desktop/chart_commands.hpp"
#include "nuvor_desktop/startup.hpp"
#include "recording_platform.hpp"
#include "testkit/fake_adapter.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/http_server.hpp"
#include "testkit/temp_dir.hpp"
#include "yahoo_chart_support.hpp"

namespace nuvor_desktop::chart_load_command_test {
namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using charttest::flat;
using kx_model::Bar;

// Sends JSON commands through the dispatcher and compares each reply with the chart session left
// in AppState, so a load is checked both as the caller sees it and as later commands find it. A
// test scripts bars or errors on the fake adapters, starts a load, waits for its reply and then
// reads a copy of the session. Tests about overlap close an adapter's gate first, which holds a
// fetch in flight while something else changes. The last test swaps the fakes for the Yahoo
// adapter and pins the reply's bytes to a golden file.
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kMinuteMs = 60'000;
// 2024-03-05, a Tuesday in New York winter time (UTC-5).
constexpr std::int64_t kRegular = 1709650800000; // 10:00 ET
// Two hours before kRegular. Both instants lie on the same New York day, so adding kDayMs gives
// Wednesday's pre-market at the same local time.
constexpr std::int64_t kPre = 1709643600000;     // 08:00 ET

using dispatchtest::eventually;
using dispatchtest::Pending;

// Bar fetches and corporate-action fetches: both wait at the adapter's gate.
int calls(const testkit::FakeAdapter& adapter) {
    // The sum lets a test wait until a load has reached the adapter without depending on which of
    // the two fetches arrives first.
    return adapter.fetch_count() + adapter.action_fetch_count();
}

// Starts from the fake's default capabilities and replaces only the identity, the market and the
// default switch. The changed copy has to be handed back through set_capabilities to take effect.
std::shared_ptr<testkit::FakeAdapter> us_adapter(const std::string& id, bool on) {
    auto adapter = std::make_shared<testkit::FakeAdapter>(id);
    auto caps = adapter->capabilities();
    caps.id = id;
    caps.display_name = id;
    caps.markets = {kx_model::Market::Us};
    caps.enabled_by_default = on;
    adapter->set_capabilities(caps);
    return adapter;
}

// Two US providers on the route (US, NASDAQ): "alpha", the route's own, and "beta", its
// alternative. Both are switched on; alpha serves unless beta is chosen.
class FetchBarsBinary : public ::testing::Test {
protected:
    // Members are destroyed in reverse order: the dispatcher goes first, then the state it serves,
    // then the adapters and the runtime, and the directory with the database file last. Moving a
    // declaration changes that order.
    testkit::TempDir dir;
    rt::Runtime runtime{{2, 1}};
    std::shared_ptr<testkit::FakeAdapter> alpha = us_adapter("alpha", true);
    std::shared_ptr<testkit::FakeAdapter> beta = us_adapter("beta", true);
    test_support::RecordingPlatform platform;
    std::shared_ptr<AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;

    void SetUp() override {
        HubOptions options;
        // The hook captures the fixture, so alpha and beta must exist before the state is opened;
        // their member initialisers see to that. Beta is registered with no route of its own and
        // reaches NASDAQ only as the alternative added here.
        options.register_adapters = [this](dh::AdapterRegistry& registry) {
            registry.register_adapter(alpha, {{kx_model::Market::Us, "NASDAQ"}});
            registry.register_adapter(beta, {});
            registry.add_alternative(kx_model::Market::Us, {"NASDAQ"}, "beta");
        };
        dispatchtest::open_dispatched_state(dir.path(), runtime, platform, std::move(options), state,
                                            dispatcher);
    }
    void TearDown() override {
        // A failed ASSERT can end a test while a gate is still closed. Opening both gates here
        // lets held fetches finish before the members are destroyed.
        alpha->open_gate(1000);
        beta->open_gate(1000);
    }

    // Returns as soon as the command is dispatched, so a test can have two loads in flight or
    // change state during one. The arguments must be valid JSON, because the parse result is
    // dereferenced unchecked. The Pending is shared with the completion and collects the reply.
    std::shared_ptr<Pending> start(const std::string& args, const char* command = "fetch_bars_binary") {
        auto pending = std::make_shared<Pending>();
        dispatcher->dispatch_or_reject(
            CommandCall{command, *json::parse(args), "main", Pending::completion(pending)});
        return pending;
    }
    // Blocks until the reply arrives. With a closed gate, use start and open the gate before
    // waiting, or the load being waited for stays held.
    IpcReply call(const std::string& args) { return start(args)->wait(); }

    // A copy of the key's session, or none when the key is gone.
    std::optional<chart::ChartSession> session(std::string_view key) {
        auto handle = state->chart_sessions.pane_handle(key);
        if (!handle)
            return std::nullopt;
        // Loads change the session on other threads, so the fields are copied under its mutex and
        // the caller compares a stable snapshot. Only the five fields below are copied; others
        // keep their defaults, and a test that needs one must add it here.
        std::lock_guard lock((*handle)->mu);
        chart::ChartSession copy;
        copy.symbol = (*handle)->session.symbol;
        copy.load_id = (*handle)->session.load_id;
        copy.bars = (*handle)->session.bars;
        copy.raw_bars = (*handle)->session.raw_bars;
        copy.fetch_meta = (*handle)->session.fetch_meta;
        return copy;
    }

    // Expected packets come from the model's own encoder, so comparing with them proves which bars
    // were sent, not that the byte layout is right. The golden packet at the end of the file
    // covers the layout.
    static std::string packet_of(const std::vector<Bar>& bars) {
        auto bytes = kx_model::encode_columnar_bars(bars);
        return std::string(bytes->begin(), bytes->end());
    }
};

// Bars one day apart from 2024-01-01 00:00 UTC, with every price and the volume rising by one per
// bar. Each bar is therefore unique, and a wrong slice shows up: bar 3 closes at 13.5, bar 7 at
// 17.5.
std::vector<Bar> daily_bars(int n) {
    std::vector<Bar> out;
    for (int i = 0; i < n; ++i)
        out.push_back(Bar{1'704'067'200'000 + i * kDayMs, 10.0 + i, 11.0 + i, 9.0 + i, 10.5 + i, 1000.0 + i});
    return out;
}

TEST_F(FetchBarsBinary, RepliesWithOneKxb1PacketOfTheInstalledBarsAtTheRequestedPriority) {
    const auto bars = daily_bars(8);
    alpha->set_bars(bars);
    struct Case {
        const char* args;
        const char* key;
        dh::RequestPriority priority;
    };
    // The first case leaves out the optional arguments and so fixes their defaults: session key
    // main-pane and foreground priority. The second spells them out.
    const Case cases[] = {
        {R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":5})", "main-pane",
         dh::RequestPriority::Foreground},
        {R"({"symbolId":"US:NASDAQ:MSFT","timeframe":"1d","limit":5,"sessionKey":"side","background":true,
             "adjustment":"NONE","forceRefresh":false,"progressive":false,"regularHours":true})",
         "side", dh::RequestPriority::Background},
    };
    for (const auto& c : cases) {
        const IpcReply reply = call(c.args);
        ASSERT_TRUE(reply.ok) << c.key << ": " << reply.body;
        EXPECT_TRUE(reply.raw);
        // Eight bars are stored and five asked for, so the reply must hold bars 3 to 7, the newest
        // ones, still oldest first.
        const std::vector<Bar> newest(bars.end() - 5, bars.end());
        // A bar takes 48 bytes, six columns of eight bytes each, so five bars add 240 bytes to the
        // header.
        ASSERT_EQ(reply.body.size(), kx_model::kColumnarHeaderBytes + 48 * newest.size());
        EXPECT_EQ(reply.body, packet_of(newest)) << c.key;
        EXPECT_EQ(alpha->last_priority(), c.priority) << c.key;

        // The session holds what the reply carries, with the fetch's metadata; a daily chart
        // offers no extended hours, so regularHours changed nothing.
        const auto s = session(c.key);
        ASSERT_TRUE(s) << c.key;
        EXPECT_EQ(s->bars, newest);
        EXPECT_EQ(s->raw_bars, newest);
        ASSERT_TRUE(s->fetch_meta);
        EXPECT_EQ(s->fetch_meta->provider_id, "alpha");
        EXPECT_FALSE(s->fetch_meta->supports_extended_hours);
    }
    // Each key has a session of its own: loading "side" added a second one beside main-pane.
    EXPECT_EQ(state->chart_sessions.size(), 2u);
}

TEST_F(FetchBarsBinary, FailuresRejectWithTheChartLoadErrorAndLeaveAnEmptySession) {
    alpha->set_bars(daily_bars(3));
    struct Case {
        const char* name;
        const char* symbol;
        std::vector<dh::DataHubError> fetch_errors;
        std::string expected;
    };
    // Parsing the same bad symbol here yields the very message the load should report, so the
    // expected text follows the parser's wording. The assertion guards the error() call below,
    // which needs a failed parse.
    const auto missing = kx_model::SymbolId::from_str("US:NASDAQ");
    ASSERT_FALSE(missing);
    // The first case fails on the symbol and needs no scripted fetch error; the others fail in
    // alpha's fetch. Only the network failure carries a retry delay, 30000 ms; the rest report
    // null.
    const std::vector<Case> cases = {
        {"two-part symbol",
         "US:NASDAQ",
         {},
         R"({"code":"LOAD","message":)" + json::to_text(std::string(missing.error().message())) +
             R"(,"retryAfterMs":null})"},
        {"network failure",
         "US:NASDAQ:AAPL",
         {dh::DataHubError::network("connection reset")},
         R"({"code":"NETWORK","message":")" + dh::DataHubError::network("connection reset").message() +
             R"(","retryAfterMs":30000})"},
        {"provider switched off",
         "US:NASDAQ:AAPL",
         {dh::DataHubError::provider_disabled("alpha")},
         R"({"code":"SOURCE_DISABLED","message":"provider 'alpha' is disabled in settings","retryAfterMs":null})"},
        {"parse failure",
         "US:NASDAQ:AAPL",
         {dh::DataHubError::parse("bad body")},
         R"({"code":"MARKET_DATA","message":")" + dh::DataHubError::parse("bad body").message() +
             R"(","retryAfterMs":null})"},
    };
    for (const auto& c : cases) {
        // A loaded chart first: the failed load must still replace it.
        ASSERT_TRUE(call(R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":3})").ok) << c.name;
        ASSERT_TRUE(session("main-pane")->fetch_meta) << c.name;
        // Set only after the good load has succeeded. The forced refresh below then makes the
        // reload ask alpha again, where bars just loaded for the same series could otherwise hide
        // the error.
        alpha->fail_fetches(c.fetch_errors);
        const IpcReply reply = call(
            fmt::format(R"({{"symbolId":"{}","timeframe":"1d","limit":3,"forceRefresh":true}})", c.symbol));
        EXPECT_FALSE(reply.ok) << c.name;
        EXPECT_FALSE(reply.raw) << c.name;
        EXPECT_EQ(reply.body, c.expected) << c.name;
        // The key survives the failure, but its symbol, bars and metadata are gone, so the pane
        // can't show the old chart under the failed request.
        const auto s = session("main-pane");
        ASSERT_TRUE(s) << c.name;
        EXPECT_TRUE(s->bars.empty()) << c.name;
        EXPECT_FALSE(s->symbol) << c.name;
        EXPECT_FALSE(s->fetch_meta) << c.name;
        // Clears the script so that the next case's opening load succeeds.
        alpha->fail_fetches({});
    }
}

TEST_F(FetchBarsBinary, ArgumentsThatCannotBeReadAreRejectedBeforeAnyLoadBegins) {
    // In turn: no symbol, an unknown timeframe, a limit given as text, and a background flag given
    // as a number.
    for (const char* args :
         {R"({"timeframe":"1d","limit":3})", R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"7x","limit":3})",
          R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":"3"})",
          R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":3,"background":1})"}) {
        const IpcReply reply = call(args);
        EXPECT_FALSE(reply.ok) << args;
        // The dispatcher's own rejection is a JSON string, not a ChartLoadError object.
        EXPECT_EQ(reply.body.front(), '"') << args << " " << reply.body;
    }
    // A load that begins and fails leaves an empty session behind, so a count of zero shows these
    // calls never got as far as beginning one.
    EXPECT_EQ(state->chart_sessions.size(), 0u);
    EXPECT_EQ(alpha->fetch_count(), 0);
}

TEST_F(FetchBarsBinary, AnOlderLoadOfTheSameKeyIsSupersededWhileTheNewerInstalls) {
    alpha->set_bars(daily_bars(4));
    alpha->close_gate();
    auto first = start(R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":4,"sessionKey":"k"})");
    // The first load must have reached the adapter before the second is dispatched; otherwise it
    // would not be certain which one is the older.
    ASSERT_TRUE(eventually([&] { return calls(*alpha) >= 1; }));
    auto second = start(R"({"symbolId":"US:NASDAQ:MSFT","timeframe":"1d","limit":4,"sessionKey":"k"})");
    ASSERT_TRUE(eventually([&] { return calls(*alpha) >= 2; }));
    alpha->open_gate(1000);

    const IpcReply older = first->wait();
    EXPECT_FALSE(older.ok);
    EXPECT_EQ(older.body, R"({"code":"LOAD","message":"chart load superseded","retryAfterMs":null})");
    goldentest::expect_golden("replies/chart_load_superseded.json", older.body);
    const IpcReply newer = second->wait();
    ASSERT_TRUE(newer.ok) << newer.body;
    EXPECT_EQ(newer.body, packet_of(daily_bars(4)));
    // The older fetch also completes once the gate opens, yet it must not overwrite the key. Both
    // loads return the same bars, so the symbol is what tells whose result was installed.
    const auto s = session("k");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->symbol, charttest::sym("US:NASDAQ:MSFT"));
    EXPECT_EQ(s->bars, daily_bars(4));
}

TEST_F(FetchBarsBinary, ASourceSwitchDuringTheFetchFailsTheLoad) {
    alpha->set_bars(daily_bars(4));
    beta->set_bars(daily_bars(4));
    alpha->close_gate();
    auto pending = start(R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":4})");
    ASSERT_TRUE(eventually([&] { return calls(*alpha) >= 1; }));
    // Alpha's fetch is still held at the gate, so the preference changes between the request and
    // its result. The load must then fail rather than install bars from a source no longer chosen.
    ASSERT_TRUE(state->hub->prefer_chart_source(kx_model::Market::Us, "beta"));
    alpha->open_gate(1000);
    const IpcReply reply = pending->wait();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.body, R"({"code":"LOAD","message":"CHART_SOURCE_CHANGED","retryAfterMs":null})");
    EXPECT_TRUE(session("main-pane")->bars.empty());

    // The next load is served by the chosen source.
    const IpcReply again = call(R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":4})");
    ASSERT_TRUE(again.ok) << again.body;
    // Alpha and beta hold identical bars, so the provider id is the only evidence of who served
    // the load.
    EXPECT_EQ(session("main-pane")->fetch_meta->provider_id, "beta");
}

// The close rises by one per minute from the given value, which makes every bar of a run
// distinguishable.
std::vector<Bar> minutes_from(std::int64_t start, int n, double close) {
    std::vector<Bar> out;
    for (int i = 0; i < n; ++i)
        out.push_back(flat(start + i * kMinuteMs, close + i));
    return out;
}

TEST_F(FetchBarsBinary, RegularHoursWalkBackOverPagesWithoutARegularBar) {
    // Tuesday's whole regular session (09:30 to 16:00), then three of Wednesday's pre-market
    // minutes: the newest page of three holds no regular bar.
    const auto session_day = minutes_from(kRegular - 30 * kMinuteMs, 390, 20);
    const std::vector<Bar> regular(session_day.end() - 3, session_day.end());
    const auto pre = minutes_from(kPre + kDayMs, 3, 30);
    struct Case {
        const char* name;
        const char* code; // a symbol of its own per case: nothing cached before
        std::vector<Bar> stored;
        const char* extra;
        std::vector<Bar> expected;
    };
    // Tuesday's bars come first to keep the times ascending. The newest three of the 393 are then
    // all pre-market, and a filtered load has to page back to find a regular bar.
    std::vector<Bar> both = session_day;
    both.insert(both.end(), pre.begin(), pre.end());
    const std::vector<Case> cases = {
        {"an earlier page holds regular bars", "AAPL", both, R"(,"regularHours":true,"background":true)",
         regular},
        {"nothing earlier", "MSFT", pre, R"(,"regularHours":true)", {}},
        // Without regularHours no filter applies: the pre-market page is the answer.
        {"no filter asked", "AMZN", both, "", pre},
        // Extended hours keep the pre-market bars: no walk.
        {"extended hours", "NVDA", both, R"(,"regularHours":false)", pre},
    };
    for (const auto& c : cases) {
        alpha->set_bars(c.stored);
        const IpcReply reply = call(
            fmt::format(R"({{"symbolId":"US:NASDAQ:{}","timeframe":"1m","limit":3{}}})", c.code, c.extra));
        // Finding no regular bar is still a success: the MSFT case gets a packet with no bars, and
        // its session keeps metadata, unlike after a failed load.
        ASSERT_TRUE(reply.ok) << c.name << ": " << reply.body;
        EXPECT_EQ(reply.body, packet_of(c.expected)) << c.name;
        const auto s = session("main-pane");
        ASSERT_TRUE(s && s->fetch_meta) << c.name;
        EXPECT_EQ(s->bars, c.expected) << c.name;
        EXPECT_TRUE(s->fetch_meta->supports_extended_hours) << c.name;
        // With a filter the bands are those of the kept bars.
        if (std::string_view(c.extra).find("true") != std::string_view::npos) {
            for (const auto& band : s->fetch_meta->session_bands)
                EXPECT_EQ(band.kind, kx_model::SessionKind::Regular) << c.name;
        }
        if (std::string_view(c.extra).find("background") != std::string_view::npos) {
            // The page walked back went out at foreground priority after a background first fetch.
            EXPECT_EQ(alpha->last_priority(), dh::RequestPriority::Foreground) << c.name;
        }
    }
}
TEST_F(FetchBarsBinary, LastBarMetaAnswersOnlyForTheSeriesTheSessionShows) {
    alpha->set_bars(daily_bars(3));
    ASSERT_TRUE(call(R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":3,"sessionKey":"p"})").ok);
    const auto meta = [&](const char* args) { return start(args, "fetch_last_bar_meta")->wait(); };
    const IpcReply found = meta(R"({"sessionKey":"p","symbolId":"US:NASDAQ:AAPL","timeframe":"1d"})");
    // The answer must match the session's stored metadata exactly, as JSON text.
    ASSERT_TRUE(found.ok);
    EXPECT_EQ(found.body, session("p")->fetch_meta->to_json());
    EXPECT_NE(found.body.find(R"("providerId":"alpha")"), std::string::npos) << found.body;

    // Another timeframe, another symbol, a symbol that doesn't parse and a missing session key all
    // get a successful reply of null. Even the malformed symbol is not rejected here, although a
    // load would fail on it.
    for (const char* args : {R"({"sessionKey":"p","symbolId":"US:NASDAQ:AAPL","timeframe":"1h"})",
                             R"({"sessionKey":"p","symbolId":"US:NASDAQ:MSFT","timeframe":"1d"})",
                             R"({"sessionKey":"p","symbolId":"US:NASDAQ","timeframe":"1d"})",
                             R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d"})"}) {
        const IpcReply reply = meta(args);
        EXPECT_TRUE(reply.ok) << args;
        EXPECT_EQ(reply.body, "null") << args;
    }
    // A failed reload leaves the session without metadata.
    alpha->fail_fetches({dh::DataHubError::parse("bad body")});
    ASSERT_FALSE(
        call(
            R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":3,"sessionKey":"p","forceRefresh":true})")
            .ok);
    EXPECT_EQ(meta(R"({"sessionKey":"p","symbolId":"US:NASDAQ:AAPL","timeframe":"1d"})").body, "null");
}

// The closes of a KXB1 block: after the header come the time, open, high and low columns.
std::vector<double> closes_of(const std::string& packet) {
    // The bar count sits at byte 8 as a 32-bit integer. Four columns of 8 * n bytes precede the
    // closes, so with five bars they start 160 bytes after the header and fill 40 bytes. The
    // packet must be complete, since nothing here checks its length.
    std::uint32_t n = 0;
    std::memcpy(&n, packet.data() + 8, 4); // the test host is little-endian
    std::vector<double> out(n);
    std::memcpy(out.data(), packet.data() + kx_model::kColumnarHeaderBytes + 4 * 8 * n, 8 * n);
    return out;
}

// The packet of a daily AAPL chart served by the Yahoo adapter over the loopback server;
// testdata/packets/chart_yahoo_daily.bin holds the same bytes for the interface's decoder
// tests (NUVOR_WRITE_GOLDEN=1 rewrites it).
TEST(FetchBarsBinaryYahoo, ADailyChartOverTheYahooAdapterRepliesWithTheGoldenPacket) {
    yahootest::YahooDailyCharts yahoo;
    const auto& rows = yahoo.rows;
    auto& server = yahoo.server;
    const IpcReply reply =
        yahoo.call("fetch_bars_binary", R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":100})");
    ASSERT_TRUE(reply.ok) << reply.body;
    ASSERT_TRUE(reply.raw);
    // The limit of 100 exceeds the rows served, so the size must follow the number of rows and not
    // the limit.
    ASSERT_EQ(reply.body.size(), kx_model::kColumnarHeaderBytes + 48 * rows.size());
    EXPECT_EQ(reply.body.substr(0, 4), "KXB1");
    EXPECT_EQ(closes_of(reply.body), (std::vector<double>{103, 104, 105, 106, 107}));
    // Shows that the adapter really asked the loopback server for its data.
    EXPECT_FALSE(server.requests().empty());

    goldentest::expect_golden("packets/chart_yahoo_daily.bin", reply.body);
}

} // namespace
} // namespace nuvor_desktop::chart_load_command_test
