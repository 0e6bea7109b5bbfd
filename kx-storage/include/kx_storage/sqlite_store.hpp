#pragma once

#include <filesystem>
#include <memory>

#include "kx_storage/error.hpp"

namespace kx_storage {

struct StoreCore;

// The program's one persistent store: one SQLite connection behind one mutex. Every operation
// takes the mutex for its whole run; once an operation has died holding it, every later operation
// fails with LockPoisoned.
class SqliteStore {
public:
    // Opens (creating when missing) the database file and brings its schema up to date. The
    // directories it creates are 0700 and the file 0600; an existing file open to others is
    // restricted to its owner.
    static StorageResult<std::shared_ptr<SqliteStore>> open_file(const std::filesystem::path& path);

    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;
    virtual ~SqliteStore();

private:
    explicit SqliteStore(std::unique_ptr<StoreCore> core);

    std::unique_ptr<StoreCore> core_;

    friend struct SqliteStoreTestPeer;
};

} // namespace kx_storage
