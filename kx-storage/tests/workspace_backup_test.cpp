// The workspace backup over real database files: a full workspace carried to a fresh database
// through the document's text, the document's reading rules, the import's per-element refusals
// and revisions, the journal's bounds and images, and the failures that end an export or an
// import part-way.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kx_math/formula/compile.hpp"
#include "kx_storage/workspace_backup_store.hpp"
#include "plan_fixture.hpp"

namespace kx_storage::testing::backup_test {
namespace {

namespace json = kx_model::json;
using kx_model::DrawingObject;

// Uses the unit of exported_at_ms, so that one reading before an export and one after it enclose
// the document's time.
std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The document of a text that must read.
WorkspaceBackupPayload document(const std::string& text) {
    // The check is an EXPECT because ASSERT needs a function that returns void. After a failure
    // the caller goes on with an empty payload.
    auto doc = json::from_text<WorkspaceBackupPayload>(text);
    EXPECT_TRUE(doc) << doc.error().to_string();
    return doc.value_or(WorkspaceBackupPayload{});
}

// The counts in section order.
std::vector<std::uint64_t> counts(const WorkspaceBackupSummary& s) {
    return {s.watchlists,
            s.drawings,
            s.plans,
            s.journal_entries,
            s.indicator_templates,
            s.custom_indicators,
            s.drawing_templates,
            s.workspace_layouts};
}

// Adds a second database to the plan fixture. Tests about carrying a document elsewhere import
// into fresh(); tests about rows that already exist, or that inspect tables with raw(), import
// into store().
class WorkspaceBackupTest : public PlanStoreTest {
protected:
    // A second, empty database to import into.
    SqliteStore& fresh() {
        // Opened on the first call and then reused, so an import and the export that checks it
        // meet the same database. A test that never asks for it opens none.
        if (!fresh_) {
            auto opened = SqliteStore::open_file(fresh_dir_ / "nuvor.sqlite");
            EXPECT_TRUE(opened) << opened.error().message();
            fresh_ = opened.value_or(nullptr);
        }
        return *fresh_;
    }

    // Two anchors make the trend line acceptable to the store; a test that needs a refused drawing
    // clears them. The revision is a parameter because imports are decided by it.
    static DrawingObject drawing(const std::string& id, const char* symbol, std::uint64_t revision = 1) {
        DrawingObject d;
        d.id = id;
        d.symbol_id = sym(symbol);
        d.kind = kx_model::DrawingKind::TrendLine;
        d.anchors = {{1000, 100.0, {}}, {2000, 101.0, {}}};
        d.style.color = "#38bdf8";
        d.style.line_width = 1.5f;
        d.revision = revision;
        return d;
    }

    // The entry names plan p1, which fill_workspace does not store: a journal entry can be saved
    // without its plan. The opening time decides the listing order, newest first.
    static JournalEntryRecord entry(const std::string& id, std::int64_t opened,
                                    std::optional<std::string> image = std::nullopt) {
        JournalEntryRecord e;
        e.id = id;
        e.plan_id = "p1";
        e.symbol = "US:NASDAQ:AAPL";
        e.timeframe = "1h";
        e.side = "LONG";
        e.plan_name = "Breakout";
        e.outcome = "OPEN";
        e.opened_at_ms = opened;
        e.snapshot_data_url = std::move(image);
        return e;
    }

    // The default source compiles, which an import requires. A caller that wants a refusal passes
    // another source or a malformed id.
    static CustomIndicatorRecord formula(const std::string& id, const std::string& source = "A : C;",
                                         std::int64_t at = 1'709'650'800'000) {
        return {id, "Name " + id, "", "MAIN", source, "", at};
    }

    // One or two of everything, in a store that saw the usual commands.
    void fill_workspace(SqliteStore& s) {
        // The list with order 2 is stored before the one with order 1, so an export in order of
        // saving would be noticed.
        ASSERT_TRUE(
            s.upsert_watchlist_group({"wl-b", "Second", 2, {sym("US:NASDAQ:MSFT")}, 1'709'650'800'000}));
        ASSERT_TRUE(s.upsert_watchlist_group(
            {"wl-a", "First", 1, {sym("US:NASDAQ:AAPL"), sym("CRYPTO:BINANCE:BTCUSDT")}, 1'709'650'800'000}));
        ASSERT_TRUE(s.save_drawing(drawing("d-msft", "US:NASDAQ:MSFT"), std::nullopt, false));
        ASSERT_TRUE(s.save_drawing(drawing("d-aapl-1", "US:NASDAQ:AAPL", 3), std::nullopt, false));
        ASSERT_TRUE(s.save_drawing(drawing("d-aapl-2", "US:NASDAQ:AAPL"), std::nullopt, false));
        // Saving stamps the clock's time, and quick saves could share a millisecond, so fixed
        // times are written over it. The statement goes to the database of store(), whatever store
        // was passed in, so this function has to be called with store().
        raw().exec("UPDATE drawings SET updated_at_ms = CASE id WHEN 'd-aapl-1' THEN 20 WHEN 'd-aapl-2' "
                   "THEN 10 ELSE 5 END");
        // Saved first, so it is listed last: plans come with the latest save in front.
        auto older = plan("p-old");
        older.name = "Older";
        ASSERT_TRUE(s.save_plan(older, std::nullopt, false));
        ASSERT_TRUE(s.save_plan(plan("p-new"), std::nullopt, false));
        // One entry has an image and the other has none, so both forms cross in the document.
        ASSERT_TRUE(s.upsert_journal_entry(entry("j1", 100, "data:image/png;base64,AAAA")));
        ASSERT_TRUE(s.upsert_journal_entry(entry("j2", 200)));
        ASSERT_TRUE(s.upsert_indicator_template({"t1", "EMA", R"([{"kind":"EMA"}])", 10}));
        ASSERT_TRUE(s.upsert_indicator_template({"t2", "RSI", R"([{"kind":"RSI"}])", 20}));
        ASSERT_TRUE(s.upsert_custom_indicator(formula("f1")));
        ASSERT_TRUE(s.upsert_custom_indicator(formula("f2", "B : O;", 1'709'650'900'000)));
        ASSERT_TRUE(s.upsert_drawing_template("TrendLine", "bold", R"({"lineWidth":3})"));
        ASSERT_TRUE(s.upsert_drawing_template("Fib", "", R"({})"));
        // The active layout has the older time, which shows that being active counts before being
        // recent.
        ASSERT_TRUE(s.upsert_workspace_layout({"l1", "Trading", true, R"({"tabs":[]})", 1'709'650'800'000}));
        ASSERT_TRUE(
            s.upsert_workspace_layout({"l2", "Research", false, R"({"tabs":[1]})", 1'709'650'900'000}));
    }

private:
    // Members are destroyed in reverse order, so the store is let go before the directory that
    // holds its file. Keep this order.
    TempDir fresh_dir_;
    std::shared_ptr<SqliteStore> fresh_;
};

TEST_F(WorkspaceBackupTest, AWorkspaceCrossesToAFreshDatabaseThroughItsText) {
    fill_workspace(store());
    const std::int64_t before = wall_ms();
    auto exported = store().export_workspace_backup(true);
    ASSERT_TRUE(exported) << exported.error().message();
    EXPECT_GE(exported->exported_at_ms, before);
    EXPECT_LE(exported->exported_at_ms, wall_ms());
    EXPECT_EQ(exported->version, 1u);
    EXPECT_TRUE(exported->secrets_excluded);
    EXPECT_FALSE(exported->frontend_prefs);

    // Each section in its listing's order.
    auto ids = [](const auto& list, auto id_of) {
        // The caller says what identifies an element, since drawing templates are compared by kind
        // and not by id.
        std::vector<std::string> out;
        for (const auto& e : list)
            out.push_back(id_of(e));
        return out;
    };
    const auto by_id = [](const auto& e) { return e.id; };
    EXPECT_EQ(ids(exported->watchlists, by_id), (std::vector<std::string>{"wl-a", "wl-b"}));
    // The symbol comes first, then the time with the oldest in front: the AAPL drawings at 10 and
    // 20 precede the MSFT one, although its time is 5.
    EXPECT_EQ(ids(exported->drawings, by_id), (std::vector<std::string>{"d-aapl-2", "d-aapl-1", "d-msft"}));
    EXPECT_EQ(ids(exported->plans, by_id), (std::vector<std::string>{"p-new", "p-old"}));
    EXPECT_EQ(ids(exported->journal_entries, by_id), (std::vector<std::string>{"j2", "j1"}));
    EXPECT_EQ(exported->journal_entries[1].snapshot_data_url, "data:image/png;base64,AAAA");
    EXPECT_EQ(ids(exported->indicator_templates, by_id), (std::vector<std::string>{"t2", "t1"}));
    EXPECT_EQ(ids(exported->custom_indicators, by_id), (std::vector<std::string>{"f2", "f1"}));
    EXPECT_EQ(ids(exported->drawing_templates, [](const auto& t) { return t.kind; }),
              (std::vector<std::string>{"Fib", "TrendLine"}));
    EXPECT_EQ(ids(exported->workspace_layouts, by_id), (std::vector<std::string>{"l1", "l2"}));

    const std::string text = json::to_text(*exported);
    // Unset preferences are left out of the text; they are not written as null.
    EXPECT_EQ(text.find("frontendPrefs"), std::string::npos);
    // The import gets the document read back from its text and not the exported object, so a field
    // lost in writing or reading would show in the comparisons below.
    const auto summary = fresh().import_workspace_backup(document(text));
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(counts(*summary), (std::vector<std::uint64_t>{2, 3, 2, 2, 2, 2, 2, 2}));

    auto again = fresh().export_workspace_backup(true);
    ASSERT_TRUE(again) << again.error().message();
    // These four sections must match without sorting, in their order as well as their content.
    EXPECT_EQ(again->watchlists, exported->watchlists);
    EXPECT_EQ(again->indicator_templates, exported->indicator_templates);
    EXPECT_EQ(again->custom_indicators, exported->custom_indicators);
    EXPECT_EQ(again->workspace_layouts, exported->workspace_layouts);
    // Drawings and journal entries are stamped by the write; their content crosses unchanged.
    auto sorted = [](auto list) {
        // The list is taken by value, so sorting leaves the exported document as it was.
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        return list;
    };
    EXPECT_EQ(sorted(again->drawings), sorted(exported->drawings));
    // The plans are saved in document order, so the one listed first is now the oldest save.
    EXPECT_EQ(sorted(again->plans), sorted(exported->plans));
    ASSERT_EQ(again->journal_entries.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        auto stamped = exported->journal_entries[i];
        // Only the stamped time is copied over, so each remaining field still has to match. No
        // sorting is needed, because the order follows the opening times, which the import keeps.
        stamped.updated_at_ms = again->journal_entries[i].updated_at_ms;
        EXPECT_EQ(again->journal_entries[i], stamped);
    }
    ASSERT_EQ(again->drawing_templates.size(), 2u);
    // The import saved Fib before TrendLine, the reverse of the first database, and TrendLine is
    // still second: the order does not depend on which was saved first.
    EXPECT_EQ(again->drawing_templates[1].payload_json, R"({"lineWidth":3})");
}

TEST_F(WorkspaceBackupTest, AnEmptyDatabaseExportsEightEmptySections) {
    auto exported = store().export_workspace_backup(false);
    ASSERT_TRUE(exported) << exported.error().message();
    // Comparing the whole text fixes the field names, their order and that an empty section is
    // written as []. The time is taken from the export itself, and the doubled braces stand for
    // single ones in the format string.
    EXPECT_EQ(json::to_text(*exported),
              fmt::format(R"({{"version":1,"exportedAtMs":{},"secretsExcluded":true,"watchlists":[],)"
                          R"("drawings":[],"plans":[],"journalEntries":[],"indicatorTemplates":[],)"
                          R"("customIndicators":[],"drawingTemplates":[],"workspaceLayouts":[]}})",
                          exported->exported_at_ms));
}

TEST_F(WorkspaceBackupTest, TheDocumentIsReadWholeOrRefused) {
    struct Case {
        std::string text;
        std::string error; // empty: the document reads
    };
    // A missing section reads as empty and an unknown field is ignored. Null is accepted for the
    // preferences but not for a section or an element. One plan without its fields refuses the
    // whole text, whereas the import skips an element it cannot accept.
    const std::vector<Case> cases = {
        {R"({"version":1,"exportedAtMs":5})", ""},
        {R"({"version":1,"exportedAtMs":5,"watchlists":[],"unknown":{"x":[1]},"frontendPrefs":null})", ""},
        {R"({"exportedAtMs":5})", "missing field `version`"},
        {R"({"version":1})", "missing field `exportedAtMs`"},
        {R"({"version":-1,"exportedAtMs":5})", "invalid value"},
        {R"({"version":1,"exportedAtMs":5,"watchlists":null})", "invalid type: null"},
        {R"({"version":1,"exportedAtMs":5,"secretsExcluded":"yes"})", "invalid type"},
        {R"({"version":1,"exportedAtMs":5,"plans":[{"id":"p"}]})", "missing field"},
        {R"({"version":1,"exportedAtMs":5,"customIndicators":[null]})", "invalid type: null"},
        {R"([1,5])", "invalid type: sequence"},
    };
    for (const auto& c : cases) {
        auto doc = json::from_text<WorkspaceBackupPayload>(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(doc) << c.text << ": " << doc.error().to_string();
            // Neither accepted text names this field, so true is its default.
            EXPECT_TRUE(doc->secrets_excluded) << c.text;
            EXPECT_FALSE(doc->frontend_prefs) << c.text;
            EXPECT_TRUE(doc->watchlists.empty() && doc->plans.empty()) << c.text;
        } else {
            ASSERT_FALSE(doc) << c.text;
            // Only a part of the message is looked for, so further detail around it does not
            // matter.
            EXPECT_NE(doc.error().to_string().find(c.error), std::string::npos)
                << c.text << ": " << doc.error().to_string();
        }
    }
    // The interface's preferences travel through whatever they hold, and are written back last.
    auto with_prefs = document(R"({"version":1,"exportedAtMs":5,"secretsExcluded":false,)"
                               R"("frontendPrefs":{"theme":"dark","n":[1,2]}})");
    EXPECT_FALSE(with_prefs.secrets_excluded);
    ASSERT_TRUE(with_prefs.frontend_prefs);
    const std::string text = json::to_text(with_prefs);
    // The pattern runs from the last section to the closing brace, so nothing can follow the
    // preferences. It also shows that "theme" stays ahead of "n": the keys are not sorted.
    EXPECT_NE(text.find(R"("workspaceLayouts":[],"frontendPrefs":{"theme":"dark","n":[1,2]}})"),
              std::string::npos)
        << text;
}

TEST_F(WorkspaceBackupTest, AnotherVersionStoresNothingAndAnEmptyDocumentCountsZeros) {
    // Reading accepts any version that is a valid number, as here; it is the import that refuses
    // 2.
    auto doc = document(R"({"version":2,"exportedAtMs":5})");
    // The added elements would be acceptable in a version 1 document. Finding none of them
    // afterwards shows that the version is checked before the first write.
    doc.watchlists.push_back({"wl", "W", 0, {sym("US:NASDAQ:AAPL")}, 1});
    doc.plans.push_back(plan("p1"));
    doc.custom_indicators.push_back(formula("f1"));
    auto refused = fresh().import_workspace_backup(doc);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid storage input: unsupported backup version 2");
    auto nothing = fresh().export_workspace_backup(true);
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->watchlists.empty() && nothing->plans.empty() && nothing->custom_indicators.empty());

    auto empty = fresh().import_workspace_backup(document(R"({"version":1,"exportedAtMs":5})"));
    ASSERT_TRUE(empty) << empty.error().message();
    // The parentheses matter: this is eight zeros, where braces would make a list of 8 and 0.
    EXPECT_EQ(counts(*empty), std::vector<std::uint64_t>(8, 0));
}

TEST_F(WorkspaceBackupTest, ImportedPlansReplaceTheStoredOnesAndStartOver) {
    add(plan("p1"));
    // Moves the stored plan on to MANAGING, so that the import has progress to reset.
    commit("p1", managing());
    ASSERT_EQ(row("p1").substr(0, 8), "MANAGING");
    const std::int64_t stored_revision = record("p1").revision;

    auto replaced = plan("p1");
    replaced.name = "Replaced";
    auto invalid = plan("p-invalid");
    invalid.initial_qty = 0;
    // Two plans share an id within one document. The first is stored and the second is skipped, so
    // it does not overwrite the first.
    auto first = plan("p-dup");
    first.name = "First";
    auto second = plan("p-dup");
    second.name = "Second";
    WorkspaceBackupPayload doc;
    doc.plans = {replaced, invalid, first, second, plan("p-new")};
    const auto summary = store().import_workspace_backup(doc);
    ASSERT_TRUE(summary) << summary.error().message();
    // Counted are p1, the first p-dup and p-new. The plan with a quantity of 0 and the second
    // p-dup are not.
    EXPECT_EQ(summary->plans, 3u);

    EXPECT_EQ(record("p1").plan.name, "Replaced");
    // The state starts over but the revision does not: it goes on from the stored one, so a
    // revision read before the import no longer matches.
    EXPECT_GT(record("p1").revision, stored_revision);
    // Seven letters and the separator make up the eight characters, so the whole state is
    // compared.
    EXPECT_EQ(row("p1").substr(0, 8), "WAITING|");
    EXPECT_EQ(record("p-dup").plan.name, "First");
    EXPECT_EQ(raw().one("SELECT count(*) FROM trade_plans"), "3");
}

TEST_F(WorkspaceBackupTest, RefusedElementsAreSkippedAndTheRestStored) {
    WorkspaceBackupPayload doc;
    doc.watchlists = {{" ", "Blank id", 0, {}, 1}, {"wl", "W", 0, {}, 1}};
    doc.drawings = {drawing("ok", "US:NASDAQ:AAPL"), drawing("bad", "US:NASDAQ:AAPL")};
    doc.drawings[1].anchors.clear();
    // Three of the four are refused: an id with a space and an exclamation mark, a source that
    // does not compile, and a source that is too long. The last is a correct formula followed by
    // as many spaces as the limit has bytes, so it is over by the 6 bytes of the formula and only
    // its size counts against it.
    doc.custom_indicators = {formula("bad id!"), formula("ok"), formula("broken", "A : ;"),
                             formula("huge", "A : C;" + std::string(kx_math::formula::kMaxSourceBytes, ' '))};
    doc.workspace_layouts = {{"l1", "One", false, "[1]", 1}, {"l2", "Two", false, "{}", 1}};
    const auto summary = store().import_workspace_backup(doc);
    ASSERT_TRUE(summary) << summary.error().message();
    // In section order: the watchlist "wl", the drawing "ok", the formula "ok" and the layout
    // "l2", whose payload is an object where that of "l1" is an array. Sections absent from the
    // document count 0.
    EXPECT_EQ(counts(*summary), (std::vector<std::uint64_t>{1, 1, 0, 0, 0, 1, 0, 1}));
    EXPECT_EQ(raw().one("SELECT group_concat(id) FROM custom_indicators"), "ok");
}

TEST_F(WorkspaceBackupTest, ADeletedDrawingComesBackOnlyAtANewerRevision) {
    ASSERT_TRUE(store().save_drawing(drawing("d1", "US:NASDAQ:AAPL", 4), std::nullopt, false));
    // The deletion is remembered with its revision, 4. Without that, any old document would bring
    // the drawing back.
    ASSERT_TRUE(store().delete_drawing("d1", std::nullopt));
    ASSERT_TRUE(store().save_drawing(drawing("d2", "US:NASDAQ:AAPL", 2), std::nullopt, false));
    WorkspaceBackupPayload doc;
    // An old copy of the deleted drawing, a newer one, an older revision of a stored drawing and
    // the stored one repeated.
    doc.drawings = {drawing("d1", "US:NASDAQ:AAPL", 4), drawing("d1", "US:NASDAQ:AAPL", 5),
                    drawing("d2", "US:NASDAQ:AAPL", 1), drawing("d2", "US:NASDAQ:AAPL", 2)};
    const auto summary = store().import_workspace_backup(doc);
    ASSERT_TRUE(summary) << summary.error().message();
    // The two are d1 at 5, which is above the deleted 4, and d2 at 2, which repeats the stored
    // revision and still counts as imported. d1 at 4 and d2 at 1 are skipped.
    EXPECT_EQ(summary->drawings, 2u);
    EXPECT_EQ(
        raw().one(
            "SELECT group_concat(r, ',') FROM (SELECT id || ':' || revision AS r FROM drawings ORDER BY id)"),
        "d1:5,d2:2");
}

TEST_F(WorkspaceBackupTest, TheJournalExportsItsNewest500WithImagesOnlyWhenAsked) {
    // Writes 800 rows in one statement, from e0001 to e0800. Row i is opened at i and its image
    // ends in i, so an id, its age and its image can be checked against each other.
    raw().exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 800) "
               "INSERT INTO plan_journal_entries (id, plan_id, symbol, timeframe, side, plan_name, outcome, "
               "opened_at_ms, updated_at_ms, snapshot_data_url) SELECT printf('e%04d', i), 'p1', 'S', '1h', "
               "'LONG', 'n', 'OPEN', i, 0, 'data:image/png;base64,' || i FROM n");
    auto with_images = store().export_workspace_backup(true);
    ASSERT_TRUE(with_images) << with_images.error().message();
    ASSERT_EQ(with_images->journal_entries.size(), 500u);
    EXPECT_EQ(with_images->journal_entries.front().id, "e0800");
    // The newest 500 of 800 run from 800 down to 301.
    EXPECT_EQ(with_images->journal_entries.back().id, "e0301");
    EXPECT_EQ(with_images->journal_entries.back().snapshot_data_url, "data:image/png;base64,301");

    auto without = store().export_workspace_backup(false);
    ASSERT_TRUE(without) << without.error().message();
    ASSERT_EQ(without->journal_entries.size(), 500u);
    const std::string text = json::to_text(*without);
    EXPECT_EQ(text.find("data:image"), std::string::npos);
    // The field stays in the text as null, so a reader cannot tell an image left out from one that
    // never existed.
    EXPECT_NE(text.find(R"("snapshotDataUrl":null)"), std::string::npos);

    // Imported back into the same database, the entries keep the images they have.
    const auto summary = store().import_workspace_backup(document(text));
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->journal_entries, 500u);
    // Null in the document does not clear a stored image: the 500 imported entries keep theirs,
    // and the 300 older ones were not in the document.
    EXPECT_EQ(raw().one("SELECT count(*) FROM plan_journal_entries WHERE snapshot_data_url LIKE 'data:%'"),
              "800");
}

TEST_F(WorkspaceBackupTest, TheLayoutImportedLastActiveStaysActive) {
    WorkspaceBackupPayload doc;
    // Both layouts claim the flag. They are stored in document order and each active one takes it
    // from the one before, so l2 ends up with it.
    doc.workspace_layouts = {{"l1", "One", true, "{}", 1}, {"l2", "Two", true, "{}", 2}};
    ASSERT_TRUE(store().import_workspace_backup(doc));
    EXPECT_EQ(raw().one("SELECT group_concat(id) FROM workspace_layouts WHERE is_active = 1"), "l2");
}

TEST_F(WorkspaceBackupTest, UnreadableRowsDropADrawingButFailAPlanListing) {
    ASSERT_TRUE(store().save_drawing(drawing("good", "US:NASDAQ:AAPL"), std::nullopt, false));
    ASSERT_TRUE(store().save_drawing(drawing("bad", "US:NASDAQ:AAPL"), std::nullopt, false));
    // An opening brace alone is not JSON, so the row is there but cannot be read.
    raw().exec("UPDATE drawings SET payload_json = '{' WHERE id = 'bad'");
    const auto drawings = store().load_all_drawings();
    ASSERT_TRUE(drawings) << drawings.error().message();
    ASSERT_EQ(drawings->size(), 1u);
    EXPECT_EQ(drawings->front().id, "good");

    add(plan("p1"));
    raw().exec("UPDATE trade_plans SET plan_json = '{' WHERE id = 'p1'");
    // The listing's own error is kept for comparison: the export and the import below must both
    // pass on the same message.
    const auto listing = store().plans();
    ASSERT_FALSE(listing);
    const auto exported = store().export_workspace_backup(true);
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error().message(), listing.error().message());

    // An import meets the same row after its watchlists and drawings: those stay written.
    WorkspaceBackupPayload doc;
    doc.watchlists = {{"wl", "W", 0, {}, 1}};
    doc.drawings = {drawing("new", "US:NASDAQ:MSFT")};
    doc.plans = {plan("p2")};
    doc.custom_indicators = {formula("f1")};
    // The sections are written one after another, without a transaction around the whole import.
    // Watchlists and drawings are done when the plans section fails on the stored p1, and the
    // custom indicators are never reached.
    const auto imported = store().import_workspace_backup(doc);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().message(), listing.error().message());
    EXPECT_EQ(raw().one("SELECT count(*) FROM watchlist_groups WHERE id = 'wl'"), "1");
    EXPECT_EQ(raw().one("SELECT count(*) FROM drawings WHERE id = 'new'"), "1");
    // The one row is the unreadable p1; p2 was not stored, although nothing is wrong with it.
    EXPECT_EQ(raw().one("SELECT count(*) FROM trade_plans"), "1");
    EXPECT_EQ(raw().one("SELECT count(*) FROM custom_indicators"), "0");
}

} // namespace
} // namespace kx_storage::testing::backup_test
