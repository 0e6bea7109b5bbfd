// GCC 12 reports members of the tl::expected that a broadcast receiver's try_recv returns as
// maybe used uninitialised where they are not; the warning is a false positive here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// close_chart_session, snapshot_session_bars and get_core_runtime_stats through the dispatcher:
// a real database file, the real hub over a scripted adapter, chart sessions loaded by
// fetch_bars_binary, and windows told through the real sync bus.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "chart_test_support.hpp"
#include "dispatch_test_support.hpp"
#include "golden_support.hpp"
#include "indicator_fixture.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_model/packets.hpp"
#include "live_sub_support.hpp"
#include "nuvor_desktop/chart_indicator_commands.hpp"
#include "nuvor_desktop/chart_session_commands.hpp"
#include "nuvor_desktop/runtime_stats.hpp"
#include "nuvor_desktop/startup.hpp"
#include "recording_platform.hpp"
#include "testkit/fake_adapter.hpp"
#include "testkit/fake_clock.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_desktop::chart_session_commands_test {
namespace {

namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
namespace json = kx_model::json;
using charttest::adapter;
using charttest::flat;
using charttest::sym;
using kx_model::Bar;

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kDayMs = 86'400'000;
// 2024-03-05 10:00 New York, a Tuesday.
constexpr std::int64_t kRegular = 1709650800000;
// Two days after the bars' session, so the minutes used by these tests lie in the past.
constexpr std::int64_t kNow = kRegular + 2 * kDayMs;
// 09:28 New York that day: two pre-market minutes, then the regular session.
constexpr std::int64_t kPreOpen = kRegular - 32 * kMinuteMs;

// Prices and volume rise by 1 from bar to bar, so a missing, shifted or repeated bar changes the
// encoded bytes. Bar i starts at from plus i minutes.
std::vector<Bar> minutes(int n, std::int64_t from = kRegular) {
    std::vector<Bar> out;
    for (int i = 0; i < n; ++i)
        out.push_back(Bar{from + i * kMinuteMs, 10.0 + i, 11.0 + i, 9.0 + i, 10.5 + i, 100.0 + i});
    return out;
}

// The packet is dereferenced unchecked, so the caller must pass an encoding that succeeded.
std::string bytes_of(const tl::expected<kx_model::PacketBytes, kx_model::ModelError>& packet) {
    return std::string(packet->begin(), packet->end());
}

using test_support::ended;
using test_support::live_sub;
using test_support::LiveSub;

// Runs commands the way a window would: through the dispatcher, against a real state, with the
// clock and the adapters under the test's control. Members are destroyed in reverse order, so the
// dispatcher and the state go before the platform, runtime and directory they were opened with.
class ChartSessionCommands : public ::testing::Test {
protected:
    testkit::TempDir dir;
    rt::Runtime runtime{{2, 1}};
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(kNow);
    std::shared_ptr<testkit::FakeAdapter> alpha = adapter("alpha", kx_model::Market::Us);
    std::shared_ptr<testkit::FakeAdapter> gamma = adapter("gamma", kx_model::Market::Crypto);
    test_support::RecordingPlatform platform;
    std::shared_ptr<AppState> state;
    std::unique_ptr<Dispatcher> dispatcher;

    void SetUp() override {
        HubOptions options;
        options.clock = clock;
        // Runs while the hub is being built. US:NASDAQ goes to alpha and CRYPTO:BINANCE to gamma,
        // so a test feeds a symbol by setting the bars of the matching adapter.
        options.register_adapters = [this](dh::AdapterRegistry& registry) {
            registry.register_adapter(alpha, {{kx_model::Market::Us, "NASDAQ"}});
            registry.register_adapter(gamma, {{kx_model::Market::Crypto, "BINANCE"}});
        };
        dispatchtest::open_dispatched_state(dir.path(), runtime, platform, std::move(options), state,
                                            dispatcher);
    }

    // Turns the asynchronous dispatch into a plain call by waiting for the completion. The
    // arguments must be valid JSON, because the parse result is used unchecked.
    IpcReply call(const char* command, const std::string& args, const std::string& window = "main") {
        auto pending = std::make_shared<dispatchtest::Pending>();
        dispatcher->dispatch_or_reject(
            CommandCall{command, *json::parse(args), window, dispatchtest::Pending::completion(pending)});
        return pending->wait();
    }
    void load(const std::string& key, const std::string& symbol, const char* tf, int limit,
              const std::string& window = "main") {
        const IpcReply r =
            call("fetch_bars_binary",
                 fmt::format(R"({{"symbolId":"{}","timeframe":"{}","limit":{},"sessionKey":"{}"}})", symbol,
                             tf, limit, key),
                 window);
        // A failed ASSERT leaves this helper alone; the calling test records the failure but
        // carries on.
        ASSERT_TRUE(r.ok) << r.body;
    }
    // Runs f on the session while holding the pane's mutex. The pane must exist, as the handle is
    // dereferenced unchecked. The auto return type copies the result, so f cannot hand out a
    // reference that outlives the lock.
    template <class F>
    auto with_session(const std::string& key, F f) {
        auto handle = *state->chart_sessions.pane_handle(key);
        std::lock_guard lock(handle->mu);
        return f(handle->session);
    }
    IpcReply close(const std::string& key, const std::string& window) {
        return call("close_chart_session", fmt::format(R"({{"sessionKey":"{}"}})", key), window);
    }
    IpcReply snapshot(const std::string& args) { return call("snapshot_session_bars", args); }
};

// Everything published on the bus that the receiver has not read yet, as JSON.
std::vector<std::string> drain(rt::BroadcastReceiver<kx_model::SyncBusEvent>& events) {
    std::vector<std::string> out;
    // The outer result ends the loop when nothing is waiting; an inner one without an event is
    // passed over, so the events after it are still collected.
    while (auto got = events.try_recv()) {
        if (*got)
            out.push_back(json::to_text(**got));
    }
    return out;
}

// Pane p2 lives in the same window as p1 and owns one of each resource, so it shows that closing
// p1 releases by pane and not by window.
TEST_F(ChartSessionCommands, ClosingAPaneReleasesItsSubscriptionSessionLinkGroupAndPreviews) {
    alpha->set_bars(minutes(5));
    load("kx-win-2:p1", "US:NASDAQ:AAPL", "1m", 5, "kx-win-2");
    load("kx-win-2:p2", "US:NASDAQ:AAPL", "1m", 5, "kx-win-2");
    // Publishing a crosshair with a link group is what records the group for the pane; no separate
    // command links it.
    for (const auto& [pane, group] : {std::pair{"p1", "RED"}, std::pair{"p2", "BLUE"}}) {
        ASSERT_TRUE(call("publish_crosshair_sync",
                         fmt::format(R"({{"sourceWindowId":"kx-win-2","sourcePaneId":"{}","linkGroup":"{}",)"
                                     R"("utcMs":5,"visible":true}})",
                                     pane, group),
                         "kx-win-2")
                        .ok);
    }
    const auto aapl = sym("US:NASDAQ:AAPL");
    state->drawing_previews.show("kx-win-2", "p1", "d1", aapl);
    state->drawing_previews.show("kx-win-2", "p1", "d2", aapl);
    state->drawing_previews.show("kx-win-2", "p2", "d3", aapl);
    LiveSub p1 = live_sub();
    LiveSub p2 = live_sub();
    for (auto [key, sub] : {std::pair{"kx-win-2:p1", &p1}, std::pair{"kx-win-2:p2", &p2}}) {
        // begin registers the setup under a fresh id, and establish then hands over the
        // subscription; it reports whether the setup was still wanted.
        auto guard = InFlightSubGuard::begin(state->live_subscriptions, key, state->take_id());
        ASSERT_TRUE(guard.establish(std::move(sub->sub)));
    }
    // Subscribed after the setup, so the crosshairs published above do not show up among the
    // events of the close.
    auto events = state->sync_bus->subscribe();
    // Fixes the time that the crosshair event below carries as sentAtMs.
    clock->set_utc_ms(kNow);

    EXPECT_EQ(close("kx-win-2:p1", "kx-win-2"), IpcReply::json("null"));

    EXPECT_TRUE(ended(p1.stopped));
    EXPECT_FALSE(ended(p2.stopped));
    {
        // The lock sits in its own block so that it is released before the next close command is
        // dispatched.
        std::lock_guard lock(state->live_subscriptions->mu);
        EXPECT_FALSE(state->live_subscriptions->active.contains("kx-win-2:p1"));
        EXPECT_FALSE(state->live_subscriptions->ids.contains("kx-win-2:p1"));
        EXPECT_TRUE(state->live_subscriptions->active.contains("kx-win-2:p2"));
    }
    EXPECT_FALSE(state->chart_sessions.pane_handle("kx-win-2:p1"));
    EXPECT_TRUE(state->chart_sessions.pane_handle("kx-win-2:p2"));
    // p1's entry is gone from the window's map while p2 keeps BLUE.
    EXPECT_EQ(state->pane_link_groups.at("kx-win-2"),
              (AppState::PaneLinkGroups{{"p2", kx_model::LinkGroup::Blue}}));
    EXPECT_EQ(state->drawing_previews.at("kx-win-2"), (AppState::PanePreviews{{{"p2", "d3"}, aapl}}));
    // Other windows must drop what the pane had shown: first the crosshair, by a null time and
    // visible false, then one clearing event for each of its previews, in the order d1, d2. p2's
    // d3 is not among them.
    EXPECT_EQ(drain(events),
              (std::vector<std::string>{
                  fmt::format(R"({{"type":"CrosshairMoved","sourceWindowId":"kx-win-2","sourcePaneId":"p1",)"
                              R"("linkGroup":"RED","utcMs":null,"visible":false,"sentAtMs":{}}})",
                              kNow),
                  R"({"type":"DrawingPreviewCleared","sourceWindowId":"kx-win-2","sourcePaneId":"p1",)"
                  R"("symbolId":"US:NASDAQ:AAPL","drawingId":"d1"})",
                  R"({"type":"DrawingPreviewCleared","sourceWindowId":"kx-win-2","sourcePaneId":"p1",)"
                  R"("symbolId":"US:NASDAQ:AAPL","drawingId":"d2"})"}));

    // Another window may not close the pane; nothing of it goes.
    EXPECT_EQ(close("kx-win-2:p2", "main"),
              IpcReply::reject("window main may not act for kx-win-2:p2 in command close_chart_session"));
    // kx-win-2 is the beginning of kx-win-20, so window ids that merely share a beginning must
    // still be told apart.
    EXPECT_EQ(
        close("kx-win-2:p2", "kx-win-20"),
        IpcReply::reject("window kx-win-20 may not act for kx-win-2:p2 in command close_chart_session"));
    EXPECT_TRUE(state->chart_sessions.pane_handle("kx-win-2:p2"));
    EXPECT_FALSE(ended(p2.stopped));
    EXPECT_TRUE(drain(events).empty());
}

// Every command that takes a chart-session key acts only on the calling window's panes.
TEST_F(ChartSessionCommands, EveryCommandWithASessionKeyActsOnlyForItsWindow) {
    alpha->set_bars(minutes(5));
    load("kx-win-2:p", "US:NASDAQ:AAPL", "1m", 5, "kx-win-2");
    struct Case {
        const char* command;
        // Kept as a JSON fragment, because the loop puts the key in front of it; it must therefore
        // hold at least one member, or the joined text would end in a comma.
        const char* args; // after the session key
    };
    // A new command that takes a session key belongs in this table. The last two need nothing but
    // the key, so they carry a dummy member to fill the fragment.
    const Case cases[] = {
        {"fetch_bars_binary", R"("symbolId":"US:NASDAQ:AAPL","timeframe":"1m","limit":5)"},
        {"fetch_last_bar_meta", R"("symbolId":"US:NASDAQ:AAPL","timeframe":"1m")"},
        {"fetch_earlier_chart_page", R"("symbolId":"US:NASDAQ:AAPL","timeframe":"1m","limit":5)"},
        {"fetch_earlier_bars_binary", R"("symbolId":"US:NASDAQ:AAPL","timeframe":"1m","limit":5)"},
        {"compute_chart_indicators", R"("specs":[])"},
        {"snapshot_session_bars", R"("background":null)"},
        {"close_chart_session", R"("background":null)"},
    };
    for (const auto& c : cases) {
        // The key is that of a loaded pane, so the refusal cannot come from an unknown session.
        const IpcReply refused =
            call(c.command, fmt::format(R"({{"sessionKey":"kx-win-2:p",{}}})", c.args), "kx-win-20");
        EXPECT_EQ(refused, IpcReply::reject(fmt::format(
                               "window kx-win-20 may not act for kx-win-2:p in command {}", c.command)))
            << c.command;
    }
    // Nothing reached the session: it still holds the first load.
    EXPECT_EQ(with_session("kx-win-2:p", [](chart::ChartSession& s) { return s.bars.size(); }), 5u);
    // The owning window gets through with the same key, which shows that the refusals depended on
    // the caller.
    EXPECT_TRUE(call("snapshot_session_bars", R"({"sessionKey":"kx-win-2:p"})", "kx-win-2").ok);
}

TEST_F(ChartSessionCommands, ASetupStillRunningUnderAClosedKeyIsNotInstalled) {
    // Stands for a subscription still being set up: an id is registered, but there is nothing to
    // stop yet.
    auto pending = InFlightSubGuard::begin(state->live_subscriptions, "main:p1", state->take_id());
    // The close finds no session and no active subscription, yet it must make the pending id
    // invalid.
    EXPECT_EQ(close("main:p1", "main"), IpcReply::json("null"));
    LiveSub late = live_sub();
    // establish refuses the late subscription and also ends it; otherwise it would keep running
    // with no pane to own it.
    EXPECT_FALSE(pending.establish(std::move(late.sub)));
    EXPECT_TRUE(ended(late.stopped));
    std::lock_guard lock(state->live_subscriptions->mu);
    EXPECT_FALSE(state->live_subscriptions->active.contains("main:p1"));
}

TEST_F(ChartSessionCommands, TheDefaultKeyAndUnknownKeysPublishNothing) {
    alpha->set_bars(minutes(3));
    load("main-pane", "US:NASDAQ:AAPL", "1m", 3);
    LiveSub sub = live_sub();
    {
        // Gives the default pane a live subscription, so that closing it has something to end.
        auto guard = InFlightSubGuard::begin(state->live_subscriptions, "main-pane", state->take_id());
        ASSERT_TRUE(guard.establish(std::move(sub.sub)));
    }
    // A pane that never linked or previewed: its link group and previews stay untouched.
    state->pane_link_groups.link("main", "main-pane", kx_model::LinkGroup::Red);
    auto events = state->sync_bus->subscribe();

    const std::uint64_t before = state->next_id.load();
    // Closing a key that has no session succeeds with null, so a window may close a pane that did
    // not load.
    EXPECT_EQ(close("kx-win-9:nothing", "kx-win-9"), IpcReply::json("null"));
    EXPECT_EQ(state->next_id.load(), before + 1); // only the fresh id was taken
    // Closing a key of another window left the default pane alone.
    EXPECT_TRUE(state->chart_sessions.pane_handle("main-pane"));

    EXPECT_EQ(close("main-pane", "main"), IpcReply::json("null"));
    EXPECT_TRUE(ended(sub.stopped));
    EXPECT_FALSE(state->chart_sessions.pane_handle("main-pane"));
    // The link made above for main-pane outlives the close of the default key, which fits with the
    // bus staying silent on the next line.
    EXPECT_TRUE(state->pane_link_groups.contains("main"));
    EXPECT_TRUE(drain(events).empty());
    // The default key is the main window's.
    EXPECT_EQ(close("main-pane", "kx-win-3"),
              IpcReply::reject("window kx-win-3 may not act for main-pane in command close_chart_session"));
    // Here the key is required; snapshot_session_bars, by contrast, accepts an empty object and
    // uses the default key.
    EXPECT_EQ(call("close_chart_session", "{}"),
              IpcReply::reject(missing_key_message("close_chart_session", "sessionKey")));
}

TEST_F(ChartSessionCommands, SnapshotsCarryTheShownBarsAndTheMarketRevision) {
    // No session: an empty snapshot of revision 0, for the default key too.
    const std::string empty = bytes_of(kx_model::encode_bar_snapshot({}, 0));
    EXPECT_EQ(snapshot(R"({"sessionKey":"main:nothing"})"), IpcReply::bytes(empty));
    // An empty object means the default key, and nothing has been loaded under it at this point.
    EXPECT_EQ(snapshot("{}"), IpcReply::bytes(empty));

    const auto bars = minutes(6);
    alpha->set_bars(bars);
    load("main:p", "US:NASDAQ:AAPL", "1m", 6);
    // Set by hand to a value a fresh load would not be assumed to have, so the packet must take
    // its revision from the session.
    with_session("main:p", [](chart::ChartSession& s) { s.market_revision = 5; });
    EXPECT_EQ(snapshot(R"({"sessionKey":"main:p"})"),
              IpcReply::bytes(bytes_of(kx_model::encode_bar_snapshot(bars, 5))));
    EXPECT_EQ(snapshot(R"({"sessionKey":"kx-win-2:p"})"),
              IpcReply::reject("window main may not act for kx-win-2:p in command snapshot_session_bars"));
}

// The bands of an intraday exchange chart follow the bars the session shows; daily and crypto
// charts keep theirs.
TEST_F(ChartSessionCommands, SnapshotsBringTheSessionBandsInStepWithTheBars) {
    // The four bars run from 09:28 to 09:31, two before the open and two after it, so the chart
    // spans two kinds of session.
    const auto us = minutes(4, kPreOpen);
    alpha->set_bars(us);
    load("main:us", "US:NASDAQ:AAPL", "1m", 4);
    gamma->set_bars(minutes(4));
    load("main:btc", "CRYPTO:BINANCE:BTCUSDT", "1m", 4);
    // A post-market band fits none of these bars, so it is easy to see whether it was replaced or
    // kept.
    const kx_model::SessionBand stale{1, 2, kx_model::SessionKind::Post};
    for (const char* key : {"main:us", "main:btc"})
        with_session(key, [&](chart::ChartSession& s) { s.fetch_meta->session_bands = {stale}; });

    // A live bar appended after the load: the snapshot's bands cover it.
    const std::vector<Bar> shown{us[0], us[1], us[2], us[3], flat(kPreOpen + 4 * kMinuteMs, 20)};
    // Puts a fifth bar, at 09:32, straight into the session, as a live update would, without
    // touching the bands.
    with_session("main:us", [&](chart::ChartSession& s) { s.bars = shown; });
    // The replies matter less than their side effect here: taking a snapshot rewrites the bands in
    // the session's metadata.
    ASSERT_TRUE(snapshot(R"({"sessionKey":"main:us"})").ok);
    ASSERT_TRUE(snapshot(R"({"sessionKey":"main:btc"})").ok);
    const auto expected = state->hub->session_bands(sym("US:NASDAQ:AAPL"), kx_model::Timeframe::M1, shown);
    // Without this, the comparison below could pass with two empty lists.
    ASSERT_FALSE(expected.empty());
    with_session("main:us",
                 [&](chart::ChartSession& s) { EXPECT_EQ(s.fetch_meta->session_bands, expected); });
    with_session("main:btc", [&](chart::ChartSession& s) {
        EXPECT_EQ(s.fetch_meta->session_bands, std::vector<kx_model::SessionBand>{stale});
    });

    struct Case {
        const char* symbol;
        kx_model::Timeframe tf;
        bool follows;
    };
    // The limit is one day of 1440 minutes: 1439 minutes still follows the bars, 24 hours does
    // not. The row with four billion months checks that a huge count is not taken for a short
    // span, as could happen if its length wrapped around.
    const Case cases[] = {
        {"US:NASDAQ:AAPL", kx_model::Timeframe::M1, true},
        {"CN:SSE:600000", kx_model::Timeframe::H4, true},
        {"US:NASDAQ:AAPL", kx_model::Timeframe::custom(1439, kx_model::CustomTimeframeUnit::Minute), true},
        {"US:NASDAQ:AAPL", kx_model::Timeframe::custom(24, kx_model::CustomTimeframeUnit::Hour), false},
        {"US:NASDAQ:AAPL", kx_model::Timeframe::D1, false},
        {"US:NASDAQ:AAPL", kx_model::Timeframe::custom(4'000'000'000u, kx_model::CustomTimeframeUnit::Month),
         false},
        {"CRYPTO:BINANCE:BTCUSDT", kx_model::Timeframe::M1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(session_bands_follow_bars(sym(c.symbol), c.tf), c.follows) << c.symbol << " " << c.tf;
}

// The bands are computed without a lock; a reload or a live update in the meantime wins.
TEST_F(ChartSessionCommands, BandsComputedBeforeAReloadOrALiveUpdateAreDropped) {
    alpha->set_bars(minutes(3, kPreOpen));
    load("main:p", "US:NASDAQ:AAPL", "1m", 3);
    // These two numbers name the state the bands were computed from; a refresh is accepted while
    // both still match the session.
    const auto [load_id, revision] = with_session("main:p", [](chart::ChartSession& s) {
        return std::pair{s.load_id, s.market_revision};
    });
    // Reaches to index 9 although the session holds three bars, so it cannot be mistaken for bands
    // the load computed.
    const std::vector<kx_model::SessionBand> mine{{0, 9, kx_model::SessionKind::Post}};
    const auto bands = [&] {
        return with_session("main:p", [](chart::ChartSession& s) { return s.fetch_meta->session_bands; });
    };
    const auto before = bands();
    // Three ways to be out of date: another revision, as after a live update; another load id, as
    // after a reload; and a pane that does not exist. None of them may change the stored bands.
    EXPECT_FALSE(refresh_session_bands(state->chart_sessions, "main:p", load_id, revision + 1, mine));
    EXPECT_FALSE(refresh_session_bands(state->chart_sessions, "main:p", load_id + 1, revision, mine));
    EXPECT_FALSE(refresh_session_bands(state->chart_sessions, "main:gone", load_id, revision, mine));
    EXPECT_EQ(bands(), before);
    EXPECT_TRUE(refresh_session_bands(state->chart_sessions, "main:p", load_id, revision, mine));
    EXPECT_EQ(bands(), mine);
    // A session whose load has not installed yet has no metadata to refresh.
    const auto token = state->chart_sessions.begin_load("main:q", state->next_id);
    EXPECT_FALSE(refresh_session_bands(state->chart_sessions, "main:q", token, 0, mine));
}

// The main window owns the default key and its own "main:" keys; its clean-up releases them.
TEST_F(ChartSessionCommands, TheMainWindowsCleanUpReleasesTheDefaultPane) {
    alpha->set_bars(minutes(3));
    // main-pane carries no window prefix, so a clean-up that went by the prefix main: alone would
    // miss it. The third key belongs to another window and has to be loaded by that window.
    for (const char* key : {"main-pane", "main:p", "kx-win-2:p"})
        load(key, "US:NASDAQ:AAPL", "1m", 3, key == std::string("kx-win-2:p") ? "kx-win-2" : "main");
    state->cleanup_window("main");
    EXPECT_FALSE(state->chart_sessions.pane_handle("main-pane"));
    EXPECT_FALSE(state->chart_sessions.pane_handle("main:p"));
    EXPECT_TRUE(state->chart_sessions.pane_handle("kx-win-2:p"));
}

TEST_F(ChartSessionCommands, RuntimeStatsCountSessionsAndBusReceivers) {
    // Goes through the dispatcher to check the JSON; the calls to core_runtime_stats below check
    // the same counters directly.
    const auto stats = [&] { return call("get_core_runtime_stats", "{}"); };
    EXPECT_EQ(stats(), IpcReply::json(R"({"activeUpstreamStreams":0,"activeChartSessions":0,)"
                                      R"("activeWatchlistSymbols":0,"syncBusReceivers":0})"));
    alpha->set_bars(minutes(3));
    load("kx-win-2:p1", "US:NASDAQ:AAPL", "1m", 3, "kx-win-2");
    load("kx-win-2:p2", "US:NASDAQ:AAPL", "1m", 3, "kx-win-2");
    load("main-pane", "US:NASDAQ:AAPL", "1m", 3);
    // A receiver counts as long as it lives, so both are kept in variables until the end of the
    // test.
    auto one = state->sync_bus->subscribe();
    auto two = state->sync_bus->subscribe();
    // The fields stand in the order of the JSON: upstream streams, chart sessions, watchlist
    // symbols, bus receivers. The three sessions belong to two windows.
    EXPECT_EQ(core_runtime_stats(*state), (CoreRuntimeStats{0, 3, 0, 2}));
    ASSERT_TRUE(close("kx-win-2:p1", "kx-win-2").ok);
    EXPECT_EQ(core_runtime_stats(*state).active_chart_sessions, 2u);
    // A closed window's sessions no longer count.
    state->cleanup_window("kx-win-2");
    // Of the three sessions, one was closed and one went with its window, which leaves main-pane.
    // The receivers belong to no window and still count 2.
    EXPECT_EQ(stats(), IpcReply::json(R"({"activeUpstreamStreams":0,"activeChartSessions":1,)"
                                      R"("activeWatchlistSymbols":0,"syncBusReceivers":2})"));
}

TEST(RuntimeStatsWithoutState, TheMissingStateIsReported) {
    rt::Runtime runtime{{2, 1}};
    test_support::RecordingPlatform platform;
    // The null pointer takes the place of the application state, so the command is registered but
    // has nothing to read.
    Dispatcher d(platform.view(), nullptr, runtime.executor());
    register_core_commands(d);
    std::optional<IpcReply> reply;
    // The reply is read straight after this call without waiting, so the rejection must be
    // delivered before the dispatch returns.
    d.dispatch_or_reject(CommandCall{"get_core_runtime_stats", json::Value(json::Object{}), "main",
                                     [&](IpcReply r) { reply = r; }});
    EXPECT_EQ(reply, IpcReply::reject(state_not_managed_message("get_core_runtime_stats", "state")));
}

// Golden replies: the interface's tests decode these files (testdata/replies/README.md says
// which test writes each); NUVOR_WRITE_GOLDEN=1 rewrites them.

// A US minute chart whose third minute the provider reported with an implausible volume (more
// than twice its stored five-minute bar's): the chart shows the repaired volume, and the
// metadata reports the provider's figure beside the session bands.
TEST_F(ChartSessionCommands, GoldenFetchMetadataOfAMinuteChartWithARepairedVolume) {
    // The repair applies to providers whose minute volumes are checked against stored bars, so the
    // adapter has to declare itself one.
    alpha->set_verifies_minute_volume(true);
    const auto aapl = sym("US:NASDAQ:AAPL");
    const std::int64_t open = kPreOpen + 2 * kMinuteMs; // 09:30
    // The stored five-minute bar from 09:30 holds a volume of 500 and counts as closed; it is the
    // measure for the minutes inside it.
    ASSERT_TRUE(state->sqlite->write_history_page("alpha", aapl, kx_model::Timeframe::M5,
                                                  {Bar{open, 10, 12, 9, 11, 500}}, open + 5 * kMinuteMs, {}));
    std::vector<Bar> bars = minutes(7, kPreOpen);
    // Index 4 is 09:32, inside the stored bar. Its 5000 is far above twice 500, that is 1000, so
    // it is treated as implausible; the other minutes stay near 100.
    bars[4].volume = 5000;
    alpha->set_bars(bars);
    load("main:p", "US:NASDAQ:AAPL", "1m", 7);
    const IpcReply meta = call("fetch_last_bar_meta",
                               R"({"sessionKey":"main:p","symbolId":"US:NASDAQ:AAPL","timeframe":"1m"})");
    ASSERT_TRUE(meta.ok) << meta.body;
    const auto parsed = json::parse(meta.body);
    ASSERT_TRUE(parsed && parsed->is_object()) << meta.body;
    // Both lists are checked before the golden file is touched, so a rewrite cannot quietly record
    // metadata that lacks them.
    EXPECT_FALSE(parsed->find("reportedVolumes")->as_array().empty()) << meta.body;
    EXPECT_FALSE(parsed->find("sessionBands")->as_array().empty()) << meta.body;
    goldentest::expect_golden("replies/bar_fetch_meta.json", meta.body);
}

// An older page of a daily chart: KXP1 with its bars, no indicator block and the metadata.
TEST_F(ChartSessionCommands, GoldenOlderPageWithMetadata) {
    std::vector<Bar> days;
    for (int i = 0; i < 10; ++i)
        days.push_back(
            Bar{1'704'067'200'000 + i * kDayMs, 100.0 + i, 101.0 + i, 99.0 + i, 100.5 + i, 1000.0 + i});
    alpha->set_bars(days);
    // Loads 4 of the 10 days, which leaves enough older bars to fill the page of 3 requested next.
    load("main:p", "US:NASDAQ:AAPL", "1d", 4);
    const IpcReply page =
        call("fetch_earlier_chart_page",
             R"({"symbolId":"US:NASDAQ:AAPL","timeframe":"1d","limit":3,"sessionKey":"main:p"})");
    ASSERT_TRUE(page.ok) << page.body;
    // The page is binary, so it must come back as raw bytes and not as JSON text.
    ASSERT_TRUE(page.raw);
    EXPECT_EQ(page.body.substr(0, 4), "KXP1");
    // The metadata is stored in the page as plain JSON, which is why a text search finds it among
    // the binary parts.
    EXPECT_NE(page.body.find(R"("providerId":"alpha")"), std::string::npos);
    goldentest::expect_golden("replies/earlier_page.bin", page.body);
}

// Every kind computes: the built-ins, and custom kinds, which are resolved from the saved formulas
// (an id that names none is left out), so no request is refused for its kinds and every failure
// is rejected as a plain text.
TEST_F(ChartSessionCommands, NoKindIsRefusedAndFailuresArePlainTexts) {
    alpha->set_bars(minutes(30));
    load("main:p", "US:NASDAQ:AAPL", "1m", 30);
    // The list mixes kinds with full, empty and absent params, and asks for FVG twice with
    // different ones. The RS benchmark is the chart's own symbol, so its bars come from the same
    // adapter.
    const IpcReply computed = call("compute_chart_indicators", R"({"sessionKey":"main:p","specs":[
        {"kind":"SMA","params":{"period":5}},{"kind":"FVG","params":{}},{"kind":"EMA"},
        {"kind":"RS","params":{"benchmark":"US:NASDAQ:AAPL"}},{"kind":"SMC"},{"kind":"FVG","params":{"maxZones":5}}]})");
    ASSERT_TRUE(computed.ok) << computed.body;
    EXPECT_TRUE(computed.raw);

    // No formula is saved in this test, so the CUSTOM ids name nothing. They are left out, and the
    // reply is still a successful binary one.
    const IpcReply custom = call("compute_chart_indicators", R"({"sessionKey":"main:p","specs":[
        {"kind":"CUSTOM:my-formula","params":{"n":3}},{"kind":"SMC"},{"kind":"CUSTOM:other"},
        {"kind":"CUSTOM:my-formula"}]})");
    ASSERT_TRUE(custom.ok) << custom.body;
    EXPECT_TRUE(custom.raw);
    // Even the message about an unresolved custom kind yields no structured refusal, so the caller
    // falls back to the plain text.
    EXPECT_EQ(
        indicator_refusal_json(indicatortest::requests(R"([{"kind":"CUSTOM:my-formula"},{"kind":"SMC"}])"),
                               "unsupported indicator kind 'CUSTOM:my-formula must be resolved via custom "
                               "formula storage'"),
        std::nullopt);
    // Other failures stay plain texts.
    EXPECT_EQ(call("compute_chart_indicators", R"({"sessionKey":"main:gone","specs":[{"kind":"MACD"}]})"),
              IpcReply::reject("chart session closed"));
    // A single bad parameter rejects the whole request: MACD beside it is valid, but no partial
    // result is returned.
    const IpcReply bad_param =
        call("compute_chart_indicators",
             R"({"sessionKey":"main:p","specs":[{"kind":"SMA","params":{"period":0}},{"kind":"MACD"}]})");
    ASSERT_FALSE(bad_param.ok);
    // The body is a JSON string, so the compared beginning includes its opening quote. What
    // follows the colon is left open.
    EXPECT_TRUE(bad_param.body.starts_with(R"("invalid indicator parameter 'period': )")) << bad_param.body;
}

TEST_F(ChartSessionCommands, GoldenRuntimeStats) {
    alpha->set_bars(minutes(3));
    load("main-pane", "US:NASDAQ:AAPL", "1m", 3);
    load("main:p2", "US:NASDAQ:AAPL", "1m", 3);
    // Kept in a variable so that the receiver is still subscribed when the stats are taken; it
    // accounts for the 1 in syncBusReceivers.
    auto receiver = state->sync_bus->subscribe();
    const IpcReply stats = call("get_core_runtime_stats", "{}");
    EXPECT_EQ(stats, IpcReply::json(R"({"activeUpstreamStreams":0,"activeChartSessions":2,)"
                                    R"("activeWatchlistSymbols":0,"syncBusReceivers":1})"));
    // The same text was compared in full just above, so a rewritten golden file that differs from
    // it comes with a failed test.
    goldentest::expect_golden("replies/runtime_stats.json", stats.body);
}

} // namespace
} // namespace nuvor_desktop::chart_session_commands_test
