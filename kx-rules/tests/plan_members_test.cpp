/*
 * Pins down the JSON form of the parts a plan is made of: trigger policies, sounds, legs and the
 * account. Most cases read the same input twice, once straight from text and once through a parsed
 * value, and expect the same outcome from both. Error messages are compared word for word, so a
 * change in their wording or in the order of listed names breaks these tests. Writing is checked
 * as well, mainly that optional members without a value are left out.
 */
#include <string>

#include <gtest/gtest.h>

#include "kx_model/json.hpp"
#include "kx_rules/plan_members.hpp"
#include "rules_test_support.hpp"

namespace plan_members {

using namespace rules_test;
namespace json = kx_model::json;

// Reads T from the text and from its parsed value; both must agree.
template <class T>
json::Result<T> read_both(std::string_view text) {
    auto from_text = json::from_text<T>(text);
    // Text that is not JSON at all has no parsed value to compare, so this route is skipped and
    // the caller still gets the text error.
    if (auto v = json::parse(text)) {
        auto from_value = json::from_value<T>(*v);
        // This must be an EXPECT: the ASSERT macros return without a value and cannot be used in a
        // function that returns a result.
        EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
        if (!from_text && !from_value) {
            // Only the message is compared. An error from text can also carry a line and column,
            // which to_string() adds.
            EXPECT_EQ(from_text.error().message, from_value.error().message) << text;
        }
    }
    return from_text;
}

// Folds success and failure into one string, so a table row can state either outcome in a single
// column.
std::string message_of(const json::Result<TriggerPolicy>& r) {
    return r ? std::string("read") : r.error().message;
}

// The cooldown must be written as an integer from 0 to 4294967295, the largest u32. One more is
// out of range, and 30.0 is refused although its value is whole. A cooldown of 0 does read; it is
// validate() on the plan that rejects it. With ONCE the cooldown member is ignored, even when it
// holds a string.
TEST(TriggerPolicyJson, CooldownIsAnIntegerLiteralInU32) {
    const struct {
        std::string_view text;
        std::string expected; // "read" or the message
        // Rows that expect an error leave this empty, as it is compared only after a successful
        // read.
        TriggerPolicy policy;
    } cases[] = {
        {R"({"repeat":"ONCE"})", "read", TriggerPolicy::once()},
        {R"({"repeat":"ONCE_PER_BAR","x":[1]})", "read", TriggerPolicy::once_per_bar()},
        {R"({"repeat":"ONCE","cooldownSec":"nonsense"})", "read", TriggerPolicy::once()},
        {R"({"cooldownSec":30,"repeat":"COOLDOWN_SECONDS"})", "read", TriggerPolicy::cooldown(30)},
        {R"({"repeat":"COOLDOWN_SECONDS","cooldownSec":0})", "read", TriggerPolicy::cooldown(0)},
        {R"({"repeat":"COOLDOWN_SECONDS","cooldownSec":4294967295})", "read",
         TriggerPolicy::cooldown(4294967295u)},
        {R"({"repeat":"COOLDOWN_SECONDS","cooldownSec":4294967296})",
         "invalid value: integer `4294967296`, expected u32",
         {}},
        {R"({"repeat":"COOLDOWN_SECONDS","cooldownSec":-1})",
         "invalid value: integer `-1`, expected u32",
         {}},
        {R"({"repeat":"COOLDOWN_SECONDS","cooldownSec":30.0})",
         "invalid type: floating point `30.0`, expected u32",
         {}},
        {R"({"repeat":"COOLDOWN_SECONDS","cooldownSec":1e1})",
         "invalid type: floating point `10.0`, expected u32",
         {}},
        {R"({"repeat":"COOLDOWN_SECONDS"})", "missing field `cooldownSec`", {}},
        {R"({"cooldownSec":5})", "missing field `repeat`", {}},
        {R"({"repeat":"ONCE","repeat":"ONCE"})", "duplicate field `repeat`", {}},
        {R"({"repeat":"COOLDOWN_SECONDS","cooldownSec":1,"cooldownSec":2})",
         "duplicate field `cooldownSec`",
         {}},
        {R"({"repeat":"once"})",
         "unknown variant `once`, expected one of `ONCE`, `ONCE_PER_BAR`, `COOLDOWN_SECONDS`",
         {}},
        {R"({"repeat":{"ONCE":null}})", "invalid type: map, expected a string", {}},
    };
    for (const auto& c : cases) {
        const auto r = json::from_text<TriggerPolicy>(c.text);
        EXPECT_EQ(message_of(r), c.expected) << c.text;
        if (r) {
            EXPECT_EQ(*r, c.policy) << c.text;
        }
        // A parsed value keeps one of two repeated keys, so only text can show them.
        if (c.expected.find("duplicate") == std::string::npos) {
            // The parsed value has to keep integers and floating-point numbers apart: if 30.0
            // became 30 on the way, this route would read it and miss the expected type error.
            EXPECT_EQ(message_of(json::from_value<TriggerPolicy>(*json::parse(c.text))), c.expected)
                << c.text;
        }
    }
    EXPECT_EQ(json::to_text(TriggerPolicy::cooldown(30)),
              R"({"repeat":"COOLDOWN_SECONDS","cooldownSec":30})");
    // The stray cooldown of 9 is not kept, so writing the policy back gives the repeat member
    // alone.
    EXPECT_EQ(json::to_text(*json::from_text<TriggerPolicy>(R"({"repeat":"ONCE","cooldownSec":9})")),
              R"({"repeat":"ONCE"})");
}

TEST(SoundJson, FixedTextsAndCustomObject) {
    // std::pair deduces const char* for each literal whatever its length, which gives the braced
    // list a single element type.
    for (const auto& [text, sound] : {std::pair{R"("silent")", Sound::fixed(Sound::Kind::Silent)},
                                      std::pair{R"("glass")", Sound::fixed(Sound::Kind::Glass)},
                                      std::pair{R"({"custom":"Submarine"})", Sound::custom("Submarine")},
                                      std::pair{R"({"custom":""})", Sound::custom("")}}) {
        const auto r = read_both<Sound>(text);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(*r, sound);
        // Writing must restore the input exactly, including an empty custom name, which is a valid
        // value and not a missing one.
        EXPECT_EQ(json::to_text(*r), text);
    }
    // The two forms do not mix: "custom" needs the object with its name, and a fixed sound such as
    // bell is not accepted as an object key. Names are case-sensitive, and a second member in the
    // object is an error.
    for (const char* bad : {R"("custom")", R"("Bell")", R"({"custom":"a","x":1})", R"({"bell":null})",
                            R"({"custom":3})", R"({})", "3"}) {
        EXPECT_FALSE(read_both<Sound>(bad)) << bad;
    }
    // The input is six characters long with its quotes, so column 6 is where the unknown name
    // ends.
    EXPECT_EQ(
        json::from_text<Sound>(R"("Bell")").error().to_string(),
        "unknown variant `Bell`, expected one of `silent`, `default`, `bell`, `glass`, `custom` at line 1 "
        "column 6");
}

TEST(LegJson, OptionalMembersAreLeftOutAndUnknownMembersFail) {
    // The last two members are the optional ones, left empty here so that the written text must
    // not mention them.
    const ScaleInLeg leg{"s1", leaf(Comparison::Gt, opref("bar:close"), num(10)), 2.0, {}, {}};
    const std::string text = json::to_text(leg);
    EXPECT_EQ(text,
              R"({"id":"s1","condition":{"type":"GT","left":{"ref":"bar:close"},"right":{"value":10.0},)"
              R"("toleranceAbs":0.0,"tolerancePct":0.0},"qty":2.0})");
    EXPECT_EQ(read_both<ScaleInLeg>(text), leg);
    // Another spelling of the same leg: members in a different order, whole numbers without a
    // fraction, explicit nulls and no tolerances. It must equal the original, so null means absent
    // and tolerances default to 0.
    const auto with_null = read_both<ScaleInLeg>(
        R"({"qty":2,"estimatedPrice":null,"label":null,"id":"s1","condition":{"type":"GT","left":{"ref":"bar:close"},"right":{"value":10}}})");
    EXPECT_EQ(with_null, leg);

    // Legs are strict where trigger policies are lenient: an unknown member fails. The size value
    // is required even for REMAINING, an operand may not hold both a value and a reference, and a
    // leg cannot be given as an array.
    const struct {
        std::string_view text;
        std::string_view message;
    } tp_cases[] = {
        {R"({"id":"t","level":{"value":1},"sizeMode":"REMAINING"})", "missing field `sizeValue`"},
        {R"({"id":"t","level":{"value":1},"sizeMode":"percent","sizeValue":1})",
         "unknown variant `percent`, expected one of `PERCENT`, `SHARES`, `REMAINING`"},
        {R"({"id":"t","level":{"value":1},"sizeMode":"SHARES","sizeValue":1,"qty":1})",
         "unknown field `qty`, expected one of `id`, `level`, `sizeMode`, `sizeValue`, `label`"},
        {R"({"id":"t","level":{"value":1,"ref":"bar:low"},"sizeMode":"SHARES","sizeValue":1})",
         "data did not match any variant of untagged enum Operand"},
        {R"(["t",{"value":1},"SHARES",1])", "invalid type: sequence, expected struct TakeProfitLeg"},
    };
    for (const auto& c : tp_cases) {
        const auto r = read_both<TakeProfitLeg>(c.text);
        // Must stop on an unexpected success, because the next line reads the error.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
    const auto remaining = read_both<TakeProfitLeg>(
        R"({"id":"t","level":{"ref":"bar:high"},"sizeMode":"REMAINING","sizeValue":0})");
    ASSERT_TRUE(remaining);
    EXPECT_EQ(remaining->size_mode, TakeProfitSizeMode::Remaining);
    // A label alone makes two legs different.
    TakeProfitLeg labelled = *remaining;
    labelled.label = "half";
    EXPECT_NE(labelled, *remaining);
}

TEST(AccountJson, ProfileReadsAsArgumentAndWritesItsBody) {
    const auto a =
        PlanAccount::from_command(*json::parse(R"({"currency":"USD","equity":10000,"maxRiskPct":null})"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->equity, 10000.0);
    // The body has a fixed member order, equity first, although the input began with the currency.
    // The null risk limit counts as absent and is not written.
    EXPECT_EQ(a->body(), R"({"equity":10000.0,"currency":"USD"})");
    // An unknown member is reported, not dropped, so a misspelt optional name cannot go unnoticed.
    const auto extra =
        PlanAccount::from_command(*json::parse(R"({"equity":1,"currency":"USD","broker":"x"})"));
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().message,
              "unknown field `broker`, expected one of `equity`, `currency`, `maxRiskPct`");
    EXPECT_EQ(PlanAccount::from_command(*json::parse(R"({"equity":1})")).error().message,
              "missing field `currency`");
}

} // namespace plan_members
