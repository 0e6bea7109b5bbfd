// Application settings: text values under text keys, such as the network proxy URL.

#include <string>

#include "kx_model/text.hpp"
#include "kx_storage/clock.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "store_core.hpp"

namespace kx_storage {

StorageResult<std::optional<std::string>> SqliteStore::get_app_setting(std::string_view key) {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::optional<std::string>> {
        KX_TRY_ASSIGN(stmt, conn.prepare("SELECT value FROM app_settings WHERE key = ?1"));
        KX_TRY(stmt.bind_all(key));
        KX_TRY_ASSIGN(row, stmt.step());
        if (!row) {
            return std::optional<std::string>{};
        }
        return std::optional<std::string>{stmt.text(0)};
    });
}

StorageResult<void> SqliteStore::set_app_setting(std::string_view key,
                                                 const std::optional<std::string>& value) {
    const std::string_view trimmed_key = kx_model::trim_unicode_space(key);
    if (trimmed_key.empty()) {
        return tl::make_unexpected(StorageError::invalid_input("setting key is required"));
    }
    const std::string_view trimmed_value = value ? kx_model::trim_unicode_space(*value) : std::string_view{};
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        if (trimmed_value.empty()) {
            KX_TRY_ASSIGN(stmt, conn.prepare("DELETE FROM app_settings WHERE key = ?1"));
            KX_TRY(stmt.bind_all(trimmed_key));
            return stmt.run();
        }
        KX_TRY_ASSIGN(stmt,
                      conn.prepare("INSERT INTO app_settings (key, value, updated_at_ms) VALUES (?1, ?2, ?3) "
                                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                                   "updated_at_ms = excluded.updated_at_ms"));
        KX_TRY(stmt.bind_all(trimmed_key, trimmed_value, now_utc_ms()));
        return stmt.run();
    });
}

} // namespace kx_storage
