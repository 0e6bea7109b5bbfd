// The plan store: one row per plan id in `trade_plans`, replaced by every save so that its
// revision (the row key) changes. The revision settles edits from several windows and cuts off
// whatever the plan monitor still does on the replaced row.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kx_storage/sqlite_store.hpp"
#include "plan_rows.hpp"
#include "store_core.hpp"

namespace kx_storage {

// Reads, saves and deletes plans under optimistic locking: the caller names the revision it last
// saw, and a mismatch ends in the error built here. save_plan finds the stored row by plan id,
// lets carried_over decide which state and marks survive, then deletes that row and inserts the
// new one in a single transaction. plans reads the rows back, and delete_plan removes one by id
// and revision.
StorageError plans::conflict() {
    return StorageError::invalid_input("The plan changed in another window. Reopen it to edit.");
}

namespace {

using kx_rules::PlanState;
using kx_rules::TradePlan;
namespace json = kx_model::json;

// Row keys are signed while callers pass unsigned revisions. A larger value has to be refused
// before the cast, which would make it negative.
constexpr std::uint64_t kMaxRevision = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr const char* kRearm =
    "An entry has fired. Rearm the plan explicitly to replace its active SL/TP groups.";

// Returns the bare error wrapper, which converts to the StorageResult of any value type, so that
// each method below can return it directly.
tl::unexpected<StorageError> plan_conflict() {
    return tl::make_unexpected(plans::conflict());
}

// The columns a save carries over from the row it replaces.
struct Marks {
    // An empty member is written as NULL, so a default Marks stands for a plan that has been
    // neither evaluated nor watched.
    std::optional<std::int64_t> evaluated_ms;
    std::optional<std::int64_t> evaluated_bar;
    std::optional<std::int64_t> heartbeat_ms;
    std::optional<std::string> feed_phase;
};

// Whether `next` differs from `stored` only in the members that leave the state standing.
bool only_annotations_changed(const TradePlan& stored, const TradePlan& next) {
    // Takes the five free members from the new plan into a copy of the stored one and compares the
    // rest as a whole. A rename alone gives true; a rename together with a change to an unlisted
    // member gives false, so unlisted members fall on the strict side.
    TradePlan merged = stored;
    merged.name = next.name;
    merged.enabled = next.enabled;
    merged.thesis = next.thesis;
    merged.tags = next.tags;
    merged.sound = next.sound;
    return merged == next;
}

StorageResult<Marks> stored_marks(db::Connection& conn, std::int64_t revision) {
    KX_TRY_ASSIGN(stmt, conn.prepare("SELECT evaluated_ms,evaluated_bar,heartbeat_ms,feed_phase FROM "
                                     "trade_plans WHERE revision=?1"));
    KX_TRY(stmt.bind(1, revision));
    KX_TRY_ASSIGN(marks, stmt.first([](const db::Stmt& r) {
        return Marks{r.opt_int64(0), r.opt_int64(1), r.opt_int64(2), r.opt_text(3)};
    }));
    return marks.value_or(Marks{});
}

// Decides the state and marks of the row that replaces the stored one, or refuses the edit.
StorageResult<std::pair<PlanState, Marks>> carried_over(db::Connection& conn, const TradePlan& plan,
                                                        std::int64_t revision, std::string_view plan_text,
                                                        std::string_view state_text, bool restart) {
    // Both texts are parsed before restart is looked at, so a stored row that does not read fails
    // the save in either case. delete_plan reads neither text and can still remove such a row.
    KX_TRY_ASSIGN(stored_plan, plan_rows::read<TradePlan>(plan_text, plan.id, revision));
    KX_TRY_ASSIGN(stored_state, plan_rows::read<PlanState>(state_text, plan.id, revision));
    // Standing ahead of the Managing check, this is the way to replace a plan whose entry has
    // fired.
    if (restart)
        return std::pair{PlanState{}, Marks{}};
    // Checked before the stage, so that a plan in stage Managing can still be renamed or switched
    // on and off without losing its state.
    if (only_annotations_changed(stored_plan, plan)) {
        KX_TRY_ASSIGN(marks, stored_marks(conn, revision));
        if (stored_plan.enabled != plan.enabled) {
            // Monitoring starts afresh; only the time of the last evaluation stays.
            marks.evaluated_bar.reset();
            // With no heartbeat stored, the next one logs a START instead of a gap across the time
            // the plan was switched off.
            marks.heartbeat_ms.reset();
            marks.feed_phase.reset();
        }
        return std::pair{std::move(stored_state), std::move(marks)};
    }
    if (stored_state.stage == kx_rules::Stage::Managing)
        return tl::make_unexpected(StorageError::invalid_input(kRearm));
    // Any other edit outside stage Managing drops the old state and marks, since they were reached
    // under different rules.
    return std::pair{PlanState{}, Marks{}};
}

db::Status bind_opt(db::Stmt& stmt, int index, const std::optional<std::int64_t>& v) {
    return v ? stmt.bind(index, *v) : stmt.bind_null(index);
}

} // namespace

// The most recently saved plan comes first. One row that does not parse fails the whole call, with
// its id and revision in the error.
StorageResult<std::vector<PlanRecord>> SqliteStore::plans() {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::vector<PlanRecord>> {
        // The id is read last, to name a row that no longer reads.
        KX_TRY_ASSIGN(stmt,
                      conn.cached("SELECT revision, plan_json, state_json, progress, review_price_basis, "
                                  "evaluated_ms, evaluated_bar, id FROM trade_plans ORDER BY revision DESC"));
        std::vector<PlanRecord> out;
        for (;;) {
            KX_TRY_ASSIGN(ready, stmt.step());
            if (!ready)
                return out;
            PlanRecord record;
            record.revision = stmt.int64(0);
            const std::string id = stmt.text(7);
            // Both columns are parsed into owned values within this pass, as the views end with
            // the next step.
            KX_TRY_ASSIGN(plan, plan_rows::read<TradePlan>(plan_rows::view(stmt, 1), id, record.revision));
            KX_TRY_ASSIGN(state, plan_rows::read<PlanState>(plan_rows::view(stmt, 2), id, record.revision));
            record.plan = std::move(plan);
            record.state = std::move(state);
            record.progress = stmt.int64(3);
            record.review_price_basis = stmt.int64(4) != 0;
            record.evaluated_ms = stmt.opt_int64(5);
            record.evaluated_bar = stmt.opt_int64(6);
            out.push_back(std::move(record));
        }
    });
}

// Without expected_revision the call creates a plan, and an id that is already stored is a
// conflict. With one it replaces a plan, and a missing row or another revision is a conflict. The
// returned revision is the one to expect at the next save.
StorageResult<std::int64_t>
SqliteStore::save_plan(const TradePlan& plan, std::optional<std::uint64_t> expected_revision, bool restart) {
    // Validation needs no database, so an invalid plan is refused before the lock is taken.
    if (auto problem = plan.validate())
        return tl::make_unexpected(StorageError::invalid_input(std::string(*problem)));
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::int64_t> {
        // No stored revision lies above the signed range: such an expectation matches nothing.
        if (expected_revision && *expected_revision > kMaxRevision)
            return plan_conflict();
        // Any early return below leaves the transaction uncommitted, so a failure after the DELETE
        // keeps the old row.
        KX_TRY_ASSIGN(tx, db::Transaction::begin(conn));

        KX_TRY_ASSIGN(lookup,
                      conn.prepare("SELECT revision,plan_json,state_json FROM trade_plans WHERE id=?1"));
        KX_TRY(lookup.bind(1, plan.id));
        struct Stored {
            std::int64_t revision;
            std::string plan;
            std::string state;
        };
        KX_TRY_ASSIGN(stored, lookup.first([](const db::Stmt& r) {
            return Stored{r.int64(0), r.text(1), r.text(2)};
        }));

        PlanState state;
        Marks marks;
        if (stored) {
            if (!expected_revision || static_cast<std::int64_t>(*expected_revision) != stored->revision)
                return plan_conflict();
            // Has to run before the DELETE, because stored_marks reads the old row's columns.
            KX_TRY_ASSIGN(decided,
                          carried_over(conn, plan, stored->revision, stored->plan, stored->state, restart));
            state = std::move(decided.first);
            marks = std::move(decided.second);
            KX_TRY_ASSIGN(remove, conn.prepare("DELETE FROM trade_plans WHERE revision=?1"));
            KX_TRY(remove.bind(1, stored->revision));
            KX_TRY(remove.run());
        } else if (expected_revision) {
            // The caller edited a plan that has since been deleted; inserting it would bring it
            // back unnoticed.
            return plan_conflict();
        }

        auto plan_text = json::try_to_text(plan);
        if (!plan_text)
            return plan_rows::serialization(plan_text.error());
        auto state_text = json::try_to_text(state);
        if (!state_text)
            return plan_rows::serialization(state_text.error());
        // progress and review_price_basis are not listed, so they take the table's defaults and do
        // not carry over from the replaced row.
        KX_TRY_ASSIGN(insert,
                      conn.prepare("INSERT INTO trade_plans(id,plan_json,state_json,evaluated_ms,"
                                   "evaluated_bar,heartbeat_ms,feed_phase) VALUES (?1,?2,?3,?4,?5,?6,?7)"));
        KX_TRY(insert.bind_all(plan.id, *plan_text, *state_text));
        KX_TRY(bind_opt(insert, 4, marks.evaluated_ms));
        KX_TRY(bind_opt(insert, 5, marks.evaluated_bar));
        KX_TRY(bind_opt(insert, 6, marks.heartbeat_ms));
        KX_TRY(insert.bind(7, marks.feed_phase));
        KX_TRY(insert.run());
        // Read while this INSERT is still the connection's latest; the row id is the plan's new
        // revision.
        const std::int64_t revision = sqlite3_last_insert_rowid(conn.raw());
        KX_TRY(tx.commit());
        return revision;
    });
}

// Id and revision must both match, so a plan saved again since it was read is not deleted.
// Deleting the same plan twice reports a conflict the second time.
StorageResult<void> SqliteStore::delete_plan(std::string_view id, std::uint64_t revision) {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        if (revision > kMaxRevision)
            return plan_conflict();
        // Comparing and deleting in one statement needs no lookup beforehand; the count of changed
        // rows tells whether it matched.
        KX_TRY_ASSIGN(stmt, conn.prepare("DELETE FROM trade_plans WHERE id=?1 AND revision=?2"));
        KX_TRY(stmt.bind_all(id, static_cast<std::int64_t>(revision)));
        KX_TRY(stmt.run());
        if (conn.changes() == 0)
            return plan_conflict();
        return {};
    });
}

} // namespace kx_storage
