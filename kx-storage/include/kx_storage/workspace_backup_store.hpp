#pragma once

// The workspace backup: one JSON document that carries the user's watchlists, drawings, trade
// plans, recent journal, templates, custom indicators and layouts from one database to another.
// Credentials (provider settings, saved endpoints, push channels), application settings, images,
// signal history, coverage, plan runtime state and cached market data never travel in it.

#include <cstdint>
#include <optional>
#include <vector>

#include "kx_model/drawing_object.hpp"
#include "kx_model/json.hpp"
#include "kx_model/workspace.hpp"
#include "kx_rules/trade_plan.hpp"
#include "kx_storage/custom_indicator_store.hpp"
#include "kx_storage/drawing_assets_store.hpp"
#include "kx_storage/error.hpp"
#include "kx_storage/indicator_templates_store.hpp"
#include "kx_storage/journal_store.hpp"

namespace kx_storage {

// The only document version this program writes and reads.
inline constexpr std::uint32_t kWorkspaceBackupVersion = 1;
// The journal entries an export carries at most: the newest by opening time.
inline constexpr std::uint64_t kBackupJournalEntries = 500;

// JSON: {"version","exportedAtMs","secretsExcluded","watchlists","drawings","plans",
// "journalEntries","indicatorTemplates","customIndicators","drawingTemplates","workspaceLayouts",
// "frontendPrefs"}, written in that order, "frontendPrefs" only when present. Reading needs
// "version" and "exportedAtMs"; a missing "secretsExcluded" is true, a missing section empty (a
// null section is refused), a null "frontendPrefs" absent; other keys are skipped. Every element
// is read by its record's own reader, and one that fails refuses the whole document.
struct WorkspaceBackupPayload {
    std::uint32_t version = kWorkspaceBackupVersion;
    std::int64_t exported_at_ms = 0;
    bool secrets_excluded = true;
    std::vector<kx_model::WatchlistGroup> watchlists;
    std::vector<kx_model::DrawingObject> drawings;
    std::vector<kx_rules::TradePlan> plans;
    std::vector<JournalEntryRecord> journal_entries;
    std::vector<IndicatorTemplateRecord> indicator_templates;
    std::vector<CustomIndicatorRecord> custom_indicators;
    std::vector<DrawingTemplateRecord> drawing_templates;
    std::vector<kx_model::WorkspaceLayoutRecord> workspace_layouts;
    // The interface's own preferences; the core never sets them and ignores them on import.
    std::optional<kx_model::json::Value> frontend_prefs;
};

// What an import stored: per section, the elements whose write succeeded. JSON: the eight counts
// under the section keys of the document, in its order.
struct WorkspaceBackupSummary {
    std::uint64_t watchlists = 0;
    std::uint64_t drawings = 0;
    std::uint64_t plans = 0;
    std::uint64_t journal_entries = 0;
    std::uint64_t indicator_templates = 0;
    std::uint64_t custom_indicators = 0;
    std::uint64_t drawing_templates = 0;
    std::uint64_t workspace_layouts = 0;

    friend bool operator==(const WorkspaceBackupSummary&, const WorkspaceBackupSummary&) = default;
};

// The backup's export and import. Both are synchronous and may block on the database; neither
// holds the store's lock across sections, so each read or write is atomic by itself only.
class WorkspaceBackupStore {
public:
    virtual ~WorkspaceBackupStore() = default;

    // Every stored drawing that reads, by symbol, then by the time of its last write. Rows that do
    // not read are skipped silently; a step that fails ends the list with the drawings read so far.
    virtual StorageResult<std::vector<kx_model::DrawingObject>> load_all_drawings() = 0;
    // The eight sections as their listings give them, each plan without its runtime state, the
    // newest kBackupJournalEntries journal entries (their images cleared unless
    // `include_snapshots`), stamped version 1 and now. The first listing that fails fails the
    // export.
    virtual StorageResult<WorkspaceBackupPayload> export_workspace_backup(bool include_snapshots) = 0;
    // Writes the sections element by element through the ordinary stores, in document order:
    // watchlists, drawings (restores), plans (restarted, each replacing the revision stored before
    // the plans section began), journal entries, indicator templates, custom indicators (only
    // formulas that compile within the formula language's limits), drawing templates, layouts. An
    // element that its store refuses is skipped and not counted. A version other than 1 fails
    // before anything is written; a failure to read the stored plans fails the import with the
    // watchlists and drawings already written.
    virtual StorageResult<WorkspaceBackupSummary>
    import_workspace_backup(const WorkspaceBackupPayload& document) = 0;
};

} // namespace kx_storage

template <>
struct kx_model::json::Codec<kx_storage::WorkspaceBackupPayload>
    : kx_model::json::DeclaredCodec<kx_storage::WorkspaceBackupPayload> {};
extern template struct kx_model::json::DeclaredCodec<kx_storage::WorkspaceBackupPayload>;
template <>
struct kx_model::json::Codec<kx_storage::WorkspaceBackupSummary>
    : kx_model::json::DeclaredCodec<kx_storage::WorkspaceBackupSummary> {};
extern template struct kx_model::json::DeclaredCodec<kx_storage::WorkspaceBackupSummary>;
