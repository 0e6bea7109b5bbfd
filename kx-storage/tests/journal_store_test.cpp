// The journal store on a real database file: ids and plan ids trimmed wherever they are taken,
// the columns an update keeps, the listing's order and bounds, rows whose JSON columns are
// damaged, the open entry of a plan, and a change of the open entry that no other write can split.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kx_storage/journal_store.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "plan_fixture.hpp"

namespace kx_storage::testing {
namespace {

// Cut to whole milliseconds, which lets a test take it before and after a write and bound the
// stamp of that write from both sides.
std::int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The helpers that call the store record a failure and then hand back an empty fallback, so a test
// runs on after one. Tests that expect an error therefore call journal() themselves. raw() goes
// around the store with plain SQL, to look at the columns or to damage them.
class JournalStoreTest : public PlanStoreTest {
protected:
    JournalStore& journal() { return store(); }

    // Fills the texts that identify an entry and leaves every optional number, the lists and the
    // snapshot unset. With the default outcome "OPEN" the entry counts as the open one of its
    // plan.
    static JournalEntryRecord entry(const std::string& id, const std::string& plan_id = "p1",
                                    std::int64_t opened = 1'700'000'000'000,
                                    const std::string& outcome = "OPEN") {
        JournalEntryRecord e;
        e.id = id;
        e.plan_id = plan_id;
        e.symbol = "US:NASDAQ:AAPL";
        e.timeframe = "1h";
        e.side = "LONG";
        e.plan_name = "Breakout";
        e.outcome = outcome;
        e.opened_at_ms = opened;
        return e;
    }

    // Returns the reply of the store, which is not always the row: after an update the two can
    // differ, and then list() has to be asked.
    JournalEntryRecord upsert(const JournalEntryRecord& e) {
        auto stored = journal().upsert_journal_entry(e);
        EXPECT_TRUE(stored) << error_text(stored);
        return stored.value_or(JournalEntryRecord{});
    }
    std::vector<JournalEntryRecord> list(std::uint64_t limit = 500) {
        auto listed = journal().list_journal_entries(limit);
        EXPECT_TRUE(listed) << error_text(listed);
        return listed.value_or(std::vector<JournalEntryRecord>{});
    }
    std::vector<std::string> ids(std::uint64_t limit = 500) {
        std::vector<std::string> out;
        for (const auto& e : list(limit))
            out.push_back(e.id);
        return out;
    }
    // The lookup has two layers: it may fail, or succeed and find nothing. Both end as nullopt
    // here, but a failure is also recorded, so a test that expects nullopt cannot pass on an
    // error.
    std::optional<std::string> open_id(const std::string& plan_id) {
        auto found = journal().find_open_journal_entry_for_plan(plan_id);
        EXPECT_TRUE(found) << error_text(found);
        if (!found || !*found)
            return std::nullopt;
        return (*found)->id;
    }
};

TEST_F(JournalStoreTest, ABlankIdIsRefusedAndWritesNothing) {
    // The third id holds an ideographic space (U+3000) between a tab and a line feed: blank is
    // meant in the Unicode sense, not just for ASCII.
    for (const char* id : {"", "   ", "\t\xe3\x80\x80\n"}) {
        const auto refused = journal().upsert_journal_entry(entry(id));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "invalid storage input: journal entry id required");
    }
    EXPECT_EQ(raw().one("SELECT count(*) FROM plan_journal_entries"), "0");
}

TEST_F(JournalStoreTest, APaddedIdIsStoredReturnedFoundAndDeletedTrimmed) {
    // Both ids are padded. The reply, the columns and the later lookup must all show them trimmed,
    // since otherwise one entry could be stored under two spellings.
    const JournalEntryRecord stored = upsert(entry("  j1\t", " p1 "));
    EXPECT_EQ(stored.id, "j1");
    EXPECT_EQ(stored.plan_id, "p1");
    EXPECT_EQ(raw().one("SELECT id || '|' || plan_id FROM plan_journal_entries"), "j1|p1");
    EXPECT_EQ(open_id("p1"), "j1");
    // The plan id handed to the lookup is trimmed as well, again including the ideographic space.
    EXPECT_EQ(open_id("\xe3\x80\x80p1 "), "j1");
    ASSERT_TRUE(journal().delete_journal_entry(" j1 "));
    EXPECT_TRUE(list().empty());
    // An id that names nothing, or nothing at all, deletes nothing and succeeds.
    EXPECT_TRUE(journal().delete_journal_entry("missing"));
    EXPECT_TRUE(journal().delete_journal_entry("  "));
}

TEST_F(JournalStoreTest, TheCurrencyIsTrimmedAndABlankOneIsUsd) {
    // Trimming is all that happens to a given currency: " eur " becomes "eur" and is not turned
    // into capitals.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "USD"}, {" \t ", "USD"}, {" eur ", "eur"}, {"HKD", "HKD"}};
    int n = 0;
    for (const auto& [given, stored] : cases) {
        // A new id for each case, j1 to j4, makes each write an insert, so no case sees the
        // currency left by the one before it.
        auto e = entry(fmt::format("j{}", ++n));
        e.currency = given;
        EXPECT_EQ(upsert(e).currency, stored) << given;
        EXPECT_EQ(raw().one(fmt::format("SELECT currency FROM plan_journal_entries WHERE id = 'j{}'", n)),
                  stored);
    }
}

TEST_F(JournalStoreTest, TheStoreStampsEveryWriteWithTheTimeOfTheWrite) {
    auto e = entry("j1");
    // A value from the caller that must not survive: the store puts its own time over it.
    e.updated_at_ms = 42;
    const std::int64_t before = wall_ms();
    const JournalEntryRecord stored = upsert(e);
    const std::int64_t after = wall_ms();
    // The bounds are inclusive because the write can begin and end within one millisecond.
    EXPECT_GE(stored.updated_at_ms, before);
    EXPECT_LE(stored.updated_at_ms, after);
    // The reply has to carry the very stamp that went into the row, not a second reading of the
    // clock.
    EXPECT_EQ(list().front().updated_at_ms, stored.updated_at_ms);
}

// Three writes go to the same id. The first fixes the plan id, symbol, side, timeframe and opening
// time. Later writes replace the name, outcome and notes, and treat the optional members in two
// ways: a missing snapshot or image keeps the stored one, a missing closing time or price clears
// it.
TEST_F(JournalStoreTest, AnUpdateKeepsWhatTheFirstWriteFixedAndClearsWhatItLeavesOut) {
    auto first = entry("j1", "p1", 1000);
    first.plan_snapshot = plan("p1");
    first.snapshot_data_url = "data:image/png;base64,AAAA";
    first.closed_at_ms = 2000;
    first.exit_price = 101.0;
    upsert(first);

    // Changes each of the fixed columns too, so that a column which wrongly followed the update
    // would show up below.
    auto second = entry("j1", "p2", 5000, "WIN");
    second.symbol = "US:NASDAQ:MSFT";
    second.side = "SHORT";
    second.timeframe = "1d";
    second.plan_name = "Renamed";
    second.notes = "took profit";
    const JournalEntryRecord returned = upsert(second);
    // The reply is the entry as given, not the row.
    EXPECT_EQ(returned.symbol, "US:NASDAQ:MSFT");
    EXPECT_FALSE(returned.plan_snapshot);

    // Read again from the database, because the reply to an update does not show which columns
    // were kept.
    JournalEntryRecord row = list().front();
    EXPECT_EQ(row.plan_id, "p1");
    EXPECT_EQ(row.symbol, "US:NASDAQ:AAPL");
    EXPECT_EQ(row.side, "LONG");
    EXPECT_EQ(row.timeframe, "1h");
    EXPECT_EQ(row.opened_at_ms, 1000);
    EXPECT_EQ(row.plan_name, "Renamed");
    EXPECT_EQ(row.outcome, "WIN");
    EXPECT_EQ(row.notes, "took profit");
    EXPECT_EQ(row.plan_snapshot, plan("p1")); // null snapshot and image keep the stored ones
    EXPECT_EQ(row.snapshot_data_url, "data:image/png;base64,AAAA");
    EXPECT_FALSE(row.closed_at_ms); // an absent closing time or price clears the stored one
    EXPECT_FALSE(row.exit_price);

    // Given ones replace them; an empty image is an image.
    auto third = entry("j1");
    // A copy that differs from the stored plan in its name alone, enough to tell a replaced
    // snapshot from a kept one.
    auto other = plan("p1");
    other.name = "Other";
    third.plan_snapshot = other;
    third.snapshot_data_url = "";
    upsert(third);
    row = list().front();
    EXPECT_EQ(row.plan_snapshot, other);
    EXPECT_EQ(row.snapshot_data_url, "");
}

TEST_F(JournalStoreTest, AFullEntryReadsBackAsStored) {
    auto e = entry("j1");
    e.account_size = 10000.0;
    e.thesis = "range break";
    e.plan_snapshot = plan("p1");
    e.executions = {
        {"ex-1", "E1", "ENTRY", "AUTO_FILLED", 100.0, 10.0, 100.0, 10.0, 5, std::nullopt},
        {"ex-2", "M_EXIT", "MANUAL_EXIT", "CONFIRMED", std::nullopt, std::nullopt, 110.0, 4.0, 6, "n"}};
    e.entry_price = 100.0;
    e.exit_price = 110.0;
    e.planned_sl = 95.0;
    e.planned_tp = 120.0;
    e.realized_pnl = 40.0;
    e.account_return_pct = 0.4;
    e.r_multiple = 0.8;
    e.holding_high = 111.0;
    e.holding_low = 99.0;
    e.deviations = {"SIZE_MISMATCH"};
    e.tags = {"swing"};
    e.notes = "n";
    e.snapshot_data_url = "data:,x";
    e.closed_at_ms = 7;
    const JournalEntryRecord stored = upsert(e);
    // Compared with the reply rather than with `e`, because the store has set the time of the
    // update in it.
    EXPECT_EQ(list(), std::vector{stored});
    // Fixes the text of the column itself: whole numbers with ".0", absent planned numbers as
    // null, and no note key for the first fill.
    EXPECT_EQ(
        raw().one("SELECT executions_json FROM plan_journal_entries"),
        R"([{"id":"ex-1","legId":"E1","role":"ENTRY","status":"AUTO_FILLED","plannedPrice":100.0,)"
        R"("plannedQty":10.0,"actualPrice":100.0,"actualQty":10.0,"atMs":5},{"id":"ex-2","legId":"M_EXIT",)"
        R"("role":"MANUAL_EXIT","status":"CONFIRMED","plannedPrice":null,"plannedQty":null,)"
        R"("actualPrice":110.0,"actualQty":4.0,"atMs":6,"note":"n"}])");
    // The two arrays are joined by the query without a separator, hence the "][" in the middle.
    EXPECT_EQ(raw().one("SELECT deviations_json || tags_json FROM plan_journal_entries"),
              R"(["SIZE_MISMATCH"]["swing"])");
}

TEST_F(JournalStoreTest, TheListingIsNewestFirstWithTiesByIdAndItsLimitIsClamped) {
    // The integer division i / 2 makes pairs with equal opening times: e599 and e598 both get 299,
    // e597 and e596 both get 298, and e600 is alone with 300. Columns not named in the insert take
    // what the table gives them.
    raw().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
        "INSERT INTO plan_journal_entries (id, plan_id, symbol, timeframe, side, plan_name, outcome, "
        "opened_at_ms, updated_at_ms) SELECT printf('e%03d', i), 'p1', 'S', '1h', 'LONG', 'n', 'OPEN', "
        "i / 2, 0 FROM n");
    // A limit of 0 is raised to 1.
    EXPECT_EQ(ids(0), std::vector<std::string>{"e600"});
    // Within the tie at 299 the greater id comes first, so e599 stands before e598.
    EXPECT_EQ(ids(4), (std::vector<std::string>{"e600", "e599", "e598", "e597"}));
    // A limit above 500 is cut to 500.
    EXPECT_EQ(list(10'000).size(), 500u);
    // From e600 down, 500 rows end at e101. It shares the opening time 50 with e100, so the cut
    // falls inside a tie and the id alone decides which of the two is listed.
    EXPECT_EQ(list(500).back().id, "e101");
}

TEST_F(JournalStoreTest, DamagedJsonColumnsListAsEmptyAndAWrongStorageClassFailsTheListing) {
    auto e = entry("j1");
    e.plan_snapshot = plan("p1");
    e.executions = {{"ex-1", "E1", "ENTRY", "AUTO_FILLED", 1.0, 1.0, 1.0, 1.0, 5, std::nullopt}};
    e.tags = {"t"};
    upsert(e);
    // Four kinds of damage: text that breaks off, an object where a list belongs, a number in a
    // list of texts, and a plan without its other members. Each empties its own field, and the row
    // is still listed.
    raw().exec("UPDATE plan_journal_entries SET executions_json = '[{', tags_json = '{}', "
               "deviations_json = '[1]', plan_snapshot_json = '{\"id\":\"p1\"}'");
    const auto listed = list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].executions.empty());
    EXPECT_TRUE(listed[0].tags.empty());
    EXPECT_TRUE(listed[0].deviations.empty());
    EXPECT_FALSE(listed[0].plan_snapshot);
    EXPECT_EQ(open_id("p1"), "j1");

    // SQLite keeps a text it cannot turn into a number, even in a numeric column, so the row now
    // holds a text where the reader wants a double. Unlike damaged JSON, this is an error.
    raw().exec("UPDATE plan_journal_entries SET entry_price = 'high'");
    const auto failed = journal().list_journal_entries(10);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "sqlite error: Invalid column type Text at index: 11, name: entry_price");
    // The lookup of the open entry reads the same column and fails as well, rather than reporting
    // that there is no open entry.
    EXPECT_FALSE(journal().find_open_journal_entry_for_plan("p1"));
}

TEST_F(JournalStoreTest, TheOpenEntryIsTheNewestWhoseOutcomeIsExactlyOpen) {
    // Newest goes by the opening time, not by the order of the writes. The entries at 3000 and
    // 4000 are newer than 2000 but do not count: one is closed, and "open" in small letters is not
    // "OPEN".
    upsert(entry("older", "p1", 1000));
    upsert(entry("newer", "p1", 2000));
    upsert(entry("closed", "p1", 3000, "WIN"));
    upsert(entry("lower", "p1", 4000, "open"));
    upsert(entry("other", "p2", 5000));
    EXPECT_EQ(open_id("p1"), "newer");
    for (const char* outcome : {"WIN", "LOSS", "BREAKEVEN", "Open"})
        upsert(entry(fmt::format("only-{}", outcome), "p3", 1000, outcome));
    // p3 has four entries, none with the exact outcome, and gives the same answer as a plan
    // without entries.
    EXPECT_EQ(open_id("p3"), std::nullopt);
    EXPECT_EQ(open_id("nobody"), std::nullopt);
}

TEST_F(JournalStoreTest, AChangeSeesTheOpenEntryAndWritesWhatItReturns) {
    upsert(entry("j1", "p1", 1000));
    std::optional<std::string> seen;
    // The callback gets the current open entry, and what it returns is stored under the rules of
    // an upsert, so the blank currency set here comes back as "USD". The plan id is trimmed first.
    auto changed = journal().change_open_journal_entry(" p1 ", [&](std::optional<JournalEntryRecord> open) {
        seen = open ? open->id : "none";
        // Dereferenced without a check, because the upsert above has made an open entry for this
        // plan.
        open->outcome = "LOSS";
        open->currency = " ";
        return open;
    });
    ASSERT_TRUE(changed) << error_text(changed);
    EXPECT_EQ(seen, "j1");
    ASSERT_TRUE(*changed);
    EXPECT_EQ((*changed)->currency, "USD");
    EXPECT_EQ(list().front().outcome, "LOSS");

    // No open entry: the change is told so; returning nothing writes nothing.
    changed = journal().change_open_journal_entry("p1", [&](std::optional<JournalEntryRecord> open) {
        seen = open ? open->id : "none";
        return std::optional<JournalEntryRecord>();
    });
    ASSERT_TRUE(changed) << error_text(changed);
    EXPECT_EQ(seen, "none");
    EXPECT_FALSE(*changed);
    EXPECT_EQ(list().size(), 1u);

    // A write the store refuses leaves the journal as it was.
    const auto refused = journal().change_open_journal_entry(
        "p1", [](std::optional<JournalEntryRecord>) { return std::optional(entry(" ")); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid storage input: journal entry id required");
    EXPECT_EQ(list().size(), 1u);
}

// Each change reads the whole entry, adds one fill and writes the whole list back. If another
// change came in between the read and the write, its fill would be overwritten, and fewer than 8 *
// 10 = 80 would be left.
TEST_F(JournalStoreTest, ChangesOfOneOpenEntryFromManyThreadsLoseNoFill) {
    upsert(entry("j1", "p1", 1000));
    constexpr int kThreads = 8;
    constexpr int kEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                auto done =
                    journal().change_open_journal_entry("p1", [&](std::optional<JournalEntryRecord> open) {
                        if (open)
                            open->executions.push_back({fmt::format("ex-{}-{}", t, i), "ADD", "SCALE_IN",
                                                        "AUTO_FILLED", 1.0, 1.0, 1.0, 1.0, 0, std::nullopt});
                        return open;
                    });
                EXPECT_TRUE(done) << error_text(done);
            }
        });
    }
    // Joined before the count is read, so that all fills are in. A std::thread destroyed while
    // still joinable would end the program.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(list().front().executions.size(), std::size_t{kThreads * kEach});
}

} // namespace
} // namespace kx_storage::testing
