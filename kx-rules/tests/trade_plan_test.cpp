/*
 * Checks the JSON form of trade plans: golden round trips, defaults for absent members, equality,
 * and the exact messages for bad input. Most cases parse the minimal golden plan, edit the parsed
 * value and write it out again, so each one differs from a good plan only by its edit. The edits
 * reach the scope by position, so they depend on the member order of that golden file. Bad plans
 * go through the text reader, and nearly all of them also through the reader for parsed values.
 */
#include <string>

#include <gtest/gtest.h>

#include "golden_support.hpp"
#include "kx_rules/trade_plan.hpp"
#include "rules_test_support.hpp"

namespace trade_plan {

using namespace rules_test;
using rules_golden::check_golden;
namespace json = kx_model::json;

// The minimal plan's text with `edit` applied to its parsed value.
std::string minimal_with(const std::function<void(json::Value&)>& edit) {
    json::Value v = *json::parse(rules_golden::golden_text("plan_minimal.json"));
    edit(v);
    return json::to_text(v);
}
// Takes the value by copy, so callers move their value in and assign the result back. The members
// that stay keep their order, which the edits by position rely on.
json::Value without(json::Value v, std::initializer_list<std::string_view> keys) {
    json::Object out;
    for (auto& [k, m] : v.as_object())
        if (std::find(keys.begin(), keys.end(), k) == keys.end())
            out.emplace_back(k, m);
    return out;
}

TEST(TradePlanGolden, FullAndMinimalPlansAndTheirMembers) {
    const TradePlan full = check_golden<TradePlan>("plan_full.json");
    EXPECT_EQ(full.scope.session, kx_model::SessionKind::Regular);
    // The policies are compared with their argument, so a cooldown of another length would not
    // match.
    EXPECT_EQ(full.trigger_policy, TriggerPolicy::cooldown(300));
    EXPECT_EQ(full.take_profits.size(), 2u);
    const TradePlan minimal = check_golden<TradePlan>("plan_minimal.json");
    EXPECT_FALSE(minimal.stop_loss);
    EXPECT_FALSE(minimal.thesis);
    check_golden<ScaleInLeg>("scale_in_leg.json");
    check_golden<TakeProfitLeg>("take_profit_leg.json");
    EXPECT_EQ(check_golden<TriggerPolicy>("trigger_once.json"), TriggerPolicy::once());
    EXPECT_EQ(check_golden<TriggerPolicy>("trigger_once_per_bar.json"), TriggerPolicy::once_per_bar());
    // 4294967295 is 2^32 - 1, the largest unsigned 32-bit number, so this case covers the top of
    // that range.
    EXPECT_EQ(check_golden<TriggerPolicy>("trigger_cooldown.json"), TriggerPolicy::cooldown(4294967295u));
    EXPECT_EQ(check_golden<Sound>("sound_silent.json"), Sound::fixed(Sound::Kind::Silent));
    EXPECT_EQ(check_golden<Sound>("sound_default.json"), Sound{});
    EXPECT_EQ(check_golden<Sound>("sound_bell.json"), Sound::fixed(Sound::Kind::Bell));
    EXPECT_EQ(check_golden<Sound>("sound_glass.json"), Sound::fixed(Sound::Kind::Glass));
    EXPECT_EQ(check_golden<Sound>("sound_custom.json"), Sound::custom("Submarine"));
    EXPECT_EQ(check_golden<PlanAccount>("account.json"), (PlanAccount{25000.5, "USD", 2.0}));
    const Condition tree = check_golden<Condition>("condition_tree.json");
    EXPECT_FALSE(tree.validate());
}

TEST(TradePlanJson, AbsentMembersTakeTheirDefaultsAndWriteBack) {
    const std::string text = minimal_with([](json::Value& v) {
        // All six members may be missing. The checks below pin what the absent ones become:
        // `exitMode` reads as SampledPrice, `initialQty` as 1.0, and `sound` as a default-built
        // Sound.
        v = without(std::move(v), {"exitMode", "initialQty", "sound", "scaleIns", "takeProfits", "stopLoss"});
        // An empty thesis is a value of its own and not an absent one: it reads as an empty string
        // and is written back. The empty tag list set next is left out of the output.
        v.set("thesis", "");
        v.set("tags", json::Array{});
        // Index 3 is the scope only as long as the keys removed above all come after it. Dropping
        // `id`, `name` or `enabled` here would shift it.
        v.as_object()[3].second.set("session", nullptr);    // scope
        v.as_object()[3].second.set("provider", "ignored"); // unknown inside the scope
    });
    const auto plan = json::from_text<TradePlan>(text);
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_EQ(plan->exit_mode, ExitMode::SampledPrice);
    EXPECT_EQ(plan->initial_qty, 1.0);
    EXPECT_EQ(plan->sound, Sound{});
    EXPECT_EQ(plan->thesis, std::optional<std::string>(""));
    EXPECT_TRUE(plan->tags.empty());
    EXPECT_FALSE(plan->scope.session);
    const std::string written = json::to_text(*plan);
    // A missing stop loss is written as an explicit null, while a missing session is not written
    // at all.
    EXPECT_NE(written.find(R"("stopLoss":null)"), std::string::npos);
    EXPECT_NE(written.find(R"("thesis":"")"), std::string::npos);
    // This searches the whole text and not just the keys, so no value in the minimal plan may
    // contain the word either. The same goes for the session check.
    EXPECT_EQ(written.find("tags"), std::string::npos);
    EXPECT_EQ(written.find("session"), std::string::npos);
    EXPECT_EQ(json::from_text<TradePlan>(written), plan);

    // A JSON integer is accepted where the plan holds a double.
    const auto integer_qty =
        json::from_text<TradePlan>(minimal_with([](json::Value& v) { v.set("initialQty", 2); }));
    ASSERT_TRUE(integer_qty);
    EXPECT_EQ(integer_qty->initial_qty, 2.0);
}

TEST(TradePlanJson, EqualityIsFieldByField) {
    const TradePlan a = *json::from_text<TradePlan>(rules_golden::golden_text("plan_full.json"));
    TradePlan b = a;
    EXPECT_EQ(a, b);
    // Order counts in the tag list. The full golden plan needs two different tags at the front, or
    // the swap would change nothing.
    std::swap(b.tags[0], b.tags[1]);
    EXPECT_NE(a, b);
    // Resetting to the original before each edit keeps the differences from adding up, so each
    // comparison tests one field.
    b = a;
    b.take_profits[0].label = "renamed";
    EXPECT_NE(a, b);
    b = a;
    // Negative and positive zero are equal as doubles, so plans that differ only in that sign are
    // equal, even though their bits differ.
    b.initial_qty = -0.0;
    TradePlan c = a;
    c.initial_qty = 0.0;
    EXPECT_EQ(b, c);
    b = a;
    // The full plan has a regular session, so clearing it is a real change, and it shows that
    // equality reaches into the scope.
    b.scope.session.reset();
    EXPECT_NE(a, b);
}

TEST(TradePlanJson, ReaderMessages) {
    // The message lists the accepted names in a fixed order, so adding, renaming or moving a plan
    // member means changing this text as well.
    const std::string all18 =
        "unknown field `x`, expected one of `id`, `name`, `enabled`, `scope`, `side`, `evaluationMode`, "
        "`exitMode`, "
        "`triggerPolicy`, `logic`, `initialQty`, `entryEstimatedPrice`, `account`, `scaleIns`, `stopLoss`, "
        "`takeProfits`, `thesis`, `tags`, `sound`";
    const struct {
        const char* name;
        std::string text;
        std::string message;
    } cases[] = {
        {"several missing", minimal_with([](json::Value& v) {
             // Three members are missing but only `id` is named, since the reader stops at the
             // first one.
             v = without(std::move(v), {"id", "name", "logic"});
         }),
         "missing field `id`"},
        {"logic missing", minimal_with([](json::Value& v) { v = without(std::move(v), {"logic"}); }),
         "missing field `logic`"},
        {"policy missing", minimal_with([](json::Value& v) { v = without(std::move(v), {"triggerPolicy"}); }),
         "missing field `triggerPolicy`"},
        {"unknown member", minimal_with([](json::Value& v) { v.set("x", 1); }), all18},
        {"duplicate", R"({"id":"a","id":"b"})", "duplicate field `id`"},
        {"lower-case side", minimal_with([](json::Value& v) { v.set("side", "long"); }),
         "unknown variant `long`, expected `LONG` or `SHORT`"},
        {"side as object", minimal_with([](json::Value& v) {
             v.set("side", json::Object{{"LONG", nullptr}});
         }),
         "invalid type: map, expected a string"},
        {"bad symbol", minimal_with([](json::Value& v) { v.as_object()[3].second.set("symbol", "AAPL"); }),
         "invalid canonical SymbolId 'AAPL', expected MARKET:EXCHANGE:CODE"},
        {"bad timeframe",
         minimal_with([](json::Value& v) { v.as_object()[3].second.set("timeframe", "2x"); }),
         "invalid timeframe '2x'"},
        {"adjustment as object", minimal_with([](json::Value& v) {
             v.as_object()[3].second.set("adjustment", json::Object{{"QFQ", nullptr}});
         }),
         "invalid type: map, expected a string"},
        {"positional plan", "[\"p\"]", "invalid type: sequence, expected struct TradePlan"},
        {"bad stop loss", minimal_with([](json::Value& v) {
             // An operand is matched by trying its forms in turn, so the message says only that
             // none fitted and does not name the wrong member.
             v.set("stopLoss", json::Object{{"price", 1}});
         }),
         "data did not match any variant of untagged enum Operand"},
        {"unknown account member", minimal_with([](json::Value& v) {
             v.set("account", json::Object{{"equity", 1}, {"currency", "USD"}, {"broker", "x"}});
         }),
         "unknown field `broker`, expected one of `equity`, `currency`, `maxRiskPct`"},
        {"number beyond f64", R"({"id":"p","initialQty":1e400})", "number out of range"},
        {"quantity as text", minimal_with([](json::Value& v) { v.set("initialQty", "2"); }),
         "invalid type: string \"2\", expected f64"},
    };
    for (const auto& c : cases) {
        const auto r = json::from_text<TradePlan>(c.text);
        // The assertion ends the test at the first plan that parses, because the next line reads
        // an error that would not exist.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
        EXPECT_TRUE(r.error().has_position()) << c.name;
        // These two cases go through the text reader only. The others are also read from a parsed
        // value, which has no text position, and must give the same message on their own.
        if (std::string_view(c.name) != "duplicate" && std::string_view(c.name) != "number beyond f64") {
            const auto v = TradePlan::from_command(*json::parse(c.text));
            ASSERT_FALSE(v) << c.name;
            EXPECT_EQ(v.error().to_string(), c.message) << c.name;
        }
    }
    const auto placed = json::from_text<TradePlan>("{\n  \"id\": \"a\",\n  \"nope\": 1}");
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().line, 3u);
}

} // namespace trade_plan
