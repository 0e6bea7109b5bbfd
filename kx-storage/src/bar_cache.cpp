// The bar cache: one row per provider cache id, symbol, timeframe and bar time.

#include <algorithm>
#include <limits>
#include <string>

#include "internal_writes.hpp"
#include "kx_storage/clock.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "store_core.hpp"

namespace kx_storage {
namespace {

using kx_model::Bar;

constexpr std::string_view kUpsertBar =
    "INSERT INTO raw_provider_bars (provider_id, symbol_id, timeframe, time_utc_ms, open, high, low, close, "
    "volume, is_closed, observed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
    "ON CONFLICT(provider_id, symbol_id, timeframe, time_utc_ms) DO UPDATE SET open=excluded.open, "
    "high=excluded.high, low=excluded.low, close=excluded.close, volume=excluded.volume, "
    "is_closed=excluded.is_closed, observed_at=excluded.observed_at "
    "WHERE excluded.is_closed > raw_provider_bars.is_closed OR "
    "(excluded.is_closed = raw_provider_bars.is_closed AND excluded.observed_at >= "
    "raw_provider_bars.observed_at)";

// Used instead of the upsert when a page lands where the series holds no rows: every bar of it is
// then a new row, and a plain insert saves the conflict handling.
constexpr std::string_view kInsertBar =
    "INSERT INTO raw_provider_bars (provider_id, symbol_id, timeframe, time_utc_ms, open, high, low, close, "
    "volume, is_closed, observed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

constexpr std::string_view kAnyStoredBetween =
    "SELECT EXISTS(SELECT 1 FROM raw_provider_bars WHERE provider_id=?1 AND symbol_id=?2 AND timeframe=?3 "
    "AND time_utc_ms BETWEEN ?4 AND ?5)";

constexpr std::string_view kStoredBar =
    "SELECT open,high,low,close,volume,is_closed FROM raw_provider_bars "
    "WHERE provider_id=?1 AND symbol_id=?2 AND timeframe=?3 AND time_utc_ms=?4";

constexpr std::string_view kSetNextOpen =
    "UPDATE raw_provider_bars SET next_open_ms=?5 "
    "WHERE provider_id=?1 AND symbol_id=?2 AND timeframe=?3 AND time_utc_ms=?4 AND is_closed=1";

constexpr std::string_view kNewest =
    "SELECT time_utc_ms, open, high, low, close, volume FROM raw_provider_bars "
    "WHERE provider_id=?1 AND symbol_id=?2 AND timeframe=?3 "
    "ORDER BY time_utc_ms DESC LIMIT ?4";

constexpr std::string_view kHistoryBefore =
    "SELECT time_utc_ms, open, high, low, close, volume, is_closed, next_open_ms FROM raw_provider_bars "
    "WHERE provider_id=?1 AND symbol_id=?2 AND timeframe=?3 AND time_utc_ms < ?4 "
    "ORDER BY time_utc_ms DESC LIMIT ?5";

constexpr std::string_view kSince =
    "SELECT time_utc_ms, open, high, low, close, volume FROM raw_provider_bars "
    "WHERE provider_id=?1 AND symbol_id=?2 AND timeframe=?3 AND time_utc_ms >= ?4 "
    "ORDER BY time_utc_ms ASC";

constexpr std::string_view kClosedRange =
    "SELECT time_utc_ms, open, high, low, close, volume FROM raw_provider_bars "
    "WHERE provider_id=?1 AND symbol_id=?2 AND timeframe=?3 AND is_closed=1 "
    "AND time_utc_ms>=?4 AND time_utc_ms<?5 ORDER BY time_utc_ms ASC";

constexpr const char* kLatest =
    "SELECT MAX(time_utc_ms) FROM raw_provider_bars WHERE provider_id=?1 AND symbol_id=?2 AND timeframe=?3";

SeriesKey series_key(std::string_view provider_id, const kx_model::SymbolId& symbol, kx_model::Timeframe tf) {
    return SeriesKey{provider_id, symbol.canonical(), tf.as_str()};
}

std::int64_t capped_limit(std::uint64_t limit) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(limit, kMax));
}

db::Status bind_key(db::Stmt& stmt, const SeriesKey& key) {
    return stmt.bind_all(key.provider_id, key.symbol, key.timeframe);
}

Bar bar_from_row(const db::Stmt& stmt) {
    return Bar{stmt.int64(0), stmt.real(1), stmt.real(2), stmt.real(3), stmt.real(4), stmt.real(5)};
}

StorageResult<std::vector<CachedHistoryBar>> history_before(db::Connection& conn, const SeriesKey& key,
                                                            std::int64_t before, std::uint64_t limit) {
    KX_TRY_ASSIGN(stmt, conn.cached(kHistoryBefore));
    KX_TRY(bind_key(stmt, key));
    KX_TRY(stmt.bind(4, before));
    KX_TRY(stmt.bind(5, capped_limit(limit)));
    KX_TRY_ASSIGN(rows, stmt.collect([](const db::Stmt& row) {
        return CachedHistoryBar{row.int64(0), row.real(1), row.real(2),       row.real(3),
                                row.real(4),  row.real(5), row.int64(6) != 0, row.opt_int64(7)};
    }));
    std::reverse(rows.begin(), rows.end());
    return std::move(rows);
}

std::size_t count_written(const std::vector<MergedBar>& merged) {
    return static_cast<std::size_t>(
        std::count_if(merged.begin(), merged.end(), [](const MergedBar& m) { return m.written; }));
}

bool strictly_ascending(const std::vector<Bar>& bars) {
    return std::adjacent_find(bars.begin(), bars.end(),
                              [](const Bar& a, const Bar& b) { return a.time >= b.time; }) == bars.end();
}

// True when no stored row of the series lies between the page's first and last time and the page
// holds each time once.
StorageResult<bool> lands_on_empty_range(db::Connection& conn, const SeriesKey& key,
                                         const std::vector<Bar>& bars) {
    if (bars.empty() || !strictly_ascending(bars)) {
        return false;
    }
    KX_TRY_ASSIGN(stmt, conn.cached(kAnyStoredBetween));
    KX_TRY(bind_key(stmt, key));
    KX_TRY(stmt.bind(4, bars.front().time));
    KX_TRY(stmt.bind(5, bars.back().time));
    KX_TRY_ASSIGN(any, stmt.first([](const db::Stmt& row) { return row.int64(0) != 0; }));
    return any.has_value() && !*any;
}

} // namespace

StorageResult<std::vector<MergedBar>> write_bars(db::Connection& conn, const SeriesKey& key,
                                                 const std::vector<Bar>& bars, std::int64_t closed_before,
                                                 const ClosedFlags* flags, std::int64_t observed_at) {
    KX_TRY_ASSIGN(fresh, lands_on_empty_range(conn, key, bars));
    KX_TRY_ASSIGN(upsert, conn.cached(fresh ? kInsertBar : kUpsertBar));
    // The key columns stay bound for the whole page; sqlite3_reset keeps bindings.
    KX_TRY(bind_key(upsert, key));
    KX_TRY(upsert.bind(11, observed_at));
    sqlite3_stmt* raw = upsert.raw();

    std::vector<MergedBar> merged;
    merged.reserve(bars.size());
    for (const Bar& bar : bars) {
        if (!bar.valid_ohlcv()) {
            return tl::make_unexpected(
                StorageError::invalid_input("invalid OHLCV at " + std::to_string(bar.time)));
        }
        bool closed = bar.time < closed_before;
        if (flags != nullptr) {
            if (auto it = flags->find(bar.time); it != flags->end()) {
                closed = it->second;
            }
        }
        sqlite3_bind_int64(raw, 4, bar.time);
        sqlite3_bind_double(raw, 5, bar.open);
        sqlite3_bind_double(raw, 6, bar.high);
        sqlite3_bind_double(raw, 7, bar.low);
        sqlite3_bind_double(raw, 8, bar.close);
        sqlite3_bind_double(raw, 9, bar.volume);
        sqlite3_bind_int64(raw, 10, closed ? 1 : 0);
        const int rc = sqlite3_step(raw);
        sqlite3_reset(raw);
        if (rc != SQLITE_DONE) {
            return conn.error();
        }
        if (conn.changes() > 0) {
            merged.push_back(MergedBar{bar, closed, true});
            continue;
        }
        // The stored row won: report it as it stands.
        KX_TRY_ASSIGN(stored, conn.cached(kStoredBar));
        KX_TRY(bind_key(stored, key));
        KX_TRY(stored.bind(4, bar.time));
        KX_TRY_ASSIGN(row, stored.first([&](const db::Stmt& r) {
            return MergedBar{Bar{bar.time, r.real(0), r.real(1), r.real(2), r.real(3), r.real(4)},
                             r.int64(5) != 0, false};
        }));
        if (!row) {
            return tl::make_unexpected(StorageError::sqlite("Query returned no rows"));
        }
        merged.push_back(*row);
    }
    return merged;
}

StorageResult<std::vector<MergedBar>>
SqliteStore::merge_history_page(std::string_view provider_id, const kx_model::SymbolId& symbol,
                                kx_model::Timeframe timeframe, const std::vector<Bar>& bars,
                                std::int64_t closed_before, const NextOpenPairs& next_open,
                                const ClosedFlags& closed_flags, std::int64_t observed_at) {
    // A page without bars may still link stored bars to their next open (a repaired weekend).
    if (bars.empty() && next_open.empty()) {
        return std::vector<MergedBar>{};
    }
    const SeriesKey key = series_key(provider_id, symbol, timeframe);
    return in_transaction(*core_, [&](db::Connection& conn) -> StorageResult<std::vector<MergedBar>> {
        auto merged = write_bars(conn, key, bars, closed_before, &closed_flags, observed_at);
        if (!merged) {
            return merged;
        }
        if (!next_open.empty()) {
            KX_TRY_ASSIGN(update, conn.cached(kSetNextOpen));
            KX_TRY(bind_key(update, key));
            for (const auto& [time, next] : next_open) {
                KX_TRY(update.bind(4, time));
                KX_TRY(update.bind(5, next));
                KX_TRY(update.run());
                sqlite3_reset(update.raw());
            }
        }
        return merged;
    });
}

StorageResult<std::size_t>
SqliteStore::write_history_page(std::string_view provider_id, const kx_model::SymbolId& symbol,
                                kx_model::Timeframe timeframe, const std::vector<Bar>& bars,
                                std::int64_t closed_before, const NextOpenPairs& next_open) {
    auto merged = merge_history_page(provider_id, symbol, timeframe, bars, closed_before, next_open,
                                     ClosedFlags{}, now_ms());
    if (!merged) {
        return tl::make_unexpected(std::move(merged.error()));
    }
    return count_written(*merged);
}

StorageResult<std::size_t> SqliteStore::write_bar_snapshot(std::string_view provider_id,
                                                           const kx_model::SymbolId& symbol,
                                                           kx_model::Timeframe timeframe,
                                                           const std::vector<Bar>& bars,
                                                           std::int64_t closed_before) {
    return write_history_page(provider_id, symbol, timeframe, bars, closed_before, NextOpenPairs{});
}

StorageResult<std::size_t> SqliteStore::upsert_bars(std::string_view provider_id,
                                                    const kx_model::SymbolId& symbol,
                                                    kx_model::Timeframe timeframe,
                                                    const std::vector<Bar>& bars) {
    const std::int64_t boundary = bars.empty() ? std::numeric_limits<std::int64_t>::min() : bars.back().time;
    return write_history_page(provider_id, symbol, timeframe, bars, boundary, NextOpenPairs{});
}

StorageResult<std::vector<Bar>> SqliteStore::load_bars(std::string_view provider_id,
                                                       const kx_model::SymbolId& symbol,
                                                       kx_model::Timeframe timeframe, std::uint64_t limit) {
    const SeriesKey key = series_key(provider_id, symbol, timeframe);
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::vector<Bar>> {
        KX_TRY_ASSIGN(stmt, conn.cached(kNewest));
        KX_TRY(bind_key(stmt, key));
        KX_TRY(stmt.bind(4, capped_limit(limit)));
        KX_TRY_ASSIGN(bars, stmt.collect(bar_from_row));
        std::reverse(bars.begin(), bars.end());
        return std::move(bars);
    });
}

StorageResult<std::vector<CachedHistoryBar>>
SqliteStore::load_history_before(std::string_view provider_id, const kx_model::SymbolId& symbol,
                                 kx_model::Timeframe timeframe, std::int64_t before, std::uint64_t limit) {
    const SeriesKey key = series_key(provider_id, symbol, timeframe);
    return with_lock(*core_, [&](db::Connection& conn) { return history_before(conn, key, before, limit); });
}

StorageResult<std::vector<Bar>> SqliteStore::load_bars_before(std::string_view provider_id,
                                                              const kx_model::SymbolId& symbol,
                                                              kx_model::Timeframe timeframe,
                                                              std::int64_t before, std::uint64_t limit) {
    auto rows = load_history_before(provider_id, symbol, timeframe, before, limit);
    if (!rows) {
        return tl::make_unexpected(std::move(rows.error()));
    }
    std::vector<Bar> bars;
    bars.reserve(rows->size());
    for (const auto& r : *rows) {
        bars.push_back(Bar{r.time, r.open, r.high, r.low, r.close, r.volume});
    }
    return bars;
}

StorageResult<std::vector<Bar>> SqliteStore::load_bars_since(std::string_view provider_id,
                                                             const kx_model::SymbolId& symbol,
                                                             kx_model::Timeframe timeframe,
                                                             std::int64_t since) {
    const SeriesKey key = series_key(provider_id, symbol, timeframe);
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::vector<Bar>> {
        KX_TRY_ASSIGN(stmt, conn.cached(kSince));
        KX_TRY(bind_key(stmt, key));
        KX_TRY(stmt.bind(4, since));
        return stmt.collect(bar_from_row);
    });
}

StorageResult<std::vector<Bar>> SqliteStore::load_closed_bars(std::string_view provider_id,
                                                              const kx_model::SymbolId& symbol,
                                                              kx_model::Timeframe timeframe,
                                                              std::int64_t from, std::int64_t to) {
    const SeriesKey key = series_key(provider_id, symbol, timeframe);
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::vector<Bar>> {
        KX_TRY_ASSIGN(stmt, conn.cached(kClosedRange));
        KX_TRY(bind_key(stmt, key));
        KX_TRY(stmt.bind(4, from));
        KX_TRY(stmt.bind(5, to));
        return stmt.collect(bar_from_row);
    });
}

StorageResult<std::optional<std::int64_t>> SqliteStore::latest_bar_time(std::string_view provider_id,
                                                                        const kx_model::SymbolId& symbol,
                                                                        kx_model::Timeframe timeframe) {
    const SeriesKey key = series_key(provider_id, symbol, timeframe);
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::optional<std::int64_t>> {
        KX_TRY_ASSIGN(stmt, conn.prepare(kLatest));
        KX_TRY(bind_key(stmt, key));
        KX_TRY_ASSIGN(latest, stmt.first([](const db::Stmt& row) { return row.opt_int64(0); }));
        return latest ? *latest : std::nullopt;
    });
}

} // namespace kx_storage
