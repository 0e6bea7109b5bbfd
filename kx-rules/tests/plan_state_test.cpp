/*
 * Covers the saved state of a running plan: its JSON form, its equality and its check for finite
 * numbers. States are read from golden or inline text, changed in memory, and written and read
 * again. The thread through the later tests is the checkpoint bar, whose volume may be NaN: that
 * one value is written as null, read back as NaN and treated as equal to itself, while NaN or
 * infinity elsewhere must be reported by numbers_finite().
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "golden_support.hpp"
#include "kx_rules/plan_state.hpp"
#include "rules_test_support.hpp"

namespace plan_state {

using namespace rules_test;
using rules_golden::check_golden;
namespace json = kx_model::json;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Gives "read" on success, so rows that expect an error fail with a clear text if the input is
// accepted.
std::string message(const json::Result<PlanState>& r) {
    return r ? std::string("read") : r.error().message;
}

TEST(PlanStateGolden, InitialAndFullStates) {
    const PlanState initial = check_golden<PlanState>("state_initial.json");
    EXPECT_EQ(initial, PlanState{});
    // Stage is the one member that has to be present; the rest fall back to the values of a
    // default state.
    EXPECT_EQ(json::from_text<PlanState>(R"({"stage":"WAITING"})"), PlanState{});
    const PlanState full = check_golden<PlanState>("state_full.json");
    EXPECT_EQ(full.fills.size(), 3u);
    EXPECT_EQ(full.steps.at("add.0").next, 2u);
    EXPECT_TRUE(full.checkpoint->second);
    // A deep copy: changing the copy leaves the original.
    PlanState copy = full;
    // The key exists, as the at() call above shows, so this changes the copied entry and adds no
    // new one. It reaches a vector inside a map, where shared storage would show up in the
    // original.
    copy.steps["add.0"].refs.push_back(vr("bar:low"));
    copy.fills[0].qty = 11;
    EXPECT_NE(copy, full);
    EXPECT_EQ(full.steps.at("add.0").refs.size(), 1u);
}

TEST(PlanStateJson, DefaultsSetsAndArrayForm) {
    const auto managing = json::from_text<PlanState>(R"({"stage":"MANAGING","later":{"x":[1,2]}})");
    ASSERT_TRUE(managing);
    EXPECT_EQ(managing->stage, Stage::Managing);
    EXPECT_EQ(managing->open_qty, 0.0);
    EXPECT_TRUE(managing->fills.empty());

    PlanState s;
    // Inserted out of order and with "a" twice, yet written as ["a","b"]: duplicates vanish and
    // the output is sorted, so equal states give the same text here.
    s.triggered_scale_ins.insert("b");
    s.triggered_scale_ins.insert("a");
    s.triggered_scale_ins.insert("a");
    const std::string text = json::to_text(s);
    EXPECT_NE(text.find(R"("triggeredScaleIns":["a","b"])"), std::string::npos) << text;

    // A state can also be an array with its members by position. Trailing ones may be missing and
    // take their defaults; in the next line the fourth element, 2, is the open quantity.
    EXPECT_EQ(json::from_text<PlanState>(R"(["COMPLETED"])")->stage, Stage::Completed);
    EXPECT_EQ(json::from_value<PlanState>(*json::parse(R"(["WAITING",[],["tp"],2])"))->open_qty, 2.0);
    // An empty array fails because even the stage is missing.
    EXPECT_FALSE(json::from_text<PlanState>("[]"));
}

TEST(PlanStateJson, ReaderMessages) {
    // Null is not the same as absent here: a missing openQty defaults to 0, but a null one is a
    // type error. Counters must be non-negative integer literals, so -1 and 1.0 fail for different
    // reasons.
    const struct {
        std::string_view text;
        std::string message;
    } cases[] = {
        {R"({"openQty":1})", "missing field `stage`"},
        {R"({"stage":"DONE"})", "unknown variant `DONE`, expected one of `WAITING`, `MANAGING`, `COMPLETED`"},
        {R"({"stage":"WAITING","stage":"WAITING"})", "duplicate field `stage`"},
        {R"({"stage":"WAITING","fills":[{"legId":"E1","kind":"ENTRY","price":1,"qty":1,"atMs":1}]})",
         "missing field `barTime`"},
        {R"({"stage":"WAITING","fills":[{"legId":"E1","legId":"E1"}]})", "duplicate field `legId`"},
        {R"({"stage":"WAITING","steps":{"0":{"next":-1,"refs":[]}}})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"stage":"WAITING","steps":{"0":{"next":1.0,"refs":[]}}})",
         "invalid type: floating point `1.0`, expected u64"},
        {R"({"stage":"WAITING","steps":{"0":{"refs":[]}}})", "missing field `next`"},
        {R"({"stage":"WAITING","openQty":null})", "invalid type: null, expected f64"},
        {R"({"stage":"WAITING","checkpoint":[{"time":1,"open":null,"high":1,"low":1,"close":1,"volume":1},false]})",
         "invalid type: null, expected f64"},
        {R"({"stage":{"WAITING":null}})", "invalid type: map, expected a string"},
    };
    for (const auto& c : cases) {
        const auto r = json::from_text<PlanState>(c.text);
        EXPECT_EQ(message(r), c.message) << c.text;
        if (!r) {
            // Errors from reading text must also say where they occurred, including those raised
            // deep inside fills, steps or the checkpoint.
            EXPECT_TRUE(r.error().has_position()) << c.text;
        }
    }
    // Unknown members inside fills and progress entries are skipped.
    const auto tolerant = json::from_text<PlanState>(
        R"({"stage":"WAITING","fills":[{"legId":"E1","kind":"ENTRY","price":1,"qty":1,"atMs":1,"barTime":0,"fee":2}],)"
        R"("steps":{"0":{"next":1,"refs":[],"since":5}}})");
    ASSERT_TRUE(tolerant) << tolerant.error().to_string();
}

TEST(PlanStateCheckpoint, NaNVolumeWritesReadsBackAndEqualsItself) {
    PlanState s = *json::from_text<PlanState>(rules_golden::golden_text("state_full.json"));
    s.checkpoint->first.volume = kNaN;
    // A NaN volume does not count against the state, unlike NaN in any of the numbers edited in
    // the next test.
    ASSERT_TRUE(s.numbers_finite());
    const auto text = json::try_to_text(s);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("volume":null},true])"), std::string::npos) << *text;
    const auto back = json::from_text<PlanState>(*text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_TRUE(std::isnan(back->checkpoint->first.volume));
    // Plain floating-point comparison would make this false, since NaN never equals NaN. The
    // state's equality has to treat two NaN volumes as the same for a saved state to match its
    // reloaded copy.
    EXPECT_EQ(*back, s);
    EXPECT_EQ(s, s);
    // Only the volume: a NaN price still differs, and a real volume differs from NaN.
    PlanState other = s;
    other.checkpoint->first.volume = 0.0;
    EXPECT_NE(other, s);
    other = s;
    other.checkpoint->first.close = kNaN;
    // With a NaN close the state is unequal even to itself, so the exception must not spread to
    // the prices.
    EXPECT_NE(other, other);
    // The Bar's own equality keeps NaN unequal.
    EXPECT_NE(s.checkpoint->first, s.checkpoint->first);
}

TEST(PlanStateCheckpoint, FinitenessCheckCoversEveryWrittenNumber) {
    const PlanState base = *json::from_text<PlanState>(rules_golden::golden_text("state_full.json"));
    ASSERT_TRUE(base.numbers_finite());
    // One edit per number, so a member left out of the check shows up as its own failing index.
    // Volume is set to infinity, not NaN, because NaN is allowed there. The fill indexes rely on
    // the golden state having three fills.
    const std::function<void(PlanState&)> edits[] = {
        [](PlanState& s) { s.open_qty = kNaN; },
        [](PlanState& s) { s.total_entered_qty = kInf; },
        [](PlanState& s) { s.realized_pnl = kNaN; },
        [](PlanState& s) { s.avg_entry_price = kNaN; },
        [](PlanState& s) { s.holding_high = kInf; },
        [](PlanState& s) { s.holding_low = -kInf; },
        [](PlanState& s) { s.fills[1].price = kNaN; },
        [](PlanState& s) { s.fills[2].qty = kInf; },
        [](PlanState& s) { s.checkpoint->first.open = kNaN; },
        [](PlanState& s) { s.checkpoint->first.volume = kInf; },
    };
    for (std::size_t i = 0; i < std::size(edits); ++i) {
        PlanState s = base;
        edits[i](s);
        EXPECT_FALSE(s.numbers_finite()) << i;
        // Shows why the check matters: the text is still produced, but reading it either fails or
        // gives a different state, so such a state cannot survive a save.
        const auto back = json::from_text<PlanState>(json::to_text(s));
        EXPECT_FALSE(back && *back == s) << i;
    }
}

} // namespace plan_state
