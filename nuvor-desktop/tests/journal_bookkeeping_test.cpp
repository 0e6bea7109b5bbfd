// The journal kept from stored signals: the totals worked out from an entry's fills (the worked
// examples), what each kind of signal does to the plan's entry, and whole runs of signals on a
// real database file, one plan's signals in history order while plans run side by side.

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "journal_test_support.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/plan_monitor/journal_bookkeeping.hpp"
#include "testkit/temp_dir.hpp"

namespace nuvor_desktop {
namespace {

using journaltest::long_plan;
using journaltest::signal;
using kx_rules::SignalKind;
using kx_storage::JournalEntryRecord;
using kx_storage::JournalExecutionLeg;
namespace pc = plan_commands;

constexpr auto kNone = std::nullopt;

JournalExecutionLeg leg(const char* role, double price, double qty, const char* status = "CONFIRMED") {
    return {"x", "L", role, status, std::nullopt, std::nullopt, price, qty, 0, std::nullopt};
}

TEST(JournalTotals, WorkedExamples) {
    kx_rules::TradePlan fixed_plan = long_plan();
    fixed_plan.take_profits.clear();
    // A scale-in above the entry, priced by its estimate: it widens the whole plan's risk only.
    kx_rules::TradePlan favourable_add = fixed_plan;
    favourable_add.stop_loss = kx_rules::Operand::number(85.0);
    favourable_add.scale_ins.push_back(
        kx_model::json::from_text<kx_rules::ScaleInLeg>(
            R"({"id":"add-1","condition":{"type":"TOUCH","left":{"ref":"price:last"},)"
            R"("right":{"ref":"drawing:d1:main"}},"qty":10.0,"estimatedPrice":110.0})")
            .value());
    kx_rules::TradePlan stop_above_entry = fixed_plan;
    stop_above_entry.stop_loss = kx_rules::Operand::number(105.0);

    struct Case {
        const char* what;
        const char* side;
        std::vector<JournalExecutionLeg> legs;
        std::optional<double> account = kNone;
        std::optional<kx_rules::TradePlan> snapshot = kNone;
        std::optional<double> planned_sl = kNone;
        std::optional<double> entry_before = kNone;
        // Expected:
        std::optional<double> entry = kNone;
        std::optional<double> exit = kNone;
        std::optional<double> pnl = kNone;
        std::optional<double> pct = kNone;
        std::optional<double> r = kNone;
    };
    const std::vector<Case> cases = {
        {"a long scale-in, then a stop",
         "LONG",
         {leg("ENTRY", 100, 10), leg("SCALE_IN", 90, 10), leg("STOP_LOSS", 85, 20)},
         10000.0,
         kNone,
         kNone,
         kNone,
         95.0,
         85.0,
         -200.0,
         -2.0},
        {"the same fills short",
         "SHORT",
         {leg("ENTRY", 100, 10), leg("SCALE_IN", 90, 10), leg("STOP_LOSS", 85, 20)},
         10000.0,
         kNone,
         kNone,
         kNone,
         95.0,
         85.0,
         200.0,
         2.0},
        {"an exit of 15 over 10 open",
         "LONG",
         {leg("ENTRY", 100, 10), leg("TAKE_PROFIT", 110, 15)},
         kNone,
         kNone,
         kNone,
         kNone,
         100.0,
         110.0,
         100.0},
        {"R from the plan's risk of 50",
         "LONG",
         {leg("ENTRY", 100, 10), leg("TAKE_PROFIT", 110, 10)},
         kNone,
         fixed_plan,
         kNone,
         kNone,
         100.0,
         110.0,
         100.0,
         kNone,
         2.0},
        {"the larger of the whole and the adverse risk",
         "LONG",
         {leg("ENTRY", 100, 10), leg("STOP_LOSS", 85, 10)},
         kNone,
         favourable_add,
         kNone,
         kNone,
         100.0,
         85.0,
         -150.0,
         kNone,
         -0.38},
        {"a plan risk that is no loss falls back to the planned stop",
         "LONG",
         {leg("ENTRY", 100, 10), leg("TAKE_PROFIT", 110, 10)},
         kNone,
         stop_above_entry,
         96.0,
         kNone,
         100.0,
         110.0,
         100.0,
         kNone,
         2.5},
        {"fallback risk of at least one share",
         "LONG",
         {leg("ENTRY", 100, 0.5), leg("TAKE_PROFIT", 110, 0.5)},
         kNone,
         kNone,
         95.0,
         kNone,
         100.0,
         110.0,
         5.0,
         kNone,
         1.0},
        {"half a cent rounds away from zero",
         "LONG",
         {leg("ENTRY", 100, 1), leg("STOP_LOSS", 99.875, 1)},
         kNone,
         kNone,
         kNone,
         kNone,
         100.0,
         99.875,
         -0.13},
        {"a skipped fill counts for nothing, a manual add for an entry",
         "LONG",
         {leg("ENTRY", 100, 10), leg("SCALE_IN", 50, 100, "SKIPPED"), leg("MANUAL_ADD", 110, 10),
          leg("MANUAL_EXIT", 100, 20)},
         1000.0,
         kNone,
         kNone,
         kNone,
         105.0,
         100.0,
         -100.0,
         -10.0},
        {"an exit with nothing open is measured from the earlier entry price",
         "LONG",
         {leg("STOP_LOSS", 90, 2), leg("ENTRY", 100, 0)},
         kNone,
         kNone,
         kNone,
         100.0,
         100.0,
         90.0,
         -20.0},
        {"without an exit the exit figures keep their values",
         "LONG",
         {leg("ENTRY", 100.00004, 1), leg("ENTRY", 100.00005, 1)},
         kNone,
         kNone,
         kNone,
         kNone,
         100.0,
         kNone,
         kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JournalEntryRecord e;
        e.side = c.side;
        e.executions = c.legs;
        e.account_size = c.account;
        e.plan_snapshot = c.snapshot;
        e.planned_sl = c.planned_sl;
        e.entry_price = c.entry_before;
        pc::recompute_journal_totals(e);
        EXPECT_EQ(e.entry_price, c.entry);
        EXPECT_EQ(e.exit_price, c.exit);
        EXPECT_EQ(e.realized_pnl, c.pnl);
        EXPECT_EQ(e.account_return_pct, c.pct);
        EXPECT_EQ(e.r_multiple, c.r);
    }
}

TEST(JournalTotals, FillsWithoutAUsablePriceOrQuantityAreLeftOut) {
    JournalEntryRecord e;
    e.side = "LONG";
    e.realized_pnl = 7.0;
    auto planned_only = leg("ENTRY", 0, 10);
    planned_only.actual_price.reset();
    planned_only.planned_price = 100.0;
    auto no_price = leg("SCALE_IN", 0, 10);
    no_price.actual_price.reset();
    auto not_finite = leg("SCALE_IN", std::numeric_limits<double>::infinity(), 10);
    not_finite.planned_price = 1.0; // a present actual price is never replaced by the planned one
    e.executions = {planned_only, no_price, not_finite, leg("SCALE_IN", 1, 1e-10)};
    pc::recompute_journal_totals(e);
    EXPECT_EQ(e.entry_price, 100.0);
    EXPECT_EQ(e.realized_pnl, 7.0);
}

TEST(JournalSignals, AnEntryOpensAnEntryFromThePlan) {
    const kx_rules::TradePlan plan = [] {
        auto p = long_plan();
        p.initial_qty = 30;
        return p;
    }();
    auto item = signal(7, SignalKind::Entry, 101.0);
    item.signal.holding_high = 102.0;
    const auto e = pc::journal_entry_for_signal(item, &plan, JournalEntryRecord{});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, "jrn-p1-7");
    EXPECT_EQ(e->plan_id, "p1");
    EXPECT_EQ(e->plan_name, "Breakout");
    EXPECT_EQ(e->symbol, "US:NASDAQ:AAPL");
    EXPECT_EQ(e->timeframe, "1h");
    EXPECT_EQ(e->side, "LONG");
    EXPECT_EQ(e->account_size, 10000.0);
    EXPECT_EQ(e->currency, "USD");
    EXPECT_EQ(e->thesis, "Range breakout");
    EXPECT_EQ(e->plan_snapshot, plan);
    EXPECT_EQ(e->executions,
              (std::vector<JournalExecutionLeg>{{"ex-7", "E1", "ENTRY", "AUTO_FILLED", 101.0, 30.0, 101.0,
                                                 30.0, item.signal.at_ms, kNone}}));
    EXPECT_EQ(e->entry_price, 101.0);
    EXPECT_EQ(e->planned_sl, 95.0);
    EXPECT_EQ(e->planned_tp, 120.0); // the farthest target of a long plan
    EXPECT_EQ(e->holding_high, 102.0);
    EXPECT_EQ(e->holding_low, kNone);
    EXPECT_EQ(e->outcome, "OPEN");
    EXPECT_EQ(e->tags, (std::vector<std::string>{"breakout", "swing"}));
    EXPECT_EQ(e->opened_at_ms, item.signal.at_ms);
    EXPECT_FALSE(e->exit_price || e->realized_pnl || e->r_multiple || e->closed_at_ms ||
                 e->snapshot_data_url);

    // A short plan's target is its nearest-to-zero level; a signal's quantity and threshold win.
    auto short_plan = plan;
    short_plan.side = kx_rules::Side::Short;
    item.signal.qty = 4.0;
    item.signal.exit_threshold = 10.5;
    item.signal.price = 10.62;
    item.signal.leg_id = "entry-leg";
    const auto s = pc::journal_entry_for_signal(item, &short_plan, kNone);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->planned_tp, 110.0);
    EXPECT_EQ(s->entry_price, 10.5);
    EXPECT_EQ(s->executions.at(0).actual_price, 10.5);
    EXPECT_EQ(s->executions.at(0).planned_price, 10.5);
    EXPECT_EQ(s->executions.at(0).actual_qty, 4.0);
    EXPECT_EQ(s->executions.at(0).leg_id, "entry-leg");
}

TEST(JournalSignals, AnEntryOfADeletedPlanHasOnlyWhatTheSignalKnows) {
    const auto e = pc::journal_entry_for_signal(signal(3, SignalKind::Entry, 50.0), nullptr, kNone);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->executions.at(0).actual_qty, 1.0);
    EXPECT_EQ(e->currency, "USD");
    EXPECT_FALSE(e->account_size || e->plan_snapshot || e->planned_sl || e->planned_tp);
    EXPECT_EQ(e->thesis, "");
    EXPECT_TRUE(e->tags.empty());
}

// The plan's open entry after an entry of 10 at 100.
JournalEntryRecord opened() {
    const auto plan = long_plan();
    return *pc::journal_entry_for_signal(signal(1, SignalKind::Entry, 100.0, 10.0), &plan, kNone);
}

TEST(JournalSignals, AScaleInAddsAFillOnlyToAnOpenEntry) {
    EXPECT_FALSE(pc::journal_entry_for_signal(signal(2, SignalKind::ScaleIn, 90.0), nullptr, kNone));

    JournalEntryRecord open = opened();
    open.holding_high = std::numeric_limits<double>::quiet_NaN();
    open.holding_low = 99.0;
    auto item = signal(2, SignalKind::ScaleIn, 90.0, 10.0);
    item.signal.holding_high = 104.0;
    item.signal.holding_low = std::numeric_limits<double>::quiet_NaN();
    const auto e = pc::journal_entry_for_signal(item, nullptr, open);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->executions.size(), 2u);
    EXPECT_EQ(e->executions[1].id, "ex-2");
    EXPECT_EQ(e->executions[1].leg_id, "ADD");
    EXPECT_EQ(e->executions[1].role, "SCALE_IN");
    EXPECT_EQ(e->entry_price, 95.0);
    EXPECT_EQ(e->holding_high, 104.0); // a NaN on either side is ignored
    EXPECT_EQ(e->holding_low, 99.0);
    EXPECT_EQ(e->outcome, "OPEN");
    EXPECT_EQ(e->id, open.id);
}

TEST(JournalSignals, AnExitClosesTheEntryByItsProfitOrItsKind) {
    struct Case {
        const char* what;
        SignalKind kind;
        double price;
        std::optional<double> after;
        const char* outcome;
        const char* role;
    };
    const std::vector<Case> cases = {
        {"a stop above the entry", SignalKind::StopLoss, 100.05, kNone, "WIN", "STOP_LOSS"},
        {"a stop within the band", SignalKind::StopLoss, 100.0004, kNone, "LOSS", "STOP_LOSS"},
        {"an undecided exit within the band", SignalKind::ExitIndeterminate, 99.9995, kNone, "BREAKEVEN",
         "STOP_LOSS"},
        {"an undecided exit at a loss", SignalKind::ExitIndeterminate, 99.0, kNone, "LOSS", "STOP_LOSS"},
        {"a target below the entry", SignalKind::TakeProfit, 99.0, 0.0, "LOSS", "TAKE_PROFIT"},
        {"a target at the entry", SignalKind::TakeProfit, 100.0, kNone, "WIN", "TAKE_PROFIT"},
        {"a partial target", SignalKind::TakeProfit, 110.0, 5.0, "OPEN", "TAKE_PROFIT"},
        {"a target leaving a millionth", SignalKind::TakeProfit, 110.0, 1e-6, "WIN", "TAKE_PROFIT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto item = signal(5, c.kind, c.price, 10.0);
        item.signal.position_qty_after = c.after;
        const auto e = pc::journal_entry_for_signal(item, nullptr, opened());
        ASSERT_TRUE(e);
        EXPECT_EQ(e->outcome, std::string(c.outcome));
        EXPECT_EQ(e->executions.back().role, c.role);
        EXPECT_EQ(e->executions.back().leg_id, c.role);
        EXPECT_EQ(e->closed_at_ms,
                  c.outcome == std::string("OPEN") ? kNone : std::optional(item.signal.at_ms));
        EXPECT_EQ(e->planned_tp, 120.0); // an open entry keeps its plan
    }
}

TEST(JournalSignals, AnExitWithoutAnOpenEntryIsAClosedTradeOfItsOwn) {
    const auto plan = long_plan();
    auto item = signal(9, SignalKind::StopLoss, 94.0);
    item.signal.exit_threshold = 95.0;
    item.signal.realized_pnl_delta = -50.0;
    const auto e = pc::journal_entry_for_signal(item, &plan, kNone);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, "jrn-p1-9");
    EXPECT_EQ(e->outcome, "LOSS");
    EXPECT_FALSE(e->entry_price);
    EXPECT_EQ(e->exit_price, 95.0);
    EXPECT_EQ(e->realized_pnl, -50.0);
    EXPECT_EQ(e->closed_at_ms, item.signal.at_ms);
    EXPECT_EQ(e->opened_at_ms, item.signal.at_ms);
    EXPECT_TRUE(e->tags.empty());
    EXPECT_EQ(e->thesis, "Range breakout");
    EXPECT_EQ(e->account_size, 10000.0);
    EXPECT_FALSE(e->r_multiple || e->account_return_pct);
    EXPECT_EQ(e->executions,
              (std::vector<JournalExecutionLeg>{{"ex-9", "STOP_LOSS", "STOP_LOSS", "AUTO_FILLED", 95.0, 1.0,
                                                 95.0, 1.0, item.signal.at_ms, kNone}}));
    for (const auto& [kind, outcome] :
         {std::pair{SignalKind::TakeProfit, "WIN"}, std::pair{SignalKind::ExitIndeterminate, "BREAKEVEN"}}) {
        const auto other = pc::journal_entry_for_signal(signal(9, kind, 94.0), nullptr, kNone);
        ASSERT_TRUE(other);
        EXPECT_EQ(other->outcome, outcome);
        EXPECT_FALSE(other->realized_pnl);
    }
}

// A store on a fresh file beside a raw connection.
class JournalRecording : public ::testing::Test {
protected:
    testkit::TempDir dir;
    std::shared_ptr<kx_storage::SqliteStore> store;

    void SetUp() override {
        auto opened = kx_storage::SqliteStore::open_file(dir / "nuvor.sqlite");
        ASSERT_TRUE(opened) << opened.error().message();
        store = std::move(*opened);
    }
    void save(const kx_rules::TradePlan& plan) {
        auto saved = store->save_plan(plan, std::nullopt, false);
        ASSERT_TRUE(saved) << saved.error().message();
    }
    std::vector<JournalEntryRecord> entries() { return store->list_journal_entries(500).value(); }
    // "id outcome fills entry/exit/pnl" of every entry of the plan, oldest first.
    std::vector<std::string> summary(const std::string& plan_id) {
        std::vector<std::string> out;
        for (const auto& e : entries()) {
            if (e.plan_id != plan_id)
                continue;
            const auto num = [](const std::optional<double>& v) { return v ? fmt::format("{}", *v) : "-"; };
            out.insert(out.begin(), fmt::format("{} {} {} {}/{}/{}", e.id, e.outcome, e.executions.size(),
                                                num(e.entry_price), num(e.exit_price), num(e.realized_pnl)));
        }
        return out;
    }
};

TEST_F(JournalRecording, AnEntryAndATakeProfitOfOneBarLeaveOneClosedEntry) {
    save(long_plan());
    auto entry = signal(1, SignalKind::Entry, 101.0, 10.0);
    auto target = signal(2, SignalKind::TakeProfit, 110.0, 10.0);
    target.signal.at_ms = entry.signal.at_ms;
    target.signal.position_qty_after = 0.0;
    pc::record_journal_from_signal(*store, entry);
    pc::record_journal_from_signal(*store, target);
    EXPECT_EQ(summary("p1"), std::vector<std::string>{"jrn-p1-1 WIN 2 101/110/90"});
    const auto e = entries().at(0);
    EXPECT_EQ(e.plan_snapshot, long_plan());
    EXPECT_EQ(e.r_multiple, 1.8); // 90 over the plan's risk of 50
    EXPECT_EQ(e.account_return_pct, 0.9);
    EXPECT_FALSE(store->find_open_journal_entry_for_plan("p1").value());
}

TEST_F(JournalRecording, FiftySignalsOfFivePlansFiredAtOnceLeaveEveryEntryRight) {
    constexpr int kPlans = 5;
    for (int p = 0; p < kPlans; ++p)
        save(long_plan(fmt::format("p{}", p)));
    // Per plan: a trade closed by two targets, one stopped out, one still open.
    struct Step {
        SignalKind kind;
        double price;
        double qty;
        std::optional<double> after;
    };
    const std::vector<Step> steps = {
        {SignalKind::Entry, 100, 10, 10},      {SignalKind::ScaleIn, 98, 10, 20},
        {SignalKind::TakeProfit, 110, 10, 10}, {SignalKind::TakeProfit, 120, 10, 0},
        {SignalKind::Entry, 100, 10, 10},      {SignalKind::ScaleIn, 102, 10, 20},
        {SignalKind::StopLoss, 95, 20, 0},     {SignalKind::Entry, 100, 10, 10},
        {SignalKind::ScaleIn, 99, 10, 20},     {SignalKind::ScaleIn, 98, 10, 30},
    };
    std::vector<std::vector<kx_storage::HistoryItem>> queues(kPlans);
    std::int64_t history_id = 0;
    for (const Step& step : steps) {
        for (int p = 0; p < kPlans; ++p) {
            auto item = signal(++history_id, step.kind, step.price, step.qty, fmt::format("p{}", p));
            item.signal.position_qty_after = step.after;
            queues[p].push_back(item);
        }
    }
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kPlans; ++p) {
        threads.emplace_back([&, p] {
            ++ready;
            while (ready.load() < kPlans)
                std::this_thread::yield();
            for (const auto& item : queues[p])
                pc::record_journal_from_signal(*store, item);
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int p = 0; p < kPlans; ++p) {
        SCOPED_TRACE(p);
        // History ids of plan p: its step s has id s * kPlans + p + 1.
        const auto id = [&](int step) { return fmt::format("jrn-p{}-{}", p, step * kPlans + p + 1); };
        EXPECT_EQ(summary(fmt::format("p{}", p)),
                  (std::vector<std::string>{id(0) + " WIN 4 99/115/320", id(4) + " LOSS 3 101/95/-120",
                                            id(7) + " OPEN 3 99/-/-"}));
    }
}

TEST_F(JournalRecording, PlansThatCannotBeReadCountAsNoPlan) {
    save(long_plan());
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "nuvor.sqlite").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "UPDATE trade_plans SET plan_json = '{'", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    ASSERT_FALSE(store->plans());
    pc::record_journal_from_signal(*store, signal(1, SignalKind::Entry, 100.0));
    const auto e = entries().at(0);
    EXPECT_EQ(e.executions.at(0).actual_qty, 1.0);
    EXPECT_FALSE(e.account_size || e.plan_snapshot || e.planned_sl);
    // A scale-in finds the open entry; a stop closes it.
    pc::record_journal_from_signal(*store, signal(2, SignalKind::ScaleIn, 90.0));
    pc::record_journal_from_signal(*store, signal(3, SignalKind::StopLoss, 80.0, 2.0));
    EXPECT_EQ(summary("p1"), std::vector<std::string>{"jrn-p1-1 LOSS 3 95/80/-30"});
}

} // namespace
} // namespace nuvor_desktop
