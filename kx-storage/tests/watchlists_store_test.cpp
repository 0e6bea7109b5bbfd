// Watchlist groups and workspace layouts on a real database file.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace kx_storage::testing::watchlists_store_test {
namespace {

using kx_model::WatchlistGroup;
using kx_model::WorkspaceLayoutRecord;

// The checks read the tables through raw() as well as through the store's own loading calls, so a
// wrong row shows even where loading would hide it.
class WatchlistsStoreTest : public StoreTest {
protected:
    // The id and name go through unchanged, so padded or blank text reaches the store. The default
    // time is a fixed past moment: a larger stored time can then only come from the store's clock.
    WatchlistGroup group(std::string id, std::string name, std::vector<const char*> symbols,
                         std::int64_t order = 0, std::int64_t at = 1700000000000) {
        WatchlistGroup g{std::move(id), std::move(name), order, {}, at};
        // Repeated symbols are kept here; dropping them is the store's part.
        for (const char* s : symbols)
            g.symbols.push_back(sym(s));
        return g;
    }
    std::vector<std::string> items() {
        // A row becomes one string such as "tech|US:NASDAQ:AAPL|0", and the ordering makes the
        // result comparable as a whole list.
        return raw().rows("SELECT group_id || '|' || symbol_id || '|' || sort_order FROM watchlist_items "
                          "ORDER BY group_id, sort_order");
    }
    // Gives "3" while the three tables exist, and less once a statement has dropped one.
    std::string tables_intact() {
        return raw().one("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('watchlist_groups', "
                         "'watchlist_items', 'workspace_layouts')");
    }
    // Success turns into "ok", so calls that must succeed can stand in the same table as calls
    // that must fail.
    static std::string message(const StorageResult<void>& r) { return r ? "ok" : r.error().message(); }
};

TEST_F(WatchlistsStoreTest, UpsertTrimsDeduplicatesAndStamps) {
    // AAPL comes twice and keeps its first place: it is stored at 0 and MSFT at 1, with no gap
    // left for the repeat.
    ASSERT_TRUE(store().upsert_watchlist_group(group(
        "  tech ", " Tech ", {"US:NASDAQ:AAPL", "US:NASDAQ:MSFT", "US:NASDAQ:AAPL"}, 0, 1700000000000)));
    EXPECT_EQ(items(), (std::vector<std::string>{"tech|US:NASDAQ:AAPL|0", "tech|US:NASDAQ:MSFT|1"}));
    // A time of zero or below is not stored as given; the store puts in its own. The positive time
    // of "tech" is kept, as the comparison with the loaded group shows.
    ASSERT_TRUE(store().upsert_watchlist_group(group("zero", "Zero", {}, 1, 0)));
    ASSERT_TRUE(store().upsert_watchlist_group(group("neg", "Neg", {}, 2, -5)));

    auto groups = store().load_watchlist_groups();
    ASSERT_TRUE(groups);
    ASSERT_EQ(groups->size(), 3u);
    EXPECT_EQ((*groups)[0], group("tech", "Tech", {"US:NASDAQ:AAPL", "US:NASDAQ:MSFT"}, 0, 1700000000000));
    EXPECT_GT((*groups)[1].updated_at_ms, 1700000000000);
    EXPECT_GT((*groups)[2].updated_at_ms, 1700000000000);

    // A second upsert replaces the list whole.
    ASSERT_TRUE(store().upsert_watchlist_group(group("tech", "Tech", {"US:NASDAQ:MSFT"})));
    // MSFT moves from position 1 to 0 and the row of AAPL is gone, so positions are counted afresh
    // on each upsert.
    EXPECT_EQ(items(), (std::vector<std::string>{"tech|US:NASDAQ:MSFT|0"}));
}

TEST_F(WatchlistsStoreTest, InputErrorsAndMissingGroups) {
    ASSERT_TRUE(store().upsert_watchlist_group(group("g1", "One", {"US:NASDAQ:AAPL"})));
    // Pasted into a statement, the quote would end the literal and the rest would drop a table.
    // Taken as a value, it is just an id that no group has.
    const std::string hostile = "g1'; DROP TABLE watchlist_items;--";
    struct Case {
        std::string what;
        StorageResult<void> result;
        std::string want;
    };
    // The calls run here, in list order, while the vector is built; the loop below only compares.
    // The cases also fix two differences: a blank new name is reported before the unknown group
    // is, and renaming takes the id as it stands (" g1" is not g1) while setting symbols trims it
    // (" ghost " is reported as 'ghost'). Deleting an unknown group succeeds.
    const std::vector<Case> cases = {
        {"blank id", store().upsert_watchlist_group(group("  ", "x", {})),
         "invalid storage input: watchlist group id and name must be non-empty"},
        {"blank name", store().upsert_watchlist_group(group("x", "\t", {})),
         "invalid storage input: watchlist group id and name must be non-empty"},
        {"rename unknown", store().rename_watchlist_group("nope", "N"),
         "invalid storage input: watchlist group no longer exists"},
        {"rename blank unknown", store().rename_watchlist_group("nope", "  "),
         "invalid storage input: empty watchlist name"},
        {"rename untrimmed id", store().rename_watchlist_group(" g1", "N"),
         "invalid storage input: watchlist group no longer exists"},
        {"rename hostile", store().rename_watchlist_group(hostile, "N"),
         "invalid storage input: watchlist group no longer exists"},
        {"symbols of unknown", store().set_watchlist_group_symbols(" ghost ", {sym("US:NASDAQ:MSFT")}),
         "invalid storage input: watchlist group 'ghost' does not exist"},
        {"symbols blank id", store().set_watchlist_group_symbols(" ", {}),
         "invalid storage input: watchlist group id must be non-empty"},
        {"delete hostile", store().delete_watchlist_group(hostile), "ok"},
        {"reorder empty", store().reorder_watchlist_groups({}), "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(message(c.result), c.want) << c.what;
    // The one real group still has its name and symbol, so neither the refused calls nor the two
    // accepted ones touched it.
    EXPECT_EQ(items(), (std::vector<std::string>{"g1|US:NASDAQ:AAPL|0"}));
    EXPECT_EQ(raw().one("SELECT name FROM watchlist_groups"), "One");
    EXPECT_EQ(tables_intact(), "3");
}

TEST_F(WatchlistsStoreTest, RenameReorderSetSymbolsAndDelete) {
    ASSERT_TRUE(store().upsert_watchlist_group(group("a", "A", {"US:NASDAQ:AAPL"}, 0)));
    ASSERT_TRUE(store().upsert_watchlist_group(group("b", "B", {}, 1)));
    ASSERT_TRUE(store().upsert_watchlist_group(group("c", "C", {}, 2)));
    ASSERT_TRUE(store().rename_watchlist_group("a", "  Apples "));
    // Each id gets its place in the list as its order: c becomes 0 and a becomes 1. The unknown
    // "ghost" is passed over without an error.
    ASSERT_TRUE(store().reorder_watchlist_groups({"c", "a", "ghost"})); // b keeps 1 and ties with a
    ASSERT_TRUE(store().set_watchlist_group_symbols(
        " b ", {sym("CN:SSE:600000"), sym("US:NASDAQ:MSFT"), sym("CN:SSE:600000")}));

    auto groups = store().load_watchlist_groups();
    ASSERT_TRUE(groups);
    std::vector<std::string> order;
    // Id, name and order in one string let a single comparison check the three values and the
    // listing order together.
    for (const auto& g : *groups)
        order.push_back(g.id + ":" + g.name + ":" + std::to_string(g.sort_order));
    EXPECT_EQ(order, (std::vector<std::string>{"c:C:0", "a:Apples:1", "b:B:1"}));
    EXPECT_EQ((*groups)[2].symbols, (std::vector{sym("CN:SSE:600000"), sym("US:NASDAQ:MSFT")}));
    // b was stored with exactly this time and left out of the reordering, so a larger value shows
    // that setting the symbols renews it.
    EXPECT_GT((*groups)[2].updated_at_ms, 1700000000000);

    ASSERT_TRUE(store().delete_watchlist_group("b"));
    // Deleting a group must take its items along; the rows of a remain.
    EXPECT_EQ(raw().one("SELECT COUNT(*) FROM watchlist_items WHERE group_id = 'b'"), "0");
    EXPECT_EQ(items(), (std::vector<std::string>{"a|US:NASDAQ:AAPL|0"}));
}

TEST_F(WatchlistsStoreTest, UnparsableStoredSymbolsAreDropped) {
    ASSERT_TRUE(store().upsert_watchlist_group(group("a", "A", {"US:NASDAQ:AAPL"})));
    // The row is written by SQL because the store's calls take symbols that are already parsed.
    // Loading skips the row and still returns the group with its good symbol.
    raw().exec("INSERT INTO watchlist_items (group_id, symbol_id, sort_order) VALUES ('a', 'garbage', 1)");
    auto groups = store().load_watchlist_groups();
    ASSERT_TRUE(groups);
    EXPECT_EQ((*groups)[0].symbols, (std::vector{sym("US:NASDAQ:AAPL")}));
}

// The default payload is a JSON object, the one form the store accepts, so a test that is not
// about payloads need not give one.
WorkspaceLayoutRecord layout(std::string id, bool active, std::int64_t at = 1700000000000,
                             std::string payload = R"({"panes":[]})") {
    return {std::move(id), "Layout", active, std::move(payload), at};
}

// A is stored active, then B takes the flag from it, and C comes in inactive.
TEST_F(WatchlistsStoreTest, AtMostOneLayoutIsActive) {
    ASSERT_TRUE(store().upsert_workspace_layout(layout(" A ", true, 1700000000000)));
    ASSERT_TRUE(store().upsert_workspace_layout(layout("B", true, 1600000000000)));
    ASSERT_TRUE(store().upsert_workspace_layout(layout("C", false, 1750000000000)));
    auto loaded = store().load_workspace_layouts();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 3u);
    // B leads although its time is the oldest, because the active layout is listed first. The
    // others follow newest first: C at 1750000000000, then A at 1700000000000. A therefore kept
    // its time when it lost the flag.
    EXPECT_EQ((*loaded)[0].id, "B");
    EXPECT_TRUE((*loaded)[0].is_active);
    EXPECT_EQ((*loaded)[1].id, "C");
    EXPECT_EQ((*loaded)[2].id, "A");
    EXPECT_FALSE((*loaded)[2].is_active);

    // Activating renews the time; an unknown or untrimmed id changes nothing.
    ASSERT_TRUE(store().set_active_workspace_layout("A"));
    EXPECT_EQ(message(store().set_active_workspace_layout(" B")),
              "invalid storage input: workspace layout ' B' does not exist");
    // As part of a condition this text would match each layout; as a value it matches none.
    EXPECT_EQ(message(store().set_active_workspace_layout("x' OR '1'='1")),
              "invalid storage input: workspace layout 'x' OR '1'='1' does not exist");
    loaded = store().load_workspace_layouts();
    EXPECT_EQ((*loaded)[0].id, "A");
    // The bound is the time of C, the newest one given so far, so it can only be passed by a
    // reading of the clock.
    EXPECT_GT((*loaded)[0].updated_at_ms, 1750000000000);
    EXPECT_EQ(raw().one("SELECT COUNT(*) FROM workspace_layouts WHERE is_active = 1"), "1");

    // Upserting the active one as inactive, or deleting it, leaves none active.
    ASSERT_TRUE(store().upsert_workspace_layout(layout("A", false, 0)));
    EXPECT_EQ(raw().one("SELECT COUNT(*) FROM workspace_layouts WHERE is_active = 1"), "0");
    ASSERT_TRUE(store().set_active_workspace_layout("C"));
    ASSERT_TRUE(store().delete_workspace_layout("C"));
    EXPECT_EQ(raw().one("SELECT COUNT(*) FROM workspace_layouts WHERE is_active = 1"), "0");
}

TEST_F(WatchlistsStoreTest, LayoutInputRules) {
    EXPECT_EQ(message(store().upsert_workspace_layout(layout("  ", true))),
              "invalid storage input: workspace layout id and name must be non-empty");
    EXPECT_EQ(message(store().upsert_workspace_layout(layout("L", true, 1, "[1,2]"))),
              "invalid storage input: workspace layout payload must be a JSON object");
    // Text that does not parse has its own error kind, apart from JSON of the wrong shape such as
    // the array above.
    auto not_json = store().upsert_workspace_layout(layout("L", true, 1, "{panes"));
    ASSERT_FALSE(not_json);
    EXPECT_EQ(not_json.error().kind(), StorageError::Kind::Serialization);
    EXPECT_EQ(raw().one("SELECT COUNT(*) FROM workspace_layouts"), "0");

    // The odd spacing and the trailing zero of 1.50 would be lost if the payload were parsed and
    // written out again.
    const std::string payload = R"({ "panes" : [ {"k": 1.50} ] })";
    ASSERT_TRUE(store().upsert_workspace_layout(layout("L", false, 0, payload)));
    auto loaded = store().load_workspace_layouts();
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)[0].payload_json, payload); // stored unchanged
    EXPECT_GT((*loaded)[0].updated_at_ms, 1700000000000);
}

// Two ways of activating a layout race: the direct call and an upsert with the flag set. Whichever
// comes last wins, so either order leaves one active. A count of 0 or 2 would mean that clearing
// the old flag and setting the new one had been interleaved.
TEST_F(WatchlistsStoreTest, ConcurrentActivationsLeaveExactlyOneActive) {
    for (const char* id : {"L1", "L2"})
        ASSERT_TRUE(store().upsert_workspace_layout(layout(id, false)));
    for (int round = 0; round < 50; ++round) {
        // A failed ASSERT in a thread only leaves the lambda; the failure is still recorded for
        // the test.
        std::thread first([&] { ASSERT_TRUE(store().set_active_workspace_layout("L1")); });
        std::thread second([&] { ASSERT_TRUE(store().upsert_workspace_layout(layout("L2", true))); });
        // Both threads must end before the count is read, and a std::thread destroyed while
        // joinable would terminate the process.
        first.join();
        second.join();
        ASSERT_EQ(raw().one("SELECT COUNT(*) FROM workspace_layouts WHERE is_active = 1"), "1") << round;
    }
}

} // namespace
} // namespace kx_storage::testing::watchlists_store_test
