/*
 * Pins down how conditions are evaluated, checked for inputs and validated. Tables of cases cover
 * single comparisons, each case run with fresh sequence state, while the sequence and group tests
 * call evaluate repeatedly on one SequenceSteps, so there the order of the calls matters. An
 * evaluation that is met yields the references it used, and one that is not yields an empty
 * optional. The remaining tests cover merging references, the readiness of inputs and the order in
 * which validation reports failures.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "rules_test_support.hpp"

namespace condition_eval {

using namespace rules_test;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinity is needed besides NaN because ordinary comparisons with NaN are false anyway, whereas 1
// > -infinity is true. Only an infinite value shows that non-finite input is turned away before
// the comparison.
constexpr double kInf = std::numeric_limits<double>::infinity();

// One row of a table: the condition, the values now and at the previous evaluation, the price
// range of the update, and the expected outcome. The range matters only to some Touch rows;
// elsewhere it is 0, 0.
struct Case {
    const char* name;
    Condition cond;
    ValueSnapshot current;
    ValueSnapshot previous;
    double low;
    double high;
    bool met;
};

// The steps are created anew for each case, so no progress carries over. The test is has_value and
// not the content, because a condition can be met with an empty list of references.
bool met(const Case& c) {
    SequenceSteps steps;
    return c.cond.evaluate(c.current, c.previous, steps, "0", c.low, c.high).has_value();
}

// GT and LT are strict, while BETWEEN includes both bounds and takes them in either order, so 7
// lies between 10 and 5. A crossing starts on or before the level and must end strictly beyond it:
// 10 to 11 crosses up through 10, but 9 to 10 does not. A missing or non-finite value, current or
// previous, leaves the condition unmet.
TEST(ConditionEvaluate, ComparisonsAtTheirBoundaries) {
    const ValueSnapshot none;
    const std::string ind = "indicator:SMA(20):value";
    const Case cases[] = {
        {"GT above", leaf(Comparison::Gt, opref("price:last"), num(10)), snap({{"price:last", 10.5}}), none,
         0, 0, true},
        {"GT equal", leaf(Comparison::Gt, opref("price:last"), num(10)), snap({{"price:last", 10}}), none, 0,
         0, false},
        {"LT below", leaf(Comparison::Lt, num(9), opref("bar:close")), snap({{"bar:close", 10}}), none, 0, 0,
         true},
        {"LT equal", leaf(Comparison::Lt, opref("bar:close"), num(10)), snap({{"bar:close", 10}}), none, 0, 0,
         false},
        {"BETWEEN lower bound", leaf(Comparison::Between, opref("bar:low"), num(5), num(10)),
         snap({{"bar:low", 5}}), none, 0, 0, true},
        {"BETWEEN upper bound", leaf(Comparison::Between, opref("bar:low"), num(5), num(10)),
         snap({{"bar:low", 10}}), none, 0, 0, true},
        {"BETWEEN bounds reversed", leaf(Comparison::Between, opref("bar:low"), num(10), num(5)),
         snap({{"bar:low", 7}}), none, 0, 0, true},
        {"BETWEEN outside", leaf(Comparison::Between, opref("bar:low"), num(5), num(10)),
         snap({{"bar:low", 10.01}}), none, 0, 0, false},
        {"BETWEEN without upper", leaf(Comparison::Between, opref("bar:low"), num(5)), snap({{"bar:low", 7}}),
         none, 0, 0, false},
        {"BETWEEN upper has no value", leaf(Comparison::Between, opref("bar:low"), num(5), opref("bar:high")),
         snap({{"bar:low", 7}}), none, 0, 0, false},
        {"CROSS_UP from equal", leaf(Comparison::CrossUp, opref("price:last"), num(10)),
         snap({{"price:last", 11}}), snap({{"price:last", 10}}), 0, 0, true},
        {"CROSS_UP onto level", leaf(Comparison::CrossUp, opref("price:last"), num(10)),
         snap({{"price:last", 10}}), snap({{"price:last", 9}}), 0, 0, false},
        {"CROSS_UP already above", leaf(Comparison::CrossUp, opref("price:last"), num(10)),
         snap({{"price:last", 11}}), snap({{"price:last", 10.5}}), 0, 0, false},
        {"CROSS_UP no previous", leaf(Comparison::CrossUp, opref("price:last"), num(10)),
         snap({{"price:last", 11}}), none, 0, 0, false},
        {"CROSS_UP two numbers", leaf(Comparison::CrossUp, num(11), num(10)), none, none, 0, 0, false},
        {"CROSS_DOWN from equal", leaf(Comparison::CrossDown, opref(ind), opref("bar:close")),
         snap({{ind, 9}, {"bar:close", 10}}), snap({{ind, 10}, {"bar:close", 10}}), 0, 0, true},
        {"CROSS_DOWN onto level", leaf(Comparison::CrossDown, opref(ind), opref("bar:close")),
         snap({{ind, 10}, {"bar:close", 10}}), snap({{ind, 11}, {"bar:close", 10}}), 0, 0, false},
        {"NaN left", leaf(Comparison::Lt, opref("bar:close"), num(10)), snap({{"bar:close", kNaN}}), none, 0,
         0, false},
        {"infinite right", leaf(Comparison::Gt, num(1), opref("bar:close")), snap({{"bar:close", -kInf}}),
         none, 0, 0, false},
        {"NaN previous", leaf(Comparison::CrossUp, opref("price:last"), num(10)), snap({{"price:last", 11}}),
         snap({{"price:last", kNaN}}), 0, 0, false},
    };
    // The row's name is printed on failure, and EXPECT lets the remaining rows run.
    for (const Case& c : cases)
        EXPECT_EQ(met(c), c.met) << c.name;
}

// Touch takes one of three forms, chosen by its operands. The last price against a number compares
// the update's low and high with a band around that number. A bar field looks only at whether its
// own value lies in the band. An indicator operand tries the band first and then a crossing, also
// when the other side is the last price.
TEST(ConditionEvaluate, TouchTakesThePriceBandOrCrossingForm) {
    const ValueSnapshot none;
    const std::string ind = "indicator:EMA(9):value";
    // The wider tolerance sets the band. With 1 absolute and 0.01 relative, a level of 50 gives
    // max(1, 0.5) = 1, so a low of 51 touches and 51.01 does not. A level of 200 gives max(1, 2) =
    // 2, so 202 touches and 202.01 does not. In the indicator rows, 99 to 101 crosses 100, but 100
    // to 101 does not, unlike CROSS_UP, which accepts a start on the level.
    const Case cases[] = {
        // Price form: the update's range against the band, the last price itself not compared.
        {"price range reaches", leaf(Comparison::Touch, opref("price:last"), num(100)),
         snap({{"price:last", 101}}), none, 99, 101, true},
        {"price range above", leaf(Comparison::Touch, opref("price:last"), num(100)),
         snap({{"price:last", 100}}), none, 100.5, 101, false},
        {"price range NaN", leaf(Comparison::Touch, opref("price:last"), num(100)),
         snap({{"price:last", 100}}), none, kNaN, 101, false},
        {"price without a value", leaf(Comparison::Touch, opref("price:last"), num(100)), none, none, 99, 101,
         false},
        {"abs tolerance wins", leaf(Comparison::Touch, opref("price:last"), num(50), {}, 1, 0.01),
         snap({{"price:last", 52}}), none, 51, 52, true},
        {"abs tolerance edge", leaf(Comparison::Touch, opref("price:last"), num(50), {}, 1, 0.01),
         snap({{"price:last", 52}}), none, 51.01, 52, false},
        {"pct tolerance wins", leaf(Comparison::Touch, opref("price:last"), num(200), {}, 1, 0.01),
         snap({{"price:last", 203}}), none, 202, 203, true},
        {"pct tolerance edge", leaf(Comparison::Touch, opref("price:last"), num(200), {}, 1, 0.01),
         snap({{"price:last", 203}}), none, 202.01, 203, false},
        {"NaN tolerance term ignored", leaf(Comparison::Touch, opref("price:last"), num(200), {}, kNaN, 0.01),
         snap({{"price:last", 203}}), none, 202, 203, true},
        // Band form only for bar fields, whatever the range.
        {"close in band", leaf(Comparison::Touch, opref("bar:close"), num(100), {}, 0.5),
         snap({{"bar:close", 100.5}}), none, 0, 0, true},
        {"close out of band despite range", leaf(Comparison::Touch, opref("bar:close"), num(100)),
         snap({{"bar:close", 101}}), snap({{"bar:close", 99}}), 99, 101, false},
        // Indicator: band, then crossing.
        {"indicator stayed above", leaf(Comparison::Touch, opref(ind), num(100)), snap({{ind, 101}}),
         snap({{ind, 101}}), 0, 0, false},
        {"indicator crossed", leaf(Comparison::Touch, opref(ind), num(100)), snap({{ind, 101}}),
         snap({{ind, 99}}), 0, 0, true},
        {"indicator touched from equal", leaf(Comparison::Touch, opref(ind), num(100)), snap({{ind, 101}}),
         snap({{ind, 100}}), 0, 0, false},
        {"last price against indicator crosses", leaf(Comparison::Touch, opref("price:last"), opref(ind)),
         snap({{"price:last", 98}, {ind, 100}}), snap({{"price:last", 101}, {ind, 100}}), 200, 300, true},
        {"last price against indicator ignores range",
         leaf(Comparison::Touch, opref("price:last"), opref(ind)), snap({{"price:last", 98}, {ind, 100}}),
         snap({{"price:last", 97}, {ind, 100}}), 90, 110, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(met(c), c.met) << c.name;
}

TEST(ConditionEvaluate, ThreeStepSequenceAdvancesOneStepPerEvaluation) {
    // The three steps read different fields, so the recorded references show which steps have been
    // passed.
    const Condition seq =
        Condition::group(Logic::Sequence, {
                                              leaf(Comparison::Gt, opref("bar:close"), num(1)),
                                              leaf(Comparison::Gt, opref("bar:high"), num(1)),
                                              leaf(Comparison::Gt, opref("bar:volume"), num(1)),
                                          });
    // This snapshot satisfies all three steps at once, yet completion still takes three calls,
    // since one evaluation advances by one step at most.
    const ValueSnapshot all = snap({{"bar:close", 2}, {"bar:high", 2}, {"bar:volume", 2}});
    SequenceSteps steps;
    EXPECT_FALSE(seq.evaluate(all, {}, steps, "0", 0, 0));
    ASSERT_EQ(steps.count("0"), 1u);
    // Progress holds the index of the next step and the references collected so far. Step 0 was
    // met, so next is 1.
    EXPECT_EQ(steps["0"], (SequenceProgress{1, {vr("bar:close")}}));
    // A step that is not met leaves the entry as it was.
    EXPECT_FALSE(seq.evaluate(snap({{"bar:close", 2}}), {}, steps, "0", 0, 0));
    // The snapshot just used has no bar:high, which step 1 reads, so the step fails without
    // sending the sequence back to the start.
    EXPECT_EQ(steps["0"], (SequenceProgress{1, {vr("bar:close")}}));
    EXPECT_FALSE(seq.evaluate(all, {}, steps, "0", 0, 0));
    EXPECT_EQ(steps["0"], (SequenceProgress{2, {vr("bar:close"), vr("bar:high")}}));
    // The third call meets the last step. It returns the references of all three steps, not just
    // the last one, and removes the entry.
    const auto done = seq.evaluate(all, {}, steps, "0", 0, 0);
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, (std::vector{vr("bar:close"), vr("bar:high"), vr("bar:volume")}));
    EXPECT_TRUE(steps.empty());
    // Back at step 0.
    EXPECT_FALSE(seq.evaluate(all, {}, steps, "0", 0, 0));
    EXPECT_EQ(steps["0"].next, 1u);

    // A stored step past the end stays put; one step completes without storing anything.
    SequenceSteps stale{{"add.0", SequenceProgress{3, {}}}};
    EXPECT_FALSE(seq.evaluate(all, {}, stale, "add.0", 0, 0));
    EXPECT_EQ(stale["add.0"].next, 3u);
    const Condition one =
        Condition::group(Logic::Sequence, {leaf(Comparison::Gt, opref("bar:close"), num(1))});
    SequenceSteps none;
    EXPECT_TRUE(one.evaluate(all, {}, none, "0", 0, 0));
    EXPECT_TRUE(none.empty());
}

TEST(ConditionEvaluate, AndOrEvaluateEveryChildAndCollectReferencesOnce) {
    const Condition seq =
        Condition::group(Logic::Sequence, {
                                              leaf(Comparison::Gt, opref("bar:close"), num(1)),
                                              leaf(Comparison::Gt, opref("bar:close"), num(5)),
                                          });
    // The first child fails, as 1 is not above 100, and the sequence meets its first step, as 2 is
    // above 1. If evaluation stopped at the failing child, the sequence would miss this update.
    const Condition and_group =
        Condition::group(Logic::And, {leaf(Comparison::Gt, opref("bar:low"), num(100)), seq});
    const Condition or_group =
        Condition::group(Logic::Or, {leaf(Comparison::Gt, opref("bar:low"), num(100)), seq});
    const ValueSnapshot cur = snap({{"bar:close", 2}, {"bar:low", 1}});
    SequenceSteps steps;
    EXPECT_FALSE(and_group.evaluate(cur, {}, steps, "0", 0, 0));
    // A child's key is its parent's path, a dot and the child's index, so the second child of "0"
    // is "0.1". The key depends on position: reordering children would attach stored progress to a
    // different condition.
    EXPECT_EQ(steps.at("0.1").next, 1u); // the second child ran although the first failed
    EXPECT_FALSE(or_group.evaluate(cur, {}, steps, "add.2", 0, 0));
    EXPECT_EQ(steps.at("add.2.1").next, 1u);

    // The first three children are met: 3 > 1, 1 < 3, and 2 lies between 1 and 3. The last is not,
    // since 1 is not above 10.
    const Condition twice = Condition::group(
        Logic::Or, {leaf(Comparison::Gt, opref("bar:close"), opref("bar:low")),
                    leaf(Comparison::Lt, opref("bar:low"), opref("bar:close")),
                    leaf(Comparison::Between, opref("bar:high"), opref("bar:low"), opref("bar:close")),
                    leaf(Comparison::Gt, opref("bar:volume"), num(10))});
    SequenceSteps s2;
    const auto refs = twice.evaluate(
        snap({{"bar:close", 3}, {"bar:low", 1}, {"bar:high", 2}, {"bar:volume", 1}}), {}, s2, "0", 0, 0);
    ASSERT_TRUE(refs);
    // Shared references appear once, in the order first seen. bar:volume is missing because its
    // child was not met.
    EXPECT_EQ(*refs, (std::vector{vr("bar:close"), vr("bar:low"), vr("bar:high")}));
    // A leaf of numbers only is met with no references; an empty AND is met, an empty OR is not.
    EXPECT_EQ(leaf(Comparison::Gt, num(2), num(1)).evaluate({}, {}, s2, "0", 0, 0), std::vector<ValueRef>{});
    // The empty groups behave as the usual identities: no child can fail an AND, and none can
    // satisfy an OR. Validation rejects such groups, but evaluation still has a defined answer for
    // them.
    EXPECT_TRUE(Condition::group(Logic::And, {}).evaluate({}, {}, s2, "0", 0, 0));
    EXPECT_FALSE(Condition::group(Logic::Or, {}).evaluate({}, {}, s2, "0", 0, 0));
}

TEST(ConditionEvaluate, SequenceKeepsItsStepsReferencesWhateverTheGroupAroundHolds) {
    // The step reads a value that an earlier sibling read too: the progress still records it.
    const Condition seq = Condition::group(Logic::Sequence, {leaf(Comparison::Gt, opref("bar:close"), num(1)),
                                                             leaf(Comparison::Gt, opref("bar:low"), num(1))});
    // Both the first child and the sequence's first step read bar:close. Merging into the group's
    // list drops the repeat, and this must not reach into the sequence's own record.
    const Condition tree =
        Condition::group(Logic::And, {leaf(Comparison::Gt, opref("bar:close"), num(0)), seq});
    const ValueSnapshot cur = snap({{"bar:close", 2}, {"bar:low", 2}});
    SequenceSteps steps;
    // The leaf is met at once, but the sequence has only passed its first step, so the AND fails.
    // The second call finishes the sequence and with it the group.
    EXPECT_FALSE(tree.evaluate(cur, {}, steps, "0", 0, 0));
    EXPECT_EQ(steps.at("0.1"), (SequenceProgress{1, {vr("bar:close")}}));
    const auto met = tree.evaluate(cur, {}, steps, "0", 0, 0);
    ASSERT_TRUE(met);
    EXPECT_EQ(*met, (std::vector{vr("bar:close"), vr("bar:low")}));
    // A completed sequence nested in another one's step hands its references on.
    const Condition outer =
        Condition::group(Logic::Sequence, {seq, leaf(Comparison::Gt, opref("price:last"), num(1))});
    SequenceSteps s2;
    const ValueSnapshot all = snap({{"bar:close", 2}, {"bar:low", 2}, {"price:last", 2}});
    // The first call moves only the inner sequence, from step 0 to step 1. The second completes
    // it, which counts as the outer sequence's first step.
    EXPECT_FALSE(outer.evaluate(all, {}, s2, "add.0", 0, 0));
    EXPECT_FALSE(outer.evaluate(all, {}, s2, "add.0", 0, 0));
    // The outer entry now carries both inner references, and the inner entry has done its work.
    // The third call adds price:last and leaves no progress behind.
    EXPECT_EQ(s2.at("add.0"), (SequenceProgress{1, {vr("bar:close"), vr("bar:low")}}));
    const auto done = outer.evaluate(all, {}, s2, "add.0", 0, 0);
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, (std::vector{vr("bar:close"), vr("bar:low"), vr("price:last")}));
    EXPECT_TRUE(s2.empty());
}

// References already in the list keep their places, and new ones go at the end. Repeats are
// dropped whether they match an old entry, as bar:high and bar:low do, or an earlier incoming one,
// as the second bar:close does.
TEST(ConditionEvaluate, AppendRefsKeepsFirstSeenOrder) {
    std::vector<ValueRef> into{vr("bar:low"), vr("bar:high")};
    append_refs(into, {vr("bar:high"), vr("bar:close"), vr("bar:close"), vr("bar:low"), vr("price:last")});
    EXPECT_EQ(into, (std::vector{vr("bar:low"), vr("bar:high"), vr("bar:close"), vr("price:last")}));
}

// has_inputs asks whether the needed values are there, not whether the condition is met. Here
// bar:close has a key but holds NaN, which separates this question from mere presence.
TEST(ConditionReadiness, NeedsCurrentValuesAndPreviousOnlyForCrossings) {
    const ValueSnapshot cur = snap({{"price:last", 10}, {"bar:close", kNaN}});
    const ValueSnapshot prev = snap({{"price:last", 9}});
    EXPECT_TRUE(leaf(Comparison::Touch, opref("price:last"), num(1)).has_inputs(cur, {}));
    // The current price is there, but a crossing also needs the previous one, and that snapshot is
    // empty. The next line supplies it and succeeds.
    EXPECT_FALSE(leaf(Comparison::CrossUp, opref("price:last"), num(1)).has_inputs(cur, {}));
    EXPECT_TRUE(leaf(Comparison::CrossUp, opref("price:last"), num(1)).has_inputs(cur, prev));
    EXPECT_FALSE(leaf(Comparison::Gt, opref("bar:close"), num(1)).has_inputs(cur, prev)); // NaN is no value
    EXPECT_FALSE(
        leaf(Comparison::Between, opref("price:last"), num(1), opref("bar:high")).has_inputs(cur, prev));
    // Even an OR needs the inputs of both children: bar:open is missing, so the group is not ready
    // although its first child is.
    EXPECT_FALSE(Condition::group(Logic::Or, {leaf(Comparison::Gt, opref("price:last"), num(1)),
                                              leaf(Comparison::Gt, opref("bar:open"), num(1))})
                     .has_inputs(cur, prev));
    EXPECT_TRUE(Condition::group(Logic::And, {}).has_inputs({}, {}));
    // Presence counts a key whatever its value.
    EXPECT_TRUE(opref("bar:close").present(cur));
    EXPECT_FALSE(opref("bar:open").present(cur));
    EXPECT_TRUE(num(kNaN).present({}));
}

// validate returns the message of the first problem, or nullopt for a valid condition. In a leaf
// the bounds come first, then the numbers, then the tolerances, and a nested group is checked as
// well. Rows with two problems fix that order: a GT with an upper bound, a NaN operand and a
// tolerance of -1 reports the bounds. A tolerance of -0.0 passes, since it does not compare below
// zero.
TEST(ConditionValidate, FirstFailureWins) {
    const struct {
        Condition cond;
        std::optional<std::string_view> message;
    } cases[] = {
        {leaf(Comparison::Between, opref("bar:close"), num(1)), "BETWEEN requires two bounds"},
        {leaf(Comparison::Gt, opref("bar:close"), num(1), num(2)), "BETWEEN requires two bounds"},
        {Condition::group(Logic::Sequence, {}), "Empty condition group"},
        {Condition::group(Logic::And, {Condition::group(Logic::Or, {})}), "Empty condition group"},
        {leaf(Comparison::Gt, opref("bar:close"), num(kInf)), "Invalid numeric operand"},
        {leaf(Comparison::Between, opref("bar:close"), num(1), num(kNaN)), "Invalid numeric operand"},
        {leaf(Comparison::Gt, opref("bar:close"), num(1), {}, 0, -0.001),
         "Tolerance must be finite and non-negative"},
        {leaf(Comparison::Gt, opref("bar:close"), num(1), {}, kNaN, 0),
         "Tolerance must be finite and non-negative"},
        {leaf(Comparison::Gt, opref("bar:close"), num(1), {}, -0.0, -0.0), std::nullopt},
        // Bounds before numbers, numbers before tolerances; the first failing child decides.
        {leaf(Comparison::Gt, num(kNaN), num(1), num(1), -1), "BETWEEN requires two bounds"},
        {leaf(Comparison::Gt, num(kNaN), num(1), {}, -1), "Invalid numeric operand"},
        {Condition::group(Logic::And, {leaf(Comparison::Gt, num(1), num(1), {}, -1),
                                       leaf(Comparison::Between, num(1), num(1))}),
         "Tolerance must be finite and non-negative"},
    };
    // These rows have no name, so the condition's JSON text identifies the failing one.
    for (const auto& c : cases)
        EXPECT_EQ(c.cond.validate(), c.message) << kx_model::json::to_text(c.cond);
}

} // namespace condition_eval
