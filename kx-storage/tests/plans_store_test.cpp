/*
 * Checks saving, listing and deleting plans, where the revision acts as an optimistic lock: a
 * change must name the stored revision, and a successful save gives a higher one. What a save
 * keeps of the running state depends on the edit, from everything but progress and the review flag
 * for a new name to nothing for a restart. The tests put a plan into a known state, save or delete
 * it, then compare the row, the decoded record or all plan tables. Refused calls must leave those
 * tables as they were.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "plan_fixture.hpp"
#include "store_peer.hpp"

namespace kx_storage::testing {
namespace plans_store {

using kx_rules::Operand;
using kx_rules::PlanState;
using kx_rules::Stage;

// The same text answers a wrong revision, a missing one for a stored plan, and an id that is not
// stored, for saves and deletes alike.
constexpr const char* kConflict =
    "invalid storage input: The plan changed in another window. Reopen it to edit.";
constexpr const char* kRearm = "invalid storage input: An entry has fired. Rearm the plan explicitly to "
                               "replace its active SL/TP groups.";
// One more than the largest signed 64-bit value. Revisions are stored as signed numbers, so such a
// value must be refused as a conflict rather than wrap round to a negative one.
constexpr std::uint64_t kBeyondSigned = std::uint64_t{1} << 63;

class PlansStore : public PlanStoreTest {
protected:
    // A plan in stage MANAGING with every mark and the review flag set; gives its revision.
    std::int64_t managing_plan(const kx_rules::TradePlan& p) {
        // The order is fixed: the commit needs a stored record and the heartbeat needs its
        // revision. The marks 5'000, 4'000 and 6'000 differ so that a row shows which of them
        // survived a save.
        add(p);
        EXPECT_TRUE(commit(p.id, managing(), {}, EvaluationMarks{5'000, 4'000}));
        EXPECT_TRUE(plans().heartbeat(record(p.id).revision, "LIVE", 6'000, false));
        raw().exec("UPDATE trade_plans SET review_price_basis=1 WHERE id='" + p.id + "'");
        return record(p.id).revision;
    }
};

TEST_F(PlansStore, NewPlansAndTheRevisionCheck) {
    EXPECT_TRUE(plans().plans().value().empty());

    // An unknown id with an expected revision stores nothing.
    EXPECT_EQ(error_text(plans().save_plan(plan(), 1, false)), kConflict);
    EXPECT_EQ(raw().one("SELECT count(*) FROM trade_plans"), "0");

    const std::int64_t first = add(plan());
    const PlanRecord stored = record();
    EXPECT_EQ(stored.revision, first);
    EXPECT_EQ(stored.plan, plan());
    EXPECT_EQ(stored.state, PlanState{});
    EXPECT_EQ(stored.progress, 0);
    EXPECT_FALSE(stored.review_price_basis);
    EXPECT_EQ(row(), "WAITING|0|NULL|NULL|NULL|NULL");

    // A stored plan needs its current revision.
    auto renamed = plan();
    renamed.name = "Renamed";
    // No revision, the next, the previous and two beyond the signed range. Each is tried with and
    // without a restart, because a restart must not get round the revision check.
    for (std::optional<std::uint64_t> expected :
         {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>(first + 1),
          std::optional<std::uint64_t>(first - 1), std::optional<std::uint64_t>(kBeyondSigned),
          std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max())}) {
        EXPECT_EQ(error_text(plans().save_plan(renamed, expected, false)), kConflict);
        EXPECT_EQ(error_text(plans().save_plan(renamed, expected, true)), kConflict);
    }
    EXPECT_EQ(record(), stored);

    // Two windows save from the same revision: the first wins, the second is told.
    const auto second = plans().save_plan(renamed, first, false);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_GT(*second, first);
    // The save before moved the plan to a new revision, so `first` is out of date although it was
    // valid a moment ago.
    EXPECT_EQ(error_text(plans().save_plan(plan(), first, false)), kConflict);
    EXPECT_EQ(record().plan.name, "Renamed");

    // Highest revision first.
    add(plan("p0"));
    const auto all = plans().plans().value();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].plan.id, "p0");
    EXPECT_GT(all[0].revision, all[1].revision);
}

TEST_F(PlansStore, ValidationFailsBeforeTheDatabase) {
    auto bad = plan();
    // Only the quantity is wrong, so the message can come from no other rule, and the count below
    // shows that no row was written.
    bad.initial_qty = 0.0;
    EXPECT_EQ(error_text(plans().save_plan(bad, std::nullopt, false)),
              "invalid storage input: Initial quantity must be a positive number");
    EXPECT_EQ(raw().one("SELECT count(*) FROM trade_plans"), "0");
}

TEST_F(PlansStore, AnnotationEditsKeepTheStateOfAManagingPlan) {
    const std::int64_t before = managing_plan(plan());
    ASSERT_EQ(row(), "MANAGING|1|5000|4000|6000|LIVE");

    // Name, thesis, tags and sound do not affect how the plan is evaluated, so a plan with an open
    // position may change them without a restart.
    auto edited = plan();
    edited.name = "Renamed";
    edited.thesis = "why";
    edited.tags = {"a", "b"};
    edited.sound = kx_rules::Sound::fixed(kx_rules::Sound::Kind::Bell);
    const auto saved = plans().save_plan(edited, before, false);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_GT(*saved, before);
    // New revision, progress and review flag start over; state and all four marks stay.
    EXPECT_EQ(row(), "MANAGING|0|5000|4000|6000|LIVE");
    EXPECT_EQ(raw().one("SELECT review_price_basis FROM trade_plans"), "0");
    // Reading after a reopen shows that the kept state and marks are in the database and not just
    // in memory.
    reopen();
    const PlanRecord after = record();
    EXPECT_EQ(after.revision, *saved);
    EXPECT_EQ(after.plan, edited);
    EXPECT_EQ(after.state, managing());
    EXPECT_EQ(after.evaluated_ms, 5'000);
    EXPECT_EQ(after.evaluated_bar, 4'000);
}

TEST_F(PlansStore, TogglingEnabledKeepsOnlyTheEvaluationTime) {
    const std::int64_t before = managing_plan(plan());
    auto off = plan();
    // The stage and evaluated_ms outlive the switch, but the bar mark, the heartbeat time and the
    // feed phase are cleared.
    off.enabled = false;
    const auto saved = plans().save_plan(off, before, false);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(row(), "MANAGING|0|5000|NULL|NULL|NULL");
    // The next heartbeat opens the coverage log again.
    ASSERT_TRUE(plans().heartbeat(*saved, "LIVE", 7'000, false));
    // The newest event comes first, so index 0 is LIVE and index 1 the START written just before
    // it. The beat is only 1'000 ms after the last; START appears because the save cleared the
    // heartbeat.
    EXPECT_EQ(plans().coverage("p1").value().at(1), (CoverageEvent{7'000, std::nullopt, "START"}));
}

TEST_F(PlansStore, MovingTheStopLossOfAManagingPlanNeedsARestart) {
    auto with_stop = plan();
    with_stop.stop_loss = Operand::number(105.0);
    const std::int64_t before = managing_plan(with_stop);
    const auto unchanged = tables();

    auto moved = with_stop;
    moved.stop_loss = Operand::number(104.0);
    // The stop moves from 105 to 104 while a position is open, so without the restart flag the
    // save is refused and not even the revision changes.
    EXPECT_EQ(error_text(plans().save_plan(moved, before, false)), kRearm);
    EXPECT_EQ(tables(), unchanged);

    // The same expected revision still works because the refused save left the row alone. The
    // restart then drops the open position, progress and every mark.
    const auto restarted = plans().save_plan(moved, before, true);
    ASSERT_TRUE(restarted) << restarted.error().message();
    EXPECT_EQ(row(), "WAITING|0|NULL|NULL|NULL|NULL");
    EXPECT_EQ(record().state, PlanState{});
    EXPECT_EQ(record().plan, moved);

    // A restart without any edit also starts over.
    ASSERT_TRUE(commit("p1", managing()));
    // The plan is identical to the stored one, so only the flag can be what clears the Managing
    // state.
    ASSERT_TRUE(plans().save_plan(moved, record().revision, true));
    EXPECT_EQ(record().state, PlanState{});
}

TEST_F(PlansStore, MaterialEditsOfWaitingOrCompletedPlansStartOver) {
    for (const Stage stage : {Stage::Waiting, Stage::Completed}) {
        const std::string id = stage == Stage::Waiting ? "w" : "c";
        add(plan(id));
        // The quantities of an open position are kept under both stages. Without them a waiting
        // plan would already equal the default state, and the reset would not show.
        PlanState state = managing();
        state.stage = stage;
        ASSERT_TRUE(commit(id, state, {}, EvaluationMarks{5'000, 4'000}));
        auto edited = plan(id);
        edited.logic = kx_rules::Condition::test(
            kx_rules::Comparison::Lt, Operand::reference(*kx_model::ValueRef::from_str("price:last")),
            Operand::number(90.0), std::nullopt, 0.0, 0.0);
        // No restart flag is needed here: outside the Managing stage, a changed condition resets
        // state and marks by itself.
        ASSERT_TRUE(plans().save_plan(edited, record(id).revision, false)) << id;
        EXPECT_EQ(row(id), "WAITING|0|NULL|NULL|NULL|NULL") << id;
        EXPECT_EQ(record(id).plan, edited) << id;
    }
}

TEST_F(PlansStore, ACorruptRowFailsTheListAndSavesButCanBeDeleted) {
    const std::int64_t good = add(plan("good"));
    const std::int64_t bad = add(plan("p1"));
    const std::string prefix = "serialization error: plan 'p1' revision " + std::to_string(bad) + ": ";

    // The text is valid JSON but lacks `enabled`. It is 22 characters long, and the parser notices
    // the missing field at the closing brace, hence column 22 in the message.
    raw().exec("UPDATE trade_plans SET plan_json='{\"id\":\"p1\",\"name\":\"x\"}' WHERE id='p1'");
    // One unreadable row fails the whole list, although the other plan is intact; the prefix names
    // the row to repair or delete.
    EXPECT_EQ(error_text(plans().plans()), prefix + "missing field `enabled` at line 1 column 22");
    // Even a restart, which would throw the old state away, decodes the stored row first and fails
    // on it.
    for (bool restart : {false, true})
        EXPECT_EQ(error_text(plans().save_plan(plan(), bad, restart)),
                  prefix + "missing field `enabled` at line 1 column 22");

    // Borrowing the good plan's JSON leaves the unknown stage as the only fault. That JSON carries
    // the id 'good', yet the error must still name p1, the id of the row.
    raw().exec("UPDATE trade_plans SET plan_json=(SELECT plan_json FROM trade_plans WHERE id='good'), "
               "state_json='{\"stage\":\"LOST\"}' WHERE id='p1'");
    const auto failed = plans().plans();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), StorageError::Kind::Serialization);
    // A match at position 0 means that the message starts with this text; what follows the variant
    // name is left open.
    EXPECT_EQ(failed.error().message().rfind(prefix + "unknown variant `LOST`", 0), 0u)
        << failed.error().message();

    // Deleting works without decoding the plan or its state, which is the way out when a row can
    // no longer be read.
    ASSERT_TRUE(plans().delete_plan("p1", static_cast<std::uint64_t>(bad)));
    const auto left = plans().plans().value();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].revision, good);
}

TEST_F(PlansStore, DeletesNeedTheStoredRevisionAndLeaveTheHistory) {
    const std::int64_t revision = add(plan());
    ASSERT_TRUE(commit("p1", managing(), {signal()}));
    // The revision from the first save is still current, because committing an evaluation does not
    // change it. This beat writes the two events, START and LIVE, that are counted after the
    // delete.
    ASSERT_TRUE(plans().heartbeat(revision, "LIVE", 1'000, false));

    for (std::uint64_t stale :
         {static_cast<std::uint64_t>(revision + 1), kBeyondSigned, std::numeric_limits<std::uint64_t>::max()})
        EXPECT_EQ(error_text(plans().delete_plan("p1", stale)), kConflict);
    // The revision is right but belongs to another id; both must match the same row.
    EXPECT_EQ(error_text(plans().delete_plan("other", static_cast<std::uint64_t>(revision))), kConflict);
    ASSERT_TRUE(plans().delete_plan("p1", static_cast<std::uint64_t>(revision)));
    EXPECT_EQ(error_text(plans().delete_plan("p1", static_cast<std::uint64_t>(revision))), kConflict);

    EXPECT_TRUE(plans().plans().value().empty());
    EXPECT_EQ(plans().signal_history(std::nullopt, 10).value().size(), 1u);
    EXPECT_EQ(plans().coverage("p1").value().size(), 2u);

    // Revisions are never reused.
    EXPECT_GT(add(plan()), revision);
}

TEST_F(PlansStore, FaultsChangeNothing) {
    const std::int64_t revision = add(plan());
    auto renamed = plan();
    renamed.name = "Renamed";

    // A write that the database refuses.
    raw().exec("CREATE TRIGGER refuse_plans BEFORE INSERT ON trade_plans BEGIN SELECT RAISE(ABORT,'plans "
               "refused'); END");
    const auto unchanged = tables();
    EXPECT_EQ(error_text(plans().save_plan(renamed, revision, false)), "sqlite error: plans refused");
    EXPECT_EQ(tables(), unchanged);
    raw().exec("DROP TRIGGER refuse_plans");

    // A database that may only be read.
    SqliteStoreTestPeer::query_text(store(), "PRAGMA query_only=1");
    EXPECT_EQ(error_text(plans().save_plan(renamed, revision, false)),
              "sqlite error: attempt to write a readonly database");
    EXPECT_EQ(error_text(plans().delete_plan("p1", static_cast<std::uint64_t>(revision))),
              "sqlite error: attempt to write a readonly database");
    EXPECT_EQ(tables(), unchanged);
    // Writing is allowed again so that the errors below can come only from the lock.
    SqliteStoreTestPeer::query_text(store(), "PRAGMA query_only=0");

    // A poisoned lock refuses everything.
    EXPECT_THROW((void)SqliteStoreTestPeer::locked(store(), []() -> int { throw std::bad_alloc(); }),
                 std::bad_alloc);
    const std::string poisoned = "storage lock poisoned";
    EXPECT_EQ(error_text(plans().plans()), poisoned);
    EXPECT_EQ(error_text(plans().save_plan(renamed, revision, false)), poisoned);
    EXPECT_EQ(error_text(plans().delete_plan("p1", static_cast<std::uint64_t>(revision))), poisoned);
    // The comparison reads through the raw connection, which still works when the store itself
    // refuses every call.
    EXPECT_EQ(tables(), unchanged);
}

} // namespace plans_store
} // namespace kx_storage::testing
