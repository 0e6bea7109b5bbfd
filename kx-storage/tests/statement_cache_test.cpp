// The connection's statement cache: a statement a caller holds is never finalised or shared
// behind its back, however many others are taken meanwhile.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db.hpp"

namespace kx_storage::db {
namespace {

class StatementCache : public ::testing::Test {
protected:
    void SetUp() override {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
        conn_ = std::make_unique<Connection>(raw);
        ASSERT_TRUE(conn_->exec("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1),(2),(3)"));
    }

    Connection& conn() { return *conn_; }

    // The next value of a statement that selects one integer column.
    static std::int64_t next(Stmt& stmt) {
        auto row = stmt.step();
        EXPECT_TRUE(row && *row);
        return stmt.int64(0);
    }

    // Whether the connection still holds `stmt` (it has not been finalised).
    bool alive(const Stmt& stmt) {
        for (sqlite3_stmt* s = sqlite3_next_stmt(conn().raw(), nullptr); s != nullptr;
             s = sqlite3_next_stmt(conn().raw(), s)) {
            if (s == stmt.raw())
                return true;
        }
        return false;
    }

    // Takes and returns `n` distinct statements other than those of the test.
    void churn(int n) {
        for (int i = 0; i < n; ++i) {
            auto other = conn().cached("SELECT " + std::to_string(1000 + i));
            ASSERT_TRUE(other);
            EXPECT_EQ(next(*other), 1000 + i);
        }
    }

private:
    std::unique_ptr<Connection> conn_;
};

TEST_F(StatementCache, AHeldStatementSurvivesAnyNumberOfOthers) {
    auto held = conn().cached("SELECT x FROM t ORDER BY x");
    ASSERT_TRUE(held);
    EXPECT_EQ(next(*held), 1);
    churn(3 * static_cast<int>(Connection::kStatementCacheSize));
    ASSERT_TRUE(alive(*held));
    // Still the same run, on a statement that was never finalised.
    EXPECT_EQ(next(*held), 2);
    EXPECT_EQ(next(*held), 3);
    EXPECT_LE(conn().cached_count(), Connection::kStatementCacheSize);
}

TEST_F(StatementCache, TheSameTextTakenTwiceGivesTwoIndependentRuns) {
    const std::string sql = "SELECT x FROM t WHERE x>=?1 ORDER BY x";
    auto outer = conn().cached(sql);
    ASSERT_TRUE(outer);
    ASSERT_TRUE(outer->bind(1, std::int64_t{2}));
    EXPECT_EQ(next(*outer), 2);
    {
        auto inner = conn().cached(sql);
        ASSERT_TRUE(inner);
        ASSERT_TRUE(inner->bind(1, std::int64_t{1}));
        EXPECT_EQ(next(*inner), 1);
    }
    // The inner run neither reset nor re-bound the outer one.
    EXPECT_EQ(next(*outer), 3);
}

TEST_F(StatementCache, WhenEveryCachedStatementIsHeldTheNextIsTheCallersOwn) {
    std::vector<Stmt> held;
    for (std::size_t i = 0; i < Connection::kStatementCacheSize; ++i) {
        auto s = conn().cached("SELECT " + std::to_string(i));
        ASSERT_TRUE(s);
        held.push_back(std::move(*s));
    }
    for (std::size_t i = 0; i < 2 * Connection::kStatementCacheSize; ++i) {
        const std::string text = "extra " + std::to_string(i);
        auto extra = conn().cached("SELECT '" + text + "'");
        ASSERT_TRUE(extra);
        auto row = extra->step();
        ASSERT_TRUE(row && *row);
        EXPECT_EQ(extra->text(0), text);
    }
    EXPECT_EQ(conn().cached_count(), Connection::kStatementCacheSize);
    for (std::size_t i = 0; i < held.size(); ++i) {
        ASSERT_TRUE(alive(held[i])) << i;
        EXPECT_EQ(next(held[i]), static_cast<std::int64_t>(i));
    }
    // Returned statements are reused again, and the cache makes room among them.
    held.clear();
    churn(2);
    EXPECT_EQ(conn().cached_count(), Connection::kStatementCacheSize);
}

} // namespace
} // namespace kx_storage::db
