// The plan commands through the dispatcher over the plan monitor on a real database file: the
// plan list as the interface reads it (a golden reply) with the feed status, feed times and
// missing drawings of each row; saves and deletes that reach the store, then the monitor, then
// the windows; the signal history in pages; a plan's run log after its deletion; and the
// sessions a plan can be filtered to.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "dispatch_test_support.hpp"
#include "drawing_support.hpp"
#include "golden_support.hpp"
#include "journal_test_support.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "monitor_dispatch_support.hpp"
#include "nuvor_desktop/plan_commands.hpp"
#include "nuvor_desktop/startup.hpp"
#include "plan_monitor_support.hpp"
#include "recording_platform.hpp"
#include "settings_support.hpp"

namespace nuvor_desktop::plan_commands_test {
namespace {

namespace json = kx_model::json;
using kx_rules::Operand;
using kx_storage::PlanRecord;
using settingstest::text_of;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Replies are compared whole with this one, so a delete must both succeed and carry a JSON null as
// its body.
const IpcReply kNull = IpcReply::json("null");
// One text answers every disagreement over a revision: a stale one, none given for a plan that is
// already stored, and a delete of an id that is not there.
const std::string kConflict = "invalid storage input: The plan changed in another window. Reopen it to edit.";
const std::string kPlansChanged = "plans-changed null";

// A plan of `id` on `symbol` whose entry compares the last price with `entry_ref` and whose stop
// is the reference `stop_ref`, when given.
kx_rules::TradePlan plan_reading(const std::string& id, const std::string& entry_ref,
                                 std::optional<std::string> stop_ref = std::nullopt,
                                 const std::string& symbol = "US:NASDAQ:AAPL", bool enabled = true) {
    // The entry reference is given as text, so a test can point it at a price or at a line of a
    // drawing, such as `drawing:d-here:main`.
    auto plan = plantest::plan({.id = id, .symbol = symbol, .enabled = enabled, .entry_ref = entry_ref});
    // The parsed reference is unwrapped without a check, so `stop_ref` has to be text that
    // ValueRef can read.
    if (stop_ref)
        plan.stop_loss = Operand::reference(*kx_model::ValueRef::from_str(*stop_ref));
    return plan;
}

// `rest` is pasted behind the plan as it stands, so it must hold whole JSON members without a
// leading comma, for instance `"expectedRevision":3,"restart":true`. The default names no expected
// revision, which suits only a plan that is not stored yet.
std::string save_args(const kx_rules::TradePlan& plan, const std::string& rest = R"("restart":false)") {
    return fmt::format(R"({{"plan":{},{}}})", json::to_text(plan), rest);
}

// Two ways lead to the database here. `call` goes through the dispatcher and so touches the
// monitor and the windows, while `store()` and `run_sql` write behind its back: no event is
// recorded, and the monitor learns of such rows only at its next reconcile. Tests use the second
// way to set a scene and the first for the behaviour they check.
class PlanCommands : public ::testing::Test, protected plantest::DispatchedMonitor {
protected:
    // Saves as a new plan, with no expected revision, so an id may be stored this way only once.
    // The returned revision is what later heartbeats, evaluations and deletes of the plan are
    // keyed by.
    std::int64_t stored(const kx_rules::TradePlan& plan) {
        auto revision = store().save_plan(plan, std::nullopt, false);
        EXPECT_TRUE(revision) << revision.error().message();
        // A fatal assertion cannot leave a function that returns a value, so a failed save is
        // recorded above and the test goes on with a revision of -1.
        return revision.value_or(-1);
    }
    // Reads the list through the command and decodes it, so every use also checks that the reply
    // can be turned back into PlanView rows.
    std::vector<PlanView> listed() {
        const IpcReply reply = call("list_trade_plans", "{}");
        EXPECT_TRUE(reply.ok) << reply.body;
        auto rows = json::from_text<std::vector<PlanView>>(reply.body);
        EXPECT_TRUE(rows) << reply.body;
        return rows.value_or(std::vector<PlanView>{});
    }
    // The result refers into `rows`, so the caller has to keep the vector in a variable for as
    // long as it uses the row.
    const PlanView& row(const std::vector<PlanView>& rows, const std::string& id) {
        const auto it =
            std::find_if(rows.begin(), rows.end(), [&](const PlanView& r) { return r.record.plan.id == id; });
        if (it == rows.end()) {
            ADD_FAILURE() << "no row of " << id;
            // Static, because the function returns a reference and a local row would be gone by
            // the time the caller reads it.
            static const PlanView none;
            return none;
        }
        return *it;
    }
    // The assertions leave only this helper when they fail; the test that called it runs on with
    // the failure recorded.
    void save_drawing(const std::string& id, const std::string& symbol) {
        auto drawing = json::from_text<kx_model::DrawingObject>(drawingtest::drawing_json(id, 1, symbol));
        ASSERT_TRUE(drawing);
        ASSERT_TRUE(store().save_drawing(*drawing, std::nullopt, false));
    }
    // Stores the signals of plan `plan_id` (stored already) with one commit; their history ids
    // follow those stored before.
    void commit_signals(const std::string& plan_id, int count,
                        kx_rules::SignalKind kind = kx_rules::SignalKind::Entry) {
        // The whole stored record is fetched because the commit below takes the record itself, not
        // just the plan's id.
        const auto records = store().plans().value();
        const auto it = std::find_if(records.begin(), records.end(),
                                     [&](const PlanRecord& r) { return r.plan.id == plan_id; });
        ASSERT_NE(it, records.end());
        // The numbers and prices start anew with each call, at 1 and 100.0. Only the history ids
        // run on: after 130 signals of one plan, the first signal of the next commit gets id 131.
        std::vector<kx_rules::Signal> signals;
        for (int i = 0; i < count; ++i)
            signals.push_back(journaltest::signal(i + 1, kind, 100.0 + i, 1.0, plan_id).signal);
        // The state is passed back unchanged, so the commit adds signals and leaves the plan's
        // stage where it was.
        auto committed = store().commit_evaluation(*it, it->state, signals, std::nullopt);
        // Two outcomes count as failure: an error from the store, and a plain false, which means
        // that the plan was replaced since its record was read.
        ASSERT_TRUE(committed && *committed) << (committed ? "replaced" : committed.error().message());
    }
};

// Five plans are stored, each showing another reason for a row's feed status or missing drawings.
// The golden file pins the exact reply, and the checks after it name the rules, so that a changed
// golden file cannot quietly alter them.
TEST_F(PlanCommands, GoldenPlanList) {
    EXPECT_EQ(call("list_trade_plans", "{}"), IpcReply::json("[]"));

    // Watched, with one stored drawing, one whose stored text does not read and one never stored.
    const auto watched = plan_reading("p-watch", "drawing:d-here:main", "drawing:d-broken:main");
    // The revision is kept because the evaluation times below are recorded by revision, not by
    // plan id.
    const std::int64_t watched_revision = stored(watched);
    save_drawing("d-here", "US:NASDAQ:AAPL");
    // The row goes in by SQL because `save_drawing` takes a drawing that has already been read,
    // and a payload of a single brace never gets that far.
    run_sql("INSERT INTO drawings (id, symbol_id, payload_json, revision, updated_at_ms) "
            "VALUES ('d-broken', 'US:NASDAQ:AAPL', '{', 1, 0)");
    ASSERT_TRUE(store().evaluated_batch({{watched_revision, {1'709'650'860'000, 1'709'650'800'000}}}));
    // Its drawing is stored under another symbol only.
    save_drawing("d-btc", "CRYPTO:BINANCE:BTCUSDT");
    // The plan is on AAPL while its drawing belongs to BTCUSDT. It is also disabled, which must
    // not keep the missing drawing from being reported.
    stored(plan_reading("p-elsewhere", "drawing:d-btc:main", std::nullopt, "US:NASDAQ:AAPL", false));
    // Two fields of one deleted drawing; flagged for review, and its stop reads a volume.
    stored(plan_reading("p-review", "drawing:gone:main", "drawing:gone:mid"));
    stored(plan_reading("p-unsupported", "price:last"));
    stored(plantest::plan({.id = "p-done"}));
    // The edits are made in place after all saves, so the revisions stay as they were and the
    // order of the list still follows the order of saving. `p-review` gets both the review flag
    // and the volume reference, which lets the test see which of the two statuses wins.
    run_sql("UPDATE trade_plans SET review_price_basis = 1, "
            "plan_json = json_set(plan_json, '$.stopLoss', json('{\"ref\":\"bar:volume\"}')) WHERE id = "
            "'p-review';"
            "UPDATE trade_plans SET plan_json = json_set(plan_json, '$.stopLoss', "
            "json('{\"ref\":\"bar:volume\"}')) "
            "WHERE id = 'p-unsupported';"
            "UPDATE trade_plans SET state_json = json_set(state_json, '$.stage', 'COMPLETED') WHERE id = "
            "'p-done'");

    const IpcReply reply = call("list_trade_plans", "{}");
    ASSERT_TRUE(reply.ok) << reply.body;
    // The body is compared as raw text, so the order of members and the way absent values are
    // written count as well.
    goldentest::expect_golden("replies/trade_plans.json", reply.body);

    // Every row has the eight members in order, newest revision first.
    const auto raw = json::parse(reply.body).value();
    // The members are looked at in the parsed JSON, since decoding into PlanView would hide their
    // order.
    std::vector<std::string> order;
    for (const auto& item : raw.as_array()) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : item.as_object())
            keys.push_back(key);
        EXPECT_THAT(keys, ElementsAre("plan", "state", "revision", "evaluatedMs", "feedStatus", "transportMs",
                                      "marketMs", "missingDrawings"));
    }
    const auto rows = json::from_text<std::vector<PlanView>>(reply.body).value();
    for (const auto& r : rows)
        order.push_back(r.record.plan.id);
    // Exactly the reverse of the order in which the plans were stored above.
    EXPECT_THAT(order, ElementsAre("p-done", "p-unsupported", "p-review", "p-elsewhere", "p-watch"));

    // Without workers no plan has a feed; the first two rules do not need one.
    EXPECT_EQ(row(rows, "p-review").feed_status, "REVIEW_PRICE_BASIS");
    // The same volume stop as in `p-review`, but without the review flag, so here the reference
    // itself decides the status.
    EXPECT_EQ(row(rows, "p-unsupported").feed_status, "UNSUPPORTED_REFERENCE");
    for (const char* id : {"p-watch", "p-elsewhere", "p-done"})
        EXPECT_EQ(row(rows, id).feed_status, std::nullopt) << id;
    for (const auto& r : rows)
        EXPECT_FALSE(r.transport_ms || r.market_ms) << r.record.plan.id;

    // `d-here` is stored and reads, so it is left out. A drawing that is stored but cannot be read
    // counts as missing just like one that was never stored.
    EXPECT_THAT(row(rows, "p-watch").missing_drawings, ElementsAre("d-broken"));
    // A stored drawing is of use to a plan only under the plan's own symbol.
    EXPECT_THAT(row(rows, "p-elsewhere").missing_drawings, ElementsAre("d-btc"));
    EXPECT_THAT(row(rows, "p-review").missing_drawings, ElementsAre("gone"));
    EXPECT_TRUE(row(rows, "p-done").missing_drawings.empty());
    // The first time of the pair recorded above, which is one minute later than the second.
    EXPECT_EQ(row(rows, "p-watch").record.evaluated_ms, 1'709'650'860'000);
    EXPECT_EQ(row(rows, "p-done").record.state.stage, kx_rules::Stage::Completed);
}

// Six plans share two scopes that differ in timeframe. Sharing a scope with a running worker is
// not enough to show its phase: the plan must also be enabled, unfinished, not up for review and
// free of unsupported references.
TEST_F(PlanCommands, TheFeedStatusOfAWatchedPlanIsItsWorkersPhase) {
    // No provider serves this symbol: the worker's stream fails and it waits out its back-off
    // on the test's clock, showing the failure.
    stored(plantest::plan({.id = "watched"}));
    stored(plantest::plan({.id = "off", .enabled = false}));
    stored(plantest::plan({.id = "done"}));
    stored(plantest::plan({.id = "review"}));
    stored(plantest::plan({.id = "unsupported"}));
    stored(plantest::plan({.id = "elsewhere", .timeframe = "5m"}));
    // This has to come before the reconcile, which is handed the plans as they are stored at that
    // moment.
    run_sql(
        "UPDATE trade_plans SET state_json = json_set(state_json, '$.stage', 'COMPLETED') WHERE id = 'done';"
        "UPDATE trade_plans SET review_price_basis = 1 WHERE id = 'review';"
        "UPDATE trade_plans SET plan_json = json_set(plan_json, '$.stopLoss', "
        "json('{\"ref\":\"bar:volume\"}')) "
        "WHERE id = 'unsupported'");
    ASSERT_TRUE(env.monitor->apply_reconcile_plans(env.stored()));
    const auto scope = plantest::plan({}).scope;
    const auto other = plantest::plan({.timeframe = "5m"}).scope;
    // A worker that has no status yet is read as CONNECTING too, so the wait ends only when both
    // workers exist and have moved on. Comparing earlier could catch a phase that changes between
    // the two reads.
    ASSERT_TRUE(plantest::eventually([&] {
        return env.monitor->status(scope).value_or("CONNECTING") != "CONNECTING" &&
               env.monitor->status(other).value_or("CONNECTING") != "CONNECTING";
    }));
    const std::string phase = *env.monitor->status(scope);

    const auto rows = listed();
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(row(rows, "watched").feed_status, phase);
    EXPECT_EQ(row(rows, "elsewhere").feed_status, env.monitor->status(other));
    // Disabled and completed plans show no status at all, although a worker of the same scope is
    // running for `watched`.
    EXPECT_EQ(row(rows, "off").feed_status, std::nullopt);
    EXPECT_EQ(row(rows, "done").feed_status, std::nullopt);
    EXPECT_EQ(row(rows, "review").feed_status, "REVIEW_PRICE_BASIS");
    EXPECT_EQ(row(rows, "unsupported").feed_status, "UNSUPPORTED_REFERENCE");
}

// Feed times belong to the scope and the feed status to the plan, so the disabled and the
// completed plan get the times but no status.
TEST_F(PlanCommands, FeedTimesReachEveryPlanOfAScopeWithALiveFeed) {
    env.script_history();
    env.save({.id = "live", .entry = 1'000.0});
    env.save({.id = "off", .enabled = false});
    env.save({.id = "done"});
    // The plan is completed before the monitor starts, so the monitor meets it in that stage from
    // the beginning.
    run_sql(
        "UPDATE trade_plans SET state_json = json_set(state_json, '$.stage', 'COMPLETED') WHERE id = 'done'");
    env.start();
    env.push_closed(plantest::bar(plantest::kCurrentBar, 99.0, 99.5));
    const auto scope = plantest::plan({.symbol = "CRYPTO:BINANCE:BTCUSDT"}).scope;
    // The feed stamps the bar it delivered as its market time, and the worker goes live on it.
    ASSERT_TRUE(plantest::eventually([&] {
        return env.monitor->activity_times(scope).second.has_value() && env.monitor->status(scope) == "LIVE";
    }));
    // Times and phase are taken once the feed has settled and before the list is asked. Nothing is
    // pushed in between, so the rows can be compared for equality.
    const auto times = env.monitor->activity_times(scope);
    const auto phase = env.monitor->status(scope);

    const auto rows = listed();
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& r : rows) {
        EXPECT_EQ(r.transport_ms, times.first) << r.record.plan.id;
        EXPECT_EQ(r.market_ms, times.second) << r.record.plan.id;
    }
    EXPECT_EQ(row(rows, "live").feed_status, phase);
    EXPECT_EQ(row(rows, "off").feed_status, std::nullopt);
    EXPECT_EQ(row(rows, "done").feed_status, std::nullopt);
}

// One plan is followed through create, update, refusals, delete and a second create. Each step
// uses the revision that the step before returned, so the order of the blocks matters.
TEST_F(PlanCommands, SavesAndDeletesReachTheStoreThenTheMonitorThenTheWindows) {
    const auto plan = plantest::plan({.id = "p1"});
    const std::string key = plan_monitor::worker_key(plan.scope);

    const IpcReply first = call("save_trade_plan", save_args(plan));
    ASSERT_TRUE(first.ok) << first.body;
    // The reply to a save is the bare new revision, which is what the next save or delete has to
    // name.
    const std::int64_t r1 = std::stoll(first.body);
    // The monitor serves the plan before the reply and before the windows hear of it.
    EXPECT_THAT(PlanMonitorPeer::keys(*env.monitor), ElementsAre(key));
    // `events()` hands over what was recorded since it was last asked. That is why each successful
    // change below expects exactly one entry and not a growing list.
    EXPECT_EQ(events(), std::vector<std::string>{kPlansChanged});

    // The current revision is named, so the save replaces the plan and returns a higher revision.
    const IpcReply second =
        call("save_trade_plan", save_args(plan, fmt::format(R"("expectedRevision":{},"restart":true)", r1)));
    ASSERT_TRUE(second.ok) << second.body;
    const std::int64_t r2 = std::stoll(second.body);
    EXPECT_GT(r2, r1);
    EXPECT_EQ(events(), std::vector<std::string>{kPlansChanged});
    EXPECT_EQ(listed().at(0).record.revision, r2);

    // Stale revisions and a plan the rules refuse: the store's text, nothing announced.
    auto invalid = plan;
    invalid.initial_qty = 0;
    // `validate` returns the text of the fault, so a true result here means that the plan is
    // invalid, as the last refused case needs.
    ASSERT_TRUE(invalid.validate());
    struct Refused {
        const char* command;
        std::string args;
        std::string text;
    };
    // The saves without a revision conflict because `p1` is already stored, and the delete of `p2`
    // conflicts because no such plan exists, even with a revision that is in use. The invalid plan
    // names the current revision r2, so that its own fault is what gets reported and not a
    // conflict.
    const std::vector<Refused> refused = {
        {"save_trade_plan", save_args(plan, fmt::format(R"("expectedRevision":{},"restart":false)", r1)),
         kConflict},
        {"save_trade_plan", save_args(plan, R"("expectedRevision":null,"restart":false)"), kConflict},
        {"save_trade_plan", save_args(plan), kConflict},
        {"delete_trade_plan", fmt::format(R"({{"id":"p1","revision":{}}})", r1), kConflict},
        {"delete_trade_plan", fmt::format(R"({{"id":"p2","revision":{}}})", r2), kConflict},
        {"save_trade_plan", save_args(invalid, fmt::format(R"("expectedRevision":{},"restart":false)", r2)),
         fmt::format("invalid storage input: {}", *invalid.validate())},
    };
    for (const auto& r : refused) {
        const IpcReply reply = call(r.command, r.args);
        EXPECT_FALSE(reply.ok) << r.args;
        EXPECT_EQ(text_of(reply), r.text) << r.args;
    }
    // Checked after the whole loop: none of the refusals announced anything, and the stored plan
    // still has revision r2.
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(listed().at(0).record.revision, r2);

    EXPECT_EQ(call("delete_trade_plan", fmt::format(R"({{"id":"p1","revision":{}}})", r2)), kNull);
    // The deleted plan was the only one of its scope, so the scope's worker goes with it.
    EXPECT_TRUE(PlanMonitorPeer::keys(*env.monitor).empty());
    EXPECT_EQ(events(), std::vector<std::string>{kPlansChanged});
    EXPECT_TRUE(listed().empty());
    // Deleting twice is a conflict and not a silent success, because the revision no longer
    // matches any stored plan.
    const IpcReply again = call("delete_trade_plan", fmt::format(R"({{"id":"p1","revision":{}}})", r2));
    EXPECT_EQ(text_of(again), kConflict);

    // A plan saved fresh again needs no revision, and a null one means the same.
    const IpcReply fresh =
        call("save_trade_plan", save_args(plan, R"("expectedRevision":null,"restart":false)"));
    EXPECT_TRUE(fresh.ok) << fresh.body;
    EXPECT_EQ(events(), std::vector<std::string>{kPlansChanged});
}

// The plan in the save cases is itself valid, so each refusal is due to the argument named in its
// text.
TEST_F(PlanCommands, ArgumentFaultsAreTheDispatchersBeforeAnyStep) {
    const auto plan = plantest::plan({.id = "p1"});
    struct Case {
        const char* command;
        std::string args;
        std::string text; // the whole text, or the start of an invalid-args text
    };
    // Values are not bent into shape: "yes" is no boolean, the string "3" is no id, and a revision
    // of -1 is out of range. A missing key has its full text here, while for unreadable values
    // only the start is given, since the reader's own message follows it.
    const std::vector<Case> cases = {
        {"save_trade_plan", fmt::format(R"({{"plan":{}}})", json::to_text(plan)),
         missing_key_message("save_trade_plan", "restart")},
        {"save_trade_plan", R"({"restart":false})", missing_key_message("save_trade_plan", "plan")},
        {"save_trade_plan", save_args(plan, R"("restart":"yes")"),
         "invalid args `restart` for command `save_trade_plan`"},
        {"save_trade_plan", save_args(plan, R"("expectedRevision":-1,"restart":false)"),
         "invalid args `expectedRevision` for command `save_trade_plan`"},
        {"delete_trade_plan", R"({"id":"p1"})", missing_key_message("delete_trade_plan", "revision")},
        {"delete_trade_plan", R"({"revision":1})", missing_key_message("delete_trade_plan", "id")},
        {"list_plan_signals", R"({"before":"3"})", "invalid args `before` for command `list_plan_signals`"},
        {"plan_run_log", "{}", missing_key_message("plan_run_log", "id")},
    };
    for (const auto& c : cases) {
        const IpcReply reply = call(c.command, c.args);
        EXPECT_FALSE(reply.ok) << c.args;
        EXPECT_THAT(text_of(reply), ::testing::StartsWith(c.text)) << c.args;
    }
    // A save that had run in spite of its bad argument would show up here as an event or as a
    // stored plan.
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(store().plans().value().empty());
}

// The save writes to the store first and then reads all plans back for the monitor. One unreadable
// row breaks the second step, so the caller gets an error although the new plan is already stored.
TEST_F(PlanCommands, AFailedReconcileKeepsTheSavedPlanAndAnnouncesNothing) {
    // The plan is stored intact and damaged afterwards, since the store takes only a plan object
    // and not raw text.
    stored(plantest::plan({.id = "unreadable", .enabled = false}));
    run_sql("UPDATE trade_plans SET plan_json = '{' WHERE id = 'unreadable'");
    // The store is asked directly for its error, and the replies below must carry the same text.
    const auto unreadable = store().plans();
    ASSERT_FALSE(unreadable);

    const IpcReply reply = call("save_trade_plan", save_args(plantest::plan({.id = "p1"})));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(text_of(reply), unreadable.error().message());
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(PlanMonitorPeer::keys(*env.monitor).empty());
    // The list fails on the same row, as a whole.
    EXPECT_EQ(text_of(call("list_trade_plans", "{}")), unreadable.error().message());

    // With the damaged row gone the list works again and shows `p1`, which proves that the failed
    // call had kept it.
    run_sql("DELETE FROM trade_plans WHERE id = 'unreadable'");
    const auto rows = listed();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].record.plan.id, "p1");
    // The next change brings the monitor in line.
    ASSERT_TRUE(call("save_trade_plan", save_args(plantest::plan({.id = "p2", .timeframe = "5m"}))).ok);
    // One worker for each timeframe. The one for `p1` is only started now, by the reconcile that
    // follows the save of `p2`.
    EXPECT_EQ(PlanMonitorPeer::keys(*env.monitor).size(), 2u);
    // Only the save of `p2` is announced; the earlier failure is not made up for with an event of
    // its own.
    EXPECT_EQ(events(), std::vector<std::string>{kPlansChanged});
}

// `plain` refers to no drawing and could be listed by itself, but the command gives no partial
// list when the drawings of another plan cannot be loaded.
TEST_F(PlanCommands, AListWhoseDrawingsCannotBeReadFailsWhole) {
    stored(plantest::plan({.id = "plain"}));
    stored(plan_reading("drawn", "drawing:d1:main", std::nullopt, "US:NASDAQ:MSFT"));
    run_sql("DROP TABLE drawings");
    // Asks for the same symbol that `drawn` is on, so that the error text is the one the command
    // runs into.
    const auto failed = store().load_drawings(*kx_model::SymbolId::from_str("US:NASDAQ:MSFT"));
    ASSERT_FALSE(failed);
    const IpcReply reply = call("list_trade_plans", "{}");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(text_of(reply), failed.error().message());
}

TEST_F(PlanCommands, SignalPagesFollowEachOtherWithoutOverlap) {
    stored(plantest::plan({.id = "p1"}));
    stored(plantest::plan({.id = "p2"}));
    // Gives ids 1 to 130 to `p1` and 131 to 250 to `p2`, so the pages have to cross from one plan
    // to the other.
    commit_signals("p1", 130);
    commit_signals("p2", 120);
    const auto page = [&](const std::string& args) {
        const IpcReply reply = call("list_plan_signals", args);
        EXPECT_TRUE(reply.ok) << reply.body;
        return json::from_text<std::vector<kx_storage::HistoryItem>>(reply.body).value();
    };
    const auto ids = [](const std::vector<kx_storage::HistoryItem>& items) {
        std::vector<std::int64_t> out;
        for (const auto& i : items)
            out.push_back(i.id);
        return out;
    };
    std::vector<std::int64_t> seen;
    auto newest = page("{}");
    EXPECT_EQ(ids(newest), ids(page(R"({"before":null})")));
    ASSERT_EQ(newest.size(), 100u);
    EXPECT_EQ(newest.front().id, 250);
    EXPECT_EQ(newest.front().signal.plan_id, "p2");
    // Each page is asked with the last id of the one before, which is itself left out. The pages
    // run 250 to 151, 150 to 51 and 50 to 1; the request before id 1 comes back empty and ends the
    // loop.
    for (auto items = newest; !items.empty();
         items = page(fmt::format(R"({{"before":{}}})", items.back().id))) {
        for (auto id : ids(items))
            seen.push_back(id);
        EXPECT_LE(items.size(), 100u);
    }
    std::vector<std::int64_t> all(250);
    std::generate(all.begin(), all.end(), [n = 250]() mutable { return n--; });
    // Comparing the full sequence from 250 down to 1 catches a gap, a repeated id and a wrong
    // order alike.
    EXPECT_EQ(seen, all);
    EXPECT_TRUE(page(R"({"before":1})").empty());
}

// Two separate commits give the entry id 1 and the stop loss id 2, and the notification results
// below are recorded under those ids.
TEST_F(PlanCommands, GoldenSignalPage) {
    stored(journaltest::long_plan("p1"));
    commit_signals("p1", 1, kx_rules::SignalKind::Entry);
    commit_signals("p1", 1, kx_rules::SignalKind::StopLoss);
    ASSERT_TRUE(store().notification_result(1, kx_storage::NotificationOutcome::submitted()));
    ASSERT_TRUE(store().notification_result(2, kx_storage::NotificationOutcome::failed("no permission")));
    const IpcReply reply = call("list_plan_signals", "{}");
    ASSERT_TRUE(reply.ok) << reply.body;
    goldentest::expect_golden("replies/plan_signals.json", reply.body);
    const auto items = json::from_text<std::vector<kx_storage::HistoryItem>>(reply.body).value();
    ASSERT_EQ(items.size(), 2u);
    // Newest first, so the failed notification of id 2 leads, with its reason appended to the
    // status.
    EXPECT_EQ(items[0].id, 2);
    EXPECT_EQ(items[0].notification, "FAILED no permission");
    EXPECT_EQ(items[1].notification, "SUBMITTED");
}

TEST_F(PlanCommands, TheRunLogOutlivesItsPlan) {
    const std::int64_t revision = stored(plantest::plan({.id = "p1"}));
    stored(plantest::plan({.id = "p2"}));
    // `p1` gets ids 1 to 120 and `p2` 121 to 123, so the newest signals in the store belong to the
    // plan that is not asked for.
    commit_signals("p1", 120);
    commit_signals("p2", 3);
    ASSERT_TRUE(store().heartbeat(revision, "WAITING", plantest::kNow, true));
    ASSERT_TRUE(store().heartbeat(revision, "LIVE", plantest::kNow + 15'000, false));
    // Read before the delete, so that the log can be compared with what was there while the plan
    // existed. It must not be empty, or the comparison would prove nothing.
    const auto coverage = store().coverage("p1").value();
    ASSERT_FALSE(coverage.empty());
    ASSERT_EQ(call("delete_trade_plan", fmt::format(R"({{"id":"p1","revision":{}}})", revision)), kNull);

    const IpcReply reply = call("plan_run_log", R"({"id":"p1"})");
    ASSERT_TRUE(reply.ok) << reply.body;
    const auto raw = json::parse(reply.body).value();
    ASSERT_TRUE(raw.is_object());
    std::vector<std::string> keys;
    for (const auto& [key, value] : raw.as_object())
        keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("coverage", "signals"));
    EXPECT_EQ(json::from_value<std::vector<kx_storage::CoverageEvent>>(*raw.find("coverage")).value(),
              coverage);
    const auto signals = json::from_value<std::vector<kx_storage::HistoryItem>>(*raw.find("signals")).value();
    // The log is cut to the newest 100 of the plan's own signals: of ids 1 to 120, those from 120
    // down to 21 remain. The three newer signals of `p2` neither appear nor use up any of the 100
    // places.
    ASSERT_EQ(signals.size(), 100u);
    EXPECT_EQ(signals.front().id, 120);
    EXPECT_EQ(signals.back().id, 21);
    EXPECT_TRUE(
        std::all_of(signals.begin(), signals.end(), [](const auto& s) { return s.signal.plan_id == "p1"; }));

    // An id that was never stored is no error; it has an empty log.
    EXPECT_EQ(call("plan_run_log", R"({"id":"never"})"), IpcReply::json(R"({"coverage":[],"signals":[]})"));
}

TEST_F(PlanCommands, WithoutTheMonitorEveryCommandSaysWhatIsMissing) {
    test_support::RecordingPlatform bare;
    // The pointer shares ownership with nothing, so it does not delete `bare`, which lives on the
    // stack. It is valid only while `bare` exists; the dispatcher is declared later and so
    // destroyed first.
    bare.states().manage(std::shared_ptr<Platform>(std::shared_ptr<void>(), &bare));
    Dispatcher without(bare.view(), nullptr, env.runtime.executor());
    register_core_commands(without);
    // The last member is the name of the parameter that the message has to mention.
    // `plan_sessions` works from the application state and not from the monitor. The arguments are
    // all readable, so that nothing else can be the cause of the refusal.
    const std::vector<std::tuple<const char*, std::string, const char*>> calls = {
        {"list_trade_plans", "{}", "monitor"},
        {"save_trade_plan", save_args(plantest::plan({})), "monitor"},
        {"delete_trade_plan", R"({"id":"p1","revision":1})", "monitor"},
        {"list_plan_signals", "{}", "monitor"},
        {"plan_run_log", R"({"id":"p1"})", "monitor"},
        {"plan_sessions", R"({"symbol":"US:NASDAQ:AAPL","timeframe":"1m"})", "state"},
    };
    for (const auto& [command, args, param] : calls) {
        const IpcReply reply = dispatchtest::start(without, command, args)->wait();
        EXPECT_EQ(text_of(reply), state_not_managed_message(command, param));
    }
    EXPECT_TRUE(bare.events().empty());
    // This is the fixture's own store, which the bare dispatcher has no way to reach.
    EXPECT_TRUE(store().plans().value().empty());
}

// The sessions come from the hub, which serves the crypto market without any.
TEST(PlanSessionsCommand, CryptoHasNoSessionsToFilterTo) {
    // A single adapter serves both markets, so the different answers come from the market and not
    // from the provider.
    settingstest::SettingsHarness h;
    auto fake = std::make_shared<testkit::FakeAdapter>("both-fake", h.clock);
    auto caps = fake->capabilities();
    // The capabilities are changed before the harness opens, so the adapter is already enabled for
    // both markets when it is registered.
    caps.markets = {kx_model::Market::Crypto, kx_model::Market::Us};
    caps.enabled_by_default = true;
    fake->set_capabilities(caps);
    h.open([&](kx_datahub::AdapterRegistry& registry) {
        registry.register_adapter(fake,
                                  {{kx_model::Market::Crypto, "BINANCE"}, {kx_model::Market::Us, "NASDAQ"}});
    });
    EXPECT_EQ(h.call("plan_sessions", R"({"symbol":"CRYPTO:BINANCE:BTCUSDT","timeframe":"1m"})"),
              IpcReply::json("[]"));
    // A daily bar stands for a regular session, so REGULAR is the only choice on this timeframe.
    EXPECT_EQ(h.call("plan_sessions", R"({"symbol":"US:NASDAQ:AAPL","timeframe":"1d"})"),
              IpcReply::json(R"(["REGULAR"])"));
    // A bare ticker lacks the market and exchange parts, so it fails as an argument before the hub
    // is asked.
    const IpcReply bad = h.call("plan_sessions", R"({"symbol":"AAPL","timeframe":"1m"})");
    EXPECT_FALSE(bad.ok);
    EXPECT_THAT(text_of(bad), HasSubstr("invalid args `symbol` for command `plan_sessions`"));
    EXPECT_EQ(text_of(h.call("plan_sessions", R"({"symbol":"US:NASDAQ:AAPL"})")),
              missing_key_message("plan_sessions", "timeframe"));
}

} // namespace
} // namespace nuvor_desktop::plan_commands_test
