// The coverage log of the plan monitor: when a plan was watched, where the watch had gaps, what
// the market feed did meanwhile and which spans cannot be decided or had incomplete history. The
// log is keyed by plan id, so it runs on across saves; the heartbeat's own state (the last time
// and feed phase) lives on the plan's row and starts afresh with a new revision.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx_storage/sqlite_store.hpp"
#include "store_core.hpp"

namespace kx_storage {
namespace {

// Heartbeats further apart than this leave a gap in the watch.
constexpr std::uint64_t kHeartbeatGapMs = 60'000;

// Adds events to plan_coverage and keeps the last heartbeat on the plan's row. A heartbeat finds
// its plan by revision, logs the start of a watch or a gap since the previous beat, lets phase_row
// decide whether the feed phase deserves a row, and updates the plan's row last, all in one
// transaction. indeterminate and incomplete_history add spans directly, and coverage reads the log
// back. The three writers take the plan id from the row of the given revision, so a revision that
// is no longer stored adds nothing.
db::Status insert_phase(db::Connection& conn, const std::string& plan_id, std::int64_t at_ms,
                        std::string_view phase) {
    KX_TRY_ASSIGN(stmt, conn.cached("INSERT INTO plan_coverage(plan_id,at_ms,phase) VALUES(?1,?2,?3)"));
    KX_TRY(stmt.bind_all(plan_id, at_ms, phase));
    return stmt.run();
}

// The phase row of a heartbeat reporting `reported` after `stored`, or none.
StorageResult<std::optional<std::string>> phase_row(db::Connection& conn, const std::string& plan_id,
                                                    const std::optional<std::string>& stored,
                                                    std::string_view reported, bool gap) {
    // A plan's row without a feed phase has nothing to compare with, so the reported phase is
    // logged as it is.
    if (!stored)
        return std::string(reported);
    // An unchanged phase is logged again only after a gap, to show in what phase the watch
    // resumed: LIVE after LIVE adds no row, but across a gap it adds a LIVE row.
    if (!gap && *stored == reported)
        return std::nullopt;
    // LIVE after STALE or WAITING is a recovery only if the plan has been live or closed before;
    // otherwise the feed is live for the first time. The search goes by plan id, so rows logged
    // under earlier revisions count too.
    if (reported == "LIVE" && (*stored == "STALE" || *stored == "WAITING")) {
        KX_TRY_ASSIGN(stmt,
                      conn.prepare("SELECT EXISTS(SELECT 1 FROM plan_coverage WHERE plan_id=?1 AND phase "
                                   "IN ('LIVE','CLOSED','RECOVERED'))"));
        KX_TRY(stmt.bind(1, plan_id));
        KX_TRY_ASSIGN(was_live, stmt.first([](const db::Stmt& r) { return r.int64(0) != 0; }));
        return std::string(was_live.value_or(false) ? "RECOVERED" : "LIVE");
    }
    // Waiting after a phase that had a feed means the feed was lost; waiting after any other phase
    // is logged as WAITING.
    if (reported == "WAITING" && (*stored == "LIVE" || *stored == "CLOSED"))
        return std::string("LOST");
    return std::string(reported);
}

} // namespace

// gap_flag lets the caller declare a gap that is shorter than kHeartbeatGapMs.
StorageResult<void> SqliteStore::heartbeat(std::int64_t revision, std::string_view phase, std::int64_t at_ms,
                                           bool gap_flag) {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        KX_TRY_ASSIGN(tx, db::Transaction::begin(conn));
        struct Row {
            std::string plan_id;
            std::optional<std::int64_t> heartbeat_ms;
            std::optional<std::string> feed_phase;
            bool tick_or_managing;
        };
        std::optional<Row> row;
        {
            // The last column tells whether the plan is evaluated on ticks or is in stage
            // MANAGING; it decides below whether a gap also leaves an undecided span.
            KX_TRY_ASSIGN(
                read, conn.cached("SELECT id,heartbeat_ms,feed_phase,\n"
                                  "                (json_extract(plan_json,'$.evaluationMode')='ON_TICK' "
                                  "OR json_extract(state_json,'$.stage')='MANAGING') FROM trade_plans "
                                  "WHERE revision=?1 AND json_extract(state_json,'$.stage')!='COMPLETED' "));
            KX_TRY(read.bind(1, revision));
            KX_TRY_ASSIGN(found, read.first([](const db::Stmt& r) {
                return Row{r.text(0), r.opt_int64(1), r.opt_text(2), r.int64(3) != 0};
            }));
            row = std::move(found);
        }
        if (!row)
            return {}; // replaced, deleted or completed: the transaction rolls back

        bool gap = false;
        // Without an earlier heartbeat there is no time to measure from, so the watch starts here
        // and gap stays false, even when gap_flag is set.
        if (!row->heartbeat_ms) {
            KX_TRY_ASSIGN(
                start, conn.cached("INSERT INTO plan_coverage(plan_id,at_ms,phase) VALUES(?1,?2,'START')"));
            KX_TRY(start.bind_all(row->plan_id, at_ms));
            KX_TRY(start.run());
        } else {
            const std::int64_t last = *row->heartbeat_ms;
            if (at_ms < last)
                return {}; // older than the stored heartbeat: nothing changes
            // The distance in unsigned arithmetic, exact for any two times with at_ms >= last.
            const std::uint64_t silence =
                static_cast<std::uint64_t>(at_ms) - static_cast<std::uint64_t>(last);
            // With the last heartbeat at 100,000, one at 160,000 is exactly 60,000 ms later and no
            // gap; one at 160,001 is a gap.
            const bool long_silence = silence > kHeartbeatGapMs;
            // The caller's flag counts only if time has moved on, since a gap from last to the
            // same time would span nothing.
            gap = long_silence || (gap_flag && at_ms > last);
            if (gap) {
                KX_TRY_ASSIGN(
                    gap_row,
                    conn.cached(
                        "INSERT INTO plan_coverage(plan_id,at_ms,since_ms,phase) VALUES(?1,?2,?3,'GAP')"));
                KX_TRY(gap_row.bind_all(row->plan_id, at_ms, last));
                KX_TRY(gap_row.run());
                // For these plans the gap's span is logged a second time, as one that cannot be
                // decided. OR IGNORE drops the row without an error if a uniqueness constraint
                // rejects it.
                if (row->tick_or_managing) {
                    KX_TRY_ASSIGN(undecided,
                                  conn.cached("INSERT OR IGNORE INTO plan_coverage(plan_id,at_ms,since_ms,"
                                              "phase) VALUES(?1,?2,?3,'INDETERMINATE')"));
                    KX_TRY(undecided.bind_all(row->plan_id, at_ms, last));
                    KX_TRY(undecided.run());
                }
            }
        }

        // This runs after the gap row is written and before feed_phase is overwritten: the log
        // then shows the gap first and the phase after it, and the comparison still sees the
        // previous phase.
        KX_TRY_ASSIGN(written, phase_row(conn, row->plan_id, row->feed_phase, phase, gap));
        if (written)
            KX_TRY(insert_phase(conn, row->plan_id, at_ms, *written));

        // Stores the phase as reported, not as logged. After WAITING was logged as LOST, the row
        // holds WAITING, so the next WAITING without a gap adds nothing. The time is stored even
        // when no phase row was written, because the next silence is measured from it.
        KX_TRY_ASSIGN(update,
                      conn.cached("UPDATE trade_plans SET heartbeat_ms=?2,feed_phase=?3 WHERE revision=?1"));
        KX_TRY(update.bind_all(revision, at_ms, phase));
        KX_TRY(update.run());
        return tx.commit();
    });
}

// Succeeds without adding a row when the record's revision has been replaced or deleted, because
// the SELECT then yields nothing.
StorageResult<void> SqliteStore::indeterminate(const PlanRecord& record, std::int64_t since_ms,
                                               std::int64_t at_ms) {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        KX_TRY_ASSIGN(stmt, conn.prepare("INSERT OR IGNORE INTO plan_coverage(plan_id,at_ms,since_ms,phase)\n"
                                         "            SELECT id,?2,?3,'INDETERMINATE' FROM trade_plans WHERE "
                                         "revision=?1"));
        // The span's start comes first in the parameter list, but ?2 is its end and ?3 its start;
        // swapping them would turn the span around. incomplete_history binds in the same order.
        KX_TRY(stmt.bind_all(record.revision, at_ms, since_ms));
        return stmt.run();
    });
}

// Logs the same span once per plan: since 100 until 200, reported twice, gives one row, while
// since 100 until 250 gives another. The check goes by plan id, so a span logged under an earlier
// revision also counts.
StorageResult<void> SqliteStore::incomplete_history(std::int64_t revision, std::int64_t since_ms,
                                                    std::int64_t at_ms) {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<void> {
        KX_TRY_ASSIGN(stmt,
                      conn.prepare("INSERT INTO plan_coverage(plan_id,at_ms,since_ms,phase)\n"
                                   "            SELECT p.id,?2,?3,'INCOMPLETE' FROM trade_plans p WHERE "
                                   "revision=?1\n"
                                   "            AND NOT EXISTS(SELECT 1 FROM plan_coverage c WHERE "
                                   "c.plan_id=p.id AND c.phase='INCOMPLETE'\n"
                                   "                AND c.at_ms=?2 AND c.since_ms=?3)"));
        KX_TRY(stmt.bind_all(revision, at_ms, since_ms));
        return stmt.run();
    });
}

// Returns the latest 200 events, newest first. They are ordered by row id and not by time, because
// one heartbeat can write several rows with the same at_ms.
StorageResult<std::vector<CoverageEvent>> SqliteStore::coverage(std::string_view plan_id) {
    return with_lock(*core_, [&](db::Connection& conn) -> StorageResult<std::vector<CoverageEvent>> {
        KX_TRY_ASSIGN(stmt,
                      conn.prepare("SELECT at_ms,since_ms,phase FROM plan_coverage WHERE plan_id=?1 ORDER BY "
                                   "id DESC LIMIT 200"));
        KX_TRY(stmt.bind(1, plan_id));
        return stmt.collect([](const db::Stmt& r) {
            return CoverageEvent{r.int64(0), r.opt_int64(1), r.text(2)};
        });
    });
}

} // namespace kx_storage
