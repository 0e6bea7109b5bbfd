/*
 * Opens database files in temporary directories and checks what an open leaves behind: the
 * permissions of directories, database and WAL side files, the settings of the connection, and the
 * errors for a path or content that cannot be used. The store's own connection is reached through
 * a test peer, which runs a query on it or a callable under its lock. That lock is the state that
 * outlives a call: once a callable throws inside it, later calls are refused. Two short tests at
 * the end cover the clock functions and the texts of the storage errors.
 */
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kx_storage/clock.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "sqlite_helpers.hpp"
#include "store_peer.hpp"
#include "temp_dir.hpp"

namespace kx_storage {
namespace {

using testing::RawDb;
using testing::TempDir;

// Keeps the permission bits and drops the file type. The struct starts zeroed, so after a failed
// stat the result is 0, which matches none of the modes the tests expect.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST(OpenFile, CreatesPrivateDirectoryChainAndFile) {
    TempDir dir;
    const auto file = dir / "a/b/c/nuvor.sqlite";
    // The store stays open to the end of the test. That matters for the side files below, because
    // SQLite normally removes them when the last connection closes.
    auto store = SqliteStore::open_file(file);
    ASSERT_TRUE(store) << store.error().message();
    // Each created level is checked, not just the innermost directory.
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
    EXPECT_EQ(mode_of(dir / "a/b"), 0700u);
    EXPECT_EQ(mode_of(dir / "a/b/c"), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    // WAL side files follow the database file.
    EXPECT_EQ(mode_of(dir / "a/b/c/nuvor.sqlite-wal"), 0600u);
    EXPECT_EQ(mode_of(dir / "a/b/c/nuvor.sqlite-shm"), 0600u);
}

TEST(OpenFile, TightensAnExistingLooseFileAndItsSideFiles) {
    TempDir dir;
    const auto file = dir / "nuvor.sqlite";
    // This open creates the file with its tables and closes again at once, as nothing holds the
    // store. The insert below needs the app_settings table from it.
    ASSERT_TRUE(SqliteStore::open_file(file));
    {
        // Leave a WAL behind by writing through another connection that stays open.
        RawDb raw(file);
        raw.exec("PRAGMA journal_mode=WAL; INSERT INTO app_settings VALUES('k','v',1);");
        ::chmod(file.c_str(), 0644);
        ::chmod((file.string() + "-wal").c_str(), 0666);
        // The second open meets a file at 0644 and a WAL at 0666, and has to bring both down to
        // 0600 instead of setting modes just on files it creates.
        auto store = SqliteStore::open_file(file);
        ASSERT_TRUE(store) << store.error().message();
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_EQ(mode_of(file.string() + "-wal"), 0600u);
    }
}

TEST(OpenFile, FileThatIsNotADatabaseFails) {
    TempDir dir;
    const auto file = dir / "junk.sqlite";
    {
        // The inner scope closes the stream, so the text is on disk before the open. It must not
        // be empty, since SQLite takes an empty file for a new database; these 6000 bytes fail on
        // the header.
        std::ofstream out(file);
        for (int i = 0; i < 100; ++i) {
            out << "this is not a database file at all, just text that goes on. ";
        }
    }
    auto store = SqliteStore::open_file(file);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), StorageError::Kind::Sqlite);
    EXPECT_EQ(store.error().message(), "sqlite error: file is not a database");
}

TEST(OpenFile, PathWithNulByteFails) {
    TempDir dir;
    std::string name = (dir / "bad").string();
    // The length before the NUL is added, which is the zero-based position that the message must
    // name.
    const auto position = name.size();
    // The length 9 counts the NUL and the eight characters of "x.sqlite". Without it the literal
    // would end at its first byte and nothing would be appended.
    name += std::string("\0x.sqlite", 9);
    auto store = SqliteStore::open_file(std::filesystem::path(name));
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), StorageError::Kind::Sqlite);
    EXPECT_EQ(store.error().message(),
              "sqlite error: nul byte found in provided data at position: " + std::to_string(position));
    // To a C interface the path would end at the NUL, so a missing check would leave a file under
    // the shortened name.
    EXPECT_FALSE(std::filesystem::exists(dir / "bad"));
}

TEST(OpenFile, ConnectionSettingsReadBack) {
    TempDir dir;
    auto store = SqliteStore::open_file(dir / "nuvor.sqlite");
    ASSERT_TRUE(store) << store.error().message();
    auto& s = **store;
    // Asked on the store's own connection, because settings such as the busy timeout, the cache
    // size and foreign keys belong to a connection, and another one would report its own.
    EXPECT_EQ(SqliteStoreTestPeer::query_text(s, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(SqliteStoreTestPeer::query_text(s, "PRAGMA synchronous"), "1");
    EXPECT_EQ(SqliteStoreTestPeer::query_text(s, "PRAGMA busy_timeout"), "5000");
    EXPECT_EQ(SqliteStoreTestPeer::query_text(s, "PRAGMA temp_store"), "2");
    // A negative cache size is in KiB rather than pages, so this is 32000 KiB whatever the page
    // size.
    EXPECT_EQ(SqliteStoreTestPeer::query_text(s, "PRAGMA cache_size"), "-32000");
    EXPECT_EQ(SqliteStoreTestPeer::query_text(s, "PRAGMA foreign_keys"), "1");
}

TEST(OpenFile, AbortedOperationPoisonsEveryLaterCall) {
    TempDir dir;
    auto store = SqliteStore::open_file(dir / "nuvor.sqlite");
    ASSERT_TRUE(store);
    auto& s = **store;
    EXPECT_EQ(SqliteStoreTestPeer::locked(s, [] { return 7; }).value(), 7);
    // The exception reaches the caller unchanged, and the lock remembers that an operation broke
    // off halfway.
    EXPECT_THROW((void)SqliteStoreTestPeer::locked(s, []() -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    // The callable itself would succeed; the error comes from the lock alone.
    auto after = SqliteStoreTestPeer::locked(s, [] { return 1; });
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), StorageError::Kind::LockPoisoned);
    EXPECT_EQ(after.error().message(), "storage lock poisoned");
}

TEST(Clock, MillisecondsSinceEpochAndZeroBeforeIt) {
    using namespace std::chrono;
    EXPECT_EQ(epoch_ms(system_clock::time_point{}), 0);
    // Five seconds before the epoch would be -5000, which is raised to 0.
    EXPECT_EQ(epoch_ms(system_clock::time_point{} - seconds(5)), 0);
    // The 999 microseconds at the end are cut off, not rounded up to 124.
    EXPECT_EQ(epoch_ms(system_clock::time_point{} + microseconds(1'700'000'000'123'999)), 1'700'000'000'123);
    const auto before = now_ms();
    const auto utc = now_utc_ms();
    EXPECT_GE(utc, before);
    // The two functions must agree on the epoch and the unit; the second of slack allows for the
    // time between the two calls.
    EXPECT_LT(utc - before, 1000);
    EXPECT_GT(before, 1'700'000'000'000);
}

TEST(StorageErrorText, EveryKindHasItsMessage) {
    // Each kind puts its own prefix before the given text, and the poisoned lock takes no text.
    // Other tests compare these messages in full, so a changed prefix breaks them as well.
    EXPECT_EQ(StorageError::sqlite("x").message(), "sqlite error: x");
    EXPECT_EQ(StorageError::serialization("x").message(), "serialization error: x");
    EXPECT_EQ(StorageError::invalid_input("x").message(), "invalid storage input: x");
    EXPECT_EQ(StorageError::revision_conflict("x").message(), "drawing revision conflict: x");
    EXPECT_EQ(StorageError::lock_poisoned().message(), "storage lock poisoned");
}

} // namespace
} // namespace kx_storage
