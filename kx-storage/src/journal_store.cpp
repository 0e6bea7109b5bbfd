// The trade journal: one row per entry in plan_journal_entries, its fills, deviations and tags as
// JSON array texts beside the plain columns.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kx_model/text.hpp"
#include "kx_storage/clock.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "plan_rows.hpp"
#include "store_core.hpp"

namespace kx_storage {
namespace {

namespace json = kx_model::json;

// Upper bound on the rows of one listing, whatever limit the caller asks for.
constexpr std::uint64_t kMaxListed = 500;

// The 28 columns in table order, which is the order of the record's fields.
#define KX_JOURNAL_COLUMNS                                                                                   \
    "id, plan_id, symbol, timeframe, side, plan_name, account_size, currency, thesis, plan_snapshot_json, "  \
    "executions_json, entry_price, exit_price, planned_sl, planned_tp, realized_pnl, account_return_pct, "   \
    "outcome, r_multiple, holding_high, holding_low, deviations_json, tags_json, notes, snapshot_data_url, " \
    "opened_at_ms, closed_at_ms, updated_at_ms"

// The macro is joined in at compile time. Readers append their own WHERE, ORDER BY and LIMIT, and
// take the columns by their Col position.
constexpr const char* kSelectEntries = "SELECT " KX_JOURNAL_COLUMNS " FROM plan_journal_entries";

// On an existing id the plan id, symbol, timeframe, side and opening time keep the values of the
// first write; the other columns follow the new entry. The plan snapshot and the snapshot data URL
// are replaced only by a non-null value, so an upsert without them keeps the stored ones and
// cannot clear them.
constexpr const char* kUpsertEntry =
    "INSERT INTO plan_journal_entries (" KX_JOURNAL_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28) "
    "ON CONFLICT(id) DO UPDATE SET plan_name = excluded.plan_name, account_size = excluded.account_size, "
    "currency = excluded.currency, thesis = excluded.thesis, "
    "plan_snapshot_json = COALESCE(excluded.plan_snapshot_json, plan_journal_entries.plan_snapshot_json), "
    "executions_json = excluded.executions_json, entry_price = excluded.entry_price, "
    "exit_price = excluded.exit_price, planned_sl = excluded.planned_sl, planned_tp = excluded.planned_tp, "
    "realized_pnl = excluded.realized_pnl, account_return_pct = excluded.account_return_pct, "
    "outcome = excluded.outcome, r_multiple = excluded.r_multiple, holding_high = excluded.holding_high, "
    "holding_low = excluded.holding_low, deviations_json = excluded.deviations_json, "
    "tags_json = excluded.tags_json, notes = excluded.notes, "
    "snapshot_data_url = COALESCE(excluded.snapshot_data_url, plan_journal_entries.snapshot_data_url), "
    "closed_at_ms = excluded.closed_at_ms, updated_at_ms = excluded.updated_at_ms";

#undef KX_JOURNAL_COLUMNS

// Zero-based result positions, which must follow KX_JOURNAL_COLUMNS exactly. Statement parameters
// count from one, so kOpenedAt is result column 25 but is bound as ?26.
enum Col : int {
    kId,
    kPlanId,
    kSymbol,
    kTimeframe,
    kSide,
    kPlanName,
    kAccountSize,
    kCurrency,
    kThesis,
    kPlanSnapshot,
    kExecutions,
    kEntryPrice,
    kExitPrice,
    kPlannedSl,
    kPlannedTp,
    kRealizedPnl,
    kAccountReturnPct,
    kOutcome,
    kRMultiple,
    kHoldingHigh,
    kHoldingLow,
    kDeviations,
    kTags,
    kNotes,
    kSnapshotDataUrl,
    kOpenedAt,
    kClosedAt,
    kUpdatedAt,
};

// Indexed by Col and used to name the column in a type error, so its order has to change together
// with the enum and the column list.
constexpr const char* kColumnNames[] = {
    "id",
    "plan_id",
    "symbol",
    "timeframe",
    "side",
    "plan_name",
    "account_size",
    "currency",
    "thesis",
    "plan_snapshot_json",
    "executions_json",
    "entry_price",
    "exit_price",
    "planned_sl",
    "planned_tp",
    "realized_pnl",
    "account_return_pct",
    "outcome",
    "r_multiple",
    "holding_high",
    "holding_low",
    "deviations_json",
    "tags_json",
    "notes",
    "snapshot_data_url",
    "opened_at_ms",
    "closed_at_ms",
    "updated_at_ms",
};

// An entry ready for its statement: the normalised record and its JSON column texts.
struct PreparedEntry {
    // Its lists and plan snapshot stay in place for the returned record; the statement takes the
    // texts below instead.
    JournalEntryRecord entry;
    // Empty when the entry has no plan snapshot. It is then bound as null, which makes the upsert
    // keep the stored one.
    std::optional<std::string> snapshot;
    std::string executions;
    std::string deviations;
    std::string tags;
};

// Everything an upsert does before it takes the lock: the id and plan id trimmed (a blank id
// refused), the stamp, the JSON texts and the currency.
StorageResult<PreparedEntry> prepare_entry(const JournalEntryRecord& entry) {
    // Blanks are trimmed here as they are in the lookups and the deletion, so an id given with
    // blanks around it still meets its row.
    const std::string_view id = kx_model::trim_unicode_space(entry.id);
    if (id.empty())
        return tl::make_unexpected(StorageError::invalid_input("journal entry id required"));
    PreparedEntry out{entry, std::nullopt, {}, {}, {}};
    out.entry.id = std::string(id);
    // Unlike the entry id, a blank plan id is accepted.
    out.entry.plan_id = std::string(kx_model::trim_unicode_space(entry.plan_id));
    // The caller's stamp is ignored: each write carries the time at which it was prepared.
    out.entry.updated_at_ms = now_utc_ms();
    if (entry.plan_snapshot) {
        auto text = json::try_to_text(*entry.plan_snapshot);
        if (!text)
            return plan_rows::serialization(text.error());
        out.snapshot = std::move(*text);
    }
    // Any text that cannot be made ends the preparation here, so no partly converted entry reaches
    // the statement.
    auto executions = journal_legs_text(entry.executions);
    if (!executions)
        return plan_rows::serialization(executions.error());
    auto deviations = journal_texts_text(entry.deviations);
    if (!deviations)
        return plan_rows::serialization(deviations.error());
    auto tags = journal_texts_text(entry.tags);
    if (!tags)
        return plan_rows::serialization(tags.error());
    out.executions = std::move(*executions);
    out.deviations = std::move(*deviations);
    out.tags = std::move(*tags);
    // A blank currency becomes the default, "USD"; any other text is only trimmed and not checked
    // against a list.
    const std::string_view currency = kx_model::trim_unicode_space(entry.currency);
    out.entry.currency = currency.empty() ? default_currency() : std::string(currency);
    return out;
}

// An empty optional becomes SQL null. This overload and the next win over the template below for
// their exact types; other values go to bind as they are.
db::Status bind_column(db::Stmt& stmt, int index, const std::optional<double>& value) {
    return value ? stmt.bind(index, *value) : stmt.bind_null(index);
}
db::Status bind_column(db::Stmt& stmt, int index, const std::optional<std::int64_t>& value) {
    return value ? stmt.bind(index, *value) : stmt.bind_null(index);
}
template <class T>
db::Status bind_column(db::Stmt& stmt, int index, const T& value) {
    return stmt.bind(index, value);
}

// The position of an argument is its parameter number, so callers must pass values in column
// order.
template <class... Values>
db::Status bind_columns(db::Stmt& stmt, const Values&... values) {
    int index = 0;
    // The status starts out as success. The comma fold runs from left to right, raising the index
    // before each bind, so the first value goes to ?1. After a failure the remaining values are
    // skipped and that first error is returned.
    db::Status status;
    ((status ? (void)(status = bind_column(stmt, ++index, values)) : (void)0), ...);
    return status;
}

// Takes no lock itself: it runs under with_lock in a plain upsert and inside the transaction in
// change_open_journal_entry.
db::Status write_entry(db::Connection& conn, const PreparedEntry& prepared) {
    const JournalEntryRecord& e = prepared.entry;
    KX_TRY_ASSIGN(stmt, conn.cached(kUpsertEntry));
    // The order must match the 28 parameters. The snapshot, fills, deviations and tags come from
    // the prepared texts, the rest from the normalised record.
    KX_TRY(bind_columns(stmt, e.id, e.plan_id, e.symbol, e.timeframe, e.side, e.plan_name, e.account_size,
                        e.currency, e.thesis, prepared.snapshot, prepared.executions, e.entry_price,
                        e.exit_price, e.planned_sl, e.planned_tp, e.realized_pnl, e.account_return_pct,
                        e.outcome, e.r_multiple, e.holding_high, e.holding_low, prepared.deviations,
                        prepared.tags, e.notes, e.snapshot_data_url, e.opened_at_ms, e.closed_at_ms,
                        e.updated_at_ms));
    return stmt.run();
}

// A row's column checked against the storage classes its field takes.
db::Status expect_type(const db::Stmt& stmt, int col, std::initializer_list<int> types) {
    // SQLite types each value rather than the column, so a row can hold another class than its
    // column declares. Checking first turns this into an error that names the column, where
    // SQLite's getters would silently convert.
    const int type = stmt.column_type(col);
    if (std::find(types.begin(), types.end(), type) == types.end())
        return db::invalid_column_type(type, col, kColumnNames[col]);
    return {};
}

// One row of kSelectEntries as a record. A JSON column that does not read gives no snapshot or
// an empty list; a value of the wrong storage class fails the row.
StorageResult<JournalEntryRecord> read_journal_row(const db::Stmt& stmt) {
    JournalEntryRecord e;
    KX_TRY(expect_type(stmt, kPlanSnapshot, {SQLITE_TEXT, SQLITE_NULL}));
    if (!stmt.is_null(kPlanSnapshot)) {
        // A plan that no longer reads is dropped without an error, so the entry itself stays
        // visible.
        if (auto plan = json::from_text<kx_rules::TradePlan>(plan_rows::view(stmt, kPlanSnapshot)))
            e.plan_snapshot = std::move(*plan);
    }
    KX_TRY(expect_type(stmt, kExecutions, {SQLITE_TEXT}));
    if (auto legs = journal_legs_from_text(plan_rows::view(stmt, kExecutions)))
        e.executions = std::move(*legs);
    // Pairs each column with the list it fills, so both get the same treatment: a non-text value
    // fails the row, an unreadable text leaves the list empty.
    for (const auto& [col, list] : {std::pair{kDeviations, &e.deviations}, std::pair{kTags, &e.tags}}) {
        KX_TRY(expect_type(stmt, col, {SQLITE_TEXT}));
        if (auto texts = json::from_text<std::vector<std::string>>(plan_rows::view(stmt, col)))
            *list = std::move(*texts);
    }

    const auto text = [&](int col, std::string& out) -> db::Status {
        KX_TRY(expect_type(stmt, col, {SQLITE_TEXT}));
        out = stmt.text(col);
        return {};
    };
    // Whole numbers may be held as integers, so a stored 100 is accepted and read as 100.0. Null
    // leaves the optional empty.
    const auto real = [&](int col, std::optional<double>& out) -> db::Status {
        KX_TRY(expect_type(stmt, col, {SQLITE_FLOAT, SQLITE_INTEGER, SQLITE_NULL}));
        if (!stmt.is_null(col))
            out = stmt.real(col);
        return {};
    };
    // Null is refused here. The closing time, which an open entry may lack, is read separately
    // below.
    const auto integer = [&](int col, std::int64_t& out) -> db::Status {
        KX_TRY(expect_type(stmt, col, {SQLITE_INTEGER}));
        out = stmt.int64(col);
        return {};
    };
    KX_TRY(text(kId, e.id));
    KX_TRY(text(kPlanId, e.plan_id));
    KX_TRY(text(kSymbol, e.symbol));
    KX_TRY(text(kTimeframe, e.timeframe));
    KX_TRY(text(kSide, e.side));
    KX_TRY(text(kPlanName, e.plan_name));
    KX_TRY(real(kAccountSize, e.account_size));
    KX_TRY(text(kCurrency, e.currency));
    KX_TRY(text(kThesis, e.thesis));
    KX_TRY(real(kEntryPrice, e.entry_price));
    KX_TRY(real(kExitPrice, e.exit_price));
    KX_TRY(real(kPlannedSl, e.planned_sl));
    KX_TRY(real(kPlannedTp, e.planned_tp));
    KX_TRY(real(kRealizedPnl, e.realized_pnl));
    KX_TRY(real(kAccountReturnPct, e.account_return_pct));
    KX_TRY(text(kOutcome, e.outcome));
    KX_TRY(real(kRMultiple, e.r_multiple));
    KX_TRY(real(kHoldingHigh, e.holding_high));
    KX_TRY(real(kHoldingLow, e.holding_low));
    KX_TRY(text(kNotes, e.notes));
    KX_TRY(expect_type(stmt, kSnapshotDataUrl, {SQLITE_TEXT, SQLITE_NULL}));
    e.snapshot_data_url = stmt.opt_text(kSnapshotDataUrl);
    KX_TRY(integer(kOpenedAt, e.opened_at_ms));
    KX_TRY(expect_type(stmt, kClosedAt, {SQLITE_INTEGER, SQLITE_NULL}));
    e.closed_at_ms = stmt.opt_int64(kClosedAt);
    KX_TRY(integer(kUpdatedAt, e.updated_at_ms));
    return e;
}

// The plan's newest "OPEN" entry; ties of the opening time go to the larger id.
StorageResult<std::optional<JournalEntryRecord>> find_open_entry(db::Connection& conn,
                                                                 std::string_view plan_id) {
    // Runs on the caller's connection and takes no lock, so it can serve both the plain lookup and
    // the transaction that changes the entry.
    KX_TRY_ASSIGN(stmt,
                  conn.cached(std::string(kSelectEntries) + " WHERE plan_id = ?1 AND outcome = 'OPEN' "
                                                            "ORDER BY opened_at_ms DESC, id DESC LIMIT 1"));
    KX_TRY(stmt.bind(1, plan_id));
    // A single step is enough because the query is limited to one row; no row means that the plan
    // has no open entry.
    KX_TRY_ASSIGN(ready, stmt.step());
    if (!ready)
        return std::optional<JournalEntryRecord>();
    KX_TRY_ASSIGN(entry, read_journal_row(stmt));
    return std::optional(std::move(entry));
}

} // namespace

// Trimming and JSON conversion are done before the lock is taken, which keeps the locked part to
// the single statement.
StorageResult<JournalEntryRecord> SqliteStore::upsert_journal_entry(const JournalEntryRecord& entry) {
    KX_TRY_ASSIGN(prepared, prepare_entry(entry));
    KX_TRY(with_lock(*core_, [&](db::Connection& conn) { return write_entry(conn, prepared); }));
    // Returns the entry as prepared, not a row read back. Columns that an update leaves alone can
    // therefore differ from it in the table.
    return std::move(prepared.entry);
}

StorageResult<std::vector<JournalEntryRecord>> SqliteStore::list_journal_entries(std::uint64_t limit) {
    // A limit of 0 becomes 1 and 1000 becomes 500. Clamping before the cast matters: a huge
    // unsigned value could turn negative, and SQLite takes a negative LIMIT as no limit.
    const auto clamped = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, kMaxListed));
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::vector<JournalEntryRecord>> {
        KX_TRY_ASSIGN(
            stmt, conn.cached(std::string(kSelectEntries) + " ORDER BY opened_at_ms DESC, id DESC LIMIT ?1"));
        KX_TRY(stmt.bind(1, clamped));
        std::vector<JournalEntryRecord> out;
        for (;;) {
            KX_TRY_ASSIGN(ready, stmt.step());
            if (!ready)
                return out;
            // A row with a value of the wrong storage class fails the whole listing rather than
            // being left out.
            KX_TRY_ASSIGN(entry, read_journal_row(stmt));
            out.push_back(std::move(entry));
        }
    });
}

StorageResult<std::optional<JournalEntryRecord>>
SqliteStore::find_open_journal_entry_for_plan(std::string_view plan_id) {
    // Trimmed in the same way as prepare_entry trims the stored plan id, so the two compare equal.
    const std::string_view trimmed = kx_model::trim_unicode_space(plan_id);
    return with_lock(*core_, [&](db::Connection& conn) { return find_open_entry(conn, trimmed); });
}

// Deleting an id that has no row succeeds.
StorageResult<void> SqliteStore::delete_journal_entry(std::string_view id) {
    const std::string_view trimmed = kx_model::trim_unicode_space(id);
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        KX_TRY_ASSIGN(stmt, conn.cached("DELETE FROM plan_journal_entries WHERE id = ?1"));
        KX_TRY(stmt.bind(1, trimmed));
        return stmt.run();
    });
}

StorageResult<std::optional<JournalEntryRecord>>
SqliteStore::change_open_journal_entry(std::string_view plan_id, const OpenJournalChange& change) {
    using Result = StorageResult<std::optional<JournalEntryRecord>>;
    const std::string_view trimmed = kx_model::trim_unicode_space(plan_id);
    // Looking up the entry, changing it and writing it share one immediate transaction, so no
    // other connection can write in between. The change function runs inside it and should be
    // short.
    return in_transaction(*core_, db::Transaction::Mode::Immediate, [&](db::Connection& conn) -> Result {
        auto found = find_open_entry(conn, trimmed);
        auto next = change(found ? std::move(*found) : std::nullopt);
        // The change function can decline by returning nothing; then no row is written and the
        // result is empty.
        if (!next)
            return std::optional<JournalEntryRecord>();
        // Preparation happens inside the transaction here, because the entry exists only once the
        // change function has seen the current one. It brings the same trimming, new stamp and
        // refusal of a blank id as a plain upsert.
        KX_TRY_ASSIGN(prepared, prepare_entry(*next));
        KX_TRY(write_entry(conn, prepared));
        return std::optional(std::move(prepared.entry));
    });
}

} // namespace kx_storage
