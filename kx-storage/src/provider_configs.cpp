// Provider configurations and the endpoints used before, each with the key that went with it.

#include "kx_storage/sqlite_store.hpp"
#include "store_core.hpp"

namespace kx_storage {
namespace {

constexpr std::string_view kLoadConfigs = "SELECT provider_id, enabled, api_key, endpoint_url, updated_at_ms "
                                          "FROM provider_configs ORDER BY provider_id ASC";
constexpr const char* kRememberCurrentEndpoint =
    "INSERT OR REPLACE INTO saved_market_endpoints(provider_id, endpoint_url, api_key) "
    "SELECT provider_id, endpoint_url, api_key FROM provider_configs "
    "WHERE provider_id=?1 AND endpoint_url IS NOT NULL AND endpoint_url<>?2";
constexpr const char* kForgetEndpoint =
    "DELETE FROM saved_market_endpoints WHERE provider_id=?1 AND endpoint_url=?2";
constexpr const char* kUpsertConfig =
    "INSERT INTO provider_configs (provider_id, enabled, api_key, endpoint_url, updated_at_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(provider_id) DO UPDATE SET enabled=excluded.enabled, "
    "api_key=excluded.api_key, endpoint_url=excluded.endpoint_url, updated_at_ms=excluded.updated_at_ms";
constexpr std::string_view kSavedEndpoints = "SELECT provider_id, endpoint_url, COALESCE(api_key,'') <> '' "
                                             "FROM saved_market_endpoints ORDER BY provider_id, endpoint_url";
constexpr const char* kSavedKey =
    "SELECT api_key FROM saved_market_endpoints WHERE provider_id=?1 AND endpoint_url=?2";

} // namespace

StorageResult<std::vector<ProviderConfigRecord>> SqliteStore::load_provider_configs() {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::vector<ProviderConfigRecord>> {
        KX_TRY_ASSIGN(stmt, conn.cached(kLoadConfigs));
        return stmt.collect([](const db::Stmt& row) {
            return ProviderConfigRecord{row.text(0), row.int64(1) != 0, row.opt_text(2), row.opt_text(3),
                                        row.int64(4)};
        });
    });
}

StorageResult<void> SqliteStore::upsert_provider_config(const ProviderConfigRecord& record) {
    return in_transaction(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        if (record.endpoint_url) {
            // The endpoint being left is remembered with its key; the one being taken leaves the list.
            for (const char* sql : {kRememberCurrentEndpoint, kForgetEndpoint}) {
                KX_TRY_ASSIGN(stmt, conn.prepare(sql));
                KX_TRY(stmt.bind_all(record.provider_id, *record.endpoint_url));
                KX_TRY(stmt.run());
            }
        }
        KX_TRY_ASSIGN(upsert, conn.prepare(kUpsertConfig));
        KX_TRY(upsert.bind_all(record.provider_id, record.enabled, record.api_key, record.endpoint_url,
                               record.updated_at_ms));
        return upsert.run();
    });
}

StorageResult<std::vector<SavedEndpointEntry>> SqliteStore::saved_endpoints() {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::vector<SavedEndpointEntry>> {
        KX_TRY_ASSIGN(stmt, conn.cached(kSavedEndpoints));
        return stmt.collect([](const db::Stmt& row) {
            return SavedEndpointEntry{row.text(0), row.text(1), row.int64(2) != 0};
        });
    });
}

StorageResult<std::optional<std::string>> SqliteStore::saved_endpoint_key(std::string_view provider_id,
                                                                          std::string_view endpoint_url) {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::optional<std::string>> {
        KX_TRY_ASSIGN(stmt, conn.prepare(kSavedKey));
        KX_TRY(stmt.bind_all(provider_id, endpoint_url));
        KX_TRY_ASSIGN(key, stmt.first([](const db::Stmt& row) { return row.opt_text(0); }));
        return key ? std::move(*key) : std::nullopt;
    });
}

StorageResult<void> SqliteStore::forget_saved_endpoint(std::string_view provider_id,
                                                       std::string_view endpoint_url) {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        KX_TRY_ASSIGN(stmt, conn.prepare(kForgetEndpoint));
        KX_TRY(stmt.bind_all(provider_id, endpoint_url));
        return stmt.run();
    });
}

} // namespace kx_storage
