/*
 * Exercises the market data the store caches per provider and symbol: corporate actions, daily
 * bars, trading sessions and dated price series. Tests write through the store and then compare
 * what it loads with the rows that raw SQL sees, since columns such as event_order, is_closed and
 * observed_at are checked only there. The sync tests depend on the caller passing the series it
 * believes is stored, because the store compares the new series with that one and not with its
 * tables.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace kx_storage::reference_data_test {
namespace {

using kx_model::Bar;
using kx_model::CorporateAction;
using kx_model::SessionKind;
using kx_model::Timeframe;
using testing::StoreTest;

constexpr const char* kProvider = "cn-equities@http://127.0.0.1:9";
// Milliseconds in a day: 24 * 60 * 60 * 1000.
constexpr std::int64_t kDay = 86'400'000;

class ReferenceDataTest : public StoreTest {
protected:
    kx_model::SymbolId sym_ = sym("CN:SSE:600000");

    // The default ratio of 1 to 1 stands for an action without a split.
    CorporateAction action(std::int64_t date, double dividend, double num = 1, double den = 1) {
        return CorporateAction{sym_, date, dividend, num, den};
    }
    // event_order is read by raw SQL to check the numbering itself and not just the resulting
    // order. Columns are joined with '|' and real numbers keep their decimal point, so a dividend
    // of 1 reads as 1.0.
    std::vector<std::string> action_rows() {
        return raw().rows(
            "SELECT provider_id, ex_date_utc_ms, event_order, dividend_per_share FROM provider_actions "
            "ORDER BY provider_id, ex_date_utc_ms, event_order");
    }
    std::vector<std::string> daily_rows() {
        return raw().rows("SELECT time_utc_ms, close, is_closed FROM raw_provider_bars WHERE timeframe='1d' "
                          "ORDER BY time_utc_ms");
    }
    // A flat bar with equal prices passes the OHLCV check. day(2, 11) starts at 2 * 86400000 =
    // 172800000 and closes at 11.
    static Bar day(int n, double close) { return Bar{n * kDay, close, close, close, close, 1}; }
};

TEST_F(ReferenceDataTest, WriteActionsKeepsProviderOrderPerExDate) {
    ASSERT_TRUE(store().upsert_corporate_actions(kProvider, sym_, {action(kDay, 1), action(2 * kDay, 2)}));
    // Two events of one ex-date keep their order; a date not in the list keeps its rows.
    EXPECT_EQ(store()
                  .upsert_corporate_actions(kProvider, sym_, {action(2 * kDay, 5), action(2 * kDay, 6, 2, 1)})
                  .value(),
              2u);
    // Numbering starts again at 0 for each ex-date. The second call replaces the 2.0 row of day 2
    // with 5.0 at position 0 and 6.0 at position 1, while day 1 keeps its row.
    EXPECT_EQ(action_rows(), (std::vector<std::string>{kProvider + std::string("|86400000|0|1.0"),
                                                       kProvider + std::string("|172800000|0|5.0"),
                                                       kProvider + std::string("|172800000|1|6.0")}));
    auto loaded = store().load_corporate_actions(kProvider, sym_).value();
    ASSERT_EQ(loaded.size(), 3u);
    // Loading returns actions by date and then by event order, so the last one is the second event
    // of day 2, with its 2 to 1 ratio intact.
    EXPECT_EQ(loaded[2], action(2 * kDay, 6, 2, 1));
    EXPECT_TRUE(store().load_corporate_actions("other", sym_).value().empty());
}

TEST_F(ReferenceDataTest, ReplaceActionsOnlyMovesForward) {
    ASSERT_TRUE(store().replace_actions(kProvider, sym_, {action(kDay, 1)}, 100));
    EXPECT_EQ(store().actions_checked_at(kProvider, sym_).value(), 100);
    // Older check: nothing changes.
    ASSERT_TRUE(store().replace_actions(kProvider, sym_, {action(3 * kDay, 9)}, 99));
    // The outdated call above still reports success, so a caller cannot tell from the result that
    // its list was ignored.
    EXPECT_EQ(store().actions_checked_at(kProvider, sym_).value(), 100);
    EXPECT_EQ(store().load_corporate_actions(kProvider, sym_).value(), (std::vector{action(kDay, 1)}));
    // Same check time replaces.
    ASSERT_TRUE(store().replace_actions(kProvider, sym_, {action(3 * kDay, 9)}, 100));
    EXPECT_EQ(store().load_corporate_actions(kProvider, sym_).value(), (std::vector{action(3 * kDay, 9)}));
    // Newer check with no actions deletes them all.
    ASSERT_TRUE(store().replace_actions(kProvider, sym_, {}, 200));
    EXPECT_TRUE(store().load_corporate_actions(kProvider, sym_).value().empty());
    // An empty list still records the check time. That separates "checked, no actions" from "never
    // checked", which the next line shows as nullopt.
    EXPECT_EQ(store().actions_checked_at(kProvider, sym_).value(), 200);
    EXPECT_EQ(store().actions_checked_at("other", sym_).value(), std::nullopt);
}

TEST_F(ReferenceDataTest, SaveDailyReferenceReplacesEverything) {
    ASSERT_TRUE(store().save_daily_reference(kProvider, sym_, {day(1, 10), day(2, 11), day(3, 12)},
                                             {action(kDay, 1)}));
    // The last bar of a saved list is stored as open (0) and the ones before it as closed (1).
    EXPECT_EQ(daily_rows(),
              (std::vector<std::string>{"86400000|10.0|1", "172800000|11.0|1", "259200000|12.0|0"}));
    ASSERT_TRUE(store().save_daily_reference(kProvider, sym_, {}, {action(2 * kDay, 3)}));
    // An empty bar list is a full replacement too: it deletes the stored days instead of leaving
    // them alone.
    EXPECT_TRUE(daily_rows().empty());
    EXPECT_EQ(store().load_corporate_actions(kProvider, sym_).value(), (std::vector{action(2 * kDay, 3)}));
}

TEST_F(ReferenceDataTest, SyncDailyReferenceRewritesOnlyTheChangedTail) {
    const std::vector<Bar> old_bars = {day(1, 10), day(2, 11), day(3, 12)};
    const std::vector<CorporateAction> actions = {action(kDay, 1)};
    ASSERT_TRUE(store().save_daily_reference(kProvider, sym_, old_bars, actions));
    const DailySeries previous{old_bars, actions};

    // One more day: only the new day is written, open; day 3 keeps the flag it was stored with.
    auto grown = old_bars;
    grown.push_back(day(4, 13));
    // Marks the three stored rows. Writing a row again replaces observed_at, so counting the rows
    // that still hold -5 tells how many the sync left untouched.
    raw().exec("UPDATE raw_provider_bars SET observed_at=-5 WHERE time_utc_ms<" + std::to_string(4 * kDay));
    ASSERT_TRUE(store().sync_daily_reference(kProvider, sym_, previous, grown, actions));
    EXPECT_EQ(daily_rows(), (std::vector<std::string>{"86400000|10.0|1", "172800000|11.0|1",
                                                      "259200000|12.0|0", "345600000|13.0|0"}));
    EXPECT_EQ(raw().one("SELECT count(*) FROM raw_provider_bars WHERE observed_at=-5"), "3");

    // Old series one day longer than the new one: the extra day is deleted, nothing written.
    ASSERT_TRUE(
        store().sync_daily_reference(kProvider, sym_, DailySeries{grown, actions}, old_bars, actions));
    EXPECT_EQ(daily_rows().size(), 3u);
    EXPECT_EQ(raw().one("SELECT count(*) FROM raw_provider_bars WHERE observed_at=-5"), "3");

    // A NaN in the previous series counts as a difference from that day on.
    auto with_nan = old_bars;
    with_nan[1].close = std::nan("");
    ASSERT_TRUE(
        store().sync_daily_reference(kProvider, sym_, DailySeries{with_nan, actions}, old_bars, actions));
    // Day 2 is the first difference, so days 2 and 3 are written again and lose the mark; only day
    // 1 still has it.
    EXPECT_EQ(raw().one("SELECT count(*) FROM raw_provider_bars WHERE observed_at=-5"), "1");

    // Same bars, changed actions: only the actions are rewritten.
    ASSERT_TRUE(store().sync_daily_reference(kProvider, sym_, DailySeries{old_bars, actions}, old_bars,
                                             {action(kDay, 2)}));
    EXPECT_EQ(store().load_corporate_actions(kProvider, sym_).value(), (std::vector{action(kDay, 2)}));
    EXPECT_EQ(raw().one("SELECT count(*) FROM raw_provider_bars WHERE observed_at=-5"), "1");
}

TEST_F(ReferenceDataTest, UnchangedSyncTouchesNothingAndBadBarRollsBack) {
    const std::vector<Bar> bars = {day(1, 10), day(2, 11)};
    ASSERT_TRUE(store().save_daily_reference(kProvider, sym_, bars, {action(kDay, 1)}));
    // Unchanged: returns before the lock, so even a poisoned store would not be asked.
    raw().exec("DELETE FROM raw_provider_bars");
    ASSERT_TRUE(store().sync_daily_reference(kProvider, sym_, DailySeries{bars, {action(kDay, 1)}}, bars,
                                             {action(kDay, 1)}));
    // The table was emptied behind the store's back and stays empty: with equal series the sync
    // does not look at what is really stored.
    EXPECT_TRUE(daily_rows().empty());

    ASSERT_TRUE(store().save_daily_reference(kProvider, sym_, bars, {action(kDay, 1)}));
    auto bad = bars;
    // The high of 0 lies below the low of 2, which makes this bar invalid.
    bad.push_back(Bar{3 * kDay, 1, 0, 2, 1, 1});
    // The previous series holds only day 1 and no actions, so both the bars from day 2 on and the
    // new action are due to be written when day 3 fails.
    auto result =
        store().sync_daily_reference(kProvider, sym_, DailySeries{{day(1, 10)}, {}}, bad, {action(kDay, 7)});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "invalid storage input: invalid OHLCV at " + std::to_string(3 * kDay));
    // Neither the bars nor the dividend of 7 may remain: a failed sync has to leave both tables as
    // they were.
    EXPECT_EQ(daily_rows().size(), 2u);
    EXPECT_EQ(store().load_corporate_actions(kProvider, sym_).value(), (std::vector{action(kDay, 1)}));
}

TEST_F(ReferenceDataTest, TradingSessionsMergeAndReadAWindow) {
    const std::int64_t from = 10 * kDay;
    const std::int64_t hour = 3'600'000;
    // Maps a session's start to its end and kind. A session belongs to the window if it ends after
    // the window's start and starts before its end, but the search reaches back only a limited
    // time: a start 23 hours early is found, one 25 hours early is not.
    SessionCalendar observed = {
        {from - 23 * hour, {from + hour, SessionKind::Regular}},      // starts 23 h before, ends after: in
        {from - 25 * hour, {from + hour, SessionKind::Pre}},          // starts 25 h before: out
        {from - 2 * hour, {from, SessionKind::Post}},                 // ends exactly at from: out
        {from + 5 * hour, {from + 6 * hour, SessionKind::Overnight}}, // in
        {from + 30 * hour, {from + 31 * hour, SessionKind::Regular}}, // starts after to: out
    };
    auto stored = store().trading_sessions(kProvider, sym_, from, from + 24 * hour, observed);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(*stored, (SessionCalendar{{from - 23 * hour, {from + hour, SessionKind::Regular}},
                                        {from + 5 * hour, {from + 6 * hour, SessionKind::Overnight}}}));
    // The kind is stored as a JSON string, with the quotes as part of the text.
    EXPECT_EQ(
        raw().one("SELECT kind FROM provider_sessions WHERE start_ms=" + std::to_string(from - 23 * hour)),
        "\"REGULAR\"");

    // An empty observation only reads; a changed end or kind replaces the stored row.
    auto again = store().trading_sessions(kProvider, sym_, from, from + 24 * hour,
                                          {{from + 5 * hour, {from + 7 * hour, SessionKind::Post}}});
    ASSERT_TRUE(again);
    // The row is found by its start, so the new observation moves the end from hour 6 to hour 7
    // and turns Overnight into Post without adding a second session.
    EXPECT_EQ(again->at(from + 5 * hour), std::make_pair(from + 7 * hour, SessionKind::Post));
    EXPECT_EQ(store().trading_sessions(kProvider, sym_, from, from + 24 * hour, {}).value(), *again);

    // The window start saturates instead of overflowing.
    EXPECT_TRUE(
        store().trading_sessions(kProvider, sym_, std::numeric_limits<std::int64_t>::min() + 5, 0, {}));

    // Without its quotes the word is no longer JSON. Parsing fails at the first character, and the
    // read returns that error instead of dropping the row.
    raw().exec("UPDATE provider_sessions SET kind='REGULAR'");
    auto broken = store().trading_sessions(kProvider, sym_, from, from + 24 * hour, {});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "serialization error: expected value at line 1 column 1");
}

TEST_F(ReferenceDataTest, PriorPriceBasisFindsTheNewestVintage) {
    // The newest date is inserted in the middle, so the answer cannot depend on insertion order.
    // The later date under cn@y must not win either, because its prefix differs.
    for (const char* id : {"cn@x|2024-05-01", "cn@x|2024-05-03", "cn@x|2024-05-02", "cn@y|2030-01-01"}) {
        ASSERT_TRUE(store().upsert_bars(id, sym_, Timeframe::D1, {day(1, 1)}));
    }
    // A later date on another timeframe must not count for the daily lookup.
    ASSERT_TRUE(store().upsert_bars("cn@x|2099-01-01", sym_, Timeframe::H1, {day(1, 1)}));
    EXPECT_EQ(store().prior_price_basis("cn@x|", sym_, Timeframe::D1).value(), "cn@x|2024-05-03");
    EXPECT_EQ(store().prior_price_basis("cn@z|", sym_, Timeframe::D1).value(), std::nullopt);
    EXPECT_EQ(store().prior_price_basis("cn@x|", sym("CN:SSE:600001"), Timeframe::D1).value(), std::nullopt);
    // A prefix is matched as text, never as a pattern.
    EXPECT_EQ(store().prior_price_basis("cn@_|", sym_, Timeframe::D1).value(), std::nullopt);
}

} // namespace
} // namespace kx_storage::reference_data_test
