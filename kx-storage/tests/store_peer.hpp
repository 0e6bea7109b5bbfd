#pragma once

// Reaches into a SqliteStore for the checks that need its own connection or lock.

#include <functional>
#include <string>

#include "kx_storage/sqlite_store.hpp"
#include "store_core.hpp"

namespace kx_storage {

struct SqliteStoreTestPeer {
    static StoreCore& core(SqliteStore& store) { return *store.core_; }

    // The single value of a one-row query on the store's own connection, as text.
    static std::string query_text(SqliteStore& store, const char* sql) {
        auto& conn = core(store).conn;
        auto stmt = conn.prepare(sql);
        if (!stmt) {
            return "error: " + stmt.error().message();
        }
        auto row = stmt->step();
        if (!row || !*row) {
            return "<none>";
        }
        return stmt->text(0);
    }

    // Runs `work` holding the store's lock, as an operation would.
    static StorageResult<int> locked(SqliteStore& store, const std::function<int()>& work) {
        return with_lock(core(store), [&](db::Connection&) -> StorageResult<int> { return work(); });
    }
};

} // namespace kx_storage
