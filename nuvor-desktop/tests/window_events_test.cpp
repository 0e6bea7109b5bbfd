// Windows, the tray and the registries a window holds: closing the main window with active
// plans hides it once-noticed, the tray's items, the main window taking the others with it, and
// the release of a destroyed window's subscriptions.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "kx_datahub/rt/runtime.hpp"
#include "live_sub_support.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/window_events.hpp"
#include "recording_platform.hpp"

namespace nuvor_desktop {
namespace {

namespace rt = kx_datahub::rt;
using test_support::RecordingPlatform;

// A state over a fresh database file of its own.
std::shared_ptr<AppState> fresh_state(const rt::Runtime& runtime, const char* name) {
    // Each name gets a folder of its own, wiped before use, so rows from an earlier run cannot
    // reach this one. The whole folder goes, not just the database file, because SQLite can leave
    // journal files beside it.
    const auto dir = std::filesystem::path(NUVOR_TEST_SCRATCH_DIR) / "registries" / name;
    std::filesystem::remove_all(dir);
    auto store = kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite");
    EXPECT_TRUE(store);
    return AppState::with_sqlite(runtime.executor(), *store);
}

// A plan count the test can change after handing it over: the test keeps a shared pointer to the
// same object, so a new value of n is what the next call of active_plan_count returns.
struct FixedPlans : ActivePlanCount {
    explicit FixedPlans(std::uint64_t n) : n(n) {}
    std::uint64_t active_plan_count() const override { return n.load(); }
    std::atomic<std::uint64_t> n;
};

// Members are destroyed in reverse order, so events, built on the runtime's executor, goes before
// the runtime. Keep runtime declared first.
class TrayAndWindowEvents : public ::testing::Test {
protected:
    rt::Runtime runtime{{2, 1}};
    RecordingPlatform p;
    WindowEvents events{runtime.executor()};
};

TEST_F(TrayAndWindowEvents, MainHidesToTheTrayWhilePlansAreActiveWithOneNotice) {
    auto plans = std::make_shared<FixedPlans>(1);
    // The explicit template argument registers the object under the interface. Deduction would use
    // FixedPlans, and a lookup of ActivePlanCount would not find it.
    p.states().manage<ActivePlanCount>(plans);
    // True means the close was turned into a hide and the window stays; false lets the window
    // close.
    EXPECT_TRUE(events.close_requested(p, "main"));
    EXPECT_EQ(p.requests, (std::vector<std::string>{"hide main"}));
    // The notice is sent through the runtime and may come after close_requested has returned, so
    // the test waits for it instead of reading the list at once.
    EXPECT_EQ(p.wait_notices(1),
              (std::vector<std::string>{"Nuvor | \u6d3b\u8dc3\u4ea4\u6613\u8ba1\u5212\u4ecd\u5728\u540e\u53f0"
                                        "\u6258\u76d8\u76d1\u63a7\u4e2d \u00b7 Active trade plans remain "
                                        "monitored in the system tray"}));
    // Shown again, closed again: hidden again without a second notice.
    show_main_window(p);
    EXPECT_TRUE(events.close_requested(p, "main"));
    // Shutting down first makes the counts below final: a second notice still on its way could
    // otherwise arrive after the check and go unseen.
    runtime.shutdown();
    // Two closes, one query: the second close does not even ask whether notices are permitted.
    EXPECT_EQ(p.wait_queries(0), 1);
    EXPECT_EQ(p.wait_notices(0).size(), 1u);
    EXPECT_EQ(p.requests, (std::vector<std::string>{"hide main", "show main", "unminimize main", "focus main",
                                                    "hide main"}));
    // Without active plans the window closes.
    plans->n = 0;
    // The count is read afresh at each close, so dropping from 1 to 0 is enough to let the window
    // go, although it was hidden before.
    EXPECT_FALSE(events.close_requested(p, "main"));
}

TEST_F(TrayAndWindowEvents, ANoticeTheDesktopRefusesIsStillUsedUp) {
    p.states().manage<ActivePlanCount>(std::make_shared<FixedPlans>(2));
    p.set_authorised(false);
    // A failing request is still recorded, so the list at the end shows both the failed hide and
    // what followed it.
    p.failing.insert("hide main");
    EXPECT_TRUE(events.close_requested(p, "main"));
    // The window counts as hidden to the tray even though the hide failed and it was only
    // minimised.
    EXPECT_TRUE(events.hidden_to_tray());
    // This wait must come before permission is granted. Otherwise the first close's query could
    // run late, see the new permission and send the notice this test says is lost.
    EXPECT_EQ(p.wait_queries(1), 1);
    p.set_authorised(true);
    EXPECT_TRUE(events.close_requested(p, "main"));
    runtime.shutdown();
    // The single notice is spent by the first attempt, not by a successful delivery, so permission
    // granted later brings neither a new query nor a notice.
    EXPECT_EQ(p.wait_queries(0), 1);
    EXPECT_TRUE(p.wait_notices(0).empty());
    // A failed hide falls back to minimising.
    EXPECT_EQ(p.requests,
              (std::vector<std::string>{"hide main", "minimize main", "hide main", "minimize main"}));
}

TEST_F(TrayAndWindowEvents, OtherWindowsAndAMissingMonitorNeverHide) {
    EXPECT_FALSE(events.close_requested(p, "main")); // no plan layer: the window closes
    p.states().manage<ActivePlanCount>(std::make_shared<FixedPlans>(1));
    EXPECT_FALSE(events.close_requested(p, "kx-win-1"));
    // The label must match exactly; a test for the prefix "main" would wrongly hide this window.
    EXPECT_FALSE(events.close_requested(p, "mainx"));
    EXPECT_TRUE(p.requests.empty());
    EXPECT_FALSE(events.hidden_to_tray());
}

TEST_F(TrayAndWindowEvents, DestroyingMainClosesEveryOtherWindow) {
    p.labels = {"main", "kx-win-1", "kx-win-20"};
    // No application state is registered in this test, so destroyed also has to cope with finding
    // none.
    events.destroyed(p, "kx-win-1");
    EXPECT_TRUE(p.requests.empty());
    events.destroyed(p, "main");
    // The main window is already going and gets no close request itself; the others are asked in
    // the order of the labels.
    EXPECT_EQ(p.requests, (std::vector<std::string>{"close kx-win-1", "close kx-win-20"}));
}

TEST_F(TrayAndWindowEvents, TrayItemsAndTheirActions) {
    install_system_tray(p);
    ASSERT_TRUE(p.tray);
    EXPECT_EQ(p.tray->id, "nuvor-tray");
    EXPECT_EQ(p.tray->tooltip, "Nuvor \u00b7 Local-First Trading Terminal");
    ASSERT_EQ(p.tray->items.size(), 2u);
    EXPECT_EQ(p.tray->items[0].id, "tray-show");
    EXPECT_EQ(p.tray->items[0].label, "\u663e\u793a Nuvor / Show Nuvor");
    EXPECT_EQ(p.tray->items[1].id, "tray-quit");
    EXPECT_EQ(p.tray->items[1].label, "\u9000\u51fa Nuvor / Quit");

    p.failing.insert("show main"); // each step runs whatever became of the one before
    p.tray_item("tray-show");
    p.tray_item("tray-unknown");
    p.tray_activate();
    p.tray_item("tray-quit");
    // Three requests come from the show item, three from activating the tray icon and one from
    // quit. The unknown item adds none.
    EXPECT_EQ(p.requests, (std::vector<std::string>{"show main", "unminimize main", "focus main", "show main",
                                                    "unminimize main", "focus main", "exit 0"}));
}

// ---- registries of a window

class Registries : public ::testing::Test {
protected:
    rt::Runtime runtime{{2, 1}};
    // The test's name picks the folder, so no two tests of this fixture share a database. The
    // state is declared after the runtime and is therefore destroyed before it.
    std::shared_ptr<AppState> state =
        fresh_state(runtime, ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

// The check does not wait, so a cancellation counts only if it took effect before the registry
// call under test returned.
bool cancelled(const AppState::CancelReceiver& rx) {
    // Fired (a value) or dropped (closed): the forwarding task would stop.
    return rx.try_recv().has_value();
}

TEST_F(Registries, ANewSubscriptionOfAKeyCancelsTheOldOne) {
    auto [id1, rx1] = state->register_sync_bus_sub("main");
    auto [id2, rx2] = state->register_sync_bus_sub("main");
    EXPECT_GT(id2, id1);
    EXPECT_TRUE(cancelled(rx1));
    EXPECT_FALSE(cancelled(rx2));
    auto [w1, wrx1] = state->register_watchlist_sub("main:list");
    EXPECT_EQ(w1, id2 + 1); // one counter for every registry
    EXPECT_FALSE(cancelled(wrx1));
}

// A forwarding task that was replaced may unregister late, with its old id. That must not remove
// the subscription that took its place.
TEST_F(Registries, UnsubscribingWithAStaleIdChangesNothing) {
    auto [old_id, old_rx] = state->register_watchlist_sub("main:list");
    auto [id, rx] = state->register_watchlist_sub("main:list");
    state->watchlist_viewport_seqs["main:list"] = 9;
    // The key now holds the newer id, so the mismatch leaves both the subscription and the
    // viewport number 9 alone.
    state->unregister_watchlist_sub("main:list", old_id);
    EXPECT_FALSE(cancelled(rx));
    EXPECT_TRUE(state->watchlist_viewport_seqs.contains("main:list"));
    state->unregister_watchlist_sub("main:list", id);
    EXPECT_TRUE(cancelled(rx));
    EXPECT_FALSE(state->watchlist_subs.contains("main:list"));
    EXPECT_FALSE(state->watchlist_viewport_seqs.contains("main:list"));
    // Without an id the viewport goes even when nothing was subscribed.
    state->watchlist_viewport_seqs["main:other"] = 11;
    // An empty id skips the comparison and releases whatever the key holds.
    state->unregister_watchlist_sub("main:other", std::nullopt);
    EXPECT_FALSE(state->watchlist_viewport_seqs.contains("main:other"));
}

// "kx-win-2" is a prefix of "kx-win-20", so a plain prefix match would release the wrong window. A
// key belongs to a window when it equals the label or continues it with a colon.
TEST_F(Registries, CleanupReleasesOnlyTheWindowsOwnKeys) {
    auto [a, sync2] = state->register_sync_bus_sub("kx-win-2");
    auto [b, sync20] = state->register_sync_bus_sub("kx-win-20");
    auto [c, quotes2] = state->register_watchlist_sub("kx-win-2:list");
    auto [d, quotes2b] = state->register_watchlist_sub("kx-win-2");
    auto [e, quotes20] = state->register_watchlist_sub("kx-win-20:list");
    state->watchlist_viewport_seqs = {{"kx-win-2", 1}, {"kx-win-2:list", 2}, {"kx-win-20:list", 3}};
    state->cleanup_window("kx-win-2");
    EXPECT_TRUE(cancelled(sync2));
    EXPECT_TRUE(cancelled(quotes2));
    EXPECT_TRUE(cancelled(quotes2b));
    EXPECT_FALSE(cancelled(sync20));
    EXPECT_FALSE(cancelled(quotes20));
    EXPECT_EQ(state->watchlist_viewport_seqs,
              (std::unordered_map<std::string, std::uint64_t>{{"kx-win-20:list", 3}}));
    EXPECT_EQ(state->sync_bus_subs.size(), 1u);
    EXPECT_EQ(state->watchlist_subs.size(), 1u);
    state->cleanup_window("kx-win-7"); // registered nothing
    EXPECT_EQ(state->sync_bus_subs.size(), 1u);
    (void)a, (void)b, (void)c, (void)d, (void)e;
}

using test_support::ended;
using test_support::live_sub;
using test_support::LiveSub;

TEST_F(Registries, TwoSetupsOfOneKeyInFlight) {
    auto table = state->live_subscriptions;
    // The guard sits in an optional so that reset can end each setup at a chosen moment. Beginning
    // a setup records its id as the newest of the key and raises the key's in-flight count; the
    // guard's end lowers the count.
    std::optional<InFlightSubGuard> first = InFlightSubGuard::begin(table, "main:p1", 1);
    std::optional<InFlightSubGuard> second = InFlightSubGuard::begin(table, "main:p1", 2);
    EXPECT_EQ(table->in_flight.at("main:p1"), 2u);
    // The older setup finds its id replaced: its subscription is not kept.
    EXPECT_FALSE(first->establish(live_sub().sub));
    first.reset();
    // Ending the older setup takes the count from 2 to 1 but leaves the newest id at 2, so the
    // younger setup can still establish.
    EXPECT_EQ(table->in_flight.at("main:p1"), 1u);
    EXPECT_EQ(table->ids.at("main:p1"), 2u);
    EXPECT_TRUE(second->establish(live_sub().sub));
    second.reset();
    // At zero the count's entry is erased rather than kept as 0, while the id and the established
    // subscription outlive the guard.
    EXPECT_FALSE(table->in_flight.contains("main:p1"));
    EXPECT_EQ(table->ids.at("main:p1"), 2u);
    EXPECT_TRUE(table->active.contains("main:p1"));
    // A new request drops the established subscription at once.
    auto third = InFlightSubGuard::begin(table, "main:p1", 3);
    // The old subscription goes when the new setup begins, not when it succeeds, so the key has no
    // active stream in between.
    EXPECT_FALSE(table->active.contains("main:p1"));
}

TEST_F(Registries, AFailedSetupKeepsItsIdAndClearsItsCount) {
    auto table = state->live_subscriptions;
    { auto g = InFlightSubGuard::begin(table, "main:p1", 5); }
    // A guard that ends without establishing anything lowers only the count; the id 5 stays as the
    // last one requested.
    EXPECT_EQ(table->ids.at("main:p1"), 5u);
    EXPECT_FALSE(table->in_flight.contains("main:p1"));
}

TEST_F(Registries, ClosingAWindowAbandonsItsSetupsAndEndsItsStreams) {
    auto table = state->live_subscriptions;
    // This guard stays alive across the clean-up below, standing for a setup that is still waiting
    // when its window closes.
    auto pending = InFlightSubGuard::begin(table, "kx-win-2:p1", state->take_id());
    LiveSub own = live_sub();
    {
        auto g = InFlightSubGuard::begin(table, "kx-win-2", state->take_id());
        // The subscription moves into the table, while own.stopped stays here to show when the
        // stream ends.
        ASSERT_TRUE(g.establish(std::move(own.sub)));
    }
    LiveSub other = live_sub();
    {
        auto g = InFlightSubGuard::begin(table, "kx-win-20:p1", state->take_id());
        ASSERT_TRUE(g.establish(std::move(other.sub)));
    }
    EXPECT_FALSE(ended(own.stopped));
    state->cleanup_window("kx-win-2");
    EXPECT_TRUE(ended(own.stopped));
    EXPECT_FALSE(table->active.contains("kx-win-2"));
    // No setup is in flight for this key, so its id is erased outright.
    EXPECT_FALSE(table->ids.contains("kx-win-2"));
    EXPECT_TRUE(table->active.contains("kx-win-20:p1"));
    EXPECT_FALSE(ended(other.stopped));
    // The setup still running finds its id replaced by the clean-up and drops what it made.
    LiveSub late = live_sub();
    EXPECT_FALSE(pending.establish(std::move(late.sub)));
    // A refused subscription must be ended too, or its stream would run on with no table entry
    // through which to stop it.
    EXPECT_TRUE(ended(late.stopped));
    EXPECT_FALSE(table->active.contains("kx-win-2:p1"));
}

// One entry of a window-scoped registry, registered for window "kx-win-2" or its pane "p1".
struct ScopedEntry {
    const char* registry;
    // Puts one entry into the registry; held then tells whether it is still there. The test runs
    // add twice on one state, so it must also work after a release.
    std::function<void(AppState&)> add;
    std::function<bool(AppState&)> held;
    // Whether the entry outlives the close of the pane: it belongs to the window or a watcher.
    bool outlives_pane;
};

std::vector<ScopedEntry> one_entry_in_each_registry() {
    return {
        {"live-bar subscriptions",
         [](AppState& s) {
             // The guard ends with this function, leaving only the established subscription in the
             // table and no setup in flight.
             auto setup = InFlightSubGuard::begin(s.live_subscriptions, "kx-win-2:p1", s.take_id());
             EXPECT_TRUE(setup.establish(live_sub().sub));
         },
         [](AppState& s) {
             std::lock_guard lock(s.live_subscriptions->mu);
             return s.live_subscriptions->active.contains("kx-win-2:p1");
         },
         false},
        {"chart sessions", [](AppState& s) { s.chart_sessions.begin_load("kx-win-2:p1", s.next_id); },
         [](AppState& s) { return s.chart_sessions.pane_handle("kx-win-2:p1").has_value(); }, false},
        {"quote subscriptions", [](AppState& s) { s.register_watchlist_sub("kx-win-2:list"); },
         [](AppState& s) { return s.watchlist_subs.contains("kx-win-2:list"); }, true},
        {"watchlist viewports", [](AppState& s) { s.watchlist_viewport_seqs["kx-win-2:list"] = 1; },
         [](AppState& s) { return s.watchlist_viewport_seqs.contains("kx-win-2:list"); }, true},
        {"sync-bus subscriptions", [](AppState& s) { s.register_sync_bus_sub("kx-win-2"); },
         [](AppState& s) { return s.sync_bus_subs.contains("kx-win-2"); }, true},
        {"link groups",
         [](AppState& s) { s.pane_link_groups.link("kx-win-2", "p1", kx_model::LinkGroup::Red); },
         [](AppState& s) { return s.pane_link_groups.contains("kx-win-2"); }, false},
        {"drawing previews",
         [](AppState& s) {
             s.drawing_previews.show("kx-win-2", "p1", "d1", *kx_model::SymbolId::from_str("US:NASDAQ:AAPL"));
         },
         [](AppState& s) {
             // A window's entry that remains but holds no previews counts as released, so both
             // conditions are needed.
             return s.drawing_previews.contains("kx-win-2") && !s.drawing_previews.at("kx-win-2").empty();
         },
         false},
    };
}

TEST_F(Registries, AWindowsCloseReleasesItsEntryInEveryRegistry) {
    const std::vector<ScopedEntry> entries = one_entry_in_each_registry();
    // The sizes must agree, so a registry added to window_scoped without a row in the table stops
    // the test here instead of going unchecked.
    ASSERT_EQ(entries.size(), state->window_scoped().size()) << "a registry without an entry here";
    for (const ScopedEntry& e : entries) {
        e.add(*state);
        // Without this check an add that stored nothing would make the release below look
        // successful.
        ASSERT_TRUE(e.held(*state)) << e.registry;
    }
    state->cleanup_window("kx-win-2");
    for (const ScopedEntry& e : entries)
        EXPECT_FALSE(e.held(*state)) << e.registry;

    // A pane's close releases only what the pane registered.
    for (const ScopedEntry& e : entries)
        e.add(*state);
    // Only the pane's key is released. The quote, viewport and sync-bus entries stay; the
    // live-bar, chart, link-group and preview entries go.
    state->release_pane("kx-win-2:p1");
    for (const ScopedEntry& e : entries)
        EXPECT_EQ(e.held(*state), e.outlives_pane) << e.registry;
}

TEST_F(TrayAndWindowEvents, ADestroyedWindowReleasesItsSubscriptions) {
    auto state = fresh_state(runtime, "destroyed");
    // The window events reach the state through this registration, so it has to be in place before
    // the window is destroyed.
    p.states().manage(state);
    auto [id, rx] = state->register_sync_bus_sub("kx-win-3");
    events.destroyed(p, "kx-win-3");
    EXPECT_TRUE(cancelled(rx));
    EXPECT_TRUE(state->sync_bus_subs.empty());
}

} // namespace
} // namespace nuvor_desktop
