// The follow-ups of announced signals: one queue per plan in history order, the journal, the
// notification and its outcome in the signal history, and the replayed signals that are only
// journaled.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "diag_lines.hpp"
#include "dispatch_test_support.hpp"
#include "journal_test_support.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/plan_monitor/journal_bookkeeping.hpp"
#include "nuvor_desktop/plan_monitor/signal_follow_ups.hpp"
#include "recording_platform.hpp"
#include "testkit/patience.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_desktop {
namespace {

namespace pc = plan_commands;
using dispatchtest::eventually;
using kx_rules::SignalKind;
using kx_storage::HistoryItem;

// A gate a job waits at until the test opens it (or the test patience runs out).
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void wait() {
        // The predicate makes an already open gate return at once and ignores spurious wakeups.
        // When the patience runs out the job simply goes on, so a failing test ends with wrong
        // results instead of blocking a worker forever.
        std::unique_lock lock(mu);
        cv.wait_for(lock, testkit::kPatience, [&] { return open; });
    }
    void release() {
        // Setting the flag under the mutex closes the gap between a waiter's check and its sleep,
        // where a notify would be lost. The gate is not closed again, so each use needs a fresh
        // one.
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
};

// The order in which jobs finished, written by worker threads and read by the test thread. get()
// returns a copy made under the lock, so a test can poll and compare while jobs are still adding.
struct Ran {
    std::mutex mu;
    std::vector<std::string> order;
    void add(std::string what) {
        std::lock_guard lock(mu);
        order.push_back(std::move(what));
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mu);
        return order;
    }
};

TEST(PlanFollowUpQueue, APlansJobsRunOneAtATimeLowestHistoryIdFirst) {
    kx_datahub::rt::Runtime runtime{kx_datahub::rt::RuntimeOptions{2, 4}};
    auto queue = std::make_shared<pc::PlanFollowUps>(runtime.executor());
    Gate gate;
    Ran ran;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    const auto job = [&](std::string name) {
        // The name is captured by copy because the parameter is gone by the time the job runs; the
        // gate, the log and the counters are shared by reference.
        return [&, name] {
            // The incremented count includes this job, so a plan whose jobs never overlap leaves
            // the maximum at 1, and a 2 shows that a second job started before the first had left.
            most = std::max(most.load(), ++running);
            if (name == "1")
                gate.wait();
            ran.add(name);
            --running;
        };
    };
    queue->post("p", 1, job("1"));
    // Job 1 must be inside the gate before the others are posted. Without that, job 4 could find
    // the plan idle and start before jobs 3 and 2 were in the queue.
    ASSERT_TRUE(eventually([&] { return running.load() == 1; }));
    // Queued behind the running job out of order: they still run by history id.
    queue->post("p", 4, job("4"));
    queue->post("p", 3, job("3"));
    queue->post("p", 2, job("2"));
    gate.release();
    ASSERT_TRUE(eventually([&] { return ran.get().size() == 4; }));
    EXPECT_EQ(ran.get(), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(most.load(), 1);
    // An idle plan starts again, and a job that throws does not stop its queue.
    queue->post("p", 5, [] { throw std::runtime_error("boom"); });
    // The throwing job adds no name, so the expected size is the four earlier names plus "6". If
    // the exception ended the plan's queue, the size would stay at 4 and the wait would fail.
    queue->post("p", 6, job("6"));
    ASSERT_TRUE(eventually([&] { return ran.get().size() == 5; }));
}

TEST(PlanFollowUpQueue, PlansRunSideBySide) {
    kx_datahub::rt::Runtime runtime{kx_datahub::rt::RuntimeOptions{2, 4}};
    auto queue = std::make_shared<pc::PlanFollowUps>(runtime.executor());
    Gate a_waits_for_b;
    Ran ran;
    // Job a blocks its thread until b has run. If both plans shared one queue, b could not start,
    // the gate would time out and the order would come out as a, b.
    queue->post("a", 1, [&] {
        a_waits_for_b.wait();
        ran.add("a");
    });
    queue->post("b", 2, [&] {
        // Logging before the release fixes the order: a cannot add its name until b's is already
        // there.
        ran.add("b");
        a_waits_for_b.release();
    });
    ASSERT_TRUE(eventually([&] { return ran.get().size() == 2; }));
    EXPECT_EQ(ran.get(), (std::vector<std::string>{"b", "a"}));
}

// Works on a real database file, so a test can open a second SQLite connection to it and disturb
// the store. Member order matters: the announcement is built last from the platform, store and
// runtime and is destroyed first, while the directory outlives the store that keeps its file
// there. The usual path is save(), stored(), announce(), then waiting for
// "plan-history-recovered", the last event of a follow-up.
class SignalFollowUps : public ::testing::Test {
protected:
    testkit::TempDir dir;
    std::shared_ptr<kx_storage::SqliteStore> store =
        *kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite");
    kx_datahub::rt::Runtime runtime{kx_datahub::rt::RuntimeOptions{2, 4}};
    test_support::RecordingPlatform app;
    std::shared_ptr<pc::SignalAnnouncement> announcement =
        std::make_shared<pc::SignalAnnouncement>(app, store, runtime.executor());

    void save(const kx_rules::TradePlan& plan) { ASSERT_TRUE(store->save_plan(plan, std::nullopt, false)); }
    // Stores the signals as the monitor's commit does and gives them their history ids.
    std::vector<HistoryItem> stored(const std::string& plan_id, std::vector<kx_rules::Signal> signals) {
        kx_storage::PlanRecord record;
        // Kept in a local because looping directly over value() of a temporary result can leave
        // the range dangling. The same holds for the two readers below.
        const auto plans = store->plans().value();
        for (const auto& r : plans)
            if (r.plan.id == plan_id)
                record = r;
        // The record's own state is passed back, so the commit adds signals without moving the
        // plan on. A failed or refused commit records a test failure and returns an empty list, on
        // which a caller's at(0) throws.
        auto items = store->commit_evaluation(record, record.state, signals, std::nullopt);
        EXPECT_TRUE(items && *items);
        return items && *items ? **items : std::vector<HistoryItem>{};
    }
    std::size_t count(const std::string& event) {
        std::size_t n = 0;
        // An event is its name, a space and a payload. Searching backwards from position 0 is a
        // prefix test, and the added space keeps a name from matching a longer one that begins the
        // same way.
        for (const auto& e : app.events())
            n += e.rfind(event + " ", 0) == 0;
        return n;
    }
    // "id outcome fills" of the plan's journal entries, oldest first.
    std::vector<std::string> journal(const std::string& plan_id) {
        // The store lists the newest first, so each match is inserted at the front. The last field
        // is the number of fills: an entry and its take-profit give "WIN 2".
        std::vector<std::string> out;
        const auto entries = store->list_journal_entries(500).value();
        for (const auto& e : entries)
            if (e.plan_id == plan_id)
                out.insert(out.begin(), fmt::format("{} {} {}", e.id, e.outcome, e.executions.size()));
        return out;
    }
    std::vector<std::optional<std::string>> outcomes() {
        // Covers the signals of all plans, oldest first. An empty optional means that no outcome
        // has been recorded for that signal.
        std::vector<std::optional<std::string>> out;
        const auto items = store->signal_history(std::nullopt, 200).value();
        for (const auto& item : items)
            out.insert(out.begin(), item.notification);
        return out;
    }
};

kx_rules::Signal sig(SignalKind kind, double price, double qty, std::optional<double> after,
                     const std::string& plan_id = "p1") {
    // Later signals open later: the journal lists by opening time.
    static std::atomic<std::int64_t> later{0};
    // Only the inner signal is returned, so the item built here lends its fields but not its id;
    // real history ids come from stored().
    auto item = journaltest::signal(1, kind, price, qty, plan_id);
    item.signal.position_qty_after = after;
    // The counter is shared by all tests of the process, so each call adds one millisecond more
    // than the call before: 1, then 2, then 3.
    item.signal.at_ms += ++later;
    return item.signal;
}

TEST_F(SignalFollowUps, ALiveSignalIsAnnouncedJournaledNotifiedAndRecordedInThatOrder) {
    save(journaltest::long_plan());
    auto s = sig(SignalKind::Entry, 101, 10, 10);
    // This fixed sound is expected to arrive at the platform under the name "Ping".
    s.sound = kx_rules::Sound::fixed(kx_rules::Sound::Kind::Bell);
    const auto items = stored("p1", {s});
    announcement->announce(items.at(0));
    // This event comes after the outcome is written, so once it is seen the events, notices,
    // journal and outcomes can be read without further waiting.
    ASSERT_TRUE(eventually([&] { return count("plan-history-recovered") == 1; }));
    const auto events = app.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], "plan-signal " + kx_model::json::to_text(items[0]));
    EXPECT_EQ(events[1], "journal-changed null");
    EXPECT_EQ(events[2], "plan-history-recovered null");
    const auto shown = app.notice_requests();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "做多首仓 · Long entry · Breakout");
    EXPECT_EQ(shown[0].body, "AAPL · NASDAQ · 1h @ 101");
    EXPECT_EQ(shown[0].sound, "Ping");
    EXPECT_EQ(shown[0].extra.at("tradePlanSignal"), kx_model::json::to_text(items[0]));
    // A journal entry's id is made of the plan id and the history id of the signal that opened the
    // trade; later fills join the entry under that same id.
    EXPECT_EQ(journal("p1"), std::vector<std::string>{fmt::format("jrn-p1-{} OPEN 1", items[0].id)});
    EXPECT_EQ(outcomes(), std::vector<std::optional<std::string>>{"SUBMITTED"});
}

TEST_F(SignalFollowUps, ARefusedNotificationIsRecordedAsFailedAndTheRestGoesOn) {
    save(journaltest::long_plan());
    // Refused before announcing, since the follow-up runs on another thread and could otherwise
    // ask while notifications are still allowed.
    app.set_authorised(false);
    announcement->announce(stored("p1", {sig(SignalKind::Entry, 101, 10, 10)}).at(0));
    ASSERT_TRUE(eventually([&] { return count("plan-history-recovered") == 1; }));
    EXPECT_EQ(outcomes(), std::vector<std::optional<std::string>>{
                              "FAILED 系统未授权通知 / System did not authorize notifications"});
    EXPECT_EQ(count("journal-changed"), 1u);
    EXPECT_EQ(journal("p1").size(), 1u);
}

TEST_F(SignalFollowUps, AnOutcomeThatCannotBeRecordedIsLoggedAndStillAnnounced) {
    test_support::DiagLines diag;
    auto item = journaltest::signal(99, SignalKind::Entry, 101, 10.0, "gone"); // no plan, no row
    sqlite3* raw = nullptr;
    // In SQLite an update that matches no row is not an error, so a missing row alone would not
    // make the write fail. Dropping the table through a second connection does.
    ASSERT_EQ(sqlite3_open((dir / "nuvor.sqlite").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE plan_signals", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    announcement->announce(item);
    ASSERT_TRUE(eventually([&] { return count("plan-history-recovered") == 1; }));
    const auto lines = diag.with_prefix("[Nuvor] notification receipt: ");
    ASSERT_EQ(lines.size(), 1u);
    // The journal entry is made although the plan was never saved and the signal table is gone.
    EXPECT_EQ(journal("gone").size(), 1u);
}

TEST_F(SignalFollowUps, AnEntryAndATakeProfitOfOneBarLeaveOneClosedEntry) {
    // Repeats the close succession of the two signals to give a wrong order ten chances to show.
    // Each round has a plan of its own, so no earlier trade can mix into its journal.
    for (int round = 0; round < 10; ++round) {
        const std::string plan = fmt::format("p{}", round);
        save(journaltest::long_plan(plan));
        const auto items = stored(
            plan, {sig(SignalKind::Entry, 101, 10, 10, plan), sig(SignalKind::TakeProfit, 110, 10, 0, plan)});
        for (const auto& item : items)
            announcement->announce(item);
        // Events are not cleared between rounds, so the target grows by two: 2 after the first
        // round, 20 after the tenth.
        ASSERT_TRUE(eventually([&] { return count("plan-history-recovered") == 2u * (round + 1); }));
        EXPECT_EQ(journal(plan), std::vector<std::string>{fmt::format("jrn-{}-{} WIN 2", plan, items[0].id)});
    }
}

TEST_F(SignalFollowUps, FiftySignalsOfFivePlansFiredAtOnceLeaveEveryEntryRight) {
    constexpr int kPlans = 5;
    // Per plan: a trade closed by two targets, one stopped out, one still open.
    const std::vector<std::tuple<SignalKind, double, double, double>> steps = {
        {SignalKind::Entry, 100, 10, 10},      {SignalKind::ScaleIn, 98, 10, 20},
        {SignalKind::TakeProfit, 110, 10, 10}, {SignalKind::TakeProfit, 120, 10, 0},
        {SignalKind::Entry, 100, 10, 10},      {SignalKind::ScaleIn, 102, 10, 20},
        {SignalKind::StopLoss, 95, 20, 0},     {SignalKind::Entry, 100, 10, 10},
        {SignalKind::ScaleIn, 99, 10, 20},     {SignalKind::ScaleIn, 98, 10, 30},
    };
    std::vector<std::vector<HistoryItem>> items(kPlans);
    for (int p = 0; p < kPlans; ++p) {
        const std::string plan = fmt::format("p{}", p);
        save(journaltest::long_plan(plan));
        std::vector<kx_rules::Signal> signals;
        for (const auto& [kind, price, qty, after] : steps)
            signals.push_back(sig(kind, price, qty, after, plan));
        items[p] = stored(plan, signals);
        // The checks at the end index the items by step number, so every signal must have received
        // its row.
        ASSERT_EQ(items[p].size(), steps.size());
    }
    // Each plan's signals come from a worker of their own, all at once.
    std::atomic<int> ready{0};
    std::vector<std::thread> workers;
    for (int p = 0; p < kPlans; ++p) {
        workers.emplace_back([&, p] {
            // A starting line: each worker counts itself in and yields until all five are there.
            // Otherwise the first could have announced everything before the last thread existed.
            ++ready;
            while (ready.load() < kPlans)
                std::this_thread::yield();
            for (const auto& item : items[p])
                announcement->announce(item);
        });
    }
    // Joining ends the announcing, not the follow-ups, which run on the runtime and are waited for
    // separately. It also ends the workers' use of the locals they hold by reference.
    for (auto& w : workers)
        w.join();
    ASSERT_TRUE(eventually([&] { return count("plan-history-recovered") == 50; }));
    for (int p = 0; p < kPlans; ++p) {
        SCOPED_TRACE(p);
        const auto id = [&](int step) { return fmt::format("jrn-p{}-{}", p, items[p][step].id); };
        // Steps 0, 4 and 7 open the trades. The first buys at an average of 99 and sells at 110
        // and 120, a win with 4 fills; the second averages 101 and stops at 95, a loss with 3; the
        // third still holds 30 after 3 buys.
        EXPECT_EQ(journal(fmt::format("p{}", p)),
                  (std::vector<std::string>{id(0) + " WIN 4", id(4) + " LOSS 3", id(7) + " OPEN 3"}));
    }
    EXPECT_EQ(app.notice_requests().size(), 50u);
}

TEST_F(SignalFollowUps, ReplayedSignalsAreJournaledThenAnnouncedOnceWithoutNotifying) {
    save(journaltest::long_plan());
    const auto live = stored("p1", {sig(SignalKind::Entry, 101, 10, 10)});
    announcement->announce(live.at(0));
    ASSERT_TRUE(eventually([&] { return count("plan-history-recovered") == 1; }));
    // Clearing makes the next wait for one "plan-history-recovered" mean the replay's event and
    // not the live signal's.
    app.clear_events();
    auto replayed = sig(SignalKind::StopLoss, 95, 10, 0);
    // Marked before storing, so the history row itself tells a replayed signal from a live one.
    replayed.recovered = true;
    auto scale = sig(SignalKind::ScaleIn, 99, 5, 15);
    scale.recovered = true;
    const auto items = stored("p1", {scale, replayed});
    announcement->recovered(items);
    ASSERT_TRUE(eventually([&] { return count("plan-history-recovered") == 1; }));
    EXPECT_EQ(app.events(),
              (std::vector<std::string>{"journal-changed null", "plan-history-recovered null"}));
    // Three fills: the live entry at 101, the replayed scale-in at 99 and the stop-loss at 95,
    // below both buys and so a loss.
    EXPECT_EQ(journal("p1"), std::vector<std::string>{fmt::format("jrn-p1-{} LOSS 3", live[0].id)});
    EXPECT_EQ(app.notice_requests().size(), 1u); // the live entry's only
    EXPECT_EQ(outcomes(), (std::vector<std::optional<std::string>>{"SUBMITTED", std::nullopt, std::nullopt}));
}

TEST_F(SignalFollowUps, AFollowUpCutShortByTheProgramsEndIsFinishedOnceAtTheNextStart) {
    for (const char* plan : {"cut", "booked", "done", "replayed"})
        save(journaltest::long_plan(plan));
    // Stored, then the program ended before the follow-up ran.
    const auto cut = stored("cut", {sig(SignalKind::Entry, 101, 10, 10, "cut")});
    // A scale-in whose fill reached the journal before the end, but not its outcome.
    announcement->announce(stored("booked", {sig(SignalKind::Entry, 101, 10, 10, "booked")}).at(0));
    announcement->announce(stored("done", {sig(SignalKind::Entry, 101, 10, 10, "done")}).at(0));
    ASSERT_TRUE(eventually([&] { return count("plan-history-recovered") == 2; }));
    const auto added = stored("booked", {sig(SignalKind::ScaleIn, 99, 5, 15, "booked")});
    // Calling the journal step directly leaves the fill booked without a notification or an
    // outcome, as if the program had ended between the steps.
    pc::record_journal_from_signal(*store, added.at(0));
    auto replayed = sig(SignalKind::Entry, 101, 10, 10, "replayed");
    replayed.recovered = true;
    stored("replayed", {replayed});
    ASSERT_EQ(app.notice_requests().size(), 2u);

    // The next start: each interrupted live signal is journaled once and notified once.
    const auto restart = [&] {
        // A fresh object on the same store stands for the new process: what it knows of earlier
        // signals has to come from the database.
        return std::make_shared<pc::SignalAnnouncement>(app, store, runtime.executor());
    };
    restart()->finish_interrupted();
    // Two notices were sent before the restart; the cut entry and the booked scale-in add one
    // each.
    ASSERT_TRUE(eventually([&] { return app.notice_requests().size() == 4; }));
    EXPECT_EQ(journal("cut"), std::vector<std::string>{fmt::format("jrn-cut-{} OPEN 1", cut[0].id)});
    EXPECT_EQ(journal("booked").size(), 1u);
    // Entry and scale-in make two fills. A 3 here would mean that the restart had booked the
    // scale-in again.
    EXPECT_EQ(journal("booked")[0].substr(journal("booked")[0].size() - 6), "OPEN 2");
    EXPECT_TRUE(journal("replayed").empty());
    // The notice is requested before its outcome is stored, so four requests do not yet prove the
    // outcomes. In history order, 0 is the cut entry and 3 the booked scale-in; 4 is the replayed
    // signal, which stays without one.
    ASSERT_TRUE(eventually([&] {
        const auto o = outcomes();
        return o.size() == 5 && o[0] && o[3];
    }));
    EXPECT_EQ(outcomes(), (std::vector<std::optional<std::string>>{"SUBMITTED", "SUBMITTED", "SUBMITTED",
                                                                   "SUBMITTED", std::nullopt}));

    // A start after that finds nothing left: a later live signal of the plan is the next notice.
    restart()->finish_interrupted();
    announcement->announce(stored("cut", {sig(SignalKind::ScaleIn, 99, 5, 15, "cut")}).at(0));
    ASSERT_TRUE(eventually([&] { return outcomes().size() == 6 && outcomes()[5]; }));
    // Two notices from before, two from the first restart and this one. A repeat by the second
    // restart would raise the count or take index 4.
    ASSERT_EQ(app.notice_requests().size(), 5u);
    EXPECT_EQ(app.notice_requests()[4].title, "分批加仓 · Scale-in · Breakout");
    EXPECT_EQ(journal("cut"), std::vector<std::string>{fmt::format("jrn-cut-{} OPEN 2", cut[0].id)});
}

TEST_F(SignalFollowUps, ANotificationHandedToTheSystemBeforeTheEndIsNotShownAgainAtTheNextStart) {
    save(journaltest::long_plan("shown"));
    save(journaltest::long_plan("cut"));
    // The program ends after the system took the notification, before its outcome was recorded:
    // the store refuses every outcome while the first follow-up runs.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "nuvor.sqlite").c_str(), &raw), SQLITE_OK);
    const auto exec = [&](const char* sql) {
        ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    };
    // A trigger is part of the database file, so it also binds the store's own connection. It
    // aborts only updates of the notification column; inserting signals and writing the journal
    // still work.
    exec("CREATE TRIGGER ended BEFORE UPDATE OF notification ON plan_signals BEGIN "
         "SELECT RAISE(ABORT, 'the program ended'); END");
    test_support::DiagLines diag;
    const auto shown = stored("shown", {sig(SignalKind::Entry, 101, 10, 10, "shown")});
    announcement->announce(shown.at(0));
    ASSERT_TRUE(eventually([&] { return count("plan-history-recovered") == 1; }));
    // Dropped only after the first follow-up has ended, or its outcome could still be written. The
    // restart needs the column writable again.
    exec("DROP TRIGGER ended");
    sqlite3_close(raw);
    // Another plan's signal stored just before the end, its follow-up not yet begun.
    const auto cut = stored("cut", {sig(SignalKind::Entry, 101, 10, 10, "cut")});
    ASSERT_EQ(app.notice_requests().size(), 1u);
    // Neither row has an outcome, so the outcomes alone do not tell the signal already shown from
    // the one never begun.
    ASSERT_EQ(outcomes(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));

    // The next start notifies the cut one only; the shown one's outcome says what happened.
    std::make_shared<pc::SignalAnnouncement>(app, store, runtime.executor())->finish_interrupted();
    ASSERT_TRUE(eventually([&] { return outcomes().size() == 2 && outcomes()[1]; }));
    const auto requests = app.notice_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].extra.at("tradePlanSignal"), kx_model::json::to_text(cut[0]));
    EXPECT_EQ(outcomes(), (std::vector<std::optional<std::string>>{
                              fmt::format("FAILED {}", pc::kInterruptedNotification), "SUBMITTED"}));
    // Booked during the first run, before the outcome was refused; one fill shows that the restart
    // did not add it a second time.
    EXPECT_EQ(journal("shown"), std::vector<std::string>{fmt::format("jrn-shown-{} OPEN 1", shown[0].id)});
    EXPECT_EQ(journal("cut"), std::vector<std::string>{fmt::format("jrn-cut-{} OPEN 1", cut[0].id)});
}

} // namespace
} // namespace nuvor_desktop
