// The store's hot paths beside raw SQLite on equal tables, in the same run.
//
//   BM_MergeHistoryPage / BM_RawInsertLoop: a 5,000-bar page merged through the store against
//     a prepared INSERT stepped for the same rows in one transaction (target: at most 1.5x).
//   BM_LoadBars / BM_RawReadLoop: the newest 5,000 cached bars through the store against a
//     prepared SELECT stepped by hand into the same vector (target: at most 1.3x).
//   BM_OpenMillionBarFile: opening a file that caches 1,000,000 bars, with the start-up purge
//     scanning the cache (target: at most 1 s).

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include "kx_model/bar.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"
#include "kx_storage/sqlite_store.hpp"

namespace {

using kx_model::Bar;
using kx_model::Timeframe;

constexpr int kPageBars = 5000;

// The scratch folder, removed with its files when the program ends.
struct Scratch {
    std::filesystem::path dir;
    Scratch()
        : dir(std::filesystem::temp_directory_path() /
              ("nuvor_bench_storage_" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

const std::filesystem::path& bench_dir() {
    static const Scratch scratch;
    return scratch.dir;
}

std::vector<Bar> make_bars(int n) {
    std::vector<Bar> bars;
    bars.reserve(static_cast<std::size_t>(n));
    double price = 100.0;
    for (int i = 0; i < n; ++i) {
        const double next = price + ((i * 7919) % 41 - 20) / 100.0;
        bars.push_back(Bar{1'700'000'000'000 + static_cast<std::int64_t>(i) * 60'000, price,
                           std::max(price, next) + 0.1, std::min(price, next) - 0.1, next, 1000.0 + i});
        price = next;
    }
    return bars;
}

const kx_model::SymbolId& symbol() {
    static const auto s = kx_model::SymbolId::from_str("US:NASDAQ:AAPL").value();
    return s;
}

std::shared_ptr<kx_storage::SqliteStore> open_store(const std::string& name) {
    return kx_storage::SqliteStore::open_file(bench_dir() / name).value();
}

// A raw connection to a store file, with the store's connection settings.
sqlite3* open_raw(const std::string& name) {
    sqlite3* db = nullptr;
    sqlite3_open_v2((bench_dir() / name).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(db,
                 "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA busy_timeout = 5000;"
                 "PRAGMA temp_store = MEMORY; PRAGMA cache_size = -32000; PRAGMA foreign_keys = ON;",
                 nullptr, nullptr, nullptr);
    return db;
}

void BM_MergeHistoryPage(benchmark::State& state) {
    auto store = open_store("merge.sqlite");
    const auto bars = make_bars(kPageBars);
    int series = 0;
    for (auto _ : state) {
        // A new series each time: every row is an insert, as in the baseline.
        const std::string provider = "p" + std::to_string(series++);
        auto merged = store->merge_history_page(provider, symbol(), Timeframe::M1, bars, bars.back().time, {},
                                                {}, 1'700'000'000'000);
        benchmark::DoNotOptimize(merged);
    }
    state.SetItemsProcessed(state.iterations() * kPageBars);
}
// Both write benchmarks run the same number of pages so that their tables grow alike.
BENCHMARK(BM_MergeHistoryPage)->Unit(benchmark::kMillisecond)->Iterations(60);

void BM_RawInsertLoop(benchmark::State& state) {
    open_store("raw_insert.sqlite"); // the same table layout
    sqlite3* db = open_raw("raw_insert.sqlite");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(
        db,
        "INSERT INTO raw_provider_bars (provider_id, symbol_id, timeframe, time_utc_ms, open, high, "
        "low, close, volume, is_closed, observed_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
        -1, &insert, nullptr);
    const auto bars = make_bars(kPageBars);
    const std::string sym = symbol().canonical();
    int series = 0;
    for (auto _ : state) {
        const std::string provider = "p" + std::to_string(series++);
        sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
        sqlite3_bind_text(insert, 1, provider.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, sym.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, "1m", -1, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 11, 1'700'000'000'000);
        for (const auto& b : bars) {
            sqlite3_bind_int64(insert, 4, b.time);
            sqlite3_bind_double(insert, 5, b.open);
            sqlite3_bind_double(insert, 6, b.high);
            sqlite3_bind_double(insert, 7, b.low);
            sqlite3_bind_double(insert, 8, b.close);
            sqlite3_bind_double(insert, 9, b.volume);
            sqlite3_bind_int64(insert, 10, b.time < bars.back().time ? 1 : 0);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    state.SetItemsProcessed(state.iterations() * kPageBars);
    sqlite3_finalize(insert);
    sqlite3_close_v2(db);
}
BENCHMARK(BM_RawInsertLoop)->Unit(benchmark::kMillisecond)->Iterations(60);

// A store file holding one 20,000-bar series (the reads take its newest 5,000).
const std::string& read_file() {
    static const std::string name = [] {
        auto store = open_store("read.sqlite");
        const auto bars = make_bars(20000);
        (void)store->merge_history_page("p", symbol(), Timeframe::M1, bars, bars.back().time, {}, {}, 1);
        return std::string("read.sqlite");
    }();
    return name;
}

void BM_LoadBars(benchmark::State& state) {
    auto store = open_store(read_file());
    for (auto _ : state) {
        auto bars = store->load_bars("p", symbol(), Timeframe::M1, kPageBars);
        benchmark::DoNotOptimize(bars);
    }
    state.SetItemsProcessed(state.iterations() * kPageBars);
}
BENCHMARK(BM_LoadBars)->Unit(benchmark::kMicrosecond);

void BM_RawReadLoop(benchmark::State& state) {
    open_store(read_file());
    sqlite3* db = open_raw(read_file());
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(
        db,
        "SELECT time_utc_ms, open, high, low, close, volume FROM raw_provider_bars "
        "WHERE provider_id=?1 AND symbol_id=?2 AND timeframe=?3 ORDER BY time_utc_ms DESC LIMIT ?4",
        -1, &select, nullptr);
    const std::string sym = symbol().canonical();
    for (auto _ : state) {
        sqlite3_bind_text(select, 1, "p", -1, SQLITE_STATIC);
        sqlite3_bind_text(select, 2, sym.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(select, 3, "1m", -1, SQLITE_STATIC);
        sqlite3_bind_int64(select, 4, kPageBars);
        std::vector<Bar> bars;
        while (sqlite3_step(select) == SQLITE_ROW) {
            bars.push_back(Bar{sqlite3_column_int64(select, 0), sqlite3_column_double(select, 1),
                               sqlite3_column_double(select, 2), sqlite3_column_double(select, 3),
                               sqlite3_column_double(select, 4), sqlite3_column_double(select, 5)});
        }
        sqlite3_reset(select);
        benchmark::DoNotOptimize(bars);
    }
    state.SetItemsProcessed(state.iterations() * kPageBars);
    sqlite3_finalize(select);
    sqlite3_close_v2(db);
}
BENCHMARK(BM_RawReadLoop)->Unit(benchmark::kMicrosecond);

// 1,000,000 cached bars over 200 series, some under expired dated vintages for the purge to
// find, built once through a raw connection.
void build_million_bar_file() {
    static bool built = false;
    if (built) {
        return;
    }
    built = true;
    open_store("million.sqlite");
    sqlite3* db = open_raw("million.sqlite");
    sqlite3_exec(
        db,
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999999) "
        "INSERT INTO raw_provider_bars (provider_id, symbol_id, timeframe, time_utc_ms, open, high, low, "
        "close, volume, is_closed, observed_at) "
        "SELECT CASE WHEN (i / 5000) % 10 = 0 THEN 'vintage|2001-01-0' || ((i / 50000) % 9 + 1) "
        "ELSE 'provider-' || ((i / 5000) % 10) END, "
        "'US:NASDAQ:S' || (i / 50000), '1m', 1700000000000 + (i % 5000) * 60000, "
        "100, 101, 99, 100.5, 1000, 1, 1 FROM n;"
        "COMMIT;",
        nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
}

void BM_OpenMillionBarFile(benchmark::State& state) {
    build_million_bar_file();
    for (auto _ : state) {
        auto store = kx_storage::SqliteStore::open_file(bench_dir() / "million.sqlite");
        if (!store) {
            state.SkipWithError(store.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(store);
    }
}
BENCHMARK(BM_OpenMillionBarFile)->Unit(benchmark::kMillisecond);

} // namespace
