/*
 * Checks how heartbeats and span calls fill a plan's coverage log through a real store. A
 * heartbeat is addressed to a plan revision: it updates the time and phase on the plan row, and it
 * adds log events when coverage starts, a gap opens or the phase changes. The tests compare both
 * places, the log through coverage() and the plan row through raw SQL. Heartbeats for completed or
 * replaced plans succeed without writing, so a successful result alone proves little.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plan_fixture.hpp"
#include "store_peer.hpp"

namespace kx_storage::testing {
namespace plan_coverage {

using kx_rules::EvaluationMode;
using kx_rules::PlanState;
using kx_rules::Stage;

constexpr std::int64_t kT = 1'700'000'000'000;

// The phase comes before the start here, unlike in CoverageEvent, so that point events can leave
// out `since`. Events that cover a span, such as GAP, carry its start there and its end in `t`.
CoverageEvent at(std::int64_t t, std::string phase, std::optional<std::int64_t> since = std::nullopt) {
    return CoverageEvent{t, since, std::move(phase)};
}

class PlanCoverage : public PlanStoreTest {
protected:
    // A stored plan evaluated on closed bars only (or on every tick); gives its revision.
    std::int64_t watched(const std::string& id = "p1", EvaluationMode mode = EvaluationMode::OnBarClose) {
        auto p = plan(id);
        // The fixture's plan is evaluated on every tick, which would add an INDETERMINATE event to
        // each gap, so the default here is bar close.
        p.evaluation_mode = mode;
        return add(p);
    }
    // The assertion only leaves this helper, so a test runs on after a failed beat. An ignored
    // heartbeat passes too; callers must check the log or the stored beat to see its effect.
    void beat(std::int64_t revision, const char* phase, std::int64_t t, bool gap = false) {
        const auto done = plans().heartbeat(revision, phase, t, gap);
        ASSERT_TRUE(done) << done.error().message();
    }
    // The coverage log of `id`, oldest first.
    std::vector<CoverageEvent> log(const std::string& id = "p1") {
        auto events = plans().coverage(id).value();
        // coverage() gives the newest event first and at most 200 of them; the reversal lets the
        // tests list events in the order they were written.
        return {events.rbegin(), events.rend()};
    }
    // In SQL, joining with NULL gives NULL, so a plan without a heartbeat reads as "NULL" rather
    // than as a lone separator.
    std::string stored_beat(const std::string& id = "p1") {
        return raw().one("SELECT heartbeat_ms||'|'||feed_phase FROM trade_plans WHERE id='" + id + "'");
    }
};

TEST_F(PlanCoverage, TheFirstHeartbeatStartsTheLog) {
    const std::int64_t r = watched();
    beat(r, "WAITING", kT);
    EXPECT_EQ(log(), (std::vector{at(kT, "START"), at(kT, "WAITING")}));
    EXPECT_EQ(stored_beat(), std::to_string(kT) + "|WAITING");
    reopen();
    // The previous beat is found again after reopening: the same phase 15 seconds later moves the
    // stored time but adds neither a second START nor a GAP.
    beat(r, "WAITING", kT + 15'000);
    EXPECT_EQ(log().size(), 2u);
    EXPECT_EQ(stored_beat(), std::to_string(kT + 15'000) + "|WAITING");
}

TEST_F(PlanCoverage, GapsAfterSixtySecondsOrAnyTimeWithTheFlag) {
    struct Case {
        std::int64_t after;
        bool flag;
        bool gap;
    };
    // The limit is exclusive: 60'000 ms is no gap, 60'001 ms is one. The flag makes a gap from 1
    // ms on, but not when the time has not moved at all.
    for (const Case c : {Case{60'000, false, false}, Case{60'001, false, true}, Case{1, true, true},
                         Case{0, true, false}, Case{15'000, false, false}}) {
        // Each case adds p1 anew, which would be refused while the old row exists, and events of
        // the previous case would otherwise stay in its log.
        raw().exec("DELETE FROM trade_plans; DELETE FROM plan_coverage");
        const std::int64_t r = watched();
        beat(r, "LIVE", kT);
        beat(r, "LIVE", kT + c.after, c.flag);
        std::vector<CoverageEvent> expected{at(kT, "START"), at(kT, "LIVE")};
        if (c.gap) {
            // With a gap the same phase is written again.
            expected.push_back(at(kT + c.after, "GAP", kT));
            expected.push_back(at(kT + c.after, "LIVE"));
        }
        EXPECT_EQ(log(), expected) << c.after << (c.flag ? " with the flag" : "");
        EXPECT_EQ(stored_beat(), std::to_string(kT + c.after) + "|LIVE");
    }
}

TEST_F(PlanCoverage, AnEarlierHeartbeatWritesNothing) {
    const std::int64_t r = watched();
    beat(r, "LIVE", kT);
    // One millisecond too early is enough to drop the whole beat, including its new phase and its
    // gap flag. The call still reports success.
    beat(r, "STALE", kT - 1, true);
    EXPECT_EQ(log(), (std::vector{at(kT, "START"), at(kT, "LIVE")}));
    EXPECT_EQ(stored_beat(), std::to_string(kT) + "|LIVE");
}

TEST_F(PlanCoverage, GapsOfTickOrManagingPlansCannotBeDecided) {
    const std::int64_t tick = watched("tick", EvaluationMode::OnTick);
    const std::int64_t bar = watched("bar");
    watched("held");
    // This plan is evaluated on bar close, so the Managing stage alone must make its gap
    // undecidable.
    ASSERT_TRUE(commit("held", managing()));
    const std::int64_t held = record("held").revision;
    for (const std::int64_t r : {tick, bar, held}) {
        beat(r, "LIVE", kT);
        beat(r, "LIVE", kT + 90'000);
    }
    // The three events of the second beat share one time, so their order matters: the gap, the
    // undecided span with the same start, then the phase.
    const std::vector undecided{at(kT, "START"), at(kT, "LIVE"), at(kT + 90'000, "GAP", kT),
                                at(kT + 90'000, "INDETERMINATE", kT), at(kT + 90'000, "LIVE")};
    EXPECT_EQ(log("tick"), undecided);
    EXPECT_EQ(log("held"), undecided);
    EXPECT_EQ(log("bar"), (std::vector{at(kT, "START"), at(kT, "LIVE"), at(kT + 90'000, "GAP", kT),
                                       at(kT + 90'000, "LIVE")}));

    // An undecided span already recorded at that time is kept, not doubled.
    ASSERT_TRUE(plans().indeterminate(record("tick"), kT + 100'000, kT + 200'000));
    // This beat comes 110'000 ms after the last one and so opens a gap. Its own undecided span
    // would start at kT + 90'000, but the one recorded above already ends at this time and stays,
    // which leaves two in total: this one and that of the first gap.
    beat(tick, "LIVE", kT + 200'000);
    const auto events = log("tick");
    EXPECT_EQ(std::count(events.begin(), events.end(), at(kT + 200'000, "INDETERMINATE", kT + 100'000)), 1);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const CoverageEvent& e) { return e.phase == "INDETERMINATE"; }),
              2);
}

TEST_F(PlanCoverage, PhaseChanges) {
    struct Step {
        const char* reported;
        std::optional<const char*> written;
    };
    // The written event depends on the previous phase as well as the reported one. LIVE after
    // STALE is RECOVERED but after CLOSED plain LIVE; WAITING after LIVE or CLOSED is LOST but
    // after STALE plain WAITING.
    const std::vector<Step> steps{
        {"LIVE", "LIVE"},       // after WAITING, never live before
        {"LIVE", std::nullopt}, // the same phase writes nothing
        {"STALE", "STALE"},
        {"LIVE", "RECOVERED"},
        {"CLOSED", "CLOSED"},
        {"WAITING", "LOST"},
        {"LIVE", "RECOVERED"},
        {"WAITING", "LOST"},
        {"STALE", "STALE"},
        {"WAITING", "WAITING"},
        {"CLOSED", "CLOSED"},
        {"LIVE", "LIVE"},
        {"RECONNECTING", "RECONNECTING"},
    };
    const std::int64_t r = watched();
    std::int64_t t = kT;
    beat(r, "WAITING", t);
    std::vector<CoverageEvent> expected{at(t, "START"), at(t, "WAITING")};
    for (const Step& s : steps) {
        // Steps of 15 seconds stay below the gap limit, so no GAP events mix with the phase
        // changes.
        t += 15'000;
        beat(r, s.reported, t);
        if (s.written)
            expected.push_back(at(t, *s.written));
        EXPECT_EQ(log(), expected) << s.reported << " at step " << (t - kT) / 15'000;
        // The stored phase is the reported one, never a derived event.
        EXPECT_EQ(stored_beat(), std::to_string(t) + "|" + s.reported);
    }
}

TEST_F(PlanCoverage, CompletedOrReplacedPlansAreLeftAlone) {
    const std::int64_t r = watched();
    beat(r, "LIVE", kT);
    PlanState done;
    done.stage = Stage::Completed;
    ASSERT_TRUE(commit("p1", done));
    // Both the 90 seconds and the flag would make a gap on an active plan; the Completed stage
    // suppresses the events and the update of the stored beat.
    beat(r, "WAITING", kT + 90'000, true);
    EXPECT_EQ(log().size(), 2u);
    EXPECT_EQ(stored_beat(), std::to_string(kT) + "|LIVE");
    // The span operations still write for a completed plan.
    ASSERT_TRUE(plans().indeterminate(record(), kT, kT + 1));
    ASSERT_TRUE(plans().incomplete_history(r, kT, kT + 1));
    EXPECT_EQ(log().size(), 4u);

    auto renamed = plan();
    renamed.evaluation_mode = EvaluationMode::OnBarClose;
    renamed.name = "Renamed";
    // The record is taken before the save because the calls below need the revision that the save
    // replaces.
    const PlanRecord old = record();
    ASSERT_TRUE(plans().save_plan(renamed, old.revision, true));
    // A replaced revision matches no stored plan. These three calls succeed and write nothing,
    // even though the id lives on under a new revision.
    beat(old.revision, "LIVE", kT + 100'000);
    ASSERT_TRUE(plans().indeterminate(old, kT, kT + 100'000));
    ASSERT_TRUE(plans().incomplete_history(old.revision, kT, kT + 100'000));
    EXPECT_EQ(log().size(), 4u);
    EXPECT_EQ(stored_beat(), "NULL"); // the new revision has no heartbeat yet
}

TEST_F(PlanCoverage, SpansAreRecordedOnce) {
    const std::int64_t r = watched();
    ASSERT_TRUE(plans().indeterminate(record(), kT - 5'000, kT));
    // An INDETERMINATE span is identified by its end alone, so this longer one with the same end
    // is dropped. INCOMPLETE spans below are told apart by start and end: the exact repeat is
    // dropped, the one from kT - 7'000 is kept.
    ASSERT_TRUE(plans().indeterminate(record(), kT - 9'000, kT));
    ASSERT_TRUE(plans().incomplete_history(r, kT - 5'000, kT));
    ASSERT_TRUE(plans().incomplete_history(r, kT - 5'000, kT));
    ASSERT_TRUE(plans().incomplete_history(r, kT - 7'000, kT));
    EXPECT_EQ(log(), (std::vector{at(kT, "INDETERMINATE", kT - 5'000), at(kT, "INCOMPLETE", kT - 5'000),
                                  at(kT, "INCOMPLETE", kT - 7'000)}));
    // No plan has this revision, so the call succeeds without adding an event.
    ASSERT_TRUE(plans().incomplete_history(r + 1, kT - 5'000, kT + 1));
    EXPECT_EQ(log().size(), 3u);
}

TEST_F(PlanCoverage, TheLogReadsTheNewest200) {
    const std::int64_t r = watched();
    // Every event has its own start and end, so none is dropped as a duplicate. Of the 250, the
    // newest 200 are those with i from 249 down to 50.
    for (int i = 0; i < 250; ++i)
        ASSERT_TRUE(plans().incomplete_history(r, i, kT + i));
    const auto events = plans().coverage("p1").value();
    ASSERT_EQ(events.size(), 200u);
    EXPECT_EQ(events.front(), at(kT + 249, "INCOMPLETE", 249));
    EXPECT_EQ(events.back(), at(kT + 50, "INCOMPLETE", 50));
    EXPECT_TRUE(plans().coverage("nobody").value().empty());
}

TEST_F(PlanCoverage, AFailedHeartbeatChangesNothing) {
    const std::int64_t r = watched("p1", EvaluationMode::OnTick);
    beat(r, "LIVE", kT);
    // The trigger refuses only the heartbeat update on the plan row. Coverage events of the same
    // call must then be absent too, which the comparison of all plan tables shows; a 90-second gap
    // on a tick plan would have several.
    raw().exec("CREATE TRIGGER refuse_beat BEFORE UPDATE OF heartbeat_ms ON trade_plans "
               "BEGIN SELECT RAISE(ABORT,'beat refused'); END");
    const auto unchanged = tables();
    EXPECT_EQ(error_text(plans().heartbeat(r, "WAITING", kT + 90'000, false)), "sqlite error: beat refused");
    EXPECT_EQ(tables(), unchanged);
    raw().exec("DROP TRIGGER refuse_beat");

    SqliteStoreTestPeer::query_text(store(), "PRAGMA query_only=1");
    const std::string readonly = "sqlite error: attempt to write a readonly database";
    EXPECT_EQ(error_text(plans().heartbeat(r, "WAITING", kT + 90'000, false)), readonly);
    EXPECT_EQ(error_text(plans().indeterminate(record(), kT, kT + 90'000)), readonly);
    EXPECT_EQ(error_text(plans().incomplete_history(r, kT, kT + 90'000)), readonly);
    EXPECT_EQ(tables(), unchanged);
    SqliteStoreTestPeer::query_text(store(), "PRAGMA query_only=0");

    // An exception thrown while the lock is held makes the store refuse every later call here, so
    // this step has to come last.
    EXPECT_THROW((void)SqliteStoreTestPeer::locked(store(), []() -> int { throw std::bad_alloc(); }),
                 std::bad_alloc);
    const std::string poisoned = "storage lock poisoned";
    EXPECT_EQ(error_text(plans().heartbeat(r, "WAITING", kT + 90'000, false)), poisoned);
    // record() cannot be used any more because it reads through the locked store; an empty record
    // is enough, since the lock is checked first.
    EXPECT_EQ(error_text(plans().indeterminate(PlanRecord{}, kT, kT + 1)), poisoned);
    EXPECT_EQ(error_text(plans().incomplete_history(r, kT, kT + 1)), poisoned);
    EXPECT_EQ(error_text(plans().coverage("p1")), poisoned);
    EXPECT_EQ(tables(), unchanged);
}

} // namespace plan_coverage
} // namespace kx_storage::testing
