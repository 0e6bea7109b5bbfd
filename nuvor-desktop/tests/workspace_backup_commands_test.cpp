// The backup commands through the dispatcher over the plan monitor on real database files: a
// workspace exported (a golden reply) and imported into a fresh program (a golden summary), the
// imported plans watched before the reply, the three announcements in order, the refusals that
// write nothing, and an import that fails part-way still bringing the monitor and the windows in
// line before it rejects.

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "dispatch_test_support.hpp"
#include "drawing_support.hpp"
#include "golden_support.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "monitor_dispatch_support.hpp"
#include "nuvor_desktop/startup.hpp"
#include "plan_monitor_support.hpp"
#include "recording_platform.hpp"
#include "settings_support.hpp"

namespace nuvor_desktop::workspace_backup_test {
namespace {

namespace json = kx_model::json;
using kx_storage::WorkspaceBackupPayload;
using kx_storage::WorkspaceBackupSummary;
using settingstest::text_of;
using ::testing::ElementsAre;

// Each entry is an event name, a space and its payload. The tests compare the whole list, so a
// missing, extra or reordered announcement fails them.
const std::vector<std::string> kAnnounced = {"plans-changed null", "journal-changed null",
                                             "custom-indicators-changed null"};
// Stands in for every time that would differ between runs. The golden export is compared with this
// value in it, so a change here no longer matches the golden file.
constexpr std::int64_t kStamp = 1'709'650'800'000;

using Program = plantest::DispatchedMonitor;

// The first column of the first row of a query on a second connection to the program's database.
std::string one(Program& p, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open((p.env.dir / "nuvor.sqlite").c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    // Returned when the query fails or has no row. A row whose column is SQL NULL gives "NULL"
    // instead, so the two cases stay apart in a failed check.
    std::string out = "<none>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(stmt, 0);
        out = text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    // The text was copied into out above, because the column pointer dies with the statement.
    // Finalizing comes before closing, since sqlite3_close refuses while a statement is open; a
    // null statement is harmless here.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Splices the payload in unquoted and unescaped, so it must already be JSON text: {"version":1}
// becomes {"payload":{"version":1}}. The doubled braces are fmt's escape for literal ones.
std::string import_args(const std::string& payload) {
    return fmt::format(R"({{"payload":{}}})", payload);
}

// Uses EXPECT because a function that returns a value cannot use ASSERT. A body that does not
// parse gives a default summary, so the caller's count check fails instead of the test crashing.
WorkspaceBackupSummary summary_of(const IpcReply& reply) {
    EXPECT_TRUE(reply.ok) << reply.body;
    return json::from_text<WorkspaceBackupSummary>(reply.body).value_or(WorkspaceBackupSummary{});
}

// Only the id, the opening time and the image vary. Passing std::nullopt as the image makes an
// entry without a snapshot.
kx_storage::JournalEntryRecord entry(const std::string& id, std::int64_t opened,
                                     std::optional<std::string> image) {
    kx_storage::JournalEntryRecord e;
    e.id = id;
    e.plan_id = "p-eth";
    e.symbol = "CRYPTO:BINANCE:ETHUSDT";
    e.timeframe = "1h";
    e.side = "LONG";
    e.plan_name = "Plan p-eth";
    e.outcome = "OPEN";
    e.opened_at_ms = opened;
    e.snapshot_data_url = std::move(image);
    return e;
}

// Sets the times that the stores stamp on a write, so that two exports compare.
void fix_stamps(Program& p) {
    // In SQLite the comparison id = 'd-2' yields 0 or 1, so d-1 gets 1709650800000 and d-2 gets
    // 1709650800001. The two drawings keep distinct times while the other rows share one.
    p.run_sql(
        fmt::format("UPDATE drawings SET updated_at_ms = {0} + (id = 'd-2'); UPDATE plan_journal_entries "
                    "SET updated_at_ms = {0}; UPDATE drawing_templates SET updated_at_ms = {0}",
                    kStamp));
}

// A workspace of every section, its stamps fixed.
void fill_workspace(Program& p) {
    auto& s = p.store();
    // Dereferences the parse result unchecked, so pass only symbol texts that parse.
    const auto sym = [](const char* text) { return *kx_model::SymbolId::from_str(text); };
    // A failed ASSERT leaves only this helper and not the test that called it, and the stamps at
    // the end are then not fixed.
    ASSERT_TRUE(
        s.upsert_watchlist_group({"wl-crypto", "Crypto", 0, {sym("CRYPTO:BINANCE:BTCUSDT")}, kStamp}));
    // fix_stamps names d-2 in its SQL, so these ids and that statement must change together.
    for (const char* id : {"d-1", "d-2"}) {
        auto d = json::from_text<kx_model::DrawingObject>(drawingtest::drawing_json(id, 2)).value();
        ASSERT_TRUE(s.save_drawing(d, std::nullopt, false));
    }
    // The id is the plan_id that entry() writes, so the journal entry saved next belongs to a plan
    // in the same workspace.
    ASSERT_TRUE(
        s.save_plan(plantest::plan({.id = "p-eth", .symbol = "CRYPTO:BINANCE:ETHUSDT", .enabled = false}),
                    std::nullopt, false));
    ASSERT_TRUE(
        s.upsert_journal_entry(entry("j-1", kStamp - 3'600'000, "data:image/png;base64,iVBORw0KGgo=")));
    ASSERT_TRUE(s.upsert_indicator_template(
        {"tpl-1", "Trend", R"([{"kind":"SMA","params":{"period":20}}])", kStamp}));
    ASSERT_TRUE(
        s.upsert_custom_indicator({"f-mid", "Midpoint", "MID", "SUB_PANE", "M : (H + L) / 2;", "", kStamp}));
    ASSERT_TRUE(s.upsert_drawing_template("TrendLine", "bold", R"({"lineWidth":3})"));
    ASSERT_TRUE(s.upsert_workspace_layout({"layout-1", "Desk", true, R"({"tabs":[]})", kStamp}));
    // Must come last: the updates reach only rows that already exist.
    fix_stamps(p);
}

// GoogleTest builds a new fixture for each test, so every test starts with its own program and
// none sees another's rows or events.
class WorkspaceBackupCommands : public ::testing::Test {
protected:
    Program program;
};

TEST_F(WorkspaceBackupCommands, GoldenExportImportedIntoAFreshProgram) {
    fill_workspace(program);
    // Taken before the call so that the export's time can be bounded from both sides.
    const std::int64_t before = wall_ms();
    const IpcReply exported = program.call("export_workspace_backup", "{}");
    ASSERT_TRUE(exported.ok) << exported.body;
    // The export's own time is the one member that changes from run to run.
    std::smatch stamp;
    // Relies on version and exportedAtMs being the first two members, in that order and without
    // blanks. The group captures the digits of the time.
    const std::regex stamped(R"(^\{"version":1,"exportedAtMs":(\d+),)");
    ASSERT_TRUE(std::regex_search(exported.body, stamp, stamped)) << exported.body;
    const std::int64_t at = std::stoll(stamp[1]);
    EXPECT_GE(at, before);
    EXPECT_LE(at, wall_ms());
    // Only the leading time is swapped for kStamp before the comparison; every other byte of the
    // reply must match the golden file.
    goldentest::expect_golden("replies/workspace_backup.json",
                              std::regex_replace(exported.body, stamped,
                                                 fmt::format(R"({{"version":1,"exportedAtMs":{},)", kStamp),
                                                 std::regex_constants::format_first_only));
    EXPECT_TRUE(program.events().empty());

    Program fresh;
    // Feeds in the reply exactly as exported, with its real time, so the export format itself is
    // shown to be importable.
    const IpcReply imported = fresh.call("import_workspace_backup", import_args(exported.body));
    ASSERT_TRUE(imported.ok) << imported.body;
    goldentest::expect_golden("replies/workspace_backup_summary.json", imported.body);
    EXPECT_EQ(fresh.events(), kAnnounced);

    // The fresh program exports the same sections.
    fix_stamps(fresh);
    // A null flag must act like the absent one in the first export: had it dropped the images, the
    // two bodies would differ.
    const IpcReply again = fresh.call("export_workspace_backup", R"({"includeSnapshots":null})");
    ASSERT_TRUE(again.ok) << again.body;
    // The two exports ran at different times, so the version and time prefix is cut from both
    // before they are compared.
    EXPECT_EQ(std::regex_replace(again.body, stamped, ""), std::regex_replace(exported.body, stamped, ""));
}

TEST_F(WorkspaceBackupCommands, ImportedPlansAreWatchedBeforeTheReplyAndAnnouncedInOrder) {
    const auto watched = plantest::plan({.id = "p1"});
    // Same id as the first plan but another name, so the stored name tells which copy won.
    auto dup = watched;
    dup.name = "Second copy";
    WorkspaceBackupPayload doc;
    doc.plans = {watched, dup, plantest::plan({.id = "off", .timeframe = "5m", .enabled = false})};
    const IpcReply reply = program.call("import_workspace_backup", import_args(json::to_text(doc)));
    const auto summary = summary_of(reply);
    // Three plans are sent and two counted: p1 once despite its duplicate, and the disabled one.
    EXPECT_EQ(summary.plans, 2u);
    // Read straight after the reply with no waiting, which is what shows that watching starts
    // first. The disabled plan is stored but adds no key.
    EXPECT_THAT(PlanMonitorPeer::keys(*program.env.monitor),
                ElementsAre(plan_monitor::worker_key(watched.scope)));
    EXPECT_EQ(program.events(), kAnnounced);
    // The first copy is kept; "Second copy" would appear here if the later duplicate overwrote it.
    EXPECT_EQ(one(program, "SELECT json_extract(plan_json, '$.name') FROM trade_plans WHERE id = 'p1'"),
              "Plan p1");

    // A document of nothing but its version and time stores nothing and still tells every window.
    const IpcReply empty =
        program.call("import_workspace_backup", import_args(R"({"version":1,"exportedAtMs":0})"));
    ASSERT_TRUE(empty.ok) << empty.body;
    EXPECT_EQ(empty.body,
              R"({"watchlists":0,"drawings":0,"plans":0,"journalEntries":0,"indicatorTemplates":0,)"
              R"("customIndicators":0,"drawingTemplates":0,"workspaceLayouts":0})");
    EXPECT_EQ(program.events(), kAnnounced);
}

TEST_F(WorkspaceBackupCommands, RefusedDocumentsWriteAndAnnounceNothing) {
    struct Case {
        std::string args;
        std::string text; // the whole text, or the start of an invalid-args text
    };
    // A valid group carried by several refused documents, so the zero row count at the end means
    // that it was held back, not that there was nothing to write.
    const std::string watchlist =
        R"("watchlists":[{"id":"wl","name":"W","sortOrder":0,"symbols":[],"updatedAtMs":1}])";
    // Version 2 decodes and is refused with a storage text, while the other documents fail as
    // arguments. A null section is refused, although a section left out is accepted as empty.
    const std::vector<Case> cases = {
        {import_args(fmt::format(R"({{"version":2,"exportedAtMs":5,{}}})", watchlist)),
         "invalid storage input: unsupported backup version 2"},
        {"{}", missing_key_message("import_workspace_backup", "payload")},
        {import_args(fmt::format(R"({{"exportedAtMs":5,{}}})", watchlist)),
         "invalid args `payload` for command `import_workspace_backup`: missing field `version`"},
        {import_args(R"({"version":1,"exportedAtMs":5,"watchlists":null})"),
         "invalid args `payload` for command `import_workspace_backup`"},
        {import_args(fmt::format(R"({{"version":1,"exportedAtMs":5,{},"plans":[{{"id":"p"}}]}})", watchlist)),
         "invalid args `payload` for command `import_workspace_backup`"},
    };
    for (const auto& c : cases) {
        const IpcReply reply = program.call("import_workspace_backup", c.args);
        EXPECT_FALSE(reply.ok) << c.args;
        EXPECT_THAT(text_of(reply), ::testing::StartsWith(c.text)) << c.args;
    }
    // Checked once after the loop: the cases share one program, so an announcement or a row from
    // any of them would still show.
    EXPECT_TRUE(program.events().empty());
    EXPECT_EQ(one(program, "SELECT count(*) FROM watchlist_groups"), "0");
    const IpcReply flag = program.call("export_workspace_backup", R"({"includeSnapshots":"no"})");
    EXPECT_THAT(text_of(flag), ::testing::StartsWith("invalid args `includeSnapshots` for command "
                                                     "`export_workspace_backup`"));
}

TEST_F(WorkspaceBackupCommands, SnapshotsTravelUnlessTurnedOff) {
    ASSERT_TRUE(program.store().upsert_journal_entry(entry("j-1", 1, "data:image/png;base64,AAAA")));
    struct Case {
        const char* args;
        bool images;
    };
    // Covers the flag absent, true and false; absent means that images are included.
    for (const Case c : {Case{"{}", true}, Case{R"({"includeSnapshots":true})", true},
                         Case{R"({"includeSnapshots":false})", false}}) {
        const IpcReply reply = program.call("export_workspace_backup", c.args);
        ASSERT_TRUE(reply.ok) << reply.body;
        const auto doc = json::from_text<WorkspaceBackupPayload>(reply.body).value();
        ASSERT_EQ(doc.journal_entries.size(), 1u);
        EXPECT_EQ(doc.journal_entries[0].snapshot_data_url.has_value(), c.images) << c.args;
        // With images off the member stays in the document as an explicit null instead of being
        // left out.
        EXPECT_EQ(reply.body.find(R"("snapshotDataUrl":null)") != std::string::npos, !c.images) << c.args;
    }
}

TEST_F(WorkspaceBackupCommands, AnImportFailingPartWayStillFollowsUpThenRejects) {
    // A stored plan that no longer reads: the import meets it after writing the watchlists.
    ASSERT_TRUE(
        program.store().save_plan(plantest::plan({.id = "broken", .enabled = false}), std::nullopt, false));
    // Written by raw SQL because the store is given a whole plan and serves no broken text. A lone
    // brace is not valid JSON.
    program.run_sql("UPDATE trade_plans SET plan_json = '{' WHERE id = 'broken'");
    // Keeps the store's own error, so the replies below are compared with it and not with a copied
    // text.
    const auto unreadable = program.store().plans();
    ASSERT_FALSE(unreadable);

    WorkspaceBackupPayload doc;
    // The watchlist is written before the plans and the custom indicator after them, so the two
    // show where the import stopped.
    doc.watchlists = {{"wl", "W", 0, {}, 1}};
    doc.plans = {plantest::plan({.id = "p1"})};
    doc.custom_indicators = {{"f1", "F", "", "MAIN", "A : C;", "", 1}};
    const IpcReply reply = program.call("import_workspace_backup", import_args(json::to_text(doc)));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(text_of(reply), unreadable.error().message());
    // The windows reload what is stored now; the listing that failed the import fails the
    // monitor's reload too, which leaves it as it was.
    EXPECT_EQ(program.events(), kAnnounced);
    EXPECT_TRUE(PlanMonitorPeer::keys(*program.env.monitor).empty());
    // What was written before the failure stays: the import is not rolled back as a whole.
    EXPECT_EQ(one(program, "SELECT count(*) FROM watchlist_groups WHERE id = 'wl'"), "1");
    EXPECT_EQ(one(program, "SELECT count(*) FROM custom_indicators"), "0");

    // The export meets the same row and makes no document.
    const IpcReply exported = program.call("export_workspace_backup", "{}");
    EXPECT_FALSE(exported.ok);
    EXPECT_EQ(text_of(exported), unreadable.error().message());

    // Once the row is gone, the same document imports and its plan is watched.
    program.run_sql("DELETE FROM trade_plans WHERE id = 'broken'");
    // The watchlist from the failed attempt is still stored, so this also shows that importing
    // over an existing group succeeds.
    EXPECT_EQ(summary_of(program.call("import_workspace_backup", import_args(json::to_text(doc)))).plans, 1u);
    EXPECT_EQ(PlanMonitorPeer::keys(*program.env.monitor).size(), 1u);
    // Exactly three events since the last check, so the failed export in between announced
    // nothing.
    EXPECT_EQ(program.events(), kAnnounced);
}

TEST_F(WorkspaceBackupCommands, WithoutTheStoreOrMonitorTheCommandsSayWhatIsMissing) {
    test_support::RecordingPlatform bare;
    // Borrows only the executor from the fixture's program; its store and monitor are not handed
    // over.
    Dispatcher dispatcher(bare.view(), nullptr, program.env.runtime.executor());
    register_core_commands(dispatcher);
    const IpcReply exported = dispatchtest::start(dispatcher, "export_workspace_backup", "{}")->wait();
    EXPECT_EQ(text_of(exported), state_not_managed_message("export_workspace_backup", "store"));
    const IpcReply imported = dispatchtest::start(dispatcher, "import_workspace_backup",
                                                  import_args(R"({"version":1,"exportedAtMs":0})"))
                                  ->wait();
    // Only the refusal is checked for the import, not which missing part its text names.
    EXPECT_FALSE(imported.ok);
    EXPECT_TRUE(bare.events().empty());
}

} // namespace
} // namespace nuvor_desktop::workspace_backup_test
