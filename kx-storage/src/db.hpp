#pragma once

// Thin RAII layer over the SQLite C API used by every store operation. Nothing here locks:
// the store's mutex guards the one connection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <sqlite3.h>

#include "kx_storage/error.hpp"

// Returns the error of a failed StorageResult expression from the enclosing function.
#define KX_TRY(expr)                                                                                         \
    do {                                                                                                     \
        if (auto kx_try_result_ = (expr); !kx_try_result_) {                                                 \
            return tl::make_unexpected(std::move(kx_try_result_.error()));                                   \
        }                                                                                                    \
    } while (false)

// Declares `var` as the value of a successful StorageResult expression, or returns its error.
#define KX_TRY_ASSIGN(var, expr)                                                                             \
    auto var##_result_ = (expr);                                                                             \
    if (!var##_result_) {                                                                                    \
        return tl::make_unexpected(std::move(var##_result_.error()));                                        \
    }                                                                                                        \
    auto& var = *var##_result_

namespace kx_storage::db {

using Status = StorageResult<void>;

inline tl::unexpected<StorageError> fail_sqlite(sqlite3* conn) {
    return tl::make_unexpected(StorageError::sqlite(conn ? sqlite3_errmsg(conn) : "out of memory"));
}

// The error of a column whose value has a storage class its reader does not take:
// "Invalid column type Text at index: 3, name: enabled".
tl::unexpected<StorageError> invalid_column_type(int type, int col, std::string_view name);

class Connection;

// A prepared statement. Owns the sqlite3_stmt unless it borrows one from the statement cache, in
// which case it resets it (and clears its bindings) and hands it back when it goes away.
class Stmt {
public:
    Stmt() = default;
    Stmt(sqlite3* conn, sqlite3_stmt* stmt, bool owned) : conn_(conn), stmt_(stmt), owned_(owned) {}
    // A statement borrowed from `cache`, which gets it back when this goes away.
    Stmt(sqlite3* conn, sqlite3_stmt* stmt, Connection* cache) : conn_(conn), stmt_(stmt), cache_(cache) {}
    Stmt(Stmt&& other) noexcept { *this = std::move(other); }
    Stmt& operator=(Stmt&& other) noexcept;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt() { release(); }

    // Binding by position, 1-based (?1, ?2, ...).
    Status bind(int index, std::int64_t value);
    Status bind(int index, double value);
    Status bind(int index, std::string_view value);
    Status bind(int index, std::span<const std::uint8_t> blob);
    Status bind_null(int index);
    Status bind(int index, const std::optional<std::string>& value) {
        return value ? bind(index, std::string_view(*value)) : bind_null(index);
    }
    Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Status bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Status bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }

    template <class... Args>
    Status bind_all(const Args&... args) {
        int index = 0;
        Status status;
        ((status ? (void)(status = bind(++index, args)) : (void)0), ...);
        return status;
    }

    // One step: true when a row is ready, false when the statement is done.
    StorageResult<bool> step();
    // Steps a statement that returns no rows (or whose rows do not matter) to its end.
    Status run();
    // Resets the statement for another run with new bindings.
    void reset();

    // Every remaining row, each turned into a value by `row(const Stmt&)`.
    template <class Row>
    auto collect(Row&& row) -> StorageResult<std::vector<std::invoke_result_t<Row&, const Stmt&>>> {
        std::vector<std::invoke_result_t<Row&, const Stmt&>> out;
        for (;;) {
            auto ready = step();
            if (!ready) {
                return tl::make_unexpected(std::move(ready.error()));
            }
            if (!*ready) {
                return out;
            }
            out.push_back(row(static_cast<const Stmt&>(*this)));
        }
    }

    // The first row turned into a value, or none when there is no row.
    template <class Row>
    auto first(Row&& row) -> StorageResult<std::optional<std::invoke_result_t<Row&, const Stmt&>>> {
        auto ready = step();
        if (!ready) {
            return tl::make_unexpected(std::move(ready.error()));
        }
        if (!*ready) {
            return std::nullopt;
        }
        return row(static_cast<const Stmt&>(*this));
    }

    bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
    int column_type(int col) const { return sqlite3_column_type(stmt_, col); }
    std::int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
    double real(int col) const { return sqlite3_column_double(stmt_, col); }
    std::string text(int col) const;
    std::optional<std::string> opt_text(int col) const;
    std::optional<std::int64_t> opt_int64(int col) const;
    std::vector<std::uint8_t> blob(int col) const;

    sqlite3_stmt* raw() const { return stmt_; }

private:
    void release();

    sqlite3* conn_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool owned_ = false;
    Connection* cache_ = nullptr;
};

// One open connection with its cache of prepared statements (least recently used dropped first).
class Connection {
public:
    static constexpr std::size_t kStatementCacheSize = 16;

    explicit Connection(sqlite3* conn) : conn_(conn) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    sqlite3* raw() const { return conn_; }

    // Runs one or more statements separated by semicolons.
    Status exec(const char* sql);
    // A statement prepared for this call only.
    StorageResult<Stmt> prepare(std::string_view sql);
    // A statement from the statement cache, prepared on first use. The cache never finalises a
    // statement while it is borrowed: when every cached statement is out, or the one for `sql`
    // is, the caller gets a statement of its own instead.
    StorageResult<Stmt> cached(std::string_view sql);
    // Statements the cache holds, borrowed or not.
    std::size_t cached_count() const { return cache_.size(); }

    // Rows changed by the last finished INSERT, UPDATE or DELETE.
    std::int64_t changes() const { return sqlite3_changes64(conn_); }
    bool in_transaction() const { return sqlite3_get_autocommit(conn_) == 0; }

    tl::unexpected<StorageError> error() const { return fail_sqlite(conn_); }

private:
    friend class Stmt;
    struct Entry {
        std::string sql;
        sqlite3_stmt* stmt;
        bool borrowed = false;
    };

    // A borrowed statement comes back to the cache.
    void give_back(sqlite3_stmt* stmt);

    sqlite3* conn_;
    std::vector<Entry> cache_; // most recently used first
};

// A transaction that rolls back unless committed.
class Transaction {
public:
    enum class Mode { Deferred, Immediate };

    static StorageResult<Transaction> begin(Connection& conn, Mode mode = Mode::Deferred);
    Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    // "COMMIT"; when it fails while the transaction is still open, "ROLLBACK" (its own failure
    // ignored) and the commit's error.
    Status commit();

private:
    explicit Transaction(Connection& conn) : conn_(&conn) {}
    Connection* conn_;
};

} // namespace kx_storage::db
