// Named indicator set-ups of the interface, stored as given.

#include "kx_storage/sqlite_store.hpp"
#include "store_core.hpp"

namespace kx_storage {

StorageResult<std::vector<IndicatorTemplateRecord>> SqliteStore::load_indicator_templates() {
    return with_lock(
        *core_, [&](db::Connection& conn) -> StorageResult<std::vector<IndicatorTemplateRecord>> {
            auto stmt = conn.cached("SELECT id, name, payload_json, updated_at_ms FROM indicator_templates "
                                    "ORDER BY updated_at_ms DESC");
            if (!stmt) {
                return tl::make_unexpected(std::move(stmt.error()));
            }
            std::vector<IndicatorTemplateRecord> records;
            for (;;) {
                auto row = stmt->step();
                if (!row) {
                    return tl::make_unexpected(std::move(row.error()));
                }
                if (!*row) {
                    return records;
                }
                records.push_back(
                    IndicatorTemplateRecord{stmt->text(0), stmt->text(1), stmt->text(2), stmt->int64(3)});
            }
        });
}

StorageResult<void> SqliteStore::upsert_indicator_template(const IndicatorTemplateRecord& record) {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        auto stmt =
            conn.prepare("INSERT INTO indicator_templates (id, name, payload_json, updated_at_ms) "
                         "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
                         "payload_json = excluded.payload_json, updated_at_ms = excluded.updated_at_ms");
        if (!stmt) {
            return tl::make_unexpected(std::move(stmt.error()));
        }
        KX_TRY(stmt->bind_all(record.id, record.name, record.payload_json, record.updated_at_ms));
        return stmt->run();
    });
}

StorageResult<void> SqliteStore::delete_indicator_template(std::string_view id) {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        auto stmt = conn.prepare("DELETE FROM indicator_templates WHERE id = ?1");
        if (!stmt) {
            return tl::make_unexpected(std::move(stmt.error()));
        }
        KX_TRY(stmt->bind(1, id));
        return stmt->run();
    });
}

} // namespace kx_storage
