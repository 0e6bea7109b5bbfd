// The workspace backup's export beside the raw reads of the same rows, in the same run, on one
// database file with 10,000 drawings over 100 symbols, 200 plans and 500 journal entries.
//
//   BM_ExportWorkspaceBackup/reply:1: the store's export and the JSON text the command replies
//     with (target: at most 300 ms); /reply:0: the document without its text.
//   BM_BackupRowsRawStep: the same drawing, plan and journal rows read with a bare sqlite3_step
//     loop on a second connection, each column's bytes touched: the floor of any export.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "kx_model/drawing_object.hpp"
#include "kx_model/json.hpp"
#include "kx_rules/trade_plan.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace json = kx_model::json;

// With kDrawingsPerSymbol this gives 100 * 100 = 10,000 drawings. complete() and the raw benchmark
// both check their counts against these constants.
constexpr int kSymbols = 100;
constexpr int kDrawingsPerSymbol = 100;
constexpr int kPlans = 200;
// Tied to the literal LIMIT 500 in the raw journal query: raise this above 500 and that query
// returns fewer rows than expected, so BM_BackupRowsRawStep skips with an error.
constexpr int kJournalEntries = 500;

// The modulo folds larger indexes back onto the 100 symbols: plan 150 gets US:NASDAQ:B050, a
// symbol that also has drawings.
std::string backup_symbol(int i) {
    return fmt::format("US:NASDAQ:B{:03}", i % kSymbols);
}

// The id joins symbol and n, so it is unique across all batches. The first anchor moves one minute
// per n; at n = 99 it is 1717427340000, still before the fixed second anchor. Doubled braces are
// fmt's escape for literal ones.
kx_model::DrawingObject backup_drawing(int symbol, int n) {
    return json::from_text<kx_model::DrawingObject>(
               fmt::format(
                   R"({{"id":"d-{}-{}","symbolId":"{}","kind":"TrendLine","anchors":[)"
                   R"({{"utcMs":{},"price":187.25}},{{"utcMs":1717680600000,"price":194.5}}],)"
                   R"("scaleMode":"LINEAR","visibleTimeframes":["1h","1d"],"style":{{"color":"#38bdf8",)"
                   R"("lineWidth":1.5}},"locked":false,"hidden":false,"revision":3}})",
                   symbol, n, backup_symbol(symbol), 1717421400000 + n * 60000))
        .value();
}

kx_rules::TradePlan backup_plan(int i) {
    const std::string text = fmt::format(
        R"({{"id":"plan-{}","name":"Plan {}","enabled":false,"scope":{{"symbol":"{}","timeframe":"1h",)"
        R"("adjustment":"NONE"}},"side":"LONG","evaluationMode":"ON_BAR_CLOSE","exitMode":"SAMPLED_PRICE",)"
        R"("triggerPolicy":{{"repeat":"ONCE"}},"logic":{{"type":"GT","left":{{"ref":"price:last"}},)"
        R"("right":{{"value":100.0}},"toleranceAbs":0.0,"tolerancePct":0.0}},"initialQty":1.0,)"
        R"("stopLoss":{{"value":90.0}},"takeProfits":[{{"id":"tp","level":{{"value":120.0}},"sizeMode":"REMAINING",)"
        R"("sizeValue":0.0}}],"thesis":"Breakout over the line","tags":["swing","breakout"]}})",
        i, i, backup_symbol(i));
    return json::from_text<kx_rules::TradePlan>(text).value();
}

// The caller passes plan i % 200 while the symbol here comes from i % 100. They agree because 200
// is a multiple of 100: entry 350 gets plan 150, and both are on B050. Changing kPlans to a
// non-multiple of kSymbols would break that match.
kx_storage::JournalEntryRecord backup_entry(int i, const kx_rules::TradePlan& plan) {
    kx_storage::JournalEntryRecord e;
    e.id = fmt::format("jrn-{:04}", i);
    e.plan_id = plan.id;
    e.symbol = backup_symbol(i);
    e.timeframe = "1h";
    e.side = "LONG";
    e.plan_name = plan.name;
    e.account_size = 100000.0;
    // Each entry embeds the whole plan, not just its id, so the plan's content is written again
    // with every journal entry.
    e.plan_snapshot = plan;
    // Three executions one hour apart. Their 100.5 + leg values are 100.5, 101.5 and 102.5, whose
    // mean is the entry_price of 101.5 set below.
    for (int leg = 0; leg < 3; ++leg)
        e.executions.push_back({fmt::format("ex-{}-{}", i, leg), "entry", "ENTRY", "AUTO_FILLED", 100.0 + leg,
                                1.0, 100.5 + leg, 1.0, 1717421400000 + leg * 3600000, std::nullopt});
    e.entry_price = 101.5;
    e.planned_sl = 90.0;
    e.outcome = "OPEN";
    e.tags = {"swing"};
    e.notes = "Held through the open";
    e.snapshot_data_url =
        "data:image/"
        "png;base64,"
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJggg==";
    // One minute apart per entry, so no two share a time and the newest-first order of the raw
    // journal query never has to fall back on the id.
    e.opened_at_ms = 1717421400000 + i * 60000;
    return e;
}

struct BackupFixture {
    // Declared before store because members are built in order and destroyed in reverse: the
    // directory exists before the database is opened in it and outlives the store.
    testkit::TempDir dir;
    std::shared_ptr<kx_storage::SqliteStore> store =
        kx_storage::SqliteStore::open_file(dir / "backup.sqlite").value();
    sqlite3* raw = nullptr;

    BackupFixture() {
        for (int s = 0; s < kSymbols; ++s) {
            std::vector<kx_model::DrawingObject> drawings;
            for (int n = 0; n < kDrawingsPerSymbol; ++n)
                drawings.push_back(backup_drawing(s, n));
            // One batch per symbol, 100 drawings each. A failed write throws here, so no benchmark
            // runs on a partly filled database.
            if (!store->upsert_drawings_batch(drawings))
                throw std::runtime_error("the drawings were not stored");
        }
        // Kept in memory after saving because the journal entries below copy their snapshots from
        // these plans.
        std::vector<kx_rules::TradePlan> plans;
        for (int i = 0; i < kPlans; ++i) {
            plans.push_back(backup_plan(i));
            (void)store->save_plan(plans.back(), std::nullopt, false).value();
        }
        for (int i = 0; i < kJournalEntries; ++i)
            (void)store->upsert_journal_entry(backup_entry(i, plans[static_cast<std::size_t>(i % kPlans)]))
                .value();
        // Opened last, once the store has created and filled the file. Without the create flag, a
        // missing file is an error and not a new empty database.
        if (sqlite3_open_v2((dir / "backup.sqlite").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) !=
            SQLITE_OK)
            throw std::runtime_error("the raw connection did not open");
    }
    // Runs before the members are destroyed, so the raw connection closes ahead of the store and
    // the directory.
    ~BackupFixture() { sqlite3_close_v2(raw); }
};

// Filled once, on the first call, and shared by both benchmarks. The library may call a benchmark
// function several times to settle its iteration count, and the static keeps those calls from
// rebuilding the data.
BackupFixture& fixture() {
    static BackupFixture f;
    return f;
}

// Compares counts only, not contents, so that an export that dropped rows can't pass as a fast
// one.
bool complete(const kx_storage::WorkspaceBackupPayload& doc) {
    return doc.drawings.size() == kSymbols * kDrawingsPerSymbol && doc.plans.size() == kPlans &&
           doc.journal_entries.size() == kJournalEntries;
}

// The export; with a range of 1 also the JSON text of the command's reply.
void BM_ExportWorkspaceBackup(benchmark::State& state) {
    // Fetched before the timed loop, which keeps the cost of filling the database out of the
    // figures.
    auto& f = fixture();
    const bool reply = state.range(0) == 1;
    for (auto _ : state) {
        auto doc = f.store->export_workspace_backup(true);
        if (!doc || !complete(*doc)) {
            state.SkipWithError("the workspace was not exported");
            break;
        }
        // The text is built and freed inside the iteration, so reply:1 minus reply:0 is roughly
        // the cost of serializing the document.
        if (reply) {
            std::string text = json::to_text(*doc);
            benchmark::DoNotOptimize(text);
        }
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(BM_ExportWorkspaceBackup)->ArgName("reply")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Steps through every row of `sql`, adding up the bytes of each column; the row count.
std::int64_t step_all(sqlite3* db, const char* sql, std::int64_t& bytes) {
    sqlite3_stmt* stmt = nullptr;
    // -1 can't equal an expected row count, so a failed prepare ends in the caller's skip. SQLite
    // leaves stmt null in that case, with nothing to finalize.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
        return -1;
    std::int64_t rows = 0;
    // An error also ends this loop, not only the end of the rows; it shows up as a row count that
    // is too low.
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        ++rows;
        for (int col = 0; col < sqlite3_column_count(stmt); ++col) {
            // Text is asked for before the byte count: sqlite3_column_text may convert the value,
            // and sqlite3_column_bytes then gives the length of the converted text. A NULL column
            // gives a null pointer and adds 0.
            const auto* text = sqlite3_column_text(stmt, col);
            benchmark::DoNotOptimize(text);
            bytes += sqlite3_column_bytes(stmt, col);
        }
    }
    sqlite3_finalize(stmt);
    return rows;
}

// The JSON columns are read as plain text and never parsed, which is what makes this a floor for
// the export.
void BM_BackupRowsRawStep(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // Starts at zero in each iteration and is carried through all three queries, since
        // step_all adds to it.
        std::int64_t bytes = 0;
        const auto drawings =
            step_all(f.raw, "SELECT payload_json FROM drawings ORDER BY symbol_id, updated_at_ms", bytes);
        const auto plans = step_all(f.raw, "SELECT plan_json FROM trade_plans ORDER BY revision DESC", bytes);
        const auto journal = step_all(
            f.raw, "SELECT * FROM plan_journal_entries ORDER BY opened_at_ms DESC, id DESC LIMIT 500", bytes);
        if (drawings != kSymbols * kDrawingsPerSymbol || plans != kPlans || journal != kJournalEntries) {
            state.SkipWithError("the rows were not read");
            break;
        }
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_BackupRowsRawStep)->Unit(benchmark::kMillisecond);

} // namespace
