/*
 * Runs SQL for the store through statements that are either owned by their handle or lent from a
 * small per-connection cache. A handle taken from the cache is marked as borrowed until it is
 * released, which resets it and gives it back; a text already on loan gets a separate statement.
 * SQLite's return codes become StorageResult errors carrying the connection's message, so callers
 * pass them on with the KX_TRY macros. Transactions are guarded by an object that rolls back
 * unless commit() was called. Handles must be gone before their connection is destroyed, because
 * its destructor finalises the cached statements.
 */
#include "db.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace kx_storage::db {

namespace {

// The names SQLite's column types go by in the unreadable-row message.
const char* type_name(int type) {
    switch (type) {
    case SQLITE_INTEGER:
        return "Integer";
    case SQLITE_FLOAT:
        return "Real";
    case SQLITE_TEXT:
        return "Text";
    case SQLITE_BLOB:
        return "Blob";
    default:
        return "Null";
    }
}

} // namespace

tl::unexpected<StorageError> invalid_column_type(int type, int col, std::string_view name) {
    return tl::make_unexpected(StorageError::sqlite(
        fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), col, name)));
}

// Lets go of the statement held so far, then empties `other`, so that one statement is never
// finalised or given back twice.
Stmt& Stmt::operator=(Stmt&& other) noexcept {
    if (this != &other) {
        release();
        conn_ = std::exchange(other.conn_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        owned_ = std::exchange(other.owned_, false);
        cache_ = std::exchange(other.cache_, nullptr);
    }
    return *this;
}

// Does nothing on an empty or moved-from handle. An owned statement is finalised; a borrowed one
// is reset before it goes back, so the next borrower starts without a half-read result or old
// bindings.
void Stmt::release() {
    if (stmt_ == nullptr) {
        return;
    }
    if (owned_) {
        sqlite3_finalize(stmt_);
    } else {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        if (cache_ != nullptr) {
            cache_->give_back(stmt_);
        }
    }
    stmt_ = nullptr;
    cache_ = nullptr;
}

// SQLite refuses to bind while a statement is part way through its rows, or at an index the SQL
// does not have; either is returned as an error.
Status Stmt::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) {
        return fail_sqlite(conn_);
    }
    return {};
}

Status Stmt::bind(int index, double value) {
    if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) {
        return fail_sqlite(conn_);
    }
    return {};
}

Status Stmt::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT: the text is copied, so callers may pass temporaries.
    if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK) {
        return fail_sqlite(conn_);
    }
    return {};
}

Status Stmt::bind(int index, std::span<const std::uint8_t> blob) {
    if (sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
        return fail_sqlite(conn_);
    }
    return {};
}

Status Stmt::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) {
        return fail_sqlite(conn_);
    }
    return {};
}

// Every code but ROW and DONE is a failure, a busy database included. The message is taken at
// once, before another call on the connection replaces it.
StorageResult<bool> Stmt::step() {
    switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
        return true;
    case SQLITE_DONE:
        return false;
    default:
        return fail_sqlite(conn_);
    }
}

Status Stmt::run() {
    for (;;) {
        auto row = step();
        if (!row) {
            return tl::make_unexpected(std::move(row.error()));
        }
        if (!*row) {
            return {};
        }
    }
}

// SQLite keeps bindings across a reset, so they are cleared as well; a parameter not bound again
// is then NULL instead of the last run's value.
void Stmt::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

// The text is fetched before its size, so that the size is that of the UTF-8 form. It is copied
// because SQLite's pointer dies with the next step. NULL reads as an empty string; opt_text()
// keeps the two apart.
std::string Stmt::text(int col) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (data == nullptr) {
        return {};
    }
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Stmt::opt_text(int col) const {
    if (is_null(col)) {
        return std::nullopt;
    }
    return text(col);
}

std::optional<std::int64_t> Stmt::opt_int64(int col) const {
    if (is_null(col)) {
        return std::nullopt;
    }
    return int64(col);
}

// SQLite returns a null pointer for an empty blob as well as for NULL, so both give an empty
// vector.
std::vector<std::uint8_t> Stmt::blob(int col) const {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
    if (data == nullptr) {
        return {};
    }
    return {data, data + size};
}

// Cached statements are finalised before the close; an unfinalised one would keep the connection
// alive inside SQLite.
Connection::~Connection() {
    for (auto& entry : cache_) {
        sqlite3_finalize(entry.stmt);
    }
    cache_.clear();
    sqlite3_close_v2(conn_);
}

Status Connection::exec(const char* sql) {
    if (sqlite3_exec(conn_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return error();
    }
    return {};
}

StorageResult<Stmt> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // Compiles only the first statement in `sql`; use exec() for several.
    if (sqlite3_prepare_v2(conn_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        return error();
    }
    return Stmt(conn_, stmt, true);
}

StorageResult<Stmt> Connection::cached(std::string_view sql) {
    auto hit = std::find_if(cache_.begin(), cache_.end(), [&](const Entry& e) { return e.sql == sql; });
    if (hit != cache_.end()) {
        if (hit->borrowed) {
            // Still in use by an earlier caller: sharing it would reset that caller's run.
            return prepare(sql);
        }
        // Moves the hit to the front and shifts the ones before it back by one: A, B, C with a hit
        // on C becomes C, A, B. The order is what eviction goes by.
        std::rotate(cache_.begin(), hit, hit + 1);
        cache_.front().borrowed = true;
        return Stmt(conn_, cache_.front().stmt, this);
    }
    sqlite3_stmt* stmt = nullptr;
    // Compiled before anything is evicted, so SQL that fails to compile costs the cache nothing.
    // The flag tells SQLite that the statement will be kept for long.
    if (sqlite3_prepare_v3(conn_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr) != SQLITE_OK) {
        return error();
    }
    if (cache_.size() == kStatementCacheSize) {
        // The least recently used statement that nobody holds makes room.
        auto idle = std::find_if(cache_.rbegin(), cache_.rend(), [](const Entry& e) { return !e.borrowed; });
        // All 16 entries are on loan, so this statement stays outside the cache and is finalised
        // by its handle.
        if (idle == cache_.rend()) {
            return Stmt(conn_, stmt, true);
        }
        sqlite3_finalize(idle->stmt);
        // A reverse iterator's base() points one past its element, hence the step forward first.
        cache_.erase(std::next(idle).base());
    }
    cache_.insert(cache_.begin(), Entry{std::string(sql), stmt, true});
    return Stmt(conn_, stmt, this);
}

// Searches by statement pointer, because entries move within the vector while they are borrowed.
void Connection::give_back(sqlite3_stmt* stmt) {
    auto it = std::find_if(cache_.begin(), cache_.end(), [&](const Entry& e) { return e.stmt == stmt; });
    if (it != cache_.end()) {
        it->borrowed = false;
    }
}

// IMMEDIATE takes the write lock here, so a busy database shows up now; DEFERRED takes no lock
// until the first read or write.
StorageResult<Transaction> Transaction::begin(Connection& conn, Mode mode) {
    KX_TRY(conn.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
    return Transaction(conn);
}

Transaction::~Transaction() {
    // The pointer is null after a commit or a move. SQLite may also have rolled back by itself
    // after some errors, and a second ROLLBACK would only fail.
    if (conn_ != nullptr && conn_->in_transaction()) {
        (void)conn_->exec("ROLLBACK");
    }
}

Status Transaction::commit() {
    // Cleared first, so the destructor leaves the transaction alone whatever the outcome. This
    // allows one commit() per object.
    Connection* conn = std::exchange(conn_, nullptr);
    if (auto done = conn->exec("COMMIT"); !done) {
        if (conn->in_transaction()) {
            (void)conn->exec("ROLLBACK");
        }
        return done;
    }
    return {};
}

} // namespace kx_storage::db
