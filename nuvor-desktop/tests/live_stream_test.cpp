// The live commands through the dispatcher: chart sessions loaded by fetch_bars_binary on a real
// database file, the real hub over scripted adapters, and every channel message recorded.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chart_test_support.hpp"
#include "dispatch_test_support.hpp"
#include "golden_support.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "live_support.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/startup.hpp"
#include "recording_platform.hpp"
#include "testkit/fake_adapter.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_desktop {
namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using charttest::closed;
using charttest::sym;
using charttest::updated;
using dispatchtest::eventually;
using kx_model::Bar;

constexpr std::int64_t kMinuteMs = 60'000;
// 2024-03-05 09:30 New York (UTC-5), a Tuesday: the regular session opens.
constexpr std::int64_t kOpen = 1709649000000;

std::vector<Bar> minutes(int n, std::int64_t from) {
    std::vector<Bar> out;
    for (int i = 0; i < n; ++i)
        out.push_back(Bar{from + i * kMinuteMs, 10.0 + i, 11.0 + i, 9.0 + i, 10.5 + i, 100.0 + i});
    return out;
}

std::shared_ptr<testkit::FakeAdapter> us_adapter(const std::string& id) {
    auto a = charttest::adapter(id, kx_model::Market::Us);
    a->set_subscription_base([](kx_model::Timeframe requested, kx_model::Timeframe) { return requested; });
    return a;
}

// The members of a JSON object text, in the order they are written.
std::vector<std::string> member_order(const std::string& text) {
    std::vector<std::string> keys;
    auto value = json::parse(text);
    for (const auto& [key, member] : value->as_object())
        keys.push_back(key);
    return keys;
}

class LiveStream : public ::testing::Test {
protected:
    testkit::TempDir dir;
    rt::Runtime runtime{{2, 1}};
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(kOpen + 10 * kMinuteMs);
    std::shared_ptr<testkit::FakeAdapter> alpha = us_adapter("alpha");
    std::shared_ptr<testkit::FakeAdapter> beta = us_adapter("beta");
    test_support::RecordingPlatform platform;
    std::shared_ptr<livetest_support::ChannelRecorder> channels =
        std::make_shared<livetest_support::ChannelRecorder>();
    std::shared_ptr<AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;

    void SetUp() override {
        auto store = open_startup_storage(dir.path());
        ASSERT_TRUE(store) << store.error();
        HubOptions options;
        options.clock = clock;
        options.register_adapters = [this](dh::AdapterRegistry& registry) {
            registry.register_adapter(alpha, {{kx_model::Market::Us, "NASDAQ"}});
            registry.register_adapter(beta, {});
            registry.add_alternative(kx_model::Market::Us, {"NASDAQ"}, "beta");
        };
        state = AppState::with_sqlite(runtime.executor(), std::move(*store), std::move(options));
        platform.states().manage(state);
        dispatcher = std::make_unique<Dispatcher>(platform.view(), channels, runtime.executor());
        register_core_commands(*dispatcher);
    }
    void TearDown() override {
        alpha->release_subscribes(100);
        runtime.shutdown();
    }

    std::shared_ptr<dispatchtest::Pending> start(const char* command, const std::string& args,
                                                 const std::string& window = "main") {
        auto pending = std::make_shared<dispatchtest::Pending>();
        dispatcher->dispatch_or_reject(
            CommandCall{command, *json::parse(args), window, dispatchtest::Pending::completion(pending)});
        return pending;
    }
    IpcReply call(const char* command, const std::string& args, const std::string& window = "main") {
        return start(command, args, window)->wait();
    }
    // Loads the key's chart; the clock then stands still, so the status interval never ticks.
    void load(const std::string& key, std::vector<Bar> bars) {
        alpha->set_bars(std::move(bars));
        clock->set_auto_advance(true);
        const IpcReply r =
            call("fetch_bars_binary", fmt::format(R"({{"symbolId":"US:NASDAQ:AAPL","timeframe":)"
                                                  R"("1m","limit":50,"sessionKey":"{}"}})",
                                                  key));
        clock->set_auto_advance(false);
        ASSERT_TRUE(r.ok) << r.body;
    }
    static std::string stream_args(const std::string& key, int channel,
                                   const char* symbol = "US:NASDAQ:AAPL") {
        return fmt::format(R"({{"subKey":"{}","symbolId":"{}","timeframe":"1m","onEvent":"__CHANNEL__:{}",)"
                           R"("onStatus":"__CHANNEL__:{}"}})",
                           key, symbol, channel, channel + 1);
    }
    // Subscribes the chart stream (events on `channel`, statuses on `channel` + 1); the id.
    std::uint64_t subscribe(const std::string& key, int channel) {
        const IpcReply r = call("subscribe_live_chart_stream", stream_args(key, channel));
        EXPECT_TRUE(r.ok) << r.body;
        return json::from_text<std::uint64_t>(r.body).value_or(0);
    }
    std::optional<std::uint64_t> active_id(const std::string& key) {
        std::lock_guard lock(state->live_subscriptions->mu);
        const auto it = state->live_subscriptions->active.find(key);
        if (it == state->live_subscriptions->active.end())
            return std::nullopt;
        return it->second.id;
    }
    bool feed_open() {
        return eventually([&] { return alpha->active_feeds() >= 1; });
    }
    template <class F>
    auto with_session(const std::string& key, F f) {
        auto handle = *state->chart_sessions.pane_handle(key);
        std::lock_guard lock(handle->mu);
        return f(handle->session);
    }
};

TEST_F(LiveStream, SendsEachAppliedBarInMemberOrderAndEndsWithDisconnected) {
    const auto bars = minutes(5, kOpen);
    load("main:p1", bars);
    const std::uint64_t id = subscribe("main:p1", 1);
    EXPECT_GT(id, 0u);
    ASSERT_TRUE(feed_open());

    Bar forming = bars.back();
    forming.close = 15.25;
    forming.high = 15.5;
    alpha->push(updated(forming));
    const Bar next{bars.back().time + kMinuteMs, 15.0, 16.0, 14.5, 15.75, 42.0};
    alpha->push(closed(bars.back()));
    alpha->push(updated(next));
    const auto events = channels->wait(1, 3);
    ASSERT_EQ(events.size(), 3u);
    for (const auto& e : events)
        EXPECT_EQ(member_order(e), (std::vector<std::string>{"event", "indicatorPoints", "sessionKind",
                                                             "marketRevision", "requiresResync"}))
            << e;
    EXPECT_NE(events[0].find(R"("marketRevision":1,"requiresResync":false)"), std::string::npos) << events[0];
    EXPECT_NE(events[2].find(R"("sessionKind":"REGULAR","marketRevision":3)"), std::string::npos)
        << events[2];
    EXPECT_EQ(with_session("main:p1", [](chart::ChartSession& s) { return s.market_revision; }), 3u);
    EXPECT_EQ(with_session("main:p1", [](chart::ChartSession& s) { return s.bars.back(); }), next);
    ASSERT_TRUE(channels->wait_last(2, "\"receiving\""));

    EXPECT_EQ(call("unsubscribe_live_bars", fmt::format(R"({{"subKey":"main:p1","subId":{}}})", id)),
              IpcReply::json("null"));
    ASSERT_TRUE(channels->wait_last(2, "\"disconnected\""));
    EXPECT_EQ(channels->messages(2),
              (std::vector<std::string>{R"("waiting")", R"("receiving")", R"("disconnected")"}));
    EXPECT_FALSE(active_id("main:p1"));
    EXPECT_TRUE(eventually([&] { return alpha->active_feeds() == 0; }));

    std::string golden = "[";
    for (const auto& e : channels->messages(1))
        golden += e + ",";
    golden += fmt::format(R"({{"statuses":[{}]}}])", fmt::join(channels->messages(2), ","));
    goldentest::expect_golden("replies/live_chart_stream.json", golden + "\n");
}

TEST_F(LiveStream, OfTwoQuickSubscribesOfOneKeyTheLaterStays) {
    load("main:p1", minutes(5, kOpen));
    alpha->hold_subscribes();
    auto first = start("subscribe_live_chart_stream", stream_args("main:p1", 1));
    ASSERT_TRUE(eventually([&] { return alpha->waiting_subscribes() >= 1; }));
    auto second = start("subscribe_live_chart_stream", stream_args("main:p1", 3));
    // Both wait at the hub: the later one's table entry is there before either returns.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(state->live_subscriptions->mu);
        return state->live_subscriptions->in_flight.contains("main:p1") &&
               state->live_subscriptions->in_flight.at("main:p1") == 2;
    }));
    alpha->release_subscribes(2);
    const IpcReply a = first->wait();
    const IpcReply b = second->wait();
    ASSERT_TRUE(a.ok && b.ok) << a.body << b.body;
    const auto id_a = json::from_text<std::uint64_t>(a.body).value_or(0);
    const auto id_b = json::from_text<std::uint64_t>(b.body).value_or(0);
    EXPECT_LT(id_a, id_b);
    EXPECT_EQ(active_id("main:p1"), id_b);
    ASSERT_TRUE(channels->wait_last(2, "\"disconnected\""));

    // A stale id changes nothing; the live stream still carries bars.
    EXPECT_TRUE(call("unsubscribe_live_bars", fmt::format(R"({{"subKey":"main:p1","subId":{}}})", id_a)).ok);
    EXPECT_EQ(active_id("main:p1"), id_b);
    alpha->push(updated(minutes(6, kOpen).back()));
    EXPECT_FALSE(channels->wait(3, 1).empty());
    EXPECT_TRUE(channels->messages(1).empty());
    // Without an id whatever is there goes.
    EXPECT_TRUE(call("unsubscribe_live_bars", R"({"subKey":"main:p1"})").ok);
    EXPECT_FALSE(active_id("main:p1"));
    EXPECT_TRUE(channels->wait_last(4, "\"disconnected\""));
}

TEST_F(LiveStream, ASourceSwitchEndsTheStreamAndRefusesTheNextSubscribe) {
    load("main:p1", minutes(5, kOpen));
    subscribe("main:p1", 1);
    ASSERT_TRUE(feed_open());
    ASSERT_TRUE(state->hub->prefer_chart_source(kx_model::Market::Us, "beta"));
    alpha->push(updated(minutes(6, kOpen).back()));
    ASSERT_TRUE(channels->wait_last(2, "\"disconnected\""));
    EXPECT_TRUE(channels->messages(1).empty());
    EXPECT_TRUE(eventually([&] { return !active_id("main:p1"); }));

    const IpcReply again = call("subscribe_live_chart_stream", stream_args("main:p1", 5));
    EXPECT_EQ(again, IpcReply::reject("CHART_SOURCE_CHANGED"));
}

TEST_F(LiveStream, ACallThatDoesNotMatchItsSessionIsRefusedAndRegistersNothing) {
    load("main:p1", minutes(5, kOpen));
    struct Case {
        std::string window;
        std::string args;
        std::string reply;
    };
    const Case cases[] = {
        {"main", stream_args("main:none", 1), R"("chart session closed")"},
        {"main", stream_args("main:p1", 1, "US:NASDAQ:MSFT"), R"("chart session changed")"},
        {"main", stream_args("main:p1", 1, "AAPL"),
         R"("invalid canonical SymbolId 'AAPL', expected MARKET:EXCHANGE:CODE")"},
        {"kx-win-2", stream_args("main:p1", 1),
         R"("window kx-win-2 may not act for main:p1 in command subscribe_live_chart_stream")"},
    };
    for (const Case& c : cases) {
        const IpcReply r = call("subscribe_live_chart_stream", c.args, c.window);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.body, c.reply) << c.args;
    }
    // A session not loaded yet shows no series either.
    state->chart_sessions.begin_load("main:p2", state->next_id);
    EXPECT_EQ(call("subscribe_live_chart_stream", stream_args("main:p2", 1)).body,
              R"("chart session changed")");
    std::lock_guard lock(state->live_subscriptions->mu);
    EXPECT_TRUE(state->live_subscriptions->ids.empty());
    EXPECT_TRUE(state->live_subscriptions->in_flight.empty());
}

TEST_F(LiveStream, APreMarketBarOnARegularHoursChartSendsNothingAndRaisesNoRevision) {
    load("main:p1", minutes(3, kOpen - 4 * kMinuteMs)); // 09:26 to 09:28, pre-market
    with_session("main:p1", [](chart::ChartSession& s) {
        s.session_filter = chart::SessionFilterMode::regular_hours();
    });
    subscribe("main:p1", 1);
    ASSERT_TRUE(feed_open());
    alpha->push(closed(minutes(4, kOpen - 4 * kMinuteMs).back())); // 09:29
    alpha->push(updated(minutes(1, kOpen).back()));                // 09:30
    const auto events = channels->wait(1, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find(fmt::format(R"("time":{})", kOpen)), std::string::npos) << events[0];
    EXPECT_NE(events[0].find(R"("marketRevision":1,)"), std::string::npos) << events[0];
}

TEST_F(LiveStream, LiveBarsAreForwardedUnchangedWithoutASession) {
    clock->set_auto_advance(false);
    const IpcReply r = call("subscribe_live_bars", R"({"subKey":"main:bars","symbolId":"US:NASDAQ:AAPL",)"
                                                   R"("timeframe":"1m","onEvent":"__CHANNEL__:7"})");
    EXPECT_EQ(r, IpcReply::json("null"));
    ASSERT_TRUE(feed_open());
    const auto bar = minutes(1, kOpen).back();
    alpha->push(updated(bar));
    alpha->push(closed(bar));
    const auto got = channels->wait(7, 2);
    EXPECT_EQ(got, (std::vector<std::string>{json::to_text(updated(bar)), json::to_text(closed(bar))}));
    // Closing the window ends the stream.
    state->cleanup_window("main");
    EXPECT_FALSE(active_id("main:bars"));
    EXPECT_TRUE(eventually([&] { return alpha->active_feeds() == 0; }));
}

TEST_F(LiveStream, ReleasingAKeyWhileItsSubscribeWaitsCancelsTheSubscribe) {
    load("main:p1", minutes(5, kOpen));
    alpha->hold_subscribes();
    for (const char* command : {"subscribe_live_bars", "subscribe_live_chart_stream"}) {
        auto pending = start(command, stream_args("main:p1", 1));
        ASSERT_TRUE(eventually([&] { return alpha->waiting_subscribes() >= 1; }));
        state->release_pane("main:p1");
        alpha->release_subscribes(1);
        EXPECT_TRUE(pending->wait().ok) << command;
        EXPECT_FALSE(active_id("main:p1"));
        EXPECT_TRUE(eventually([&] { return alpha->active_feeds() == 0; }));
        load("main:p1", minutes(5, kOpen));
    }
    std::lock_guard lock(state->live_subscriptions->mu);
    EXPECT_TRUE(state->live_subscriptions->in_flight.empty());
}

} // namespace
} // namespace nuvor_desktop
