#pragma once

// The shared state behind SqliteStore and the locking protocol every operation follows.

#include <exception>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "db.hpp"

namespace kx_storage {

// The refusal of a value a store will not write.
inline tl::unexpected<StorageError> invalid(std::string text) {
    return tl::make_unexpected(StorageError::invalid_input(std::move(text)));
}

struct StoreCore {
    explicit StoreCore(sqlite3* conn) : conn(conn) {}

    std::mutex mutex;
    bool poisoned = false; // guarded by mutex; never cleared once set
    db::Connection conn;
};

namespace detail {

// Sets the poisoned flag when the operation holding the lock leaves by an exception.
class PoisonOnUnwind {
public:
    explicit PoisonOnUnwind(bool& flag) : flag_(flag), pending_(std::uncaught_exceptions()) {}
    PoisonOnUnwind(const PoisonOnUnwind&) = delete;
    PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;
    ~PoisonOnUnwind() {
        if (std::uncaught_exceptions() > pending_) {
            flag_ = true;
        }
    }

private:
    bool& flag_;
    int pending_;
};

} // namespace detail

// Runs `work(connection)` under the store's mutex. A poisoned store fails without touching the
// database. `work` returns a StorageResult.
template <class Work>
auto with_lock(StoreCore& core, Work&& work) -> std::invoke_result_t<Work, db::Connection&> {
    std::lock_guard lock(core.mutex);
    if (core.poisoned) {
        return tl::make_unexpected(StorageError::lock_poisoned());
    }
    detail::PoisonOnUnwind guard(core.poisoned);
    return std::forward<Work>(work)(core.conn);
}

// As with_lock, inside one transaction that is committed when `work` succeeds and rolled back
// otherwise.
template <class Work>
auto in_transaction(StoreCore& core, db::Transaction::Mode mode, Work&& work)
    -> std::invoke_result_t<Work, db::Connection&> {
    return with_lock(core, [&](db::Connection& conn) -> std::invoke_result_t<Work, db::Connection&> {
        auto tx = db::Transaction::begin(conn, mode);
        if (!tx) {
            return tl::make_unexpected(std::move(tx.error()));
        }
        auto result = std::forward<Work>(work)(conn);
        if (!result) {
            return result;
        }
        KX_TRY(tx->commit());
        return result;
    });
}

template <class Work>
auto in_transaction(StoreCore& core, Work&& work) -> std::invoke_result_t<Work, db::Connection&> {
    return in_transaction(core, db::Transaction::Mode::Deferred, std::forward<Work>(work));
}

// Schema upgrade of a freshly opened connection: settings, steps 1 to 27, start-up purges.
db::Status run_schema_upgrade(db::Connection& conn);

} // namespace kx_storage
