/*
 * Checks how evaluations of a trade plan are committed: the plan's state, its signals, its
 * progress count and its evaluation marks change together or not at all. A caller reads a record,
 * then commits against the revision and progress held in it. If either has moved on, the commit is
 * dropped, which is a success without a value and not an error. Signals stored this way can then
 * be paged through as history and given a notification outcome. Triggers, a read-only connection
 * and a poisoned lock provoke the failures, and the tables are compared before and after them.
 */
#include <atomic>
#include <cmath>
#include <cstdint>
#include <latch>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kx_model/json.hpp"
#include "plan_fixture.hpp"
#include "store_peer.hpp"

namespace kx_storage::testing {
namespace plan_commits {

namespace json = kx_model::json;
using kx_rules::PlanState;
using kx_rules::Signal;

class PlanCommits : public PlanStoreTest {
protected:
    std::string signal_count() { return raw().one("SELECT count(*) FROM plan_signals"); }

    // `n` signals of `plan_id`, stored in one commit.
    void store_signals(const std::string& plan_id, int n) {
        // The signals get rising times from 1000 and go in with a single commit, so the progress
        // of the plan rises by one whatever `n` is.
        std::vector<Signal> signals;
        for (int i = 0; i < n; ++i)
            signals.push_back(signal(plan_id, 1'000 + i));
        auto state = record(plan_id).state;
        state.open_qty += 1.0;
        ASSERT_TRUE(commit(plan_id, state, signals));
    }
};

TEST_F(PlanCommits, ACommitStoresStateAndSignalsAndRaisesProgress) {
    add(plan());
    // This record is kept on purpose: it holds progress 0, and is used again below after the row
    // has reached 1.
    const PlanRecord before = record();
    Signal second = signal("p1", 2'000);
    second.kind = kx_rules::SignalKind::StopLoss;
    second.values = {{"price:last", 99.0}};

    const auto items =
        plans().commit_evaluation(before, managing(), {signal(), second}, EvaluationMarks{10, 9});
    ASSERT_TRUE(items) << items.error().message();
    // The answer has three forms: an error, a success without a value for a dropped commit, and a
    // list of the stored items.
    ASSERT_TRUE(*items);
    ASSERT_EQ((*items)->size(), 2u);
    // Ids follow the order of the signals in the call. The history lists the newest first, so the
    // same two items appear there the other way round.
    EXPECT_LT((**items)[0].id, (**items)[1].id);
    EXPECT_EQ((**items)[0].signal, signal());
    EXPECT_EQ((**items)[1].signal, second);
    EXPECT_FALSE((**items)[0].notification);
    EXPECT_EQ(plans().signal_history(std::nullopt, 10).value(), (std::vector{(**items)[1], (**items)[0]}));

    // Read through a reopened store, so the values come from the database and not from something
    // kept in memory.
    reopen();
    const PlanRecord after = record();
    EXPECT_EQ(after.state, managing());
    EXPECT_EQ(after.progress, 1);
    EXPECT_EQ(after.evaluated_ms, 10);
    EXPECT_EQ(after.evaluated_bar, 9);

    // The same commit again, from the old progress: nothing.
    const auto repeated =
        plans().commit_evaluation(before, managing(), {signal(), second}, EvaluationMarks{10, 9});
    // A caller that repeats a commit gets a success without items, and the signals are not stored
    // twice.
    ASSERT_TRUE(repeated);
    EXPECT_FALSE(*repeated);
    EXPECT_EQ(signal_count(), "2");

    // No signals: an empty list, and the progress still moves.
    const auto quiet = plans().commit_evaluation(after, PlanState{}, {}, std::nullopt);
    ASSERT_TRUE(quiet && *quiet);
    EXPECT_TRUE((*quiet)->empty());
    // Progress went from 1 to 2. The marks stay at 10 and 9, because a commit without marks leaves
    // the stored ones alone.
    EXPECT_EQ(row(), "WAITING|2|10|9|NULL|NULL");
}

TEST_F(PlanCommits, ACommitOnAReplacedRevisionIsDropped) {
    add(plan());
    const PlanRecord held = record();
    auto renamed = plan();
    renamed.name = "Renamed";
    // Saving gives the plan a new revision but leaves its progress at 0, the same as in the held
    // record. So the revision alone tells that the record is out of date.
    ASSERT_TRUE(plans().save_plan(renamed, held.revision, false));
    const auto dropped = plans().commit_evaluation(held, managing(), {signal()}, EvaluationMarks{10, 9});
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(*dropped);
    EXPECT_EQ(row(), "WAITING|0|NULL|NULL|NULL|NULL");
    EXPECT_EQ(signal_count(), "0");
}

TEST_F(PlanCommits, TwoThreadsCommittingFromOneProgressStoreOnce) {
    add(plan());
    const PlanRecord held = record();
    std::atomic<int> stored{0};
    std::atomic<int> dropped{0};
    // The latch lets both threads go at the same moment, so that their commits compete. Both start
    // from the same record, and whichever comes second finds the progress already raised.
    std::latch start(2);
    auto worker = [&](std::int64_t at_ms) {
        start.arrive_and_wait();
        const auto done = plans().commit_evaluation(held, managing(), {signal("p1", at_ms)}, std::nullopt);
        // In a worker this leaves the lambda alone. A failed commit then raises neither counter,
        // and the sums below show it too.
        ASSERT_TRUE(done) << done.error().message();
        (*done ? stored : dropped)++;
    };
    std::thread a(worker, 1);
    std::thread b(worker, 2);
    a.join();
    b.join();
    EXPECT_EQ(stored.load(), 1);
    EXPECT_EQ(dropped.load(), 1);
    EXPECT_EQ(signal_count(), "1");
    EXPECT_EQ(record().progress, 1);
}

TEST_F(PlanCommits, AFailedSignalInsertLeavesEverythingAsItWas) {
    add(plan());
    // Gives the row progress 1 and marks 10 and 9 first, so that the comparison after the failure
    // has values that could have been changed.
    ASSERT_TRUE(commit("p1", PlanState{}, {}, EvaluationMarks{10, 9}));
    // The trigger lets the first signal in and stops the second, so the commit fails halfway. The
    // signal already inserted has to vanish with the rest.
    raw().exec("CREATE TRIGGER second_signal BEFORE INSERT ON plan_signals "
               "WHEN (SELECT count(*) FROM plan_signals) >= 1 BEGIN SELECT RAISE(ABORT,'history full'); END");
    const auto unchanged = tables();
    const auto failed = plans().commit_evaluation(record(), managing(), {signal("p1", 1), signal("p1", 2)},
                                                  EvaluationMarks{20, 19});
    EXPECT_EQ(error_text(failed), "sqlite error: history full");
    EXPECT_EQ(tables(), unchanged);
    EXPECT_EQ(row(), "WAITING|1|10|9|NULL|NULL");
    EXPECT_EQ(signal_count(), "0");
}

TEST_F(PlanCommits, TextsThatWouldNotReadBackAreRefused) {
    add(plan());
    const auto unchanged = tables();
    const PlanRecord held = record();

    PlanState nan_state = managing();
    // JSON has no form for NaN or infinity, so such a state could be written but not read back. It
    // is refused instead.
    nan_state.open_qty = std::nan("");
    EXPECT_EQ(error_text(plans().commit_evaluation(held, nan_state, {}, std::nullopt)),
              "serialization error: the state of plan 'p1' holds a number that is not finite");

    Signal inf_signal = signal();
    inf_signal.qty = std::numeric_limits<double>::infinity();
    // The first signal is sound, but one bad signal refuses the whole commit.
    EXPECT_EQ(error_text(plans().commit_evaluation(held, managing(), {signal(), inf_signal}, std::nullopt)),
              "serialization error: a signal of plan 'p1' holds a number that is not finite");

    Signal bad_text = signal();
    // The byte 0xFF occurs nowhere in valid UTF-8.
    bad_text.name = "\xff";
    const auto refused = plans().commit_evaluation(held, managing(), {bad_text}, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), StorageError::Kind::Serialization);

    EXPECT_EQ(tables(), unchanged);
    EXPECT_EQ(record(), held);
}

TEST_F(PlanCommits, EvaluationMarksNeverMoveBack) {
    add(plan("a"));
    add(plan("b"));
    ASSERT_TRUE(commit("a", PlanState{}, {}, EvaluationMarks{1'000, 900}));
    // In a commit the two marks move independently, each to the greater value: time 500 is below
    // 1000 and is ignored, while bar 950 is above 900 and is taken.
    ASSERT_TRUE(commit("a", PlanState{}, {}, EvaluationMarks{500, 950}));
    EXPECT_EQ(row("a"), "WAITING|2|1000|950|NULL|NULL");
    ASSERT_TRUE(commit("a", PlanState{}, {}, std::nullopt));
    EXPECT_EQ(row("a"), "WAITING|3|1000|950|NULL|NULL");

    // A batch names its rows by revision, not by plan id, so marks for a revision that has been
    // replaced reach no row.
    const std::int64_t a = record("a").revision;
    const std::int64_t b = record("b").revision;
    // Equal time accepted (the bar only moves up); a row without marks takes them; unknown
    // revisions change nothing.
    ASSERT_TRUE(plans().evaluated_batch({{a, {1'000, 800}}, {b, {3, 2}}, {b + 100, {1, 1}}}));
    EXPECT_EQ(row("a"), "WAITING|3|1000|950|NULL|NULL");
    EXPECT_EQ(row("b"), "WAITING|0|3|2|NULL|NULL");
    ASSERT_TRUE(plans().evaluated_batch({{a, {1'000, 990}}}));
    EXPECT_EQ(row("a"), "WAITING|3|1000|990|NULL|NULL");
    // An earlier time leaves the whole row alone, its bar included.
    ASSERT_TRUE(plans().evaluated_batch({{a, {999, 5'000}}}));
    EXPECT_EQ(row("a"), "WAITING|3|1000|990|NULL|NULL");
    ASSERT_TRUE(plans().evaluated_batch({}));

    // A failing entry rolls back every entry of the batch.
    raw().exec("CREATE TRIGGER refuse_b BEFORE UPDATE OF evaluated_ms ON trade_plans WHEN NEW.id='b' "
               "BEGIN SELECT RAISE(ABORT,'marks refused'); END");
    // The entry for "a" is valid and comes first, yet its marks must be back at 1000 and 990 once
    // "b" is refused.
    EXPECT_EQ(error_text(plans().evaluated_batch({{a, {2'000, 1'500}}, {b, {4, 3}}})),
              "sqlite error: marks refused");
    EXPECT_EQ(row("a"), "WAITING|3|1000|990|NULL|NULL");

    reopen();
    EXPECT_EQ(record("a").evaluated_ms, 1'000);
    EXPECT_EQ(record("a").evaluated_bar, 990);
}

TEST_F(PlanCommits, TheFirstNotificationOutcomeWins) {
    add(plan());
    const auto items = commit("p1", managing(), {signal(), signal()});
    ASSERT_TRUE(items);
    const std::int64_t first = (*items)[0].id;
    const std::int64_t second = (*items)[1].id;
    // The first answer for an id stays, whichever kind it is: `first` is submitted and then
    // failed, `second` the other way round. The later calls succeed without a change, and so does
    // one for an id that does not exist.
    ASSERT_TRUE(plans().notification_result(first, NotificationOutcome::submitted()));
    ASSERT_TRUE(plans().notification_result(first, NotificationOutcome::failed("late")));
    ASSERT_TRUE(plans().notification_result(second, NotificationOutcome::failed("no permission")));
    ASSERT_TRUE(plans().notification_result(second, NotificationOutcome::submitted()));
    ASSERT_TRUE(plans().notification_result(second + 100, NotificationOutcome::submitted()));
    const auto history = plans().plan_history("p1", std::nullopt, 10).value();
    ASSERT_EQ(history.size(), 2u);
    // The newest signal comes first, so index 0 is `second`. A failure is stored as one text, the
    // word and then its reason.
    EXPECT_EQ(history[0].notification, "FAILED no permission");
    EXPECT_EQ(history[1].notification, "SUBMITTED");
}

TEST_F(PlanCommits, OnlyBegunNotificationsWithoutAnOutcomeAreSettledAndOnlyOnce) {
    add(plan());
    const auto items = commit("p1", managing(), {signal(), signal(), signal(), signal()});
    ASSERT_TRUE(items);
    const auto id = [&](std::size_t i) { return (*items)[i].id; };
    // 0: begun, then the program ended; 1: begun and answered; 2: never begun; 3: answered
    // without a mark (a row from before marks were kept).
    ASSERT_TRUE(plans().notification_begun(id(0)));
    ASSERT_TRUE(plans().notification_begun(id(1)));
    ASSERT_TRUE(plans().notification_result(id(1), NotificationOutcome::submitted()));
    ASSERT_TRUE(plans().notification_result(id(3), NotificationOutcome::failed("no permission")));
    // A mark after the outcome changes nothing.
    ASSERT_TRUE(plans().notification_begun(id(3)));

    // Signal 0 alone is begun and still without an outcome. Settling gives it one, so the next
    // call finds nothing left and returns 0.
    EXPECT_EQ(plans().settle_begun_notifications(NotificationOutcome::failed("ended")).value(), 1);
    EXPECT_EQ(plans().settle_begun_notifications(NotificationOutcome::submitted()).value(), 0);
    reopen();
    // The inner query orders the rows by id before they are joined, which makes the text follow
    // signals 0 to 3. The last flag is still 0, since the mark came after the outcome.
    EXPECT_EQ(raw().one("SELECT group_concat(coalesce(notification,'NULL') || ' ' || notification_begun, "
                        "'|') FROM (SELECT * FROM plan_signals ORDER BY id)"),
              "FAILED ended 1|SUBMITTED 1|NULL 0|FAILED no permission 0");
}

TEST_F(PlanCommits, HistoryPagesByCursorWithinTheirLimits) {
    add(plan("a"));
    add(plan("b"));
    // The order matters: "b" is stored last, so its signals are the newest of all plans when the
    // history is asked without a plan.
    store_signals("a", 250);
    store_signals("b", 3);

    // Limits are clamped to 1 through 200: 0 still gives one item, and 500 gives 200.
    EXPECT_EQ(plans().plan_history("a", std::nullopt, 0).value().size(), 1u);
    EXPECT_EQ(plans().plan_history("a", std::nullopt, 500).value().size(), 200u);
    // Turned into a signed 64-bit number, the greatest value would be -1, which SQLite takes as no
    // limit. The clamp has to come before that.
    EXPECT_EQ(
        plans().plan_history("a", std::nullopt, std::numeric_limits<std::uint64_t>::max()).value().size(),
        200u);
    EXPECT_EQ(plans().plan_history("b", std::nullopt, 100).value().size(), 3u);
    EXPECT_EQ(plans().signal_history(std::nullopt, 2).value().at(0).signal.plan_id, "b");
    EXPECT_TRUE(plans().plan_history("nobody", std::nullopt, 100).value().empty());

    // Pages of 100 from the newest down, without overlap or holes.
    std::vector<std::int64_t> ids;
    std::optional<std::int64_t> cursor;
    // With 250 signals the pages hold 100, 100 and 50 items, and the fourth is empty and ends the
    // loop.
    for (;;) {
        const auto page = plans().plan_history("a", cursor, 100).value();
        if (page.empty())
            break;
        for (const auto& item : page) {
            EXPECT_EQ(item.signal.plan_id, "a");
            ids.push_back(item.id);
        }
        // The last item has the smallest id of its page. The cursor is exclusive: the next page
        // starts below it.
        cursor = page.back().id;
    }
    ASSERT_EQ(ids.size(), 250u);
    // Strictly falling ids rule out a repeated item, and together with the count of 250 they leave
    // no gap.
    for (std::size_t i = 1; i < ids.size(); ++i)
        EXPECT_GT(ids[i - 1], ids[i]);
    EXPECT_EQ(ids.front(), std::stoll(raw().one("SELECT max(id) FROM plan_signals "
                                                "WHERE json_extract(signal_json,'$.planId')='a'")));

    // A row that does not read fails the page whole.
    raw().exec("UPDATE plan_signals SET signal_json='{\"planId\":\"b\"}' WHERE id=(SELECT min(id) FROM "
               "plan_signals WHERE json_extract(signal_json,'$.planId')='b')");
    // The damaged row is the oldest of "b" and keeps its planId, so it is still found for that
    // plan. Its text is 14 characters long, and the missing name is noticed at the closing brace
    // in column 14.
    const auto failed = plans().plan_history("b", std::nullopt, 100);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "serialization error: missing field `name` at line 1 column 14");
    // Rows of another plan are not touched by the damage.
    EXPECT_EQ(plans().plan_history("a", std::nullopt, 1).value().size(), 1u);
}

TEST_F(PlanCommits, FaultsOfTheCommitPath) {
    add(plan());
    const PlanRecord held = record();
    // Makes this one connection refuse writes while it can still read, so a commit gets as far as
    // its first write and fails there.
    SqliteStoreTestPeer::query_text(store(), "PRAGMA query_only=1");
    const auto unchanged = tables();
    const std::string readonly = "sqlite error: attempt to write a readonly database";
    EXPECT_EQ(error_text(plans().commit_evaluation(held, managing(), {signal()}, std::nullopt)), readonly);
    EXPECT_EQ(error_text(plans().evaluated_batch({{held.revision, {1, 1}}})), readonly);
    EXPECT_EQ(tables(), unchanged);
    // Lifted again, so that the errors below can come from the lock alone.
    SqliteStoreTestPeer::query_text(store(), "PRAGMA query_only=0");

    EXPECT_THROW((void)SqliteStoreTestPeer::locked(store(), []() -> int { throw std::bad_alloc(); }),
                 std::bad_alloc);
    const std::string poisoned = "storage lock poisoned";
    EXPECT_EQ(error_text(plans().commit_evaluation(held, managing(), {signal()}, std::nullopt)), poisoned);
    // An empty batch has nothing to write and succeeds otherwise, but it reports the poisoned lock
    // too.
    EXPECT_EQ(error_text(plans().evaluated_batch({})), poisoned);
    EXPECT_EQ(error_text(plans().notification_result(1, NotificationOutcome::submitted())), poisoned);
    EXPECT_EQ(error_text(plans().plan_history(std::nullopt, std::nullopt, 1)), poisoned);
    EXPECT_EQ(tables(), unchanged);
}

TEST(HistoryItemJson, WrittenWithoutAnAbsentNotificationAndReadInEveryForm) {
    // Read from a handwritten text and written once, so this is the writer's own form of a signal.
    // The exact comparisons below can then join it with the text around it.
    const std::string signal_text =
        json::to_text(json::from_text<Signal>(
                          R"({"planId":"p","name":"n","scope":{"symbol":"US:NASDAQ:AAPL","timeframe":"1m",)"
                          R"("adjustment":"NONE"},"side":"LONG","kind":"ENTRY","price":1.5,"barTime":1,)"
                          R"("atMs":2,"references":[],"sound":"default"})")
                          .value());
    const Signal signal = json::from_text<Signal>(signal_text).value();
    const HistoryItem bare{7, signal, std::nullopt};
    const HistoryItem told{8, signal, "SUBMITTED"};
    // An absent notification leaves its key out, where a coverage event writes its absent `since`
    // as null.
    EXPECT_EQ(json::to_text(bare), R"({"id":7,"signal":)" + signal_text + "}");
    EXPECT_EQ(json::to_text(told), R"({"id":8,"signal":)" + signal_text + R"(,"notification":"SUBMITTED"})");
    EXPECT_EQ(json::from_text<HistoryItem>(json::to_text(bare)), bare);
    EXPECT_EQ(json::from_text<HistoryItem>(json::to_text(told)), told);
    // Keys may come in any order, an unknown one is skipped, and a null notification counts as
    // absent.
    EXPECT_EQ(
        json::from_text<HistoryItem>(R"({"notification":null,"x":1,"signal":)" + signal_text + R"(,"id":7})"),
        bare);
    // An array is read by position as id, signal and notification, and the last of these may be
    // missing.
    EXPECT_EQ(json::from_text<HistoryItem>("[7," + signal_text + "]"), bare);
    EXPECT_EQ(json::from_text<HistoryItem>("[8," + signal_text + R"(,"SUBMITTED"])"), told);
    EXPECT_EQ(json::from_value<HistoryItem>(json::to_value(told)), told);

    // Both a repeated and a missing id are errors, even though the repeated one holds the same
    // value.
    EXPECT_EQ(json::from_text<HistoryItem>(R"({"id":7,"id":7,"signal":)" + signal_text + "}").error().message,
              "duplicate field `id`");
    EXPECT_EQ(json::from_text<HistoryItem>(R"({"signal":)" + signal_text + "}").error().message,
              "missing field `id`");
    EXPECT_EQ(json::from_text<HistoryItem>("3").error().message,
              "invalid type: integer `3`, expected struct HistoryItem");

    EXPECT_EQ(json::to_text(CoverageEvent{5, std::nullopt, "START"}),
              R"({"at":5,"since":null,"phase":"START"})");
    EXPECT_EQ(json::to_text(CoverageEvent{5, 4, "GAP"}), R"({"at":5,"since":4,"phase":"GAP"})");
}

} // namespace plan_commits
} // namespace kx_storage::testing
