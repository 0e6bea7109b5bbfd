// Corporate actions, daily reference series and observed trading sessions per provider and symbol.

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <tuple>

#include "internal_writes.hpp"
#include "kx_model/json.hpp"
#include "kx_model/session.hpp"
#include "kx_storage/clock.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "store_core.hpp"

namespace kx_storage {
namespace {

using kx_model::Bar;
using kx_model::CorporateAction;

constexpr std::string_view kDeleteActionsOfDate =
    "DELETE FROM provider_actions WHERE provider_id=?1 AND symbol_id=?2 AND ex_date_utc_ms=?3";
constexpr std::string_view kInsertAction =
    "INSERT INTO provider_actions (provider_id, symbol_id, ex_date_utc_ms, event_order, dividend_per_share, "
    "split_numerator, split_denominator) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kDeleteAllActions =
    "DELETE FROM provider_actions WHERE provider_id=?1 AND symbol_id=?2";
constexpr std::string_view kUpsertCheck =
    "INSERT INTO provider_action_sync VALUES(?1,?2,?3) ON CONFLICT(provider_id,symbol_id) DO UPDATE SET "
    "checked_at=excluded.checked_at WHERE excluded.checked_at>=provider_action_sync.checked_at";
constexpr std::string_view kCheckedAt =
    "SELECT checked_at FROM provider_action_sync WHERE provider_id=?1 AND symbol_id=?2";
constexpr std::string_view kLoadActions =
    "SELECT ex_date_utc_ms, dividend_per_share, split_numerator, split_denominator FROM provider_actions "
    "WHERE provider_id=?1 AND symbol_id=?2 ORDER BY ex_date_utc_ms ASC, event_order ASC";
constexpr std::string_view kCutDailyBars =
    "DELETE FROM raw_provider_bars WHERE provider_id=?1 AND symbol_id=?2 "
    "AND timeframe='1d' AND time_utc_ms>=?3";
constexpr std::string_view kUpsertSession =
    "INSERT INTO provider_sessions VALUES (?1,?2,?3,?4,?5) ON CONFLICT(provider_id,symbol_id,start_ms) DO "
    "UPDATE "
    "SET end_ms=excluded.end_ms, kind=excluded.kind "
    "WHERE provider_sessions.end_ms!=excluded.end_ms OR provider_sessions.kind!=excluded.kind";
constexpr std::string_view kLoadSessions =
    "SELECT start_ms,end_ms,kind FROM provider_sessions WHERE provider_id=?1 AND symbol_id=?2 "
    "AND start_ms BETWEEN ?3 AND ?4 AND end_ms>?5 ORDER BY start_ms ASC";
constexpr const char* kPriorBasis =
    "SELECT provider_id FROM raw_provider_bars WHERE symbol_id=?1 AND timeframe=?2 "
    "AND substr(provider_id,1,length(?3))=?3 ORDER BY provider_id DESC LIMIT 1";

constexpr std::string_view kLoadBasisHistory =
    "SELECT payload FROM provider_drawing_histories WHERE provider_id=?1 AND symbol_id=?2";
constexpr std::string_view kSaveBasisHistory =
    "INSERT INTO provider_drawing_histories VALUES (?1,?2,?3) "
    "ON CONFLICT(provider_id,symbol_id) DO UPDATE SET payload=excluded.payload";

constexpr std::int64_t kDayMs = 86'400'000;

// A session kind is stored as its JSON text: the name in double quotes.
StorageResult<kx_model::SessionKind> session_kind_from_json(std::string_view text) {
    auto kind = kx_model::json::from_text<kx_model::SessionKind>(text);
    if (!kind) {
        return tl::make_unexpected(StorageError::serialization(kind.error().to_string()));
    }
    return *kind;
}

bool same_bar(const Bar& a, const Bar& b) {
    // A NaN never equals anything, so a NaN day counts as changed.
    return a.time == b.time && a.open == b.open && a.high == b.high && a.low == b.low && a.close == b.close &&
           a.volume == b.volume;
}

// What a daily synchronisation has to rewrite.
struct DailyPlan {
    bool cut = false;
    std::int64_t cut_off = std::numeric_limits<std::int64_t>::min();
    std::size_t first_new = 0; // index of the first new bar to write when cutting
    bool rewrite_actions = true;
};

DailyPlan plan_daily_sync(const std::optional<DailySeries>& previous, const std::vector<Bar>& bars,
                          const std::vector<CorporateAction>& actions) {
    DailyPlan plan;
    if (!previous) {
        plan.cut = true;
        return plan;
    }
    const auto& old_bars = previous->bars;
    const std::size_t shorter = std::min(old_bars.size(), bars.size());
    std::size_t i = 0;
    while (i < shorter && same_bar(old_bars[i], bars[i])) {
        ++i;
    }
    if (i < old_bars.size()) {
        plan.cut = true;
        plan.cut_off = old_bars[i].time;
        if (i < bars.size() && bars[i].time < plan.cut_off) {
            plan.cut_off = bars[i].time;
        }
    } else if (i < bars.size()) {
        plan.cut = true;
        plan.cut_off = bars[i].time;
    }
    plan.first_new = i;
    plan.rewrite_actions = previous->actions != actions;
    return plan;
}

db::Status delete_all_actions(db::Connection& conn, std::string_view provider_id, const std::string& symbol) {
    KX_TRY_ASSIGN(stmt, conn.cached(kDeleteAllActions));
    KX_TRY(stmt.bind_all(provider_id, symbol));
    return stmt.run();
}

} // namespace

db::Status write_actions(db::Connection& conn, std::string_view provider_id, const std::string& symbol,
                         const std::vector<CorporateAction>& actions) {
    std::map<std::int64_t, std::int64_t> seen; // ex-date -> actions of it handled so far
    for (const auto& action : actions) {
        auto [slot, first] = seen.try_emplace(action.ex_date_utc_ms, 0);
        if (first) {
            KX_TRY_ASSIGN(del, conn.cached(kDeleteActionsOfDate));
            KX_TRY(del.bind_all(provider_id, symbol, action.ex_date_utc_ms));
            KX_TRY(del.run());
        }
        KX_TRY_ASSIGN(insert, conn.cached(kInsertAction));
        KX_TRY(insert.bind_all(provider_id, symbol, action.ex_date_utc_ms, slot->second,
                               action.dividend_per_share, action.split_numerator, action.split_denominator));
        KX_TRY(insert.run());
        ++slot->second;
    }
    return {};
}

StorageResult<std::optional<std::int64_t>> SqliteStore::actions_checked_at(std::string_view provider_id,
                                                                           const kx_model::SymbolId& symbol) {
    const std::string symbol_text = symbol.canonical();
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::optional<std::int64_t>> {
        KX_TRY_ASSIGN(stmt, conn.cached(kCheckedAt));
        KX_TRY(stmt.bind_all(provider_id, symbol_text));
        return stmt.first([](const db::Stmt& row) { return row.int64(0); });
    });
}

StorageResult<void> SqliteStore::replace_actions(std::string_view provider_id,
                                                 const kx_model::SymbolId& symbol,
                                                 const std::vector<CorporateAction>& actions,
                                                 std::int64_t checked_at) {
    const std::string symbol_text = symbol.canonical();
    return in_transaction(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        KX_TRY_ASSIGN(check, conn.cached(kUpsertCheck));
        KX_TRY(check.bind_all(provider_id, symbol_text, checked_at));
        KX_TRY(check.run());
        if (conn.changes() == 0) {
            return {}; // the stored check is newer: keep its actions
        }
        KX_TRY(delete_all_actions(conn, provider_id, symbol_text));
        return write_actions(conn, provider_id, symbol_text, actions);
    });
}

StorageResult<std::vector<CorporateAction>>
SqliteStore::load_corporate_actions(std::string_view provider_id, const kx_model::SymbolId& symbol) {
    const std::string symbol_text = symbol.canonical();
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::vector<CorporateAction>> {
        KX_TRY_ASSIGN(stmt, conn.cached(kLoadActions));
        KX_TRY(stmt.bind_all(provider_id, symbol_text));
        return stmt.collect([&](const db::Stmt& row) {
            return CorporateAction{symbol, row.int64(0), row.real(1), row.real(2), row.real(3)};
        });
    });
}

StorageResult<std::size_t>
SqliteStore::upsert_corporate_actions(std::string_view provider_id, const kx_model::SymbolId& symbol,
                                      const std::vector<CorporateAction>& actions) {
    if (actions.empty()) {
        return 0;
    }
    const std::string symbol_text = symbol.canonical();
    return in_transaction(*core_, [&](db::Connection& conn) -> StorageResult<std::size_t> {
        KX_TRY(write_actions(conn, provider_id, symbol_text, actions));
        return actions.size();
    });
}

StorageResult<void> SqliteStore::save_daily_reference(std::string_view provider_id,
                                                      const kx_model::SymbolId& symbol,
                                                      const std::vector<Bar>& bars,
                                                      const std::vector<CorporateAction>& actions) {
    return sync_daily_reference(provider_id, symbol, std::nullopt, bars, actions);
}

StorageResult<void> SqliteStore::sync_daily_reference(std::string_view provider_id,
                                                      const kx_model::SymbolId& symbol,
                                                      const std::optional<DailySeries>& previous,
                                                      const std::vector<Bar>& bars,
                                                      const std::vector<CorporateAction>& actions) {
    const DailyPlan plan = plan_daily_sync(previous, bars, actions);
    if (!plan.cut && !plan.rewrite_actions) {
        return {};
    }
    const SeriesKey key{provider_id, symbol.canonical(), "1d"};
    return in_transaction(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        if (plan.cut) {
            KX_TRY_ASSIGN(cut, conn.cached(kCutDailyBars));
            KX_TRY(cut.bind_all(provider_id, key.symbol, plan.cut_off));
            KX_TRY(cut.run());
            const std::vector<Bar> tail(bars.begin() + static_cast<std::ptrdiff_t>(plan.first_new),
                                        bars.end());
            const std::int64_t boundary =
                bars.empty() ? std::numeric_limits<std::int64_t>::min() : bars.back().time;
            auto written = write_bars(conn, key, tail, boundary, nullptr, now_ms());
            if (!written) {
                return tl::make_unexpected(std::move(written.error()));
            }
        }
        if (plan.rewrite_actions) {
            KX_TRY(delete_all_actions(conn, provider_id, key.symbol));
            KX_TRY(write_actions(conn, provider_id, key.symbol, actions));
        }
        return {};
    });
}

StorageResult<SessionCalendar> SqliteStore::trading_sessions(std::string_view provider_id,
                                                             const kx_model::SymbolId& symbol,
                                                             std::int64_t from, std::int64_t to,
                                                             const SessionCalendar& observed) {
    const std::string symbol_text = symbol.canonical();
    const std::int64_t window_start = from < std::numeric_limits<std::int64_t>::min() + kDayMs
                                          ? std::numeric_limits<std::int64_t>::min()
                                          : from - kDayMs;
    return in_transaction(*core_, [&](db::Connection& conn) -> StorageResult<SessionCalendar> {
        if (!observed.empty()) {
            KX_TRY_ASSIGN(upsert, conn.cached(kUpsertSession));
            for (const auto& [start, session] : observed) {
                KX_TRY(upsert.bind_all(provider_id, symbol_text, start, session.first,
                                       kx_model::json::to_text(session.second)));
                KX_TRY(upsert.run());
                upsert.reset();
            }
        }
        KX_TRY_ASSIGN(stmt, conn.cached(kLoadSessions));
        KX_TRY(stmt.bind_all(provider_id, symbol_text, window_start, to, from));
        KX_TRY_ASSIGN(rows, stmt.collect([](const db::Stmt& row) {
            return std::make_tuple(row.int64(0), row.int64(1), row.text(2));
        }));
        SessionCalendar stored;
        for (const auto& [start, end, kind_text] : rows) {
            KX_TRY_ASSIGN(kind, session_kind_from_json(kind_text));
            stored.emplace(start, std::make_pair(end, kind));
        }
        return stored;
    });
}

StorageResult<std::optional<std::string>> SqliteStore::prior_price_basis(std::string_view provider_id_prefix,
                                                                         const kx_model::SymbolId& symbol,
                                                                         kx_model::Timeframe timeframe) {
    const std::string symbol_text = symbol.canonical();
    const std::string timeframe_text = timeframe.as_str();
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::optional<std::string>> {
        KX_TRY_ASSIGN(stmt, conn.prepare(kPriorBasis));
        KX_TRY(stmt.bind_all(symbol_text, timeframe_text, provider_id_prefix));
        return stmt.first([](const db::Stmt& row) { return row.text(0); });
    });
}

StorageResult<std::optional<kx_model::DrawingBasisHistory>>
SqliteStore::load_drawing_basis_history(std::string_view provider_id, const kx_model::SymbolId& symbol) {
    const std::string symbol_text = symbol.canonical();
    return with_lock(
        *core_, [&](db::Connection& conn) -> StorageResult<std::optional<kx_model::DrawingBasisHistory>> {
            KX_TRY_ASSIGN(stmt, conn.cached(kLoadBasisHistory));
            KX_TRY(stmt.bind_all(provider_id, symbol_text));
            KX_TRY_ASSIGN(payload, stmt.first([](const db::Stmt& row) { return row.text(0); }));
            if (!payload) {
                return std::nullopt;
            }
            auto history = kx_model::DrawingBasisHistory::deserialize(*payload);
            if (!history) {
                return tl::make_unexpected(StorageError::serialization(history.error().to_string()));
            }
            return std::move(*history);
        });
}

StorageResult<void> SqliteStore::save_drawing_basis_history(std::string_view provider_id,
                                                            const kx_model::SymbolId& symbol,
                                                            const kx_model::DrawingBasisHistory& history) {
    const std::string payload = history.serialize();
    const std::string symbol_text = symbol.canonical();
    return in_transaction(
        *core_, db::Transaction::Mode::Immediate, [&](db::Connection& conn) -> StorageResult<void> {
            // A stored history is replaced only by one built at least as far. A stored payload that
            // no longer reads as a history says nothing about how far it was built: it is replaced,
            // or it would block every later save of the row.
            KX_TRY_ASSIGN(read, conn.cached(kLoadBasisHistory));
            KX_TRY(read.bind_all(provider_id, symbol_text));
            KX_TRY_ASSIGN(stored, read.first([](const db::Stmt& row) { return row.text(0); }));
            read.reset();
            if (stored) {
                auto held = kx_model::DrawingBasisHistory::deserialize(*stored);
                if (held && history.through < held->through) {
                    return {};
                }
            }
            KX_TRY_ASSIGN(write, conn.cached(kSaveBasisHistory));
            KX_TRY(write.bind_all(provider_id, symbol_text, payload));
            return write.run();
        });
}

} // namespace kx_storage
