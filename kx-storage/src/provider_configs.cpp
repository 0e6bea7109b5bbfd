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
        auto stmt = conn.cached(kLoadConfigs);
        if (!stmt) {
            return tl::make_unexpected(std::move(stmt.error()));
        }
        std::vector<ProviderConfigRecord> records;
        for (;;) {
            auto row = stmt->step();
            if (!row) {
                return tl::make_unexpected(std::move(row.error()));
            }
            if (!*row) {
                return records;
            }
            records.push_back(ProviderConfigRecord{stmt->text(0), stmt->int64(1) != 0, stmt->opt_text(2),
                                                   stmt->opt_text(3), stmt->int64(4)});
        }
    });
}

StorageResult<void> SqliteStore::upsert_provider_config(const ProviderConfigRecord& record) {
    return in_transaction(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        if (record.endpoint_url) {
            // The endpoint being left is remembered with its key; the one being taken leaves the list.
            for (const char* sql : {kRememberCurrentEndpoint, kForgetEndpoint}) {
                auto stmt = conn.prepare(sql);
                if (!stmt) {
                    return tl::make_unexpected(std::move(stmt.error()));
                }
                KX_TRY(stmt->bind_all(record.provider_id, *record.endpoint_url));
                KX_TRY(stmt->run());
            }
        }
        auto upsert = conn.prepare(kUpsertConfig);
        if (!upsert) {
            return tl::make_unexpected(std::move(upsert.error()));
        }
        KX_TRY(upsert->bind_all(record.provider_id, record.enabled, record.api_key, record.endpoint_url,
                                record.updated_at_ms));
        return upsert->run();
    });
}

StorageResult<std::vector<SavedEndpointEntry>> SqliteStore::saved_endpoints() {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::vector<SavedEndpointEntry>> {
        auto stmt = conn.cached(kSavedEndpoints);
        if (!stmt) {
            return tl::make_unexpected(std::move(stmt.error()));
        }
        std::vector<SavedEndpointEntry> entries;
        for (;;) {
            auto row = stmt->step();
            if (!row) {
                return tl::make_unexpected(std::move(row.error()));
            }
            if (!*row) {
                return entries;
            }
            entries.push_back(SavedEndpointEntry{stmt->text(0), stmt->text(1), stmt->int64(2) != 0});
        }
    });
}

StorageResult<std::optional<std::string>> SqliteStore::saved_endpoint_key(std::string_view provider_id,
                                                                          std::string_view endpoint_url) {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::optional<std::string>> {
        auto stmt = conn.prepare(kSavedKey);
        if (!stmt) {
            return tl::make_unexpected(std::move(stmt.error()));
        }
        KX_TRY(stmt->bind_all(provider_id, endpoint_url));
        auto row = stmt->step();
        if (!row) {
            return tl::make_unexpected(std::move(row.error()));
        }
        if (!*row) {
            return std::nullopt;
        }
        return stmt->opt_text(0);
    });
}

StorageResult<void> SqliteStore::forget_saved_endpoint(std::string_view provider_id,
                                                       std::string_view endpoint_url) {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        auto stmt = conn.prepare(kForgetEndpoint);
        if (!stmt) {
            return tl::make_unexpected(std::move(stmt.error()));
        }
        KX_TRY(stmt->bind_all(provider_id, endpoint_url));
        return stmt->run();
    });
}

} // namespace kx_storage
