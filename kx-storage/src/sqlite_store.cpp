#include "kx_storage/sqlite_store.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store_core.hpp"

namespace kx_storage {
namespace {

constexpr mode_t kOwnerOnlyDir = 0700;
constexpr mode_t kOwnerOnlyFile = 0600;

// Creates every missing directory of `dir`, each accessible to its owner only. Failures are left
// for the open to report.
void create_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) {
        return;
    }
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        struct stat st {};
        if (::stat(partial.c_str(), &st) == 0) {
            continue;
        }
        if (::mkdir(partial.c_str(), kOwnerOnlyDir) == 0) {
            ::chmod(partial.c_str(), kOwnerOnlyDir); // regardless of the umask
        }
    }
}

// Removes group and other access from an existing file.
void restrict_to_owner(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
        ::chmod(file.c_str(), st.st_mode & 0700);
    }
}

// Creates the database file with owner-only access before SQLite opens it, so it never exists with
// wider permissions; SQLite gives its -wal and -shm files the same permissions.
void prepare_private_file(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kOwnerOnlyFile);
    if (fd >= 0) {
        ::fchmod(fd, kOwnerOnlyFile);
        ::close(fd);
        return;
    }
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        restrict_to_owner(file + suffix);
    }
}

bool is_uri_or_memory(const std::string& name) {
    return name.rfind("file:", 0) == 0 || name == ":memory:";
}

} // namespace

SqliteStore::SqliteStore(std::unique_ptr<StoreCore> core) : core_(std::move(core)) {}

SqliteStore::~SqliteStore() = default;

StorageResult<std::shared_ptr<SqliteStore>> SqliteStore::open_file(const std::filesystem::path& path) {
    const std::string& name = path.native();
    if (const auto nul = name.find('\0'); nul != std::string::npos) {
        return tl::make_unexpected(
            StorageError::sqlite("nul byte found in provided data at position: " + std::to_string(nul)));
    }
    if (!is_uri_or_memory(name)) {
        create_private_dirs(path.parent_path());
        prepare_private_file(name);
    }

    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
    auto core = std::make_unique<StoreCore>(raw); // closes the connection on every failure below
    if (rc != SQLITE_OK) {
        return tl::make_unexpected(
            StorageError::sqlite(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    }
    return init(std::move(core));
}

StorageResult<std::shared_ptr<SqliteStore>> SqliteStore::init(std::unique_ptr<StoreCore> core) {
    KX_TRY(run_schema_upgrade(core->conn));
    return std::shared_ptr<SqliteStore>(new SqliteStore(std::move(core)));
}

} // namespace kx_storage
