// The plan monitor's registry of workers: keys, grouping, the count of active plans, wake-ups,
// removal, reconnection and start-up over a plan row that no longer reads.

#include <sqlite3.h>

#include "diag_lines.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/plan_monitor/announcement.hpp"
#include "nuvor_desktop/plan_monitor/install.hpp"
#include "plan_monitor_support.hpp"
#include "recording_platform.hpp"

namespace nuvor_desktop {
namespace {

using namespace plantest;
namespace rt = kx_datahub::rt;
using kx_storage::PlanRecord;

// Key texts of a plan that leaves its scope fields at the PlanSpec defaults, without a session and
// with session "REGULAR". The tests compare them whole, so a change in the key format has to be
// repeated here.
constexpr const char* kAapl1m = "US:NASDAQ:AAPL / 1m / None / None";
constexpr const char* kAaplRegular = "US:NASDAQ:AAPL / 1m / None / Some(Regular)";

TEST(PlanMonitorKey, NamesEveryPartOfTheScope) {
    // A field left out of a case takes the PlanSpec default. The 7m OVERNIGHT case names neither
    // symbol nor adjustment and so expects US:NASDAQ:AAPL and None in its key.
    struct Case {
        PlanSpec spec;
        const char* key;
    };
    const Case cases[] = {
        {{.adjustment = "QFQ", .session = "REGULAR"}, "US:NASDAQ:AAPL / 1m / Qfq / Some(Regular)"},
        {{.symbol = "CRYPTO:BINANCE:BTCUSDT", .timeframe = "1h"},
         "CRYPTO:BINANCE:BTCUSDT / 1h / None / None"},
        {{.symbol = "CN:SSE:600519", .timeframe = "1d", .adjustment = "HFQ", .session = "LUNCH_BREAK"},
         "CN:SSE:600519 / 1d / Hfq / Some(LunchBreak)"},
        {{.timeframe = "7m", .session = "OVERNIGHT"}, "US:NASDAQ:AAPL / 7m / None / Some(Overnight)"},
        {{.session = "PRE"}, "US:NASDAQ:AAPL / 1m / None / Some(Pre)"},
        {{.session = "POST"}, "US:NASDAQ:AAPL / 1m / None / Some(Post)"},
        {{.session = "CONTINUOUS"}, "US:NASDAQ:AAPL / 1m / None / Some(Continuous)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plan_monitor::worker_key(plan(c.spec).scope), c.key);
}

// The tests save plans in the store, read the rows back and hand them to the monitor, then look at
// its workers through PlanMonitorPeer. Both announcement callbacks are left empty, since only the
// registry is checked here.
class PlanRegistry : public ::testing::Test {
protected:
    void TearDown() override {
        // The workers end before the runtime does.
        (void)monitor->apply_reconcile_plans({});
    }

    // Returns the revision the store gave the plan, or -1 after a recorded failure. Saving over an
    // existing plan passes the revision it replaces as `expected`; a new plan passes none.
    std::int64_t save(const PlanSpec& spec, std::optional<std::uint64_t> expected = std::nullopt) {
        auto saved = env.store->save_plan(plan(spec), expected, false);
        EXPECT_TRUE(saved) << saved.error().message();
        return saved.value_or(-1);
    }
    std::vector<PlanRecord> stored() {
        auto all = env.store->plans();
        EXPECT_TRUE(all) << all.error().message();
        return all.value_or(std::vector<PlanRecord>{});
    }
    // The assertion leaves only this helper, so a test goes on after a failed apply with the
    // failure recorded.
    void apply(std::vector<PlanRecord> records) {
        auto applied = monitor->apply_reconcile_plans(std::move(records));
        ASSERT_TRUE(applied) << applied.error();
    }
    std::vector<std::string> keys() { return PlanMonitorPeer::keys(*monitor); }
    // Changes the database file over a second connection, past the store, to leave a row that the
    // store cannot read back.
    void run_sql(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((env.dir / "nuvor.sqlite").c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000); // the workers write heartbeats meanwhile
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        // SQLite allocates the error text, so it is freed with its own function; a null pointer is
        // fine there.
        sqlite3_free(err);
        sqlite3_close(db);
    }

    // Declared before the monitor, whose initializer uses its store and hub; members are also
    // destroyed in reverse order, so the monitor goes first.
    charttest::HubEnv env{charttest::adapter("fake", kx_model::Market::Us)};
    std::shared_ptr<PlanMonitor> monitor =
        PlanMonitor::create(env.store, env.hub, std::make_shared<StarSyncBus>(), {}, {});
};

TEST_F(PlanRegistry, GroupsByScopeNewestFirstAndCountsFlaggedPlansWithoutWatchingThem) {
    const auto r1 = save({.id = "p1"});
    const auto r2 = save({.id = "p2"});
    save({.id = "p3", .session = "REGULAR"});
    save({.id = "p4", .enabled = false});
    save({.id = "p5", .symbol = "US:NASDAQ:MSFT"});
    save({.id = "p6", .symbol = "US:NASDAQ:NVDA"});
    auto records = stored();
    // These edits touch only the records in memory; the rows in the store stay as saved.
    for (auto& r : records) {
        if (r.plan.id == "p5")
            r.review_price_basis = true; // flagged: counted, not watched
        if (r.plan.id == "p6")
            r.state.stage = kx_rules::Stage::Completed; // neither
    }
    apply(records);
    // p1, p2, p3 and p5 count. The disabled p4 and the completed p6 do not, and p5, though
    // counted, gets no key below.
    EXPECT_EQ(monitor->active_plan_count(), 4u);
    EXPECT_EQ(keys(), (std::vector<std::string>{kAapl1m, kAaplRegular}));
    auto shared = PlanMonitorPeer::probe(*monitor, kAapl1m);
    ASSERT_TRUE(shared);
    const auto list = shared->borrow().records;
    ASSERT_EQ(list.size(), 2u);
    // p1 and p2 share one scope and so one worker; p2 was saved later and comes first.
    EXPECT_EQ(list[0].revision, r2);
    EXPECT_EQ(list[1].revision, r1);
    // Every worker runs a task that holds its plan list.
    EXPECT_TRUE(eventually([&] { return PlanMonitorPeer::receivers(*monitor, kAaplRegular) >= 1; }));
}

TEST_F(PlanRegistry, OnlyANewRevisionWakesItsWorkerAndATimeframeChangeMovesThePlan) {
    save({.id = "p1"});
    const auto r3 = save({.id = "p3", .session = "REGULAR"});
    apply(stored());
    // These probes stay with the channels of the present workers, so they tell later whether a
    // worker was woken, left alone or ended.
    auto first = PlanMonitorPeer::probe(*monitor, kAapl1m);
    auto regular = PlanMonitorPeer::probe(*monitor, kAaplRegular);
    ASSERT_TRUE(first && regular);

    // The same store again, and a store whose rows only moved on in progress and heartbeat.
    apply(stored());
    // The revisions stay the same here, and the monitor goes by them: a worker's own progress must
    // not wake it again.
    auto progressed = stored();
    for (auto& r : progressed) {
        r.progress += 3;
        r.evaluated_ms = 1;
    }
    apply(progressed);
    EXPECT_FALSE(first->has_changed());
    EXPECT_FALSE(regular->has_changed());

    // Passing r3 replaces p3 under a new revision, r3b. Only the worker of its scope sees a
    // change; the one for p1 stays asleep.
    const auto r3b = save({.id = "p3", .session = "REGULAR", .entry = 101.0}, static_cast<std::uint64_t>(r3));
    apply(stored());
    EXPECT_FALSE(first->has_changed());
    ASSERT_TRUE(regular->has_changed());
    EXPECT_EQ(regular->borrow_and_update().records.at(0).revision, r3b);

    // The timeframe is part of the key, so p3 leaves its 1m worker for a new 5m one. The old
    // worker has no plan left and its channel closes, while p1's stays open.
    save({.id = "p3", .timeframe = "5m", .session = "REGULAR"}, static_cast<std::uint64_t>(r3b));
    apply(stored());
    EXPECT_EQ(keys(), (std::vector<std::string>{kAapl1m, "US:NASDAQ:AAPL / 5m / None / Some(Regular)"}));
    EXPECT_TRUE(regular->is_closed());
    EXPECT_FALSE(first->is_closed());

    // An empty list ends every worker, and a scope without a worker has no status.
    apply({});
    EXPECT_TRUE(keys().empty());
    EXPECT_EQ(monitor->active_plan_count(), 0u);
    EXPECT_TRUE(first->is_closed());
    EXPECT_EQ(monitor->status(plan({}).scope), std::nullopt);
}

TEST_F(PlanRegistry, AReconnectionGivesEveryScopeANewWorker) {
    save({.id = "p1"});
    apply(stored());
    ASSERT_TRUE(eventually([&] { return PlanMonitorPeer::receivers(*monitor, kAapl1m) >= 1; }));
    auto old = PlanMonitorPeer::probe(*monitor, kAapl1m);
    rt::block_on(env.runtime, monitor->reconnect());
    // The key is the same before and after, so only the closed old channel shows that the worker
    // was replaced.
    EXPECT_TRUE(old->is_closed());
    EXPECT_EQ(keys(), (std::vector<std::string>{kAapl1m}));
    // The old probe belongs to the closed channel, so a receiver counted here comes from the new
    // worker.
    EXPECT_TRUE(eventually([&] { return PlanMonitorPeer::receivers(*monitor, kAapl1m) >= 1; }));
}

TEST_F(PlanRegistry, AFailedReadLeavesTheWorkersRunningInAReconciliationAndAReconnection) {
    save({.id = "p1"});
    save({.id = "p2", .symbol = "US:NASDAQ:MSFT"});
    apply(stored());
    auto probe = PlanMonitorPeer::probe(*monitor, kAapl1m);
    // A lone brace is not complete JSON, so reading p2 fails, and with it the reading of the whole
    // list.
    run_sql("UPDATE trade_plans SET plan_json='{' WHERE id='p2'");
    const auto reconciled = rt::block_on(env.runtime, monitor->reconcile_async());
    ASSERT_FALSE(reconciled);
    EXPECT_NE(reconciled.error().find("p2"), std::string::npos) << reconciled.error();
    const auto reconnected = rt::block_on(env.runtime, monitor->reconnect());
    ASSERT_FALSE(reconnected);
    // Both calls read the store before they touch a worker and report the same error. Both plans
    // therefore stay counted and watched, p2 included.
    EXPECT_EQ(reconnected.error(), reconciled.error());
    EXPECT_EQ(keys().size(), 2u);
    EXPECT_FALSE(probe->is_closed());
    EXPECT_EQ(monitor->active_plan_count(), 2u);
}

TEST_F(PlanRegistry, StartUpOverARowThatNoLongerReadsOpensWithoutWorkersUntilTheRowIsGone) {
    save({.id = "p1"});
    // The revision is kept because deleting the row at the end needs it.
    const auto bad = save({.id = "p2", .symbol = "US:NASDAQ:MSFT"});
    run_sql("UPDATE trade_plans SET plan_json='{' WHERE id='p2'");
    // Set up before the installation, so that it catches the line written during start-up.
    test_support::DiagLines diags;
    test_support::RecordingPlatform platform;
    auto state = AppState::with_sqlite(env.runtime.executor(), env.store);
    // This is a second monitor beside the fixture's, over the same store. TearDown does not reach
    // it, so the test ends its workers itself.
    auto installed = install_plan_monitor(platform, *state, env.store);
    const auto lines = diags.with_prefix("[Nuvor] plan reconciliation: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("p2"), std::string::npos) << lines[0];
    EXPECT_EQ(platform.states().try_get<PlanMonitor>(), installed);
    const auto count = platform.states().try_get<ActivePlanCount>();
    ASSERT_TRUE(count);
    // p1 still reads, but one bad row fails the whole list, so no plan is active yet.
    EXPECT_EQ(count->active_plan_count(), 0u);
    EXPECT_TRUE(PlanMonitorPeer::keys(*installed).empty());
    // A click on a plan notification lands in the registered pending focus.
    const auto pending = platform.states().try_get<plan_commands::PendingPlanFocus>();
    ASSERT_TRUE(pending);
    kx_storage::HistoryItem clicked;
    clicked.id = 3;
    clicked.signal.plan_id = "p1";
    clicked.signal.scope = plantest::plan({}).scope;
    // The item travels as JSON text in the notification's data and must come back equal to the one
    // sent.
    ASSERT_TRUE(platform.act({"tap", {{"tradePlanSignal", kx_model::json::to_text(clicked)}}}));
    EXPECT_EQ(pending->take(), clicked);

    ASSERT_TRUE(env.store->delete_plan("p2", static_cast<std::uint64_t>(bad)));
    ASSERT_TRUE(rt::block_on(env.runtime, installed->reconcile_async()));
    EXPECT_EQ(PlanMonitorPeer::keys(*installed), (std::vector<std::string>{kAapl1m}));
    // The count object was fetched before the row was deleted, so it follows the monitor instead
    // of keeping the start-up value.
    EXPECT_EQ(count->active_plan_count(), 1u);
    (void)installed->apply_reconcile_plans({});
}

} // namespace
} // namespace nuvor_desktop
