// Provider symbol catalogs: the full list under the empty query and the newest search results.

#include "kx_model/json.hpp"
#include "kx_model/market_records.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "store_core.hpp"

namespace kx_storage {
namespace {

// Search results kept per source besides its full catalog.
constexpr const char* kPruneSearches =
    "DELETE FROM provider_symbol_catalogs WHERE source=?1 AND query IN ("
    "SELECT query FROM provider_symbol_catalogs WHERE source=?1 AND query<>'' ORDER BY updated_at_ms DESC "
    "LIMIT -1 OFFSET 256)";

} // namespace

StorageResult<std::optional<StoredCatalog>> SqliteStore::load_symbol_catalog(std::string_view source,
                                                                             std::string_view query) {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::optional<StoredCatalog>> {
        KX_TRY_ASSIGN(stmt, conn.prepare("SELECT updated_at_ms,symbols_json FROM provider_symbol_catalogs "
                                         "WHERE source=?1 AND query=?2"));
        KX_TRY(stmt.bind_all(source, query));
        KX_TRY_ASSIGN(row,
                      stmt.first([](const db::Stmt& r) { return std::make_pair(r.int64(0), r.text(1)); }));
        if (!row) {
            return std::nullopt;
        }
        auto symbols = kx_model::symbol_infos_from_text(row->second);
        if (!symbols) {
            return tl::make_unexpected(StorageError::serialization(symbols.error().to_string()));
        }
        return StoredCatalog{row->first, std::move(*symbols)};
    });
}

StorageResult<void> SqliteStore::save_symbol_catalog(std::string_view source, std::string_view query,
                                                     std::int64_t updated_at_ms,
                                                     const std::vector<kx_model::SymbolInfo>& symbols) {
    // Text that is not UTF-8 would be stored but never load again: refused before anything is written.
    auto text = kx_model::json::try_to_text(symbols);
    if (!text) {
        return tl::make_unexpected(StorageError::serialization(text.error().to_string()));
    }
    return in_transaction(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        KX_TRY_ASSIGN(insert,
                      conn.prepare("INSERT OR REPLACE INTO provider_symbol_catalogs VALUES(?1,?2,?3,?4)"));
        KX_TRY(insert.bind_all(source, query, updated_at_ms, *text));
        KX_TRY(insert.run());
        KX_TRY_ASSIGN(prune, conn.prepare(kPruneSearches));
        KX_TRY(prune.bind(1, source));
        return prune.run();
    });
}

} // namespace kx_storage
