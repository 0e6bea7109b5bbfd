// The workspace backup: the document's codec, the full drawing listing, and the export and import
// built from the ordinary stores' own operations, each of which takes the store's lock by itself.

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kx_math/formula/compile.hpp"
#include "kx_model/json_define.hpp"
#include "kx_storage/clock.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "kx_storage/workspace_backup_store.hpp"
#include "store_core.hpp"

namespace kx_model::json {
namespace {

using kx_storage::WorkspaceBackupPayload;
using kx_storage::WorkspaceBackupSummary;

// Only version and exportedAtMs are plain members; each store section is marked optional and
// frontendPrefs is omitted when absent. The strings are the JSON keys of saved backups, so
// changing one means a document written under the old key no longer fills that member. Neither the
// export nor the import below touches frontend_prefs: the codec alone carries it.
constexpr Member<WorkspaceBackupPayload> backup_members[] = {
    field<&WorkspaceBackupPayload::version>("version"),
    field<&WorkspaceBackupPayload::exported_at_ms>("exportedAtMs"),
    field<&WorkspaceBackupPayload::secrets_excluded>("secretsExcluded").optional(),
    field<&WorkspaceBackupPayload::watchlists>("watchlists").optional(),
    field<&WorkspaceBackupPayload::drawings>("drawings").optional(),
    field<&WorkspaceBackupPayload::plans>("plans").optional(),
    field<&WorkspaceBackupPayload::journal_entries>("journalEntries").optional(),
    field<&WorkspaceBackupPayload::indicator_templates>("indicatorTemplates").optional(),
    field<&WorkspaceBackupPayload::custom_indicators>("customIndicators").optional(),
    field<&WorkspaceBackupPayload::drawing_templates>("drawingTemplates").optional(),
    field<&WorkspaceBackupPayload::workspace_layouts>("workspaceLayouts").optional(),
    field<&WorkspaceBackupPayload::frontend_prefs>("frontendPrefs").omit_if_absent(),
};
constexpr RecordDesc<WorkspaceBackupPayload> backup_desc{"WorkspaceBackupPayload", backup_members, false};

// One counter for each section the import writes, none of them optional, so a section that stored
// nothing still shows up as 0. A section added to the import needs its counter here as well as its
// entry in backup_members.
constexpr Member<WorkspaceBackupSummary> summary_members[] = {
    field<&WorkspaceBackupSummary::watchlists>("watchlists"),
    field<&WorkspaceBackupSummary::drawings>("drawings"),
    field<&WorkspaceBackupSummary::plans>("plans"),
    field<&WorkspaceBackupSummary::journal_entries>("journalEntries"),
    field<&WorkspaceBackupSummary::indicator_templates>("indicatorTemplates"),
    field<&WorkspaceBackupSummary::custom_indicators>("customIndicators"),
    field<&WorkspaceBackupSummary::drawing_templates>("drawingTemplates"),
    field<&WorkspaceBackupSummary::workspace_layouts>("workspaceLayouts"),
};
constexpr RecordDesc<WorkspaceBackupSummary> summary_desc{"WorkspaceBackupSummary", summary_members, false};

} // namespace

template <>
struct Definition<WorkspaceBackupPayload> : RecordCodec<WorkspaceBackupPayload, backup_desc> {};
// The explicit instantiation emits the codec's members into this translation unit. It has to
// follow the Definition specialisation, because a specialisation must be declared before anything
// uses it.
template struct DeclaredCodec<WorkspaceBackupPayload>;
template <>
struct Definition<WorkspaceBackupSummary> : RecordCodec<WorkspaceBackupSummary, summary_desc> {};
template struct DeclaredCodec<WorkspaceBackupSummary>;

} // namespace kx_model::json

namespace kx_storage {
namespace {

using kx_model::DrawingObject;

// Writes each element with `write` (a StorageResult call), counting those it accepted; a refused
// element is skipped.
template <class T, class Write>
std::uint64_t write_each(const std::vector<T>& elements, Write write) {
    // Counts accepted writes, not distinct rows: two layouts with the same id are both accepted
    // and add 2, although the second only overwrites the first.
    std::uint64_t stored = 0;
    for (const T& element : elements) {
        // The element's error is dropped here, so the caller learns of a refusal only from a count
        // lower than the section's length.
        if (write(element))
            ++stored;
    }
    return stored;
}

// Whether a formula stays within the formula language: the editor's save refuses any other, so an
// import may not plant one either.
bool formula_compiles(const CustomIndicatorRecord& record) {
    // The compiled formula is thrown away; only whether compilation succeeded matters, and the
    // source text is what gets stored.
    return kx_math::formula::compile_formula(record.source).has_value();
}

} // namespace

// Reads drawings of all symbols under one hold of the lock. A row that is not text or does not
// parse as a drawing is left out instead of failing the listing, so one damaged drawing cannot
// block a whole backup.
StorageResult<std::vector<DrawingObject>> SqliteStore::load_all_drawings() {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::vector<DrawingObject>> {
        KX_TRY_ASSIGN(stmt, conn.cached("SELECT payload_json FROM drawings ORDER BY symbol_id ASC, "
                                        "updated_at_ms ASC"));
        std::vector<DrawingObject> out;
        for (;;) {
            auto ready = stmt.step();
            if (!ready || !*ready)
                break; // a failed step keeps what was read so far
            // The type is tested before the text is fetched because sqlite3_column_text converts a
            // number or blob in place, after which the original type can no longer be told.
            if (stmt.column_type(0) != SQLITE_TEXT)
                continue;
            // The pointer belongs to SQLite and stays valid only until the statement steps again,
            // so the text is parsed within this round of the loop.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.raw(), 0));
            // The byte count is asked for after the text, so that it measures the UTF-8 form just
            // fetched.
            const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt.raw(), 0));
            auto drawing = kx_model::json::from_text<DrawingObject>(std::string_view(text ? text : "", size));
            if (drawing)
                out.push_back(std::move(*drawing));
        }
        return out;
    });
}

// Loads the sections one after another, and the first load that fails ends the export with its
// error, so a caller never receives a document with a section silently missing for that reason.
StorageResult<WorkspaceBackupPayload> SqliteStore::export_workspace_backup(bool include_snapshots) {
    WorkspaceBackupPayload doc;
    KX_TRY_ASSIGN(watchlists, load_watchlist_groups());
    doc.watchlists = std::move(watchlists);
    KX_TRY_ASSIGN(drawings, load_all_drawings());
    doc.drawings = std::move(drawings);
    // Only the plan is moved out of each record. The revision stays behind, since it belongs to
    // this store; an import looks up the revisions of the store it writes to.
    KX_TRY_ASSIGN(records, plans());
    doc.plans.reserve(records.size());
    for (auto& record : records)
        doc.plans.push_back(std::move(record.plan));
    // The journal is capped at kBackupJournalEntries, so entries beyond that number are not in the
    // document.
    KX_TRY_ASSIGN(journal, list_journal_entries(kBackupJournalEntries));
    doc.journal_entries = std::move(journal);
    // Snapshots are cleared from the loaded copies only; the stored entries keep theirs.
    if (!include_snapshots) {
        for (auto& entry : doc.journal_entries)
            entry.snapshot_data_url.reset();
    }
    KX_TRY_ASSIGN(indicator_templates, load_indicator_templates());
    doc.indicator_templates = std::move(indicator_templates);
    KX_TRY_ASSIGN(custom_indicators, list_custom_indicators());
    doc.custom_indicators = std::move(custom_indicators);
    KX_TRY_ASSIGN(drawing_templates, load_drawing_templates());
    doc.drawing_templates = std::move(drawing_templates);
    KX_TRY_ASSIGN(layouts, load_workspace_layouts());
    doc.workspace_layouts = std::move(layouts);
    // The import accepts exactly this constant, so raising it makes the import refuse documents
    // written before.
    doc.version = kWorkspaceBackupVersion;
    doc.exported_at_ms = now_utc_ms();
    doc.secrets_excluded = true;
    return doc;
}

StorageResult<WorkspaceBackupSummary>
SqliteStore::import_workspace_backup(const WorkspaceBackupPayload& doc) {
    // Checked ahead of the first write, so an unsupported document leaves the store untouched. The
    // test is for equality: older versions are refused just like newer ones.
    if (doc.version != kWorkspaceBackupVersion)
        return tl::make_unexpected(
            StorageError::invalid_input(fmt::format("unsupported backup version {}", doc.version)));
    // The import merges into what is stored and deletes nothing itself. The sections are written
    // in turn without a transaction around them, so those already written stay if plans() fails
    // further down.
    WorkspaceBackupSummary summary;
    summary.watchlists = write_each(doc.watchlists, [&](const auto& g) { return upsert_watchlist_group(g); });
    summary.drawings =
        write_each(doc.drawings, [&](const auto& d) { return save_drawing(d, std::nullopt, true); });

    // Each imported plan replaces the revision stored before this section began; a second plan of
    // the same id then names a replaced revision and is refused.
    KX_TRY_ASSIGN(stored, plans());
    // Filled once and not updated while plans are written, which is what makes a repeated id name
    // an outdated revision.
    std::map<std::string, std::uint64_t, std::less<>> revisions;
    for (const auto& record : stored)
        revisions.emplace(record.plan.id, static_cast<std::uint64_t>(record.revision));
    summary.plans = write_each(doc.plans, [&](const kx_rules::TradePlan& plan) {
        const auto it = revisions.find(plan.id);
        // A plan stored at revision 3 is saved expecting 3; a plan whose id is not stored is saved
        // with no expected revision at all.
        const auto expected = it == revisions.end() ? std::nullopt : std::optional(it->second);
        return save_plan(plan, expected, true);
    });

    summary.journal_entries =
        write_each(doc.journal_entries, [&](const auto& e) { return upsert_journal_entry(e); });
    summary.indicator_templates =
        write_each(doc.indicator_templates, [&](const auto& t) { return upsert_indicator_template(t); });
    // An indicator whose formula does not compile never reaches the store and is not counted. The
    // has_value() gives both branches of the conditional the type bool.
    summary.custom_indicators = write_each(doc.custom_indicators, [&](const CustomIndicatorRecord& r) {
        return formula_compiles(r) ? upsert_custom_indicator(r).has_value() : false;
    });
    // The record's updated_at_ms is not passed on, so the time in the document does not reach the
    // stored template.
    summary.drawing_templates = write_each(doc.drawing_templates, [&](const DrawingTemplateRecord& t) {
        return upsert_drawing_template(t.kind, t.name, t.payload_json);
    });
    // Each accepted active layout clears the flag on the others, so if a document marks several as
    // active, the last accepted one stays active. If it marks none, a stored active layout keeps
    // its flag unless the document holds that same id.
    summary.workspace_layouts =
        write_each(doc.workspace_layouts, [&](const auto& l) { return upsert_workspace_layout(l); });
    return summary;
}

} // namespace kx_storage
