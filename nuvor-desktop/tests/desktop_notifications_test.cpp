// Desktop notifications through libnotify to a fake notification daemon on a private session bus:
// what the daemon receives, a click coming back to the window "main", a daemon that is missing or
// silent, and the road from a live bar crossing a plan's entry to the daemon.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "journal_test_support.hpp"
#include "notification_server.hpp"
#include "nuvor_desktop/notifications/desktop_notifier.hpp"
#include "nuvor_desktop/plan_monitor/announcement.hpp"
#include "nuvor_desktop/plan_monitor/signal_follow_ups.hpp"
#include "plan_monitor_support.hpp"
#include "recording_platform.hpp"

namespace nuvor_desktop {
namespace {

namespace pc = plan_commands;
using namespace std::chrono_literals;
using notifications::DesktopNotifier;
using plantest::eventually;
using test_support::FakeNotificationServer;

// A platform whose notifications go to the desktop's daemon through libnotify.
class NotifyingPlatform : public test_support::RecordingPlatform {
public:
    // The wait is handed on as the notifier's limit for the daemon's answer; the silent-daemon
    // test below shows what happens when it runs out.
    explicit NotifyingPlatform(std::chrono::milliseconds wait = notifications::kNotificationAnswerWait)
        : notifier(std::make_unique<DesktopNotifier>("nuvor-tests", wait)) {}
    // The three overrides send permission, notify and action-handler calls to the real notifier.
    // Window requests and events still land in the recording base, so one test can check both
    // sides.
    tl::expected<NotificationPermission, std::string> notification_permission() override {
        return notifier->permission();
    }
    tl::expected<void, std::string> notify(const NotificationRequest& request) override {
        return notifier->notify(request);
    }
    void set_notification_action_handler(std::function<void(const NotificationAction&)> handler) override {
        notifier->set_action_handler(std::move(handler));
    }
    // Goes away with the platform, so whatever may still call notify() has to be finished first.
    // The tests declare the platform before the runtime or monitor environment for this.
    std::unique_ptr<DesktopNotifier> notifier;
};

// A hint's value as GVariant text, "<none>" when the call has none.
std::string hint(const test_support::NotifyCall& call, const std::string& key) {
    const auto it = call.hints.find(key);
    return it == call.hints.end() ? "<none>" : it->second;
}

// Collects the actions the notifier reports. They may come in on another thread, so seen is read
// under mu or through size().
struct Actions {
    std::mutex mu;
    std::vector<NotificationAction> seen;
    std::function<void(const NotificationAction&)> handler() {
        return [this](const NotificationAction& a) {
            std::lock_guard lock(mu);
            seen.push_back(a);
        };
    }
    // Takes the lock itself so that eventually() can poll it. Calling it with mu already held
    // would lock a non-recursive mutex twice.
    std::size_t size() {
        std::lock_guard lock(mu);
        return seen.size();
    }
};

TEST(DesktopNotifications, TheDaemonGetsTitleBodySoundAndAClickComesBackAsTapWithTheExtraData) {
    FakeNotificationServer server;
    ASSERT_TRUE(server.owned());
    DesktopNotifier notifier("nuvor-tests");
    Actions actions;
    notifier.set_action_handler(actions.handler());
    EXPECT_EQ(notifier.permission(), NotificationPermission::Granted);
    // Three sound cases follow: a name is sent as sound-name, no value becomes suppress-sound, and
    // an empty name is still sent as a name, not turned into silence.
    ASSERT_TRUE(notifier.notify({"Title", "Body", "Ping", {{"tradePlanSignal", "{\"id\":1}"}}}));
    ASSERT_TRUE(notifier.notify({"Quiet", "No sound", std::nullopt, {}}));
    ASSERT_TRUE(notifier.notify({"Custom", "Empty name", "", {}}));
    // Read without waiting, because notify() succeeds once the daemon has answered, so three
    // successes mean three recorded calls.
    const auto calls = server.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].summary, "Title");
    EXPECT_EQ(calls[0].body, "Body");
    EXPECT_EQ(hint(calls[0], "sound-name"), "'Ping'");
    EXPECT_EQ(hint(calls[0], "suppress-sound"), "<none>");
    // Notify carries its actions as a flat list of key and label pairs, so two strings are one
    // action. The key "default" stands for a click on the notification itself.
    ASSERT_EQ(calls[0].actions.size(), 2u);
    EXPECT_EQ(calls[0].actions[0], "default");
    // The extra data stays in the process.
    for (const auto& [key, value] : calls[0].hints)
        EXPECT_EQ(value.find("tradePlanSignal"), std::string::npos) << key;
    EXPECT_EQ(hint(calls[1], "suppress-sound"), "true");
    EXPECT_EQ(hint(calls[1], "sound-name"), "<none>");
    // This notification was given no extra data, and it offers no action.
    EXPECT_TRUE(calls[1].actions.empty());
    EXPECT_EQ(hint(calls[2], "sound-name"), "''");

    // The click travels over the bus and arrives some time later, so the test polls for it.
    server.invoke_action(calls[0].id, "default");
    ASSERT_TRUE(eventually([&] { return actions.size() == 1; }));
    {
        std::lock_guard lock(actions.mu);
        // The daemon's "default" reaches the handler as "tap", together with the map that was
        // given to notify().
        EXPECT_EQ(actions.seen[0].id, "tap");
        EXPECT_EQ(actions.seen[0].extra,
                  (std::map<std::string, std::string>{{"tradePlanSignal", "{\"id\":1}"}}));
    }
    // Once closed, the notification is let go: a late action reaches nobody.
    server.close(calls[0].id);
    // A dropped action leaves nothing to wait for, so a second notification and click are sent
    // behind it. Had the late one got through, seen[1] would hold the first notification's data
    // and not k and v.
    server.invoke_action(calls[0].id, "default");
    ASSERT_TRUE(notifier.notify({"After", "close", "default", {{"k", "v"}}})); // the loop ran past both
    server.invoke_action(server.calls().back().id, "default");
    ASSERT_TRUE(eventually([&] { return actions.size() == 2; }));
    std::lock_guard lock(actions.mu);
    EXPECT_EQ(actions.seen[1].extra, (std::map<std::string, std::string>{{"k", "v"}}));
}

// A missing daemon and a silent one fail at different points: the first shows in permission(), the
// second when notify() runs out of time.
TEST(DesktopNotifications, WithoutADaemonPermissionIsNotDeterminedAndASilentOneTimesOut) {
    test_support::use_private_session_bus();
    {
        // The scope ends this notifier before the fake daemon appears on the bus, so the next one
        // starts afresh.
        DesktopNotifier notifier("nuvor-tests");
        EXPECT_EQ(notifier.permission(), NotificationPermission::NotDetermined);
    }
    // With true the fake daemon takes calls but holds its answers until release_held().
    FakeNotificationServer silent(true);
    ASSERT_TRUE(silent.owned());
    DesktopNotifier notifier("nuvor-tests", 200ms);
    // A daemon that will not answer a notification still counts as Granted; the 200ms limit keeps
    // the failing call short.
    EXPECT_EQ(notifier.permission(), NotificationPermission::Granted);
    const auto shown = notifier.notify({"T", "B", "default", {}});
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "通知服务无应答 / The notification service did not answer");
    // The call did reach the daemon, so the error above is about the answer and not about the
    // sending.
    EXPECT_EQ(silent.wait_calls(1).size(), 1u);
    silent.release_held();
}

TEST(DesktopNotifications, ALiveCrossingBarReachesTheDaemonAndItsClickFocusesMain) {
    FakeNotificationServer server;
    ASSERT_TRUE(server.owned());
    NotifyingPlatform app; // outlives the monitor's follow-ups
    plantest::MonitorEnv env;
    // A second window is open so that the checks below can show that the click leaves it alone.
    app.labels = {"main", "kx-win-1"};
    pc::PendingPlanFocus pending;
    // The click goes to focus_notification, which leaves the plan focus in pending and asks the
    // platform to bring main to the front.
    app.set_notification_action_handler(
        [&](const NotificationAction& action) { pc::focus_notification(app, pending, action); });
    auto announcement = std::make_shared<pc::SignalAnnouncement>(app, env.store, env.runtime.executor());
    // Hooked in before env.start(), so the first signal already passes through it. The lambda
    // shares ownership of the announcement.
    env.also_signal = [announcement](const kx_storage::HistoryItem& item) { announcement->announce(item); };
    env.script_history();
    auto plan = plantest::plan({.id = "p1", .symbol = "CRYPTO:BINANCE:BTCUSDT"});
    // Bell in the plan's rule is what the daemon sees as the sound name Ping further down.
    plan.sound = kx_rules::Sound::fixed(kx_rules::Sound::Kind::Bell);
    ASSERT_TRUE(env.store->save_plan(plan, std::nullopt, false));
    env.start();
    // 99 and 101 lie on either side of the entry at 100, so this bar crosses it.
    env.push_closed(plantest::bar(plantest::kCurrentBar, 99.0, 101.0));

    const auto calls = server.wait_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, "做多首仓 · Long entry · Plan p1");
    // The entry fills at its threshold.
    EXPECT_EQ(calls[0].body, "BTCUSDT · BINANCE · 1m @ 100 · +1 股 → 持仓 1 股 (均价 100)");
    EXPECT_EQ(hint(calls[0], "sound-name"), "'Ping'");
    // The outcome is written to the history separately from the daemon's call, so the row may
    // still lack it when the call is seen.
    ASSERT_TRUE(eventually([&] {
        const auto h = env.history();
        return h.size() == 1 && h[0].notification == "SUBMITTED";
    }));

    server.invoke_action(calls[0].id, "default");
    ASSERT_TRUE(eventually([&] { return app.window_events("main").size() == 1; }));
    EXPECT_EQ(app.window_events("main"), std::vector<std::string>{"plan-focus null"});
    EXPECT_TRUE(app.window_events("kx-win-1").empty());
    EXPECT_EQ(app.requests, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
    // The focus is for main alone and can be taken once: the try from kx-win-1 gets nothing and
    // leaves it in place, main's first try gets the signal, and its second finds it gone.
    EXPECT_EQ(pc::take_plan_focus("kx-win-1", pending), std::nullopt);
    const auto taken = pc::take_plan_focus("main", pending);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, env.history().at(0).id);
    EXPECT_EQ(taken->signal, env.history().at(0).signal);
    EXPECT_EQ(pc::take_plan_focus("main", pending), std::nullopt);
}

TEST(DesktopNotifications, WithoutADaemonTheSignalIsRecordedAsNotAuthorised) {
    test_support::use_private_session_bus();
    testkit::TempDir dir;
    auto store = *kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite");
    ASSERT_TRUE(store->save_plan(journaltest::long_plan(), std::nullopt, false));
    NotifyingPlatform app; // outlives the runtime, which finishes the follow-up's last event
    kx_datahub::rt::Runtime runtime{kx_datahub::rt::RuntimeOptions{2, 2}};
    pc::SignalAnnouncement announcement(app, store, runtime.executor());
    const auto record = store->plans().value().at(0);
    // The signal is committed by hand, as no monitor runs here. The result is checked twice below,
    // for a failed call and for a call that gave no items.
    const auto items = store->commit_evaluation(
        record, record.state, {journaltest::signal(1, kx_rules::SignalKind::Entry, 101).signal},
        std::nullopt);
    ASSERT_TRUE(items && *items);
    announcement.announce((*items)->at(0));
    // The notification field stays empty until the follow-up has written its outcome, so the wait
    // is for any value and the text is compared afterwards.
    ASSERT_TRUE(eventually([&] {
        const auto h = store->signal_history(std::nullopt, 10).value();
        return h.size() == 1 && h[0].notification;
    }));
    EXPECT_EQ(store->signal_history(std::nullopt, 10).value()[0].notification,
              "FAILED 系统未授权通知 / System did not authorize notifications");
}

TEST(DesktopNotifications, AReplayedEntryIsJournaledWithoutNotifying) {
    FakeNotificationServer server;
    ASSERT_TRUE(server.owned());
    NotifyingPlatform app; // outlives the monitor's follow-ups
    plantest::MonitorEnv env;
    auto announcement = std::make_shared<pc::SignalAnnouncement>(app, env.store, env.runtime.executor());
    env.also_signal = [announcement](const kx_storage::HistoryItem& item) { announcement->announce(item); };
    env.also_recovered = [announcement](const std::vector<kx_storage::HistoryItem>& items) {
        announcement->recovered(items);
    };
    // Missed while the program was away: the entry crossing.
    std::vector<kx_model::Bar> bars;
    // A hundred minute bars before the current one, oldest first because i counts down. They stay
    // at 99 except the one two minutes back, which reaches 101 and so crosses the entry at 100.
    for (int i = 100; i >= 1; --i)
        bars.push_back(
            plantest::bar(plantest::kCurrentBar - i * plantest::kMinute, 99.0, i == 2 ? 101.0 : 99.0));
    env.crypto->set_bars(bars);
    env.save({.id = "p1"});
    const auto r = env.record("p1");
    // Marks the plan as evaluated up to five minutes before the current bar, without signals. The
    // crossing two minutes back therefore lies in the stretch that is replayed on start.
    ASSERT_TRUE(env.store->commit_evaluation(
        r, r.state, {},
        kx_storage::EvaluationMarks{plantest::kNow - 600'000,
                                    plantest::kCurrentBar - 5 * plantest::kMinute}));
    env.start();
    // A flat bar at 99, so the signal found below can come from the replay alone.
    env.push_closed(plantest::bar(plantest::kCurrentBar, 99.0, 99.0));
    ASSERT_TRUE(eventually([&] { return app.events().size() == 2; }));
    EXPECT_EQ(app.events(),
              (std::vector<std::string>{"journal-changed null", "plan-history-recovered null"}));
    const auto history = env.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_TRUE(history[0].signal.recovered);
    // No outcome is stored because no notification was tried; a failed try would have left a text
    // here.
    EXPECT_EQ(history[0].notification, std::nullopt);
    const auto entries = env.store->list_journal_entries(10).value();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].outcome, "OPEN");
    EXPECT_TRUE(server.calls().empty());
}

} // namespace
} // namespace nuvor_desktop
