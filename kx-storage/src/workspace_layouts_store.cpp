// Saved workspace layouts, at most one of them active.

#include <string>

#include <fmt/format.h>

#include "kx_model/json.hpp"
#include "kx_model/text.hpp"
#include "kx_storage/clock.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "store_core.hpp"

namespace kx_storage {
namespace {

// Clears the flag on every row and leaves updated_at_ms alone. Both callers run it inside a
// transaction, so a failure in the write that follows brings the old active layout back.
db::Status deactivate_all(db::Connection& conn) {
    return conn.exec("UPDATE workspace_layouts SET is_active = 0");
}

} // namespace

StorageResult<std::vector<kx_model::WorkspaceLayoutRecord>> SqliteStore::load_workspace_layouts() {
    return with_lock(
        *core_, [&](db::Connection& conn) -> StorageResult<std::vector<kx_model::WorkspaceLayoutRecord>> {
            // The active layout comes first and the rest run from newest to oldest; rowid settles
            // equal times so the order stays stable.
            KX_TRY_ASSIGN(
                stmt,
                conn.cached("SELECT id, name, is_active, payload_json, updated_at_ms FROM workspace_layouts "
                            "ORDER BY is_active DESC, updated_at_ms DESC, rowid ASC"));
            // Columns are read by position, so the SELECT list and the record's field order must
            // change together.
            return stmt.collect([](const db::Stmt& row) {
                return kx_model::WorkspaceLayoutRecord{row.text(0), row.text(1), row.int64(2) != 0,
                                                       row.text(3), row.int64(4)};
            });
        });
}

StorageResult<void> SqliteStore::upsert_workspace_layout(const kx_model::WorkspaceLayoutRecord& layout) {
    // The trimmed forms are what is stored: " a " becomes "a". Activation and deletion bind the id
    // as given, so they need the trimmed form.
    const std::string_view id = kx_model::trim_unicode_space(layout.id);
    const std::string_view name = kx_model::trim_unicode_space(layout.name);
    if (id.empty() || name.empty())
        return invalid("workspace layout id and name must be non-empty");
    // Parsed only to check it; the original text is stored unchanged. A payload such as [1] is
    // valid JSON but is refused below because it is not an object.
    auto payload = kx_model::json::parse(layout.payload_json);
    if (!payload)
        return tl::make_unexpected(StorageError::serialization(payload.error().to_string()));
    if (!payload->is_object())
        return invalid("workspace layout payload must be a JSON object");
    return in_transaction(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        // Must run before the row is written, or it would clear the new flag too. Saving an
        // inactive layout skips it and leaves other rows alone, so saving the active one as
        // inactive leaves none active.
        if (layout.is_active)
            KX_TRY(deactivate_all(conn));
        // A time of 0 or below counts as not given and becomes the current time; 1 and above is
        // kept.
        const std::int64_t at = layout.updated_at_ms >= 1 ? layout.updated_at_ms : now_utc_ms();
        KX_TRY_ASSIGN(
            stmt,
            conn.prepare("INSERT INTO workspace_layouts (id, name, is_active, payload_json, updated_at_ms) "
                         "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(id) DO UPDATE SET "
                         "name = excluded.name, is_active = excluded.is_active, "
                         "payload_json = excluded.payload_json, updated_at_ms = excluded.updated_at_ms"));
        KX_TRY(stmt.bind_all(id, name, layout.is_active, layout.payload_json, at));
        return stmt.run();
    });
}

StorageResult<void> SqliteStore::set_active_workspace_layout(std::string_view id) {
    return in_transaction(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        // The existence check comes before any flag is cleared. Without it an unknown id would
        // deactivate every layout, and the UPDATE below would match no row and still succeed.
        KX_TRY_ASSIGN(count, conn.prepare("SELECT COUNT(*) FROM workspace_layouts WHERE id = ?1"));
        KX_TRY(count.bind(1, id));
        KX_TRY_ASSIGN(found, count.first([](const db::Stmt& row) { return row.int64(0); }));
        if (!found || *found == 0)
            return invalid(fmt::format("workspace layout '{}' does not exist", id));
        KX_TRY(deactivate_all(conn));
        KX_TRY_ASSIGN(
            stmt,
            conn.prepare("UPDATE workspace_layouts SET is_active = 1, updated_at_ms = ?1 WHERE id = ?2"));
        KX_TRY(stmt.bind_all(now_utc_ms(), id));
        return stmt.run();
    });
}

// An id with no row is a success, and deleting the active layout leaves none active. One statement
// is atomic by itself, so the lock is enough here.
StorageResult<void> SqliteStore::delete_workspace_layout(std::string_view id) {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        KX_TRY_ASSIGN(stmt, conn.prepare("DELETE FROM workspace_layouts WHERE id = ?1"));
        KX_TRY(stmt.bind(1, id));
        return stmt.run();
    });
}

} // namespace kx_storage
