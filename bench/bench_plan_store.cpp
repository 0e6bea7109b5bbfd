// The plan store's evaluation commit beside raw SQLite on the same WAL file, in the same run.
//
//   BM_CommitEvaluation / BM_RawCommitEvaluation: one plan state and one signal committed through
//     the store (the compare-and-set update, the signal insert, the JSON texts written on every
//     call) against the same UPDATE and INSERT with texts written once, stepped by hand in a
//     transaction of their own (target: at most 1.5x).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "kx_model/json.hpp"
#include "kx_rules/plan_state.hpp"
#include "kx_rules/signal.hpp"
#include "kx_rules/trade_plan.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace json = kx_model::json;

// Both benchmarks commit this often, so that the tables and the WAL grow alike.
constexpr int kCommits = 20'000;

// The folder object is constructed before the path that needs it. The store in `plan_store`
// finishes construction later still, so at exit it is released before the folder object.
const std::filesystem::path& plan_file() {
    static const testkit::TempDir dir;
    static const std::filesystem::path file = dir / "plans.sqlite";
    return file;
}

kx_rules::TradePlan bench_plan() {
    return json::from_text<kx_rules::TradePlan>(
               R"({"id":"bench","name":"Breakout","enabled":true,"scope":{"symbol":"US:NASDAQ:AAPL",)"
               R"("timeframe":"1m","adjustment":"NONE"},"side":"LONG","evaluationMode":"ON_TICK",)"
               R"("exitMode":"SAMPLED_PRICE","triggerPolicy":{"repeat":"ONCE"},"logic":{"type":"GT",)"
               R"("left":{"ref":"price:last"},"right":{"value":101.5},"toleranceAbs":0.0,"tolerancePct":0.0},)"
               R"("initialQty":10.0,"stopLoss":{"value":95.0},"takeProfits":[],"scaleIns":[]})")
        .value();
}

// The state after an entry at `price`.
kx_rules::PlanState entered(double price, std::int64_t at_ms) {
    // One entry of 10 leaves every quantity at 10 and puts the average, high and low all at
    // `price`. Keep these in step with the signal from `entry_signal`, which reports the same
    // entry.
    kx_rules::PlanState s;
    s.stage = kx_rules::Stage::Managing;
    s.open_qty = 10.0;
    s.total_entered_qty = 10.0;
    s.avg_entry_price = price;
    s.holding_high = price;
    s.holding_low = price;
    // Rounds down to the start of the minute: 1'700'000'000'001 leaves a remainder of 20'001 and
    // gives 1'699'999'980'000. Adding 20'000 commits of 1 ms stays inside that minute, so the bar
    // is the same for the whole run.
    s.last_entry_bar = at_ms - at_ms % 60'000;
    s.last_entry_ms = at_ms;
    s.fills.push_back({"entry", kx_rules::SignalKind::Entry, price, 10.0, at_ms, at_ms - at_ms % 60'000});
    return s;
}

kx_rules::Signal entry_signal(const kx_rules::TradePlan& plan, double price, std::int64_t at_ms) {
    kx_rules::Signal s;
    s.plan_id = plan.id;
    s.name = plan.name;
    s.scope = plan.scope;
    s.price = price;
    s.bar_time = at_ms - at_ms % 60'000;
    s.at_ms = at_ms;
    s.qty = 10.0;
    s.position_qty_after = 10.0;
    s.avg_entry_after = price;
    s.values = {{"price:last", price}};
    return s;
}

// The store on the benchmark file with the plan saved once.
std::shared_ptr<kx_storage::SqliteStore> plan_store() {
    // The static initializer runs once, so both benchmarks work on the same saved plan row, and a
    // failed open or save throws from `value()` instead of yielding an unusable store.
    static const auto store = [] {
        auto s = kx_storage::SqliteStore::open_file(plan_file()).value();
        (void)s->save_plan(bench_plan(), std::nullopt, false).value();
        return s;
    }();
    return store;
}

void BM_CommitEvaluation(benchmark::State& state) {
    auto store = plan_store();
    // Reads the row as it stands now, because an earlier run in this process has already raised
    // its progress.
    kx_storage::PlanRecord record = store->plans().value().front();
    const kx_rules::TradePlan plan = record.plan;
    std::int64_t at_ms = 1'700'000'000'000;
    for (auto _ : state) {
        ++at_ms;
        auto items =
            store->commit_evaluation(record, entered(101.5, at_ms), {entry_signal(plan, 101.5, at_ms)},
                                     kx_storage::EvaluationMarks{at_ms, at_ms - at_ms % 60'000});
        // The outer test catches a failed call, the inner one a call that worked but stored
        // nothing. `SkipWithError` does not leave a range-for loop by itself, hence the `break`.
        if (!items || !*items) {
            state.SkipWithError("the commit was not stored");
            break;
        }
        // The compare-and-set expects the progress now in the row. Without this step the second
        // commit would still offer the old number and be refused.
        ++record.progress;
        benchmark::DoNotOptimize(items);
    }
}
BENCHMARK(BM_CommitEvaluation)->Unit(benchmark::kMicrosecond)->Iterations(kCommits);

void BM_RawCommitEvaluation(benchmark::State& state) {
    // Must come before the raw open: it creates the file and the plan row, and the flags below
    // lack `SQLITE_OPEN_CREATE`. The store's own connection stays open beside the raw one.
    auto store = plan_store();
    const kx_storage::PlanRecord record = store->plans().value().front();
    sqlite3* db = nullptr;
    sqlite3_open_v2(plan_file().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Apart from the WAL mode, which the file itself remembers, these settings hold for this
    // connection only, so they have to be made here again. The negative cache size counts KiB, not
    // pages.
    sqlite3_exec(db,
                 "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = 5000;"
                 "PRAGMA temp_store = MEMORY; PRAGMA cache_size = -32000; PRAGMA foreign_keys = ON;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* begin = nullptr;
    sqlite3_stmt* commit = nullptr;
    sqlite3_stmt* update = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "BEGIN DEFERRED", -1, &begin, nullptr);
    sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
    // The marks only move forward: a stored 500 with a new 400 stays 500, and a stored NULL takes
    // the new value. SQLite's two-argument `max` gives NULL if either side is NULL, so the outer
    // `coalesce` keeps the stored mark when the new one is NULL.
    sqlite3_prepare_v2(
        db,
        "UPDATE trade_plans SET state_json=?1, progress=progress+1,\n"
        "                evaluated_ms=coalesce(max(coalesce(evaluated_ms,?4),?4),evaluated_ms),\n"
        "                evaluated_bar=coalesce(max(coalesce(evaluated_bar,?5),?5),evaluated_bar)\n"
        "                WHERE revision=?2 AND progress=?3",
        -1, &update, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO plan_signals(signal_json) VALUES (?1)", -1, &insert, nullptr);

    std::int64_t at_ms = 1'700'000'000'000;
    // Serialized once, so these texts keep the starting time while the bound marks advance with
    // `at_ms`.
    const std::string state_text = json::to_text(entered(101.5, at_ms));
    const std::string signal_text = json::to_text(entry_signal(record.plan, 101.5, at_ms));
    std::int64_t progress = record.progress;
    for (auto _ : state) {
        ++at_ms;
        sqlite3_step(begin);
        sqlite3_reset(begin);
        // `SQLITE_STATIC` makes SQLite read the string in place without copying it, so
        // `state_text` has to stay alive and unchanged while the statement uses it.
        sqlite3_bind_text(update, 1, state_text.data(), static_cast<int>(state_text.size()), SQLITE_STATIC);
        sqlite3_bind_int64(update, 2, record.revision);
        sqlite3_bind_int64(update, 3, progress);
        sqlite3_bind_int64(update, 4, at_ms);
        sqlite3_bind_int64(update, 5, at_ms - at_ms % 60'000);
        sqlite3_step(update);
        sqlite3_reset(update);
        // Zero changes means no row had this revision and progress. Leaving here skips the COMMIT,
        // and closing the connection rolls the open transaction back.
        if (sqlite3_changes(db) != 1) {
            state.SkipWithError("the update matched no row");
            break;
        }
        sqlite3_bind_text(insert, 1, signal_text.data(), static_cast<int>(signal_text.size()), SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        benchmark::DoNotOptimize(sqlite3_last_insert_rowid(db));
        // The update and the insert were both reset before this, since a write statement still in
        // progress would make COMMIT fail as busy.
        sqlite3_step(commit);
        sqlite3_reset(commit);
        ++progress;
    }
    // Statements go first, because `sqlite3_close_v2` keeps a connection alive until its last
    // statement is finalized. Finalizing a null pointer does nothing.
    for (sqlite3_stmt* s : {begin, commit, update, insert})
        sqlite3_finalize(s);
    sqlite3_close_v2(db);
}
BENCHMARK(BM_RawCommitEvaluation)->Unit(benchmark::kMicrosecond)->Iterations(kCommits);

} // namespace
