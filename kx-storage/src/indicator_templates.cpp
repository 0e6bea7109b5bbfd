// Named indicator set-ups of the interface, stored as given.

#include "kx_storage/sqlite_store.hpp"
#include "store_core.hpp"

namespace kx_storage {

StorageResult<std::vector<IndicatorTemplateRecord>> SqliteStore::load_indicator_templates() {
    return with_lock(
        *core_, [&](db::Connection& conn) -> StorageResult<std::vector<IndicatorTemplateRecord>> {
            KX_TRY_ASSIGN(stmt,
                          conn.cached("SELECT id, name, payload_json, updated_at_ms FROM indicator_templates "
                                      "ORDER BY updated_at_ms DESC"));
            return stmt.collect([](const db::Stmt& row) {
                return IndicatorTemplateRecord{row.text(0), row.text(1), row.text(2), row.int64(3)};
            });
        });
}

StorageResult<void> SqliteStore::upsert_indicator_template(const IndicatorTemplateRecord& record) {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        KX_TRY_ASSIGN(
            stmt,
            conn.prepare("INSERT INTO indicator_templates (id, name, payload_json, updated_at_ms) "
                         "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
                         "payload_json = excluded.payload_json, updated_at_ms = excluded.updated_at_ms"));
        KX_TRY(stmt.bind_all(record.id, record.name, record.payload_json, record.updated_at_ms));
        return stmt.run();
    });
}

StorageResult<void> SqliteStore::delete_indicator_template(std::string_view id) {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        KX_TRY_ASSIGN(stmt, conn.prepare("DELETE FROM indicator_templates WHERE id = ?1"));
        KX_TRY(stmt.bind(1, id));
        return stmt.run();
    });
}

} // namespace kx_storage
