// The formula editor's commands through the dispatcher over a real database: the ids of new
// indicators, what a save stores and answers, the announcement of every stored change and of no
// failed one, and the catalog and warm-up that the charts read from the saved formulas.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "golden_support.hpp"
#include "kx_math/formula/compile.hpp"
#include "kx_math/indicators/metadata.hpp"
#include "kx_math/indicators/registry.hpp"
#include "nuvor_desktop/custom_indicators.hpp"
#include "settings_support.hpp"

namespace nuvor_desktop {
namespace {

namespace json = kx_model::json;
using custom_indicators::generate_formula_id;
using settingstest::text_of;

constexpr std::int64_t kNow = 0x18E'1234'ABCD; // the low 32 bits: 1234abcd
constexpr const char* kChanged = "custom-indicators-changed null";

std::string save_args(std::string_view id, std::string_view name, std::string_view source,
                      std::string_view extra = "") {
    return fmt::format(
        R"({{"record":{{"id":{},"name":{},"shortName":"","placement":"MAIN","source":{}{}}}}})",
        json::to_text(std::string(id)), json::to_text(std::string(name)), json::to_text(std::string(source)),
        extra);
}

class CustomIndicatorCommands : public ::testing::Test {
protected:
    void SetUp() override {
        h.open({});
        h.clock->set_utc_ms(kNow);
        // The commands time new ids by the harness's clock.
        register_custom_indicator_commands(*h.dispatcher, h.clock);
    }

    json::Value reply_value(const IpcReply& reply) {
        EXPECT_TRUE(reply.ok) << reply.body;
        auto parsed = json::parse(reply.body);
        EXPECT_TRUE(parsed) << reply.body;
        return parsed ? *parsed : json::Value();
    }
    std::vector<std::string> stored_ids() {
        std::vector<std::string> ids;
        const auto listed = h.state->sqlite->list_custom_indicators().value();
        for (const auto& r : listed)
            ids.push_back(r.id);
        return ids;
    }

    settingstest::SettingsHarness h;
};

TEST(CustomIndicatorIds, SlugOfTheNameAndTheClock) {
    struct Case {
        const char* name;
        std::uint64_t now;
        const char* id;
    };
    const Case cases[] = {
        {"My RSI Fast", 0x18E'1234'ABCD, "cf_my_rsi_fast_1234abcd"},
        {"  -_Lead  - trail_ ", 0x10, "cf_lead_trail_10"},
        {"A - B", 0x5, "cf_a_b_5"},
        // The walk stops at 18 characters; a separator there is dropped with the other trailing ones.
        {"abcdefghijklmnopq rest", 0xff, "cf_abcdefghijklmnopq_ff"},
        {"abcdefghijklmnopqr_s", 0x1, "cf_abcdefghijklmnopqr_1"},
        {"Caf\u00e9 \u6307\u6807 2", 0x1'0000'0001, "cf_caf_2_1"},
        // Nothing ASCII: the whole time, all 64 bits of it.
        {"\u76f8\u5bf9\u5f3a\u5f31", 0x18E'1234'ABCD, "cf_18e1234abcd"},
        {"", 0, "cf_0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(generate_formula_id(c.name, c.now), c.id) << c.name;
}

TEST_F(CustomIndicatorCommands, ABlankIdSavesUnderAGeneratedIdAndASecondSaveUpdatesIt) {
    const IpcReply saved =
        h.call("save_custom_indicator", save_args(" ", "My RSI Fast", "N := INPUT(14, 2, 50); R : RSI(C, N);",
                                                  R"(,"updatedAtMs":5,"description":"  ")"));
    const json::Value v = reply_value(saved);
    const json::Value& record = *v.find("record");
    EXPECT_EQ(record.find("id")->as_string(), "cf_my_rsi_fast_1234abcd");
    EXPECT_EQ(record.find("shortName")->as_string(), "My RSI Fast");
    EXPECT_GE(static_cast<std::int64_t>(record.find("updatedAtMs")->as_uint()),
              settingstest::wall_ms() - 60000); // never the 5 sent
    const json::Value& metadata = *v.find("metadata");
    EXPECT_EQ(metadata.find("kind")->as_string(), "CUSTOM:cf_my_rsi_fast_1234abcd");
    EXPECT_EQ(metadata.find("formulaHash")->as_string(),
              kx_math::formula::formula_hash("N := INPUT(14, 2, 50); R : RSI(C, N);"));
    EXPECT_EQ(metadata.find("description"), nullptr); // a blank description is none
    EXPECT_EQ(h.platform.events(), std::vector<std::string>{kChanged});

    const IpcReply again =
        h.call("save_custom_indicator", save_args("cf_my_rsi_fast_1234abcd", "Renamed", "R : C;",
                                                  R"(,"placement":"sub_pane","description":"about")"));
    const json::Value w = reply_value(again);
    EXPECT_EQ(w.find("record")->find("placement")->as_string(), "SUB_PANE");
    EXPECT_EQ(w.find("metadata")->find("placement")->as_string(), "SUB_PANE");
    EXPECT_EQ(w.find("metadata")->find("description")->as_string(), "about");
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"cf_my_rsi_fast_1234abcd"});
    EXPECT_EQ(h.state->sqlite->get_custom_indicator("cf_my_rsi_fast_1234abcd").value()->name, "Renamed");
}

TEST_F(CustomIndicatorCommands, NewIndicatorsOfOneMillisecondOrOfARepeatedClockNeverReplaceAnother) {
    // Two quick saves of one name in the same millisecond.
    ASSERT_TRUE(h.call("save_custom_indicator", save_args("", "Twin", "A : C;")).ok);
    ASSERT_TRUE(h.call("save_custom_indicator", save_args("", "Twin", "B : O;")).ok);
    // The low 32 bits come round 2^32 ms later: the id of then is taken, and the one after.
    h.clock->set_utc_ms(kNow + (std::int64_t{1} << 32));
    const IpcReply later = h.call("save_custom_indicator", save_args("", "Twin", "D : H;"));
    EXPECT_EQ(reply_value(later).find("record")->find("id")->as_string(), "cf_twin_1234abcf");
    auto ids = stored_ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"cf_twin_1234abcd", "cf_twin_1234abce", "cf_twin_1234abcf"}));
    EXPECT_EQ(h.state->sqlite->get_custom_indicator("cf_twin_1234abcd").value()->source, "A : C;");
    EXPECT_EQ(h.platform.events().size(), 3u);
}

TEST_F(CustomIndicatorCommands, AFailedSaveStoresNothingAndAnnouncesNothing) {
    struct Case {
        std::string args;
        std::string error;
    };
    const Case cases[] = {
        {save_args("", "Bad", "X : foo(1)"), "Line 1:5: Unknown function 'foo'"},
        {save_args("", "Bad", ""), "Line 1:1: Formula source cannot be empty"},
        {save_args("a b", "Bad", "X : C;"), "invalid storage input: invalid custom indicator id 'a b'"},
        {save_args("ok", " ", "X : C;"), "invalid storage input: custom indicator name cannot be empty"},
        {R"({"record":{"id":"x","name":"n","placement":"MAIN","source":"X : C;"}})", ""},
    };
    for (const auto& c : cases) {
        const IpcReply r = h.call("save_custom_indicator", c.args);
        ASSERT_FALSE(r.ok) << c.args;
        if (!c.error.empty()) {
            EXPECT_EQ(text_of(r), c.error);
        }
    }
    EXPECT_TRUE(stored_ids().empty());
    EXPECT_TRUE(h.platform.events().empty());
}

TEST_F(CustomIndicatorCommands, ListsAndDeletesAnnouncingEveryDeleteEvenOfAnUnknownId) {
    h.clock->set_utc_ms(0x10);
    ASSERT_TRUE(h.call("save_custom_indicator", save_args("", "First", "A : C;")).ok);
    ASSERT_TRUE(h.call("save_custom_indicator", save_args("", "Second", "A : C;")).ok);
    const json::Value listed = reply_value(h.call("list_custom_indicators", "{}"));
    ASSERT_EQ(listed.as_array().size(), 2u);
    EXPECT_EQ(json::to_text(listed), json::to_text(h.state->sqlite->list_custom_indicators().value()));
    h.platform.clear_events();

    EXPECT_EQ(h.call("delete_custom_indicator", R"({"id":"nobody"})"), IpcReply::json("null"));
    EXPECT_EQ(h.call("delete_custom_indicator", R"({"id":" cf_first_10 "})"), IpcReply::json("null"));
    EXPECT_EQ(stored_ids(), std::vector<std::string>{"cf_second_10"});
    EXPECT_EQ(h.platform.events(), (std::vector<std::string>{kChanged, kChanged}));
}

TEST_F(CustomIndicatorCommands, ValidationReportsTheFormulaErrorInsideASuccessfulReply) {
    const json::Value empty = reply_value(h.call("validate_custom_indicator", R"({"source":""})"));
    EXPECT_FALSE(empty.find("valid")->as_bool());
    EXPECT_EQ(empty.find("error")->find("message")->as_string(), "Formula source cannot be empty");
    const json::Value good =
        reply_value(h.call("validate_custom_indicator", R"({"source":"M : MA(C, 20);"})"));
    EXPECT_TRUE(good.find("valid")->as_bool());
    EXPECT_EQ(good.find("recommendedWarmup")->as_uint(), 30u);
    EXPECT_TRUE(h.platform.events().empty());
}

// The saved formulas follow the built-ins, newest first; one that no longer compiles stays stored
// and listed but leaves the catalog without a word.
TEST_F(CustomIndicatorCommands, TheCatalogAppendsTheSavedFormulasThatCompile) {
    ASSERT_TRUE(h.state->sqlite->upsert_custom_indicator({"older", "Older", "", "MAIN", "A : C;", "", 100}));
    ASSERT_TRUE(
        h.state->sqlite->upsert_custom_indicator({"newer", "Newer", "", "sub_pane", "B : O;", "d", 200}));
    ASSERT_TRUE(
        h.state->sqlite->upsert_custom_indicator({"broken", "Broken", "", "MAIN", "X : foo(1)", "", 300}));
    const IpcReply reply = h.call("list_indicators", "{}");
    ASSERT_TRUE(reply.ok) << reply.body;
    const auto builtins = kx_math::metadata_json(kx_math::IndicatorRegistry::catalog());
    ASSERT_TRUE(reply.body.starts_with(builtins.substr(0, builtins.size() - 1) + ","));
    const json::Value all = reply_value(reply);
    ASSERT_EQ(all.as_array().size(), 21u);
    EXPECT_EQ(all.as_array()[19].find("kind")->as_string(), "CUSTOM:newer");
    EXPECT_EQ(all.as_array()[19].find("placement")->as_string(), "SUB_PANE");
    EXPECT_EQ(all.as_array()[19].find("description")->as_string(), "d");
    EXPECT_EQ(all.as_array()[20].find("kind")->as_string(), "CUSTOM:older");
    EXPECT_EQ(reply_value(h.call("list_custom_indicators", "{}")).as_array().size(), 3u);
    goldentest::expect_golden("replies/indicator_list.json", reply.body);
}

TEST_F(CustomIndicatorCommands, WarmupIsTheLargestOfTheSpecs) {
    ASSERT_TRUE(h.state->sqlite->upsert_custom_indicator(
        {"slow", "Slow", "", "MAIN", "N := INPUT(10, 1, 300); X : MA(C, N);", "", 0}));
    ASSERT_TRUE(h.state->sqlite->upsert_custom_indicator({"broken", "B", "", "MAIN", "X : foo(1)", "", 0}));
    struct Case {
        const char* specs;
        std::string reply;
    };
    const Case cases[] = {
        {"[]", "0"},
        {R"([{"kind":"SMA","params":{"period":20}},{"kind":"MACD"}])", "160"},
        {R"([{"kind":"SMC","params":{"swingLength":5}}])", "200"},
        {R"([{"kind":"SMC","params":{"swingLength":20}}])", "260"},
        {R"([{"kind":"RS"}])", "25"},
        {R"([{"kind":"VWAP"},{"kind":"OBV"}])", "5000"},
        {R"([{"kind":"CUSTOM:nobody"},{"kind":"SMA","params":{"period":20}}])", "25"},
        {R"([{"kind":"CUSTOM:broken"},{"kind":"SMA","params":{"period":20}}])", "25"},
        // The formula's recommended warm-up with the instance's parameter, clamped to its range.
        {R"([{"kind":"CUSTOM:slow","params":{"n":250}},{"kind":"SMA","params":{"period":20}}])", "260"},
        {R"([{"kind":"CUSTOM:slow","params":{"n":9000}}])", "310"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(h.call("indicator_warmup_bars", fmt::format(R"({{"specs":{}}})", c.specs)),
                  IpcReply::json(c.reply))
            << c.specs;
    const IpcReply bad =
        h.call("indicator_warmup_bars", R"({"specs":[{"kind":"SMA","params":{"period":0}},{"kind":"EMA"}]})");
    ASSERT_FALSE(bad.ok);
    EXPECT_TRUE(text_of(bad).starts_with("invalid indicator parameter 'period': ")) << bad.body;
    EXPECT_FALSE(h.call("indicator_warmup_bars", R"({"specs":{"kind":"SMA"}})").ok);
}

} // namespace
} // namespace nuvor_desktop
