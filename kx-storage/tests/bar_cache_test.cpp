/*
 * Exercises the store's cache of provider bars: how a page is merged row by row, which bars are
 * refused, and what the reads return. The fixture's merge() fixes provider, symbol and timeframe,
 * and row_state() reads a row back by plain SQL, so that a call's result can be held against the
 * table. Bars are built from one base number, which shows in an expectation which write won. One
 * test poisons the store's lock to find out which calls reach it, and the last reopens the
 * database to see that rows persist.
 */
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "kx_storage/clock.hpp"
#include "store_fixture.hpp"
#include "store_peer.hpp"

namespace kx_storage {
namespace {

using kx_model::Bar;
using kx_model::Timeframe;
using testing::StoreTest;

constexpr const char* kProvider = "us-equities@http://127.0.0.1:9";

// Derives a valid bar from one number: base 10 gives open 10, high 12, low 9, close 11 and volume
// 110. Different bases at the same time make the winner of a merge visible.
Bar bar(std::int64_t t, double base) {
    return Bar{t, base, base + 2, base - 1, base + 1, 100 + base};
}

class BarCacheTest : public StoreTest {
protected:
    kx_model::SymbolId aapl = sym("US:NASDAQ:AAPL");

    // Takes the flags before the next-open pairs, whereas merge_history_page takes them the other
    // way round. Both are lists of pairs keyed by time, so mind the order when adding a call.
    StorageResult<std::vector<MergedBar>> merge(std::vector<Bar> bars, std::int64_t boundary,
                                                std::int64_t observed, ClosedFlags flags = {},
                                                NextOpenPairs next = {}) {
        return store().merge_history_page(kProvider, aapl, Timeframe::M1, bars, boundary, next, flags,
                                          observed);
    }

    // "closed observed next_open" of the stored row at t.
    std::string row_state(std::int64_t t) {
        // The result reads like "1 5 2000 1.0": closed, observed at 5, next open at 2000, open
        // price 1. A dash stands for no next open, since joining a NULL would turn the whole
        // string into NULL.
        return raw().one(
            "SELECT is_closed || ' ' || observed_at || ' ' || ifnull(next_open_ms,'-') || ' ' || open "
            "FROM raw_provider_bars WHERE time_utc_ms=" +
            std::to_string(t));
    }
};

// The merge rule: a closed bar beats an open one; between equal states the later or equal
// observation wins; when the stored row wins it is reported back unwritten.
TEST_F(BarCacheTest, MergeRuleMatrix) {
    struct Case {
        const char* name;
        bool stored_closed;
        std::int64_t stored_obs;
        bool new_closed;
        std::int64_t new_obs;
        bool written;
    };
    const Case cases[] = {
        {"open over closed, newer", true, 100, false, 200, false},
        {"open over closed, same time", true, 100, false, 100, false},
        {"closed over open, older", false, 100, true, 50, true},
        {"closed over closed, newer", true, 100, true, 200, true},
        {"closed over closed, equal", true, 100, true, 100, true},
        {"closed over closed, older", true, 100, true, 50, false},
        {"open over open, newer", false, 100, false, 200, true},
        {"open over open, equal", false, 100, false, 100, true},
        {"open over open, older", false, 100, false, 50, false},
    };
    // Each case moves on to a time of its own, the first being 120000, so no case merges against a
    // row left by another.
    std::int64_t t = 60'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t += 60'000;
        const auto first = bar(t, 10);
        const auto second = bar(t, 20);
        // With a boundary of 0 no bar counts as closed by its time, so the per-time flag alone
        // sets the state. This first write meets no stored row and sets the scene for the second.
        ASSERT_TRUE(merge({first}, 0, c.stored_obs, {{t, c.stored_closed}}));
        auto result = merge({second}, 0, c.new_obs, {{t, c.new_closed}});
        ASSERT_TRUE(result) << result.error().message();
        ASSERT_EQ(result->size(), 1u);
        const auto& m = result->front();
        EXPECT_EQ(m.written, c.written);
        if (c.written) {
            EXPECT_EQ(m.bar, second);
            EXPECT_EQ(m.is_closed, c.new_closed);
            // When an older closed bar replaces an open one, the stored observation goes back from
            // 100 to 50: the row takes the winner's time, not the later of the two.
            EXPECT_EQ(row_state(t),
                      std::to_string(c.new_closed) + " " + std::to_string(c.new_obs) + " - 20.0");
        } else {
            EXPECT_EQ(m.bar, first); // the stored values under the input's time
            EXPECT_EQ(m.is_closed, c.stored_closed);
            EXPECT_EQ(row_state(t),
                      std::to_string(c.stored_closed) + " " + std::to_string(c.stored_obs) + " - 10.0");
        }
    }
}

TEST_F(BarCacheTest, BoundaryFlagsAndDuplicateTimesInOnePage) {
    // Before the boundary counts as closed unless a per-time flag says otherwise.
    auto result = merge({bar(1000, 1), bar(2000, 2), bar(3000, 3), bar(2000, 5)}, 3000, 7, {{1000, false}});
    // The bar at 1000 lies before the boundary of 3000 but is flagged open; 2000 is closed by its
    // time; 3000 is open because the boundary itself is excluded.
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->size(), 4u);
    EXPECT_FALSE((*result)[0].is_closed);
    EXPECT_TRUE((*result)[1].is_closed);
    EXPECT_FALSE((*result)[2].is_closed);
    // The repeated time merges against the row the same page just stored (equal observation wins).
    EXPECT_TRUE((*result)[3].written);
    // Base 5 is the page's last bar. It replaced base 2 because both are closed and both were
    // observed at 7.
    EXPECT_EQ(row_state(2000), "1 7 - 5.0");
}

TEST_F(BarCacheTest, PageOverlappingStoredRowsMergesEachBar) {
    // The boundary of 9999 stores this bar as closed, so the open bar for 2000 in the next page
    // loses to it despite its later observation.
    ASSERT_TRUE(merge({bar(2000, 1)}, 9999, 5)); // stored closed
    auto result = merge({bar(1000, 2), bar(2000, 2), bar(3000, 2)}, 0, 6);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ((*result)[0], (MergedBar{bar(1000, 2), false, true}));
    // The losing input is still answered, with the stored bar of base 1, closed and not written,
    // so the result has one entry for each bar of the page.
    EXPECT_EQ((*result)[1], (MergedBar{bar(2000, 1), true, false}));
    EXPECT_EQ((*result)[2], (MergedBar{bar(3000, 2), false, true}));
    // A page entirely beside the stored rows is written whole.
    auto beside = merge({bar(4000, 3), bar(5000, 3)}, 5000, 7);
    ASSERT_TRUE(beside);
    EXPECT_EQ(*beside, (std::vector<MergedBar>{{bar(4000, 3), true, true}, {bar(5000, 3), false, true}}));
    // One row for each time from 1000 to 5000; the overlap at 2000 added none.
    EXPECT_EQ(raw().one("SELECT count(*) FROM raw_provider_bars"), "5");
}

TEST_F(BarCacheTest, NextOpenPairsOnlyMarkClosedRowsAndSurviveRewrites) {
    // The bar at 2000 is open because it sits on the boundary. The pair for 9000 matches no bar
    // and creates no row.
    auto result = merge({bar(1000, 1), bar(2000, 2)}, 2000, 5, {}, {{1000, 2000}, {2000, 3000}, {9000, 1}});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(row_state(1000), "1 5 2000 1.0");
    EXPECT_EQ(row_state(2000), "0 5 - 2.0"); // stored open: the pair has no effect
    // A later closed write replaces the values but keeps next_open_ms.
    ASSERT_TRUE(merge({bar(1000, 4)}, 5000, 6));
    EXPECT_EQ(row_state(1000), "1 6 2000 4.0");
}

TEST_F(BarCacheTest, EmptyPageTouchesNothingEvenWhenPoisoned) {
    // A pair without bars is not written either: the empty page succeeds with an empty result.
    auto result = merge({}, 0, 1, {}, {{1000, 2000}});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
    EXPECT_EQ(raw().one("SELECT count(*) FROM raw_provider_bars"), "0");

    // Throwing while the lock is held poisons the store, and the exception still reaches the
    // caller. Everything below runs against that poisoned store.
    EXPECT_THROW((void)SqliteStoreTestPeer::locked(store(), []() -> int { throw std::bad_alloc(); }),
                 std::bad_alloc);
    // Success here proves that the call returns before it takes the lock. The same goes for the
    // empty corporate actions and for the daily sync below, where both sides hold the same bar.
    EXPECT_TRUE(merge({}, 0, 1));
    EXPECT_EQ(store().upsert_corporate_actions(kProvider, aapl, {}).value(), 0u);
    const std::vector<Bar> daily = {bar(86'400'000, 1)};
    EXPECT_TRUE(store().sync_daily_reference(kProvider, aapl, DailySeries{daily, {}}, daily, {}));
    // Every call that reaches the lock fails, readers included.
    const auto poisoned = [](const auto& r) {
        return !r && r.error().kind() == StorageError::Kind::LockPoisoned &&
               r.error().message() == "storage lock poisoned";
    };
    EXPECT_TRUE(poisoned(merge({bar(1000, 1)}, 0, 1)));
    EXPECT_TRUE(poisoned(store().load_bars(kProvider, aapl, Timeframe::M1, 5)));
    EXPECT_TRUE(poisoned(store().latest_bar_time(kProvider, aapl, Timeframe::M1)));
    EXPECT_TRUE(poisoned(store().load_provider_configs()));
    EXPECT_TRUE(poisoned(store().saved_endpoints()));
    EXPECT_TRUE(poisoned(store().chart_source_preferences()));
    EXPECT_TRUE(poisoned(store().load_corporate_actions(kProvider, aapl)));
    EXPECT_TRUE(poisoned(store().trading_sessions(kProvider, aapl, 0, 1, {})));
    // The raw connection does not go through the store's lock, so it can still show that the
    // refused page wrote nothing.
    EXPECT_EQ(raw().one("SELECT count(*) FROM raw_provider_bars"), "0");
}

TEST_F(BarCacheTest, InvalidBarStoresNothingOfThePage) {
    // Each bar breaks one rule, and all share the time 2000, so one expected message fits them
    // all.
    const Bar bad_bars[] = {
        Bar{2000, 1, 2, 0.5, std::nan(""), 1},                              // NaN close
        Bar{2000, 1, 2, 0.5, 1.5, -1},                                      // negative volume
        Bar{2000, 1, 0.9, 0.5, 0.8, 1},                                     // high below open
        Bar{2000, 1, 2, 1.2, 1.5, 1},                                       // low above open
        Bar{2000, 1, std::numeric_limits<double>::infinity(), 0.5, 1.5, 1}, // infinite high
    };
    for (const auto& bad : bad_bars) {
        // The bad bar stands between two good ones. A count of 0 afterwards shows that the bar
        // ahead of it was not kept either, so the page is stored whole or not at all.
        auto result = merge({bar(1000, 1), bad, bar(3000, 3)}, 0, 1);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), StorageError::Kind::InvalidInput);
        EXPECT_EQ(result.error().message(), "invalid storage input: invalid OHLCV at 2000");
        EXPECT_EQ(raw().one("SELECT count(*) FROM raw_provider_bars"), "0");
    }
    // Negative zero volume is fine.
    EXPECT_TRUE(merge({Bar{1000, 1, 1, 1, 1, -0.0}}, 0, 1));
}

// The bar fetch trusts a cached run only when its bars equal the stored closed ones, with a
// NaN equal to nothing. No stored bar ever reads back with a NaN: SQLite keeps a NaN as NULL,
// which the NOT NULL columns refuse, even when written past the store's own check.
TEST_F(BarCacheTest, NoStoredBarReadsBackWithANaN) {
    // Both bars lie before the boundary and are stored closed, which lets the closed read further
    // down return the same two bars as the full read.
    ASSERT_TRUE(merge({bar(1000, 1), bar(2000, 2)}, 3000, 1));
    sqlite3_stmt* bind_nan = nullptr;
    // Bound as a parameter because SQL has no literal for NaN. SQLite turns the bound NaN into
    // NULL, and the step then fails on the NOT NULL constraint.
    ASSERT_EQ(sqlite3_prepare_v2(raw().raw(), "UPDATE raw_provider_bars SET volume=?1 WHERE time_utc_ms=2000",
                                 -1, &bind_nan, nullptr),
              SQLITE_OK);
    sqlite3_bind_double(bind_nan, 1, std::nan(""));
    EXPECT_EQ(sqlite3_step(bind_nan), SQLITE_CONSTRAINT);
    sqlite3_finalize(bind_nan);
    // 9e999 is too large for a double and becomes infinity, and infinity minus infinity is NaN.
    // SQLite yields NULL for that and for the division by zero, so all three values meet the same
    // constraint.
    for (const char* value : {"9e999 - 9e999", "0.0 / 0.0", "NULL"}) {
        SCOPED_TRACE(value);
        for (const char* column : {"open", "close", "volume"}) {
            EXPECT_THROW(raw().exec(std::string("UPDATE raw_provider_bars SET ") + column + "=" + value +
                                    " WHERE time_utc_ms=2000"),
                         std::runtime_error);
        }
    }
    // A text that is no number stays text and reads back as a number, never as NaN.
    raw().exec("UPDATE raw_provider_bars SET volume='NaN', close='nan' WHERE time_utc_ms=2000");
    auto all = store().load_bars(kProvider, aapl, Timeframe::M1, 10);
    auto closed = store().load_closed_bars(kProvider, aapl, Timeframe::M1, 0, 3000);
    ASSERT_TRUE(all);
    ASSERT_TRUE(closed);
    ASSERT_EQ(all->size(), 2u);
    // Comparing the two reads is itself a check, as a NaN in either would make the bars unequal.
    // SQLite converts text with no leading number to 0.
    ASSERT_EQ(*closed, *all);
    for (const Bar& b : *all) {
        for (double v : {b.open, b.high, b.low, b.close, b.volume})
            EXPECT_FALSE(std::isnan(v)) << b.time;
    }
}

TEST_F(BarCacheTest, UpsertBarsClosesAllButTheLastAndRewritesLater) {
    const std::vector<Bar> three = {bar(1000, 1), bar(2000, 2), bar(3000, 3)};
    // Taken before the write, so that the lowest observed_at can show that upsert_bars stamps the
    // rows with the current time.
    const auto before = now_ms();
    // The last bar of the page is taken as still forming, so times 1000 and 2000 are closed and
    // 3000 stays open.
    EXPECT_EQ(store().upsert_bars(kProvider, aapl, Timeframe::M1, three).value(), 3u);
    EXPECT_EQ(raw().rows("SELECT is_closed FROM raw_provider_bars ORDER BY time_utc_ms"),
              (std::vector<std::string>{"1", "1", "0"}));
    EXPECT_GE(std::stoll(raw().one("SELECT min(observed_at) FROM raw_provider_bars")), before);
    // Writing the same bars again counts all three, since the states match and the observation is
    // no older.
    EXPECT_EQ(store().upsert_bars(kProvider, aapl, Timeframe::M1, three).value(), 3u);
    EXPECT_EQ(store().upsert_bars(kProvider, aapl, Timeframe::M1, {}).value(), 0u);
    // A snapshot of an open bar over a closed one is not written.
    EXPECT_EQ(store().write_bar_snapshot(kProvider, aapl, Timeframe::M1, {bar(1000, 9)}, 0).value(), 0u);
    // The boundary of 9999 makes this bar closed, so it replaces the open row at 3000. The first
    // character of row_state() is the closed flag.
    EXPECT_EQ(store()
                  .write_history_page(kProvider, aapl, Timeframe::M1, {bar(3000, 9)}, 9999, {{3000, 4000}})
                  .value(),
              1u);
    EXPECT_EQ(row_state(3000).substr(0, 1), "1");
}

TEST_F(BarCacheTest, ReadsFilterOrderAndLimit) {
    std::vector<Bar> bars;
    for (int i = 1; i <= 5; ++i) {
        bars.push_back(bar(i * 1000, i));
    }
    // With the boundary at 4000, bars 1000 to 3000 are closed and 4000 and 5000 are open. Only
    // 2000 has a next open.
    ASSERT_TRUE(merge(bars, 4000, 1, {}, {{2000, 3000}}));
    // Another series of the same symbol must never leak into reads.
    ASSERT_TRUE(store().merge_history_page(kProvider, aapl, Timeframe::M5, {bar(2500, 7)}, 9999, {}, {}, 1));
    // This row and the one before it differ from the main series only in provider or timeframe.
    // Their time, 2500, lies inside the ranges read below, so a query missing either condition
    // would return an extra 2500.
    ASSERT_TRUE(store().merge_history_page("other", aapl, Timeframe::M1, {bar(2500, 7)}, 9999, {}, {}, 1));

    auto times = [](const std::vector<Bar>& v) {
        std::vector<std::int64_t> t;
        for (const auto& b : v) {
            t.push_back(b.time);
        }
        return t;
    };
    using V = std::vector<std::int64_t>;
    // A limit of 0 gives nothing. A limit of 2 picks the newest two bars but returns them in
    // ascending order, and the largest unsigned limit, beyond SQLite's signed range, still means
    // all rows.
    EXPECT_EQ(times(store().load_bars(kProvider, aapl, Timeframe::M1, 0).value()), V{});
    EXPECT_EQ(times(store().load_bars(kProvider, aapl, Timeframe::M1, 2).value()), (V{4000, 5000}));
    EXPECT_EQ(times(store().load_bars(kProvider, aapl, Timeframe::M1, UINT64_MAX).value()),
              (V{1000, 2000, 3000, 4000, 5000}));
    // The time given is excluded here, so the newest two bars below 4000 are 2000 and 3000. The
    // read since 4000 that follows includes its start.
    EXPECT_EQ(times(store().load_bars_before(kProvider, aapl, Timeframe::M1, 4000, 2).value()),
              (V{2000, 3000}));
    EXPECT_EQ(times(store().load_bars_since(kProvider, aapl, Timeframe::M1, 4000).value()), (V{4000, 5000}));
    // The range includes its start and excludes its end, so 3000 is left out although it is
    // closed.
    EXPECT_EQ(times(store().load_closed_bars(kProvider, aapl, Timeframe::M1, 2000, 3000).value()), (V{2000}));
    // The range covers all five bars, yet 4000 and 5000 are missing because they are open.
    EXPECT_EQ(times(store().load_closed_bars(kProvider, aapl, Timeframe::M1, 0, 99999).value()),
              (V{1000, 2000, 3000}));
    EXPECT_EQ(store().load_bars(kProvider, aapl, Timeframe::M1, 1).value().front(), bar(5000, 5));

    auto history = store().load_history_before(kProvider, aapl, Timeframe::M1, 5000, 10).value();
    ASSERT_EQ(history.size(), 4u);
    // Base 2 gives open 2, high 4, low 1, close 3 and volume 102, followed by the closed flag and
    // the next open from the pair. Unlike the closed read, this one returns open bars too, as the
    // entry for 4000 shows.
    EXPECT_EQ(history[1], (CachedHistoryBar{2000, 2, 4, 1, 3, 102, true, 3000}));
    EXPECT_EQ(history[3], (CachedHistoryBar{4000, 4, 6, 3, 5, 104, false, std::nullopt}));

    // The latest time is that of an open bar, so open bars count here. A series without rows gives
    // no value and not an error.
    EXPECT_EQ(store().latest_bar_time(kProvider, aapl, Timeframe::M1).value(), 5000);
    EXPECT_EQ(store().latest_bar_time(kProvider, aapl, Timeframe::D1).value(), std::nullopt);
}

TEST_F(BarCacheTest, DataSurvivesReopening) {
    ASSERT_TRUE(merge({bar(1000, 1), bar(2000, 2)}, 2000, 3, {}, {{1000, 2000}}));
    reopen();
    // The largest time as an excluded upper bound takes in every stored bar. The closed flag and
    // the next open must come back along with the prices.
    auto history = store().load_history_before(kProvider, aapl, Timeframe::M1, INT64_MAX, 10).value();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0], (CachedHistoryBar{1000, 1, 3, 0, 2, 101, true, 2000}));
    EXPECT_EQ(history[1].is_closed, false);
}

} // namespace
} // namespace kx_storage
