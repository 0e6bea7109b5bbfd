// The custom indicator store on a real file: what a save checks and normalises, the order of the
// list, the insert that never replaces a record, and the JSON form of a record.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx_model/json.hpp"
#include "kx_storage/clock.hpp"
#include "kx_storage/custom_indicator_store.hpp"
#include "store_fixture.hpp"

namespace kx_storage::testing {
namespace {

namespace json = kx_model::json;

constexpr const char* kSource = "MA5 : MA(C, 5);";

CustomIndicatorRecord record(std::string id, std::string name = "Fast line", std::int64_t at = 1000) {
    return {std::move(id), std::move(name), "", "MAIN", kSource, "", at};
}

using CustomIndicatorStoreTest = StoreTest;

// Each case changes one member of a valid record and names the stored member it expects, or
// the refusal.
struct SaveCase {
    const char* what;
    CustomIndicatorRecord given;
    std::string expect_error; // empty: stored
    std::string CustomIndicatorRecord::*member = nullptr;
    std::string expected;
};

TEST_F(CustomIndicatorStoreTest, ChecksAndNormalisesEachMemberBeforeStoring) {
    const std::string id64(64, 'a');
    auto with = [](auto change) {
        CustomIndicatorRecord r = record("cf_x");
        change(r);
        return r;
    };
    const std::vector<SaveCase> cases = {
        {"padded id", with([](auto& r) { r.id = " \u3000cf_x\t"; }), "", &CustomIndicatorRecord::id, "cf_x"},
        {"64-character id", with([&](auto& r) { r.id = id64; }), "", &CustomIndicatorRecord::id, id64},
        {"65-character id", with([&](auto& r) { r.id = id64 + "b"; }),
         "invalid storage input: invalid custom indicator id '" + id64 + "b'"},
        {"inner space", with([](auto& r) { r.id = " a b "; }),
         "invalid storage input: invalid custom indicator id 'a b'"},
        {"dot", with([](auto& r) { r.id = "a.b"; }),
         "invalid storage input: invalid custom indicator id 'a.b'"},
        {"non-ASCII letter", with([](auto& r) { r.id = "caf\u00e9"; }),
         "invalid storage input: invalid custom indicator id 'caf\u00e9'"},
        {"blank id", with([](auto& r) { r.id = "  "; }),
         "invalid storage input: invalid custom indicator id ''"},
        {"blank name", with([](auto& r) { r.name = "\u00a0 "; }),
         "invalid storage input: custom indicator name cannot be empty"},
        {"blank source", with([](auto& r) { r.source = " \n\t "; }),
         "invalid storage input: custom indicator source cannot be empty"},
        {"bad id before blank name", with([](auto& r) {
             r.id = "x y";
             r.name = "";
         }),
         "invalid storage input: invalid custom indicator id 'x y'"},
        {"padded name", with([](auto& r) { r.name = "  Fast line "; }), "", &CustomIndicatorRecord::name,
         "Fast line"},
        {"short name from name", with([](auto& r) { r.name = "Relative Strength Line"; }), "",
         &CustomIndicatorRecord::short_name, "Relative Str"},
        {"long short name", with([](auto& r) { r.short_name = " ABCDEFGHIJKLMNOPQRSTUVWXY "; }), "",
         &CustomIndicatorRecord::short_name, "ABCDEFGHIJKLMNOPQRST"},
        {"cut ends in a space", with([](auto& r) { r.name = "Relative    Strength"; }), "",
         &CustomIndicatorRecord::short_name, "Relative    "},
        // Thirteen three-byte characters: the cut takes twelve whole ones.
        {"Chinese name", with([](auto& r) { r.name = "相对强弱指标快线慢线金叉死叉"; }), "",
         &CustomIndicatorRecord::short_name, "相对强弱指标快线慢线金叉"},
        {"Chinese short name",
         with([](auto& r) { r.short_name = "一二三四五六七八九十一二三四五六七八九十廿"; }), "",
         &CustomIndicatorRecord::short_name, "一二三四五六七八九十一二三四五六七八九十"},
        {"sub_pane", with([](auto& r) { r.placement = "sub_pane"; }), "", &CustomIndicatorRecord::placement,
         "SUB_PANE"},
        {"Sub_Pane", with([](auto& r) { r.placement = "Sub_Pane"; }), "", &CustomIndicatorRecord::placement,
         "SUB_PANE"},
        {"leading space", with([](auto& r) { r.placement = " SUB_PANE"; }), "",
         &CustomIndicatorRecord::placement, "MAIN"},
        {"hyphen", with([](auto& r) { r.placement = "SUB-PANE"; }), "", &CustomIndicatorRecord::placement,
         "MAIN"},
        {"shorter word", with([](auto& r) { r.placement = "SUBPANE"; }), "",
         &CustomIndicatorRecord::placement, "MAIN"},
        {"empty placement", with([](auto& r) { r.placement = ""; }), "", &CustomIndicatorRecord::placement,
         "MAIN"},
        {"source kept with its blank lines", with([](auto& r) { r.source = "\n\n  X : C;\n\n"; }), "",
         &CustomIndicatorRecord::source, "\n\n  X : C;\n\n"},
        {"padded description", with([](auto& r) { r.description = " about it \n"; }), "",
         &CustomIndicatorRecord::description, "about it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto saved = store().upsert_custom_indicator(c.given);
        if (!c.expect_error.empty()) {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error().message(), c.expect_error);
            continue;
        }
        ASSERT_TRUE(saved) << saved.error().message();
        EXPECT_EQ((*saved).*c.member, c.expected);
        // The row holds exactly what the save returned.
        auto got = store().get_custom_indicator(saved->id);
        ASSERT_TRUE(got && *got);
        EXPECT_EQ(**got, *saved);
        ASSERT_TRUE(store().delete_custom_indicator(saved->id));
    }
    // No refused record left a row.
    EXPECT_EQ(raw().rows("SELECT count(*) FROM custom_indicators"), std::vector<std::string>{"0"});
}

TEST_F(CustomIndicatorStoreTest, APositiveTimeIsKeptAndAnyOtherBecomesTheTimeOfSaving) {
    for (const std::int64_t given : {std::int64_t{0}, std::int64_t{-5}}) {
        const std::int64_t before = now_utc_ms();
        auto saved = store().upsert_custom_indicator(record("cf_t", "T", given));
        ASSERT_TRUE(saved) << saved.error().message();
        EXPECT_GE(saved->updated_at_ms, before);
        EXPECT_LE(saved->updated_at_ms, now_utc_ms());
    }
    auto kept = store().upsert_custom_indicator(record("cf_t", "T", 1709650800000));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->updated_at_ms, 1709650800000);
}

TEST_F(CustomIndicatorStoreTest, SavingAnIdAgainReplacesEveryColumnAndAFailedSaveLeavesTheRow) {
    ASSERT_TRUE(store().upsert_custom_indicator(record("cf_a", "Old", 100)));
    ASSERT_TRUE(store().upsert_custom_indicator(record("cf_b", "B", 200)));
    CustomIndicatorRecord next{" cf_a ", "New", "N", "sub_pane", "Y : C;", "d", 300};
    auto saved = store().upsert_custom_indicator(next);
    ASSERT_TRUE(saved);
    const CustomIndicatorRecord expected{"cf_a", "New", "N", "SUB_PANE", "Y : C;", "d", 300};
    EXPECT_EQ(*saved, expected);
    auto listed = store().list_custom_indicators();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ(listed->front(), expected); // now the newest

    next.source = "  ";
    EXPECT_FALSE(store().upsert_custom_indicator(next));
    EXPECT_EQ(**store().get_custom_indicator("cf_a"), expected);
}

TEST_F(CustomIndicatorStoreTest, ListsNewestFirstThenByIdInByteOrderAndSurvivesReopening) {
    for (const auto& [id, at] : std::vector<std::pair<std::string, std::int64_t>>{
             {"b", 500}, {"a", 500}, {"old", 100}, {"new", 900}, {"B", 500}, {"_", 500}})
        ASSERT_TRUE(store().upsert_custom_indicator(record(id, "n", at)));
    const std::vector<std::string> order = {"new", "B", "_", "a", "b", "old"};
    auto ids = [&] {
        std::vector<std::string> out;
        const auto listed = store().list_custom_indicators().value();
        for (const auto& r : listed)
            out.push_back(r.id);
        return out;
    };
    EXPECT_EQ(ids(), order);
    reopen();
    EXPECT_EQ(ids(), order);
    EXPECT_EQ(store().get_custom_indicator("new").value()->updated_at_ms, 900);
}

TEST_F(CustomIndicatorStoreTest, DeletingAnUnknownIdSucceedsAndAPaddedIdDeletesItsRecord) {
    ASSERT_TRUE(store().upsert_custom_indicator(record("cf_d")));
    EXPECT_TRUE(store().delete_custom_indicator("nothing"));
    EXPECT_EQ(store().list_custom_indicators()->size(), 1u);
    EXPECT_EQ(store().get_custom_indicator("nothing").value(), std::nullopt);
    EXPECT_TRUE(store().delete_custom_indicator("\tcf_d "));
    EXPECT_EQ(store().get_custom_indicator("cf_d").value(), std::nullopt);
}

TEST_F(CustomIndicatorStoreTest, AnUnreadableRowFailsTheWholeList) {
    ASSERT_TRUE(store().upsert_custom_indicator(record("cf_ok")));
    raw().exec("INSERT INTO custom_indicators VALUES ('cf_bad', 'n', 's', 'MAIN', 'X : C;', '', 'soon')");
    auto listed = store().list_custom_indicators();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message().rfind("sqlite error: ", 0), 0u) << listed.error().message();
}

TEST_F(CustomIndicatorStoreTest, AnInsertTakesTheFirstFreeIdAndNeverReplacesARecord) {
    ASSERT_TRUE(store().upsert_custom_indicator(record("cf_x_1", "Taken", 100)));
    ASSERT_TRUE(store().upsert_custom_indicator(record("cf_x_2", "Taken too", 100)));
    std::vector<std::uint64_t> asked;
    auto ids = [&](std::uint64_t attempt) {
        asked.push_back(attempt);
        return "cf_x_" + std::to_string(attempt + 1);
    };
    auto saved = store().insert_custom_indicator(record("ignored", " Mine ", 0), ids);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->id, "cf_x_3");
    EXPECT_EQ(saved->name, "Mine");
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(store().get_custom_indicator("cf_x_1").value()->name, "Taken");
    EXPECT_EQ(store().get_custom_indicator("cf_x_2").value()->name, "Taken too");

    // The record's own checks come first; a bad id from the source is refused like a given one.
    auto blank = record("", "", 0);
    EXPECT_EQ(store().insert_custom_indicator(blank, ids).error().message(),
              "invalid storage input: custom indicator name cannot be empty");
    EXPECT_EQ(
        store().insert_custom_indicator(record(""), [](std::uint64_t) { return "a b"; }).error().message(),
        "invalid storage input: invalid custom indicator id 'a b'");
    EXPECT_EQ(store().list_custom_indicators()->size(), 3u);
}

TEST(CustomIndicatorRecordJson, ReadsTheOptionalMembersAndWritesAllSevenInOrder) {
    auto read = json::from_text<CustomIndicatorRecord>(
        R"({"id":"a","name":"n","shortName":"s","placement":"MAIN","source":"X : C;","extra":1})");
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, (CustomIndicatorRecord{"a", "n", "s", "MAIN", "X : C;", "", 0}));
    EXPECT_EQ(json::to_text(CustomIndicatorRecord{"a", "n", "s", "SUB_PANE", "X", "d", -3}),
              R"({"id":"a","name":"n","shortName":"s","placement":"SUB_PANE","source":"X","description":"d",)"
              R"("updatedAtMs":-3})");
    for (const char* bad : {
             R"({"name":"n","shortName":"s","placement":"MAIN","source":"X"})",
             R"({"id":"a","name":"n","shortName":"s","placement":"MAIN","source":"X","description":null})",
             R"({"id":"a","name":"n","shortName":"s","placement":"MAIN","source":"X","updatedAtMs":null})",
             R"({"id":"a","name":"n","shortName":"s","placement":"MAIN","source":"X","updatedAtMs":1.5})",
             R"({"id":"a","name":"n","shortName":1,"placement":"MAIN","source":"X"})",
         }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(json::from_text<CustomIndicatorRecord>(bad));
    }
}

} // namespace
} // namespace kx_storage::testing
