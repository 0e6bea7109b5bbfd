// The texts of a signal's notification, its submission through the platform, and the way back
// from a click to the window "main" (take_plan_focus and test_plan_notification through the
// dispatcher).

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch_test_support.hpp"
#include "golden_support.hpp"
#include "journal_test_support.hpp"
#include "kx_model/json.hpp"
#include "nuvor_desktop/plan_monitor/announcement.hpp"
#include "nuvor_desktop/plan_notification_commands.hpp"
#include "recording_platform.hpp"

namespace nuvor_desktop {
namespace {

namespace pc = plan_commands;
using kx_rules::ExitMode;
using kx_rules::SignalKind;
using test_support::RecordingPlatform;

// Follows a plan signal from its wording to the click that brings the user back. The title, body
// and sound are computed from the signal alone; submit_notification then passes them to a
// recording platform and attaches the journal item as JSON under "tradePlanSignal".
// focus_notification reads that key from a tapped notice, leaves the item in a PendingPlanFocus
// and notifies "main", after which take_plan_focus hands it out once. The closing fixture repeats
// this through the dispatcher, with one PendingPlanFocus shared by the test and the command
// handlers. Each row of this struct pairs a signal's optional numbers with the exact text expected
// after a common head.
struct BodyCase {
    const char* what;
    SignalKind kind;
    double price;
    std::optional<double> threshold;
    std::optional<ExitMode> mode;
    std::optional<double> qty, after, avg, pnl;
    const char* body;
};

TEST(PlanNotificationText, BodiesFollowThePriceAndQuantityRules) {
    // This head comes from the symbol and timeframe that journaltest::signal fills in, so a change
    // in that helper fails all rows at once.
    const std::string head = "AAPL · NASDAQ · 1h ";
    // The price part and the quantity part follow separate rules. An entry with a threshold shows
    // the threshold, an exit shows it only in Touch mode, and Touch adds the sampled price in
    // brackets: price 111.5 with threshold 110 gives "@ 110 (采样 111.5)". Entries need qty, after
    // and avg for a quantity part; stops and profits need qty and after, and add the profit if
    // there is one. An empty {} means absent while 0 is a real value, so after = 0 still prints "余
    // 0".
    const std::vector<BodyCase> cases = {
        {"touch exit: threshold, then the sampled price",
         SignalKind::TakeProfit,
         111.5,
         110,
         ExitMode::Touch,
         {},
         {},
         {},
         {},
         "@ 110 (采样 111.5)"},
        {"sampled exit with a threshold: the price alone",
         SignalKind::TakeProfit,
         111.5,
         110,
         ExitMode::SampledPrice,
         {},
         {},
         {},
         {},
         "@ 111.5"},
        {"exit without a mode: the price alone",
         SignalKind::StopLoss,
         94.2,
         95,
         {},
         {},
         {},
         {},
         {},
         "@ 94.2"},
        {"entry fills at its threshold",
         SignalKind::Entry,
         10.62,
         10.5,
         ExitMode::SampledPrice,
         {},
         {},
         {},
         {},
         "@ 10.5"},
        {"entry with a touch exit shows both",
         SignalKind::Entry,
         10.62,
         10.5,
         ExitMode::Touch,
         {},
         {},
         {},
         {},
         "@ 10.5 (采样 10.62)"},
        {"whole numbers have no fraction",
         SignalKind::Entry,
         12.3,
         {},
         {},
         100,
         100,
         12.3,
         {},
         "@ 12.3 · +100 股 → 持仓 100 股 (均价 12.3)"},
        {"tiny numbers have no exponent",
         SignalKind::ScaleIn,
         0.0000001,
         {},
         {},
         1e-7,
         2e-7,
         1.5e-7,
         {},
         "@ 0.0000001 · +0.0000001 股 → 持仓 0.0000002 股 (均价 0.00000015)"},
        {"entry without an average: no quantity part",
         SignalKind::Entry,
         101,
         {},
         {},
         10,
         10,
         {},
         {},
         "@ 101"},
        {"qty without the position after: no quantity part",
         SignalKind::StopLoss,
         95,
         {},
         {},
         10,
         {},
         {},
         -50,
         "@ 95"},
        {"stop without a profit", SignalKind::StopLoss, 95, {}, {}, 10, 0, {}, {}, "@ 95 · 平 10 股 (余 0)"},
        {"profit with two decimals and its sign",
         SignalKind::TakeProfit,
         110,
         {},
         {},
         5,
         5,
         {},
         12.5,
         "@ 110 · 平 5 股 (余 5) · +12.50"},
        {"an exact zero profit reads +0.00",
         SignalKind::StopLoss,
         100,
         {},
         {},
         5,
         0,
         {},
         0.0,
         "@ 100 · 平 5 股 (余 0) · +0.00"},
        {"a negative zero profit reads +0.00",
         SignalKind::StopLoss,
         100,
         {},
         {},
         5,
         0,
         {},
         -0.0,
         "@ 100 · 平 5 股 (余 0) · +0.00"},
        {"a loss", SignalKind::StopLoss, 96.9, {}, {}, 1, 0, {}, -3.1, "@ 96.9 · 平 1 股 (余 0) · -3.10"},
        {"an unordered exit never has a quantity part",
         SignalKind::ExitIndeterminate,
         99,
         {},
         {},
         10,
         0,
         99,
         4,
         "@ 99"},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto item = journaltest::signal(1, c.kind, c.price, c.qty);
        // A reference into item, so the assignments below change the signal that signal_body
        // reads. An empty optional in the row also clears whatever the helper had set.
        kx_rules::Signal& s = item.signal;
        s.exit_threshold = c.threshold;
        s.exit_mode = c.mode;
        s.position_qty_after = c.after;
        s.avg_entry_after = c.avg;
        s.realized_pnl_delta = c.pnl;
        EXPECT_EQ(pc::signal_body(s), head + c.body);
    }
}

TEST(PlanNotificationText, TitlesNameTheKindAndThePlan) {
    // Entry is the kind run with both sides, and its wording changes from 做多首仓 to 做空首仓. The plan's
    // name, "Breakout" in the helper's signal, closes each title.
    const std::vector<std::tuple<SignalKind, kx_rules::Side, const char*>> cases = {
        {SignalKind::Entry, kx_rules::Side::Long, "做多首仓 · Long entry · Breakout"},
        {SignalKind::Entry, kx_rules::Side::Short, "做空首仓 · Short entry · Breakout"},
        {SignalKind::ScaleIn, kx_rules::Side::Long, "分批加仓 · Scale-in · Breakout"},
        {SignalKind::StopLoss, kx_rules::Side::Short, "止损 · SL · Breakout"},
        {SignalKind::TakeProfit, kx_rules::Side::Long, "止盈 · TP · Breakout"},
        {SignalKind::ExitIndeterminate, kx_rules::Side::Long, "退出顺序不明 · Exit order unknown · Breakout"},
    };
    for (const auto& [kind, side, title] : cases) {
        auto item = journaltest::signal(1, kind, 100);
        item.signal.side = side;
        EXPECT_EQ(pc::signal_title(item.signal), title);
    }
}

// No value and an empty name are different results: Silent gives nullopt, while a custom sound
// with an empty name is passed on as "". Bell is the kind that gets a different name, "Ping";
// Glass and custom names go through unchanged.
TEST(PlanNotificationText, SoundsMapToTheDesktopsNames) {
    using K = kx_rules::Sound::Kind;
    EXPECT_EQ(pc::signal_sound(kx_rules::Sound::fixed(K::Silent)), std::nullopt);
    EXPECT_EQ(pc::signal_sound(kx_rules::Sound::fixed(K::Default)), "default");
    EXPECT_EQ(pc::signal_sound(kx_rules::Sound::fixed(K::Bell)), "Ping");
    EXPECT_EQ(pc::signal_sound(kx_rules::Sound::fixed(K::Glass)), "Glass");
    EXPECT_EQ(pc::signal_sound(kx_rules::Sound::custom("Chime 2")), "Chime 2");
    EXPECT_EQ(pc::signal_sound(kx_rules::Sound::custom("")), "");
}

TEST(PlanNotificationSubmit, AGrantedRequestCarriesTheSignalAsExtraData) {
    RecordingPlatform app;
    const auto item = journaltest::signal(7, SignalKind::Entry, 101);
    ASSERT_TRUE(pc::submit_notification(app, "T", "B", "Ping", &item));
    // A null item means that no signal is attached, and a nullopt sound has to reach the platform
    // still unset.
    ASSERT_TRUE(pc::submit_notification(app, "T2", "B2", std::nullopt, nullptr));
    const auto shown = app.notice_requests();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].sound, "Ping");
    ASSERT_EQ(shown[0].extra.size(), 1u);
    // Compared after parsing, so the order of the JSON fields does not matter. What counts is that
    // the item survives the round trip, because focus_notification rebuilds it from this same text
    // when the notice is clicked.
    EXPECT_EQ(
        kx_model::json::from_text<kx_storage::HistoryItem>(shown[0].extra.at("tradePlanSignal")).value(),
        item);
    EXPECT_EQ(shown[1].sound, std::nullopt);
    EXPECT_TRUE(shown[1].extra.empty());
}

TEST(PlanNotificationSubmit, AnythingButGrantedIsAFailureTextAndShowsNothing) {
    // The permission answer has three ways to stop a notice. The two refusals have fixed texts of
    // their own, while an error from the permission query is passed on word for word.
    const std::vector<std::pair<tl::expected<NotificationPermission, std::string>, std::string>> cases = {
        {NotificationPermission::NotDetermined, "系统未授权通知 / System did not authorize notifications"},
        {NotificationPermission::Denied, "系统通知权限被拒绝 / Notification permission denied"},
        {tl::unexpected(std::string("the bus is gone")), "the bus is gone"},
    };
    for (const auto& [answer, text] : cases) {
        // A new platform for each row, so the check for no requests cannot be affected by an
        // earlier row.
        RecordingPlatform app;
        app.set_permission(answer);
        const auto result = pc::submit_notification(app, "T", "B", "default", nullptr);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), text);
        EXPECT_TRUE(app.notice_requests().empty());
    }
    RecordingPlatform app;
    // Permission is left as granted here, so the failure comes from showing the notice itself; its
    // text is returned unchanged.
    app.set_notify_failure("no notification daemon");
    EXPECT_EQ(pc::submit_notification(app, "T", "B", "default", nullptr).error(), "no notification daemon");
}

// Builds the action that a click on a signal's notice delivers. The key has to match the one
// submit_notification writes, and "tap" is the id focus_notification acts on; another id, such as
// "dismiss", is ignored.
NotificationAction tap(const kx_storage::HistoryItem& item, std::string id = "tap") {
    return {std::move(id), {{"tradePlanSignal", kx_model::json::to_text(item)}}};
}

TEST(PlanFocus, ATapBringsMainForwardAndTellsItAlone) {
    RecordingPlatform app;
    app.labels = {"main", "kx-win-3"};
    pc::PendingPlanFocus pending;
    const auto item = journaltest::signal(4, SignalKind::StopLoss, 95);
    pc::focus_notification(app, pending, tap(item));
    // The vector comparison fixes the order as well as the set of requests: show, then unminimize,
    // then focus.
    EXPECT_EQ(app.requests, (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
    // The event's payload is null: it only says that something is waiting, and the window gets the
    // item through take_plan_focus. The empty events() below shows that nothing was broadcast to
    // all windows.
    EXPECT_EQ(app.window_events("main"), std::vector<std::string>{"plan-focus null"});
    EXPECT_TRUE(app.window_events("kx-win-3").empty());
    EXPECT_TRUE(app.events().empty());
    // A detached window gets nothing and leaves the item for "main", which takes it once.
    EXPECT_EQ(pc::take_plan_focus("kx-win-3", pending), std::nullopt);
    EXPECT_EQ(pc::take_plan_focus("main", pending), item);
    EXPECT_EQ(pc::take_plan_focus("main", pending), std::nullopt);
}

TEST(PlanFocus, OnlyTheLatestTapIsPendingAndFailedWindowRequestsAreIgnored) {
    RecordingPlatform app;
    // Showing and focusing both fail here, yet the item must still be stored and the event still
    // sent, since the user can bring the window up by hand.
    app.failing = {"show main", "focus main"};
    pc::PendingPlanFocus pending;
    pc::focus_notification(app, pending, tap(journaltest::signal(1, SignalKind::Entry, 101)));
    const auto second = journaltest::signal(2, SignalKind::TakeProfit, 110);
    pc::focus_notification(app, pending, tap(second));
    // Two taps send two events but leave one item: the slot holds a single signal, and item 2
    // replaced item 1. The first take returns item 2 and the second finds nothing, so a receiver
    // of the event must accept an empty answer.
    EXPECT_EQ(app.window_events("main"), (std::vector<std::string>{"plan-focus null", "plan-focus null"}));
    EXPECT_EQ(pc::take_plan_focus("main", pending), second);
    EXPECT_EQ(pc::take_plan_focus("main", pending), std::nullopt);
}

TEST(PlanFocus, ActionsWithoutAReadableSignalOrWithoutMainAreIgnored) {
    const auto item = journaltest::signal(1, SignalKind::Entry, 101);
    struct Case {
        const char* what;
        NotificationAction action;
        std::vector<std::string> labels;
    };
    // Each row breaks one condition and keeps the others valid where it can. The unreadable row is
    // JSON cut off after "id", which fails to parse. The last row has a good signal but no "main"
    // window, and must not leave the item pending for a window that opens later.
    const std::vector<Case> cases = {
        {"another action", tap(item, "dismiss"), {"main"}},
        {"no extra data", {"tap", {}}, {"main"}},
        {"another key", {"tap", {{"other", kx_model::json::to_text(item)}}}, {"main"}},
        {"unreadable signal", {"tap", {{"tradePlanSignal", "{\"id\":"}}}, {"main"}},
        {"no window main", tap(item), {"kx-win-1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingPlatform app;
        app.labels = c.labels;
        pc::PendingPlanFocus pending;
        pc::focus_notification(app, pending, c.action);
        EXPECT_TRUE(app.requests.empty());
        EXPECT_TRUE(app.window_events("main").empty());
        // Taking from the slot directly skips the check of the window label, so an item stored by
        // mistake would show up here.
        EXPECT_EQ(pending.take(), std::nullopt);
    }
}

// Runs the two notification commands through a real dispatcher. Members are destroyed in reverse
// order, so the dispatcher goes first, while the platform and the runtime whose executor it was
// given still exist. Keep it declared after them.
class PlanNotificationCommands : public ::testing::Test {
protected:
    kx_datahub::rt::Runtime runtime{kx_datahub::rt::RuntimeOptions{2, 2}};
    RecordingPlatform app;
    // Shared because the platform's states hold it too: the tests fill this object directly and
    // the command handlers find the same one.
    std::shared_ptr<pc::PendingPlanFocus> pending = std::make_shared<pc::PendingPlanFocus>();
    std::unique_ptr<Dispatcher> dispatcher;

    void SetUp() override {
        app.labels = {"main", "kx-win-2"};
        app.states().manage(pending);
        // The pointer has an empty owner, so it refers to the fixture's app without owning it. A
        // normal shared_ptr would try to delete a member of the fixture when its last copy went
        // away.
        app.states().manage(std::shared_ptr<Platform>(std::shared_ptr<void>(), &app));
        // No channel sink is given; the commands tested here answer through their reply alone.
        dispatcher = std::make_unique<Dispatcher>(app.view(), nullptr, runtime.executor());
        register_plan_notification_commands(*dispatcher);
    }
    // Sends empty arguments and blocks until the reply arrives. The window is the label the call
    // claims to come from, which decides what take_plan_focus gives back.
    IpcReply call(const char* command, const std::string& window = "main") {
        return dispatchtest::start(*dispatcher, command, "{}", window)->wait();
    }
};

TEST_F(PlanNotificationCommands, TakePlanFocusRepliesTheClickedSignalOnceAndOnlyToMain) {
    auto item = journaltest::signal(12, SignalKind::TakeProfit, 110.25, 5.0);
    item.signal.position_qty_after = 5.0;
    item.signal.realized_pnl_delta = 51.25;
    item.notification = "SUBMITTED";
    pc::focus_notification(app, *pending, tap(item));
    const auto detached = call("take_plan_focus", "kx-win-2");
    EXPECT_TRUE(detached.ok);
    // A detached window gets a successful null, not an error, and its call must not use up the
    // item that "main" takes next.
    EXPECT_EQ(detached.body, "null");
    const auto taken = call("take_plan_focus");
    ASSERT_TRUE(taken.ok) << taken.body;
    EXPECT_EQ(kx_model::json::from_text<kx_storage::HistoryItem>(taken.body).value(), item);
    // Parsing back proves the values, while the golden file pins the reply as the page receives
    // it. Changing the item's numbers above therefore means updating that file too.
    goldentest::expect_golden("replies/take_plan_focus.json", taken.body);
    EXPECT_EQ(call("take_plan_focus").body, "null");
}

TEST_F(PlanNotificationCommands, TestPlanNotificationShowsTheFixedNoticeOrRepliesTheFailure) {
    const auto shown = call("test_plan_notification");
    ASSERT_TRUE(shown.ok) << shown.body;
    EXPECT_EQ(shown.body, "null");
    const auto requests = app.notice_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].title, "Nuvor");
    EXPECT_EQ(requests[0].body, "测试通知 · Test notification");
    EXPECT_EQ(requests[0].sound, std::nullopt);
    // With no signal attached, a click on this notice carries no "tradePlanSignal" and
    // focus_notification ignores it.
    EXPECT_TRUE(requests[0].extra.empty());

    app.set_authorised(false);
    const auto refused = call("test_plan_notification");
    EXPECT_FALSE(refused.ok);
    // The failure reply is a JSON string, hence the escaped quotes around the same text that
    // submit_notification returns for a permission not yet determined.
    EXPECT_EQ(refused.body, "\"系统未授权通知 / System did not authorize notifications\"");
    // The one request is from the first call; the refused call added none.
    EXPECT_EQ(app.notice_requests().size(), 1u);
}

} // namespace
} // namespace nuvor_desktop
