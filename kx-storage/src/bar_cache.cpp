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

// Reads every row of a statement whose first six columns are time and the five values.
StorageResult<std::vector<Bar>> collect_bars(db::Stmt& stmt) {
    std::vector<Bar> bars;
    for (;;) {
        auto row = stmt.step();
        if (!row) {
            return tl::make_unexpected(std::move(row.error()));
        }
        if (!*row) {
            return bars;
        }
        bars.push_back(bar_from_row(stmt));
    }
}

StorageResult<std::vector<CachedHistoryBar>> history_before(db::Connection& conn, const SeriesKey& key,
                                                            std::int64_t before, std::uint64_t limit) {
    auto stmt = conn.cached(kHistoryBefore);
    if (!stmt) {
        return tl::make_unexpected(std::move(stmt.error()));
    }
    KX_TRY(bind_key(*stmt, key));
    KX_TRY(stmt->bind(4, before));
    KX_TRY(stmt->bind(5, capped_limit(limit)));
    std::vector<CachedHistoryBar> rows;
    for (;;) {
        auto row = stmt->step();
        if (!row) {
            return tl::make_unexpected(std::move(row.error()));
        }
        if (!*row) {
            break;
        }
        rows.push_back(CachedHistoryBar{stmt->int64(0), stmt->real(1), stmt->real(2), stmt->real(3),
                                        stmt->real(4), stmt->real(5), stmt->int64(6) != 0,
                                        stmt->opt_int64(7)});
    }
    std::reverse(rows.begin(), rows.end());
    return rows;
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
    auto stmt = conn.cached(kAnyStoredBetween);
    if (!stmt) {
        return tl::make_unexpected(std::move(stmt.error()));
    }
    KX_TRY(bind_key(*stmt, key));
    KX_TRY(stmt->bind(4, bars.front().time));
    KX_TRY(stmt->bind(5, bars.back().time));
    auto row = stmt->step();
    if (!row) {
        return tl::make_unexpected(std::move(row.error()));
    }
    return *row && stmt->int64(0) == 0;
}

} // namespace

StorageResult<std::vector<MergedBar>> write_bars(db::Connection& conn, const SeriesKey& key,
                                                 const std::vector<Bar>& bars, std::int64_t closed_before,
                                                 const ClosedFlags* flags, std::int64_t observed_at) {
    auto fresh = lands_on_empty_range(conn, key, bars);
    if (!fresh) {
        return tl::make_unexpected(std::move(fresh.error()));
    }
    auto upsert = conn.cached(*fresh ? kInsertBar : kUpsertBar);
    if (!upsert) {
        return tl::make_unexpected(std::move(upsert.error()));
    }
    // The key columns stay bound for the whole page; a rewind keeps bindings.
    KX_TRY(bind_key(*upsert, key));
    KX_TRY(upsert->bind(11, observed_at));
    sqlite3_stmt* raw = upsert->raw();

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
        auto stored = conn.cached(kStoredBar);
        if (!stored) {
            return tl::make_unexpected(std::move(stored.error()));
        }
        KX_TRY(bind_key(*stored, key));
        KX_TRY(stored->bind(4, bar.time));
        auto row = stored->step();
        if (!row) {
            return tl::make_unexpected(std::move(row.error()));
        }
        if (!*row) {
            return tl::make_unexpected(StorageError::sqlite("Query returned no rows"));
        }
        merged.push_back(MergedBar{Bar{bar.time, stored->real(0), stored->real(1), stored->real(2),
                                       stored->real(3), stored->real(4)},
                                   stored->int64(5) != 0, false});
    }
    return merged;
}

StorageResult<std::vector<MergedBar>>
SqliteStore::merge_history_page(std::string_view provider_id, const kx_model::SymbolId& symbol,
                                kx_model::Timeframe timeframe, const std::vector<Bar>& bars,
                                std::int64_t closed_before, const NextOpenPairs& next_open,
                                const ClosedFlags& closed_flags, std::int64_t observed_at) {
    if (bars.empty()) {
        return std::vector<MergedBar>{};
    }
    const SeriesKey key = series_key(provider_id, symbol, timeframe);
    return in_transaction(*core_, [&](db::Connection& conn) -> StorageResult<std::vector<MergedBar>> {
        auto merged = write_bars(conn, key, bars, closed_before, &closed_flags, observed_at);
        if (!merged) {
            return merged;
        }
        if (!next_open.empty()) {
            auto update = conn.cached(kSetNextOpen);
            if (!update) {
                return tl::make_unexpected(std::move(update.error()));
            }
            KX_TRY(bind_key(*update, key));
            for (const auto& [time, next] : next_open) {
                KX_TRY(update->bind(4, time));
                KX_TRY(update->bind(5, next));
                KX_TRY(update->run());
                sqlite3_reset(update->raw());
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
        auto stmt = conn.cached(kNewest);
        if (!stmt) {
            return tl::make_unexpected(std::move(stmt.error()));
        }
        KX_TRY(bind_key(*stmt, key));
        KX_TRY(stmt->bind(4, capped_limit(limit)));
        auto bars = collect_bars(*stmt);
        if (bars) {
            std::reverse(bars->begin(), bars->end());
        }
        return bars;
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
        auto stmt = conn.cached(kSince);
        if (!stmt) {
            return tl::make_unexpected(std::move(stmt.error()));
        }
        KX_TRY(bind_key(*stmt, key));
        KX_TRY(stmt->bind(4, since));
        return collect_bars(*stmt);
    });
}

StorageResult<std::vector<Bar>> SqliteStore::load_closed_bars(std::string_view provider_id,
                                                              const kx_model::SymbolId& symbol,
                                                              kx_model::Timeframe timeframe,
                                                              std::int64_t from, std::int64_t to) {
    const SeriesKey key = series_key(provider_id, symbol, timeframe);
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::vector<Bar>> {
        auto stmt = conn.cached(kClosedRange);
        if (!stmt) {
            return tl::make_unexpected(std::move(stmt.error()));
        }
        KX_TRY(bind_key(*stmt, key));
        KX_TRY(stmt->bind(4, from));
        KX_TRY(stmt->bind(5, to));
        return collect_bars(*stmt);
    });
}

StorageResult<std::optional<std::int64_t>> SqliteStore::latest_bar_time(std::string_view provider_id,
                                                                        const kx_model::SymbolId& symbol,
                                                                        kx_model::Timeframe timeframe) {
    const SeriesKey key = series_key(provider_id, symbol, timeframe);
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::optional<std::int64_t>> {
        auto stmt = conn.prepare(kLatest);
        if (!stmt) {
            return tl::make_unexpected(std::move(stmt.error()));
        }
        KX_TRY(bind_key(*stmt, key));
        auto row = stmt->step();
        if (!row) {
            return tl::make_unexpected(std::move(row.error()));
        }
        if (!*row) {
            return std::nullopt;
        }
        return stmt->opt_int64(0);
    });
}

} // namespace kx_storage
