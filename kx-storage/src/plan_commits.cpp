// Evaluation commits and the signal history: a plan's new state and the signals it fired are
// stored in one transaction, under a compare-and-set on the row's revision and progress, so an
// evaluation that raced with a save or with another commit is dropped whole.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kx_storage/sqlite_store.hpp"
#include "plan_rows.hpp"
#include "store_core.hpp"

namespace kx_storage {
namespace {

namespace json = kx_model::json;

// Writes back what an evaluation of a plan produced and serves the signal history.
// commit_evaluation stores the new state and one plan_signals row per signal, and hands back the
// row ids by which notification_begun and notification_result later find those rows. A NULL
// notification column means that the outcome is still open; the statements that set it act on such
// rows alone, so the first outcome stands. evaluated_batch moves the evaluation marks without a
// new state, and plan_history pages through the signals from the newest id down.
constexpr std::uint64_t kMaxHistoryPage = 200;

// The text of a record that must read back: its numbers finite where the reader needs one, its
// texts UTF-8.
template <class T>
StorageResult<std::string> stored_text(const T& value, std::string_view what, std::string_view plan_id) {
    // JSON has no notation for NaN or infinity, so such a number is turned away before any text is
    // made, with an error that names the plan.
    if (!value.numbers_finite())
        return tl::make_unexpected(StorageError::serialization(
            fmt::format("{} of plan '{}' holds a number that is not finite", what, plan_id)));
    auto text = json::try_to_text(value);
    if (!text)
        return plan_rows::serialization(text.error());
    return std::move(*text);
}

// The member pointer lets one helper serve both marks. Without marks it binds NULL, which the
// UPDATE in commit_evaluation takes as "leave the column as it is".
db::Status bind_mark(db::Stmt& stmt, int index, const std::optional<EvaluationMarks>& marks,
                     std::int64_t EvaluationMarks::*member) {
    return marks ? stmt.bind(index, (*marks).*member) : stmt.bind_null(index);
}

} // namespace

// Three results have to be told apart: a list with row ids, an empty list when the commit went
// through without signals, and nullopt when the compare-and-set found no row.
StorageResult<std::optional<std::vector<HistoryItem>>>
SqliteStore::commit_evaluation(const PlanRecord& record, const kx_rules::PlanState& state,
                               const std::vector<kx_rules::Signal>& signals,
                               std::optional<EvaluationMarks> marks) {
    using Result = StorageResult<std::optional<std::vector<HistoryItem>>>;
    return with_lock(*core_, [&](db::Connection& conn) -> Result {
        KX_TRY_ASSIGN(tx, db::Transaction::begin(conn));
        KX_TRY_ASSIGN(state_text, stored_text(state, "the state", record.plan.id));
        {
            // SQLite's two-argument max() is NULL as soon as one argument is, hence the nested
            // coalesce: the inner one fills an empty column from the parameter, the outer one
            // keeps the column when the parameter is NULL. With 500 stored, a mark of 400 leaves
            // 500, 700 gives 700 and no mark leaves 500; an empty column takes the 400. Raising
            // progress makes a second commit from the same record miss the WHERE, even when no
            // save came between.
            KX_TRY_ASSIGN(
                update,
                conn.cached("UPDATE trade_plans SET state_json=?1, progress=progress+1,\n"
                            "                evaluated_ms=coalesce(max(coalesce(evaluated_ms,?4),?4),"
                            "evaluated_ms),\n"
                            "                evaluated_bar=coalesce(max(coalesce(evaluated_bar,?5),?5),"
                            "evaluated_bar)\n"
                            "                WHERE revision=?2 AND progress=?3"));
            KX_TRY(update.bind_all(state_text, record.revision, record.progress));
            // The SQL repeats ?4 and ?5, but a numbered parameter is bound once for all its uses.
            KX_TRY(bind_mark(update, 4, marks, &EvaluationMarks::evaluated_ms));
            KX_TRY(bind_mark(update, 5, marks, &EvaluationMarks::evaluated_bar));
            KX_TRY(update.run());
        }
        // The count has to be read here, since the INSERTs below would replace it with their own.
        if (conn.changes() == 0)
            return std::nullopt; // replaced or committed by someone else: the transaction rolls back

        std::vector<HistoryItem> items;
        items.reserve(signals.size());
        if (!signals.empty()) {
            KX_TRY_ASSIGN(insert, conn.cached("INSERT INTO plan_signals(signal_json) VALUES (?1)"));
            for (const kx_rules::Signal& signal : signals) {
                KX_TRY_ASSIGN(text, stored_text(signal, "a signal", record.plan.id));
                KX_TRY(insert.bind(1, text));
                KX_TRY(insert.run());
                // SQLite refuses to bind a statement that has been stepped and not reset, so the
                // next signal needs this.
                insert.reset();
                // The row id must be taken before the next INSERT on this connection overwrites
                // it.
                items.push_back(HistoryItem{sqlite3_last_insert_rowid(conn.raw()), signal, std::nullopt});
            }
        }
        // The ids reach the caller only after the commit has succeeded, so none of them names a
        // row that was rolled back.
        KX_TRY(tx.commit());
        return std::optional(std::move(items));
    });
}

// Leaves state and progress alone, so a commit_evaluation that holds the current progress still
// matches afterwards. A revision that is no longer stored matches no row and is passed over
// without an error.
StorageResult<void> SqliteStore::evaluated_batch(const EvaluationMarksByRevision& marks) {
    return in_transaction(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        if (marks.empty())
            return {};
        // A mark older than the stored time changes nothing, not even the bar; an empty time
        // counts as 0. With evaluated_ms at 500, a mark of 400 is skipped, while 500 or 700 is
        // written. The bar does not go back either: 90 stored and 80 given keeps 90.
        KX_TRY_ASSIGN(update,
                      conn.cached("UPDATE trade_plans SET evaluated_ms=?2,\n"
                                  "                evaluated_bar=max(coalesce(evaluated_bar,?3),?3) WHERE "
                                  "revision=?1 AND coalesce(evaluated_ms,0)<=?2"));
        for (const auto& [revision, mark] : marks) {
            KX_TRY(update.bind_all(revision, mark.evaluated_ms, mark.evaluated_bar));
            KX_TRY(update.run());
            update.reset();
        }
        return {};
    });
}

namespace {

// An error "timeout" is stored as "FAILED timeout"; an outcome without an error is stored as
// "SUBMITTED".
std::string outcome_text(const NotificationOutcome& outcome) {
    return outcome.error ? fmt::format("FAILED {}", *outcome.error) : std::string("SUBMITTED");
}

} // namespace

// A second outcome for the same signal, or an unknown id, changes no row and still counts as
// success, because the number of changed rows is not looked at.
StorageResult<void> SqliteStore::notification_result(std::int64_t history_id,
                                                     const NotificationOutcome& outcome) {
    const std::string text = outcome_text(outcome);
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        KX_TRY_ASSIGN(
            stmt,
            conn.prepare("UPDATE plan_signals SET notification=?2 WHERE id=?1 AND notification IS NULL"));
        KX_TRY(stmt.bind_all(history_id, text));
        return stmt.run();
    });
}

// Flags the row so that settle_begun_notifications can find it if no outcome follows. It has to
// come before notification_result, as a row with an outcome no longer matches.
StorageResult<void> SqliteStore::notification_begun(std::int64_t history_id) {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        KX_TRY_ASSIGN(stmt, conn.prepare("UPDATE plan_signals SET notification_begun=1 WHERE id=?1 AND "
                                         "notification IS NULL"));
        KX_TRY(stmt.bind(1, history_id));
        return stmt.run();
    });
}

// Gives one common outcome to the rows that were begun but have none, and returns how many there
// were. Signals whose notification was not begun stay open. A result that arrives later for a
// settled row finds nothing to update.
StorageResult<std::int64_t> SqliteStore::settle_begun_notifications(const NotificationOutcome& outcome) {
    const std::string text = outcome_text(outcome);
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::int64_t> {
        KX_TRY_ASSIGN(stmt, conn.prepare("UPDATE plan_signals SET notification=?1 WHERE notification IS NULL "
                                         "AND notification_begun=1"));
        KX_TRY(stmt.bind(1, text));
        KX_TRY(stmt.run());
        return conn.changes();
    });
}

// The cursor is exclusive: the last id of one page is the cursor for the next. With ids 1 to 5 and
// a limit of 2, no cursor gives 5 and 4, and cursor 4 gives 3 and 2. A single signal that does not
// parse fails the whole page.
StorageResult<std::vector<HistoryItem>> SqliteStore::plan_history(std::optional<std::string_view> plan_id,
                                                                  std::optional<std::int64_t> cursor,
                                                                  std::uint64_t limit) {
    const std::int64_t before = cursor.value_or(std::numeric_limits<std::int64_t>::max());
    // A limit of 0 becomes 1, 50 stays 50 and 1000 becomes 200. Clamping before the cast keeps a
    // huge unsigned limit from turning negative, which SQLite's LIMIT would read as no limit.
    const auto page = static_cast<std::int64_t>(limit == 0 ? 1 : std::min(limit, kMaxHistoryPage));
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::vector<HistoryItem>> {
        KX_TRY_ASSIGN(stmt,
                      conn.cached("SELECT id,signal_json,notification FROM plan_signals WHERE id < ?1 AND "
                                  "(?3 IS NULL OR json_extract(signal_json,'$.planId')=?3) ORDER BY id "
                                  "DESC LIMIT ?2"));
        KX_TRY(stmt.bind_all(before, page));
        // A NULL in ?3 switches the plan filter off, so the page then covers the signals of all
        // plans.
        KX_TRY(plan_id ? stmt.bind(3, *plan_id) : stmt.bind_null(3));
        std::vector<HistoryItem> out;
        for (;;) {
            KX_TRY_ASSIGN(ready, stmt.step());
            if (!ready)
                return out;
            // The view points into the statement's current row, so the signal is parsed before the
            // loop steps again.
            auto signal = json::from_text<kx_rules::Signal>(plan_rows::view(stmt, 1));
            if (!signal)
                return plan_rows::serialization(signal.error());
            out.push_back(HistoryItem{stmt.int64(0), std::move(*signal), stmt.opt_text(2)});
        }
    });
}

} // namespace kx_storage
