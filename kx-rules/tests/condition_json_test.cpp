/*
 * Checks how Condition trees are written to and read from JSON. A tree goes out through to_text
 * and comes back by two routes, from_text on a string and from_value on a parsed value, and the
 * tests hold both routes to the same results and messages. Two builders produce nested input, one
 * as text and one as a value, so that the depth limit of the condition reader can be told from
 * that of the text parser. The remaining tests cover rejected shapes and a very long list.
 */
#include <string>

#include <gtest/gtest.h>

#include "kx_model/json.hpp"
#include "rules_test_support.hpp"

namespace condition_json {

using namespace rules_test;
namespace json = kx_model::json;

constexpr std::string_view kMismatch = "data did not match any variant of untagged enum Condition";

// Each group is the only child of the one outside it, so depth counts the groups around innermost:
// depth 2 gives two openings, innermost, then two closings. The text of innermost is inserted
// unchecked, which lets a caller bury a faulty leaf.
std::string nested_groups(int depth, std::string_view innermost) {
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += R"({"op":"AND","conditions":[)";
    text += innermost;
    for (int i = 0; i < depth; ++i)
        text += "]}";
    return text;
}

// Built from the leaf outwards, one OR group per turn, with no text involved. That way a depth
// beyond what the text parser accepts can still reach from_value.
json::Value nested_value(int depth) {
    json::Value v = json::Object{
        {"type", "GT"}, {"left", json::Object{{"ref", "bar:close"}}}, {"right", json::Object{{"value", 1}}}};
    for (int i = 0; i < depth; ++i)
        v = json::Object{{"op", "OR"}, {"conditions", json::Array{std::move(v)}}};
    return v;
}

TEST(ConditionJson, WritesCompactAndReadsBackInAnyOrder) {
    const Condition c = Condition::group(
        Logic::Or, {leaf(Comparison::Between, opref("indicator:SMA(20):value"), num(1), num(2.5)),
                    leaf(Comparison::Touch, opref("price:last"), num(100), {}, 0.5, 0.002)});
    const std::string text = json::to_text(c);
    // The literal fixes the member order and the number form: 1 is written as 1.0, both tolerances
    // appear even when they are 0, and upper is left out when the condition has none, as in the
    // TOUCH leaf.
    EXPECT_EQ(text,
              R"({"op":"OR","conditions":[{"type":"BETWEEN","left":{"ref":"indicator:SMA(20):value"},)"
              R"("right":{"value":1.0},"upper":{"value":2.5},"toleranceAbs":0.0,"tolerancePct":0.0},)"
              R"({"type":"TOUCH","left":{"ref":"price:last"},"right":{"value":100.0},"toleranceAbs":0.5,)"
              R"("tolerancePct":0.002}]})");
    EXPECT_EQ(json::from_text<Condition>(text), c);
    // Besides the order, this text gives whole numbers without a fraction and leaves out the zero
    // toleranceAbs of the first leaf; it must still equal the original.
    const auto reordered = json::from_text<Condition>(
        R"({"conditions":[{"tolerancePct":0.0,"upper":{"value":2.5},"right":{"value":1},"left":)"
        R"({"ref":"indicator:SMA(20):value"},"type":"BETWEEN"},{"left":{"ref":"price:last"},"type":"TOUCH",)"
        R"("right":{"value":100},"toleranceAbs":0.5,"tolerancePct":0.002}],"op":"OR"})");
    EXPECT_EQ(reordered, c);
    const auto from_value = json::from_value<Condition>(*json::parse(text));
    EXPECT_EQ(from_value, c);
    // Absent tolerances read as 0, a null upper as none.
    EXPECT_EQ(json::from_text<Condition>(
                  R"({"type":"GT","left":{"ref":"bar:low"},"right":{"value":3},"upper":null})"),
              leaf(Comparison::Gt, opref("bar:low"), num(3)));
}

TEST(ConditionJson, ShapesThatDoNotReadGiveTheUntaggedMessage) {
    const std::string_view leaf_ok = R"({"type":"GT","left":{"ref":"bar:low"},"right":{"value":3}})";
    const struct {
        const char* name;
        std::string text;
        std::string_view message;
    } cases[] = {
        {"group with type", R"({"op":"AND","conditions":[],"type":"GT"})", kMismatch},
        {"operand ref and value", R"({"type":"GT","left":{"ref":"bar:low","value":1},"right":{"value":3}})",
         kMismatch},
        {"null tolerance",
         R"({"type":"GT","left":{"ref":"bar:low"},"right":{"value":3},"toleranceAbs":null})", kMismatch},
        {"lower-case comparison", R"({"type":"gt","left":{"ref":"bar:low"},"right":{"value":3}})", kMismatch},
        {"lower-case logic", R"({"op":"and","conditions":[]})", kMismatch},
        {"bad value ref", R"({"type":"GT","left":{"ref":"bar:vwap"},"right":{"value":3}})", kMismatch},
        {"missing right", R"({"type":"GT","left":{"ref":"bar:low"}})", kMismatch},
        {"duplicate op", R"({"op":"AND","op":"OR","conditions":[]})", kMismatch},
        {"duplicate type", R"({"type":"GT","type":"LT","left":{"ref":"bar:low"},"right":{"value":3}})",
         kMismatch},
        {"unknown member", R"({"type":"GT","left":{"ref":"bar:low"},"right":{"value":3},"note":1})",
         kMismatch},
        {"deep child fault", nested_groups(5, R"({"type":"GT","left":{"ref":"x"},"right":{"value":3}})"),
         kMismatch},
        {"not an object", "[1]", kMismatch},
        {"number as text", R"({"type":"GT","left":{"ref":"bar:low"},"right":{"value":"3"}})", kMismatch},
    };
    // The plain leaf has to read first. The leaf cases below differ from it in one part, so their
    // failure can be put down to that part.
    ASSERT_TRUE(json::from_text<Condition>(leaf_ok));
    for (const auto& c : cases) {
        const auto r = json::from_text<Condition>(c.text);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
        // A parsed value keeps one of two repeated keys, so only text can show them.
        const auto v = json::parse(c.text);
        // The case name takes part in the logic here: a name that starts with "duplicate" skips
        // the value route. A new repeated-key case needs that prefix, or from_value would be
        // expected to fail on an object that no longer shows the repeat.
        if (v && std::string_view(c.name).rfind("duplicate", 0) != 0) {
            const auto rv = json::from_value<Condition>(*v);
            ASSERT_FALSE(rv) << c.name;
            EXPECT_EQ(rv.error().message, c.message) << c.name;
        }
    }
    // The enumerations alone name the texts they accept.
    EXPECT_EQ(
        json::from_text<Comparison>(R"("gt")").error().message,
        "unknown variant `gt`, expected one of `GT`, `LT`, `BETWEEN`, `CROSS_UP`, `CROSS_DOWN`, `TOUCH`");
    EXPECT_EQ(json::from_text<Logic>(R"("XOR")").error().message,
              "unknown variant `XOR`, expected one of `AND`, `OR`, `SEQUENCE`");
    // An operand alone has its own message.
    const auto op = json::from_text<Operand>(R"({"ref":"bar:low","value":1})");
    ASSERT_FALSE(op);
    EXPECT_EQ(op.error().message, "data did not match any variant of untagged enum Operand");
    // Inside an array, the text reader places the fault.
    const auto placed = json::from_text<std::vector<Condition>>("[\n{\"op\":\"XOR\",\"conditions\":[]}]");
    ASSERT_FALSE(placed);
    // Only the presence of a position is checked, not the line or column.
    EXPECT_TRUE(placed.error().has_position());
}

TEST(ConditionJson, NestingIsLimitedTo128Groups) {
    // 128 groups above the leaf is the last accepted depth, and 129 below is the first refused
    // one.
    const auto deepest = json::from_value<Condition>(nested_value(128));
    ASSERT_TRUE(deepest) << deepest.error().to_string();
    SequenceSteps steps;
    // The close of 2 is above the leaf's 1, so the result has to travel up through all 128 OR
    // groups to come out true.
    EXPECT_TRUE(deepest->evaluate(snap({{"bar:close", 2}}), {}, steps, "0", 0, 0));
    EXPECT_FALSE(deepest->validate());
    EXPECT_TRUE(deepest->valid_units());

    const auto too_deep = json::from_value<Condition>(nested_value(129));
    ASSERT_FALSE(too_deep);
    // Exceeding the depth gives the same message as a wrong shape, so a caller cannot tell the two
    // apart by the text.
    EXPECT_EQ(too_deep.error().message, kMismatch);

    // From text the JSON layer's own limit comes first; the read fails cleanly either way.
    const auto text = json::from_text<Condition>(
        nested_groups(129, R"({"type":"GT","left":{"ref":"bar:low"},"right":{"value":3}})"));
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().has_position());
    // 100,000 open brackets would exhaust the stack of a reader that recursed without a bound; the
    // call has to return an error instead.
    const auto very_deep = json::from_text<Condition>(std::string(100000, '[') + std::string(100000, ']'));
    EXPECT_FALSE(very_deep);
}

TEST(ConditionJson, LongListsReadInOnePass) {
    std::string text = R"({"op":"OR","conditions":[)";
    for (int i = 0; i < 20000; ++i)
        text += R"({"type":"GT","left":{"ref":"bar:low"},"right":{"value":3}},)";
    // The loop leaves a trailing comma after each of its 20,000 leaves, so this last leaf closes
    // the list without one and brings the count to 20,001.
    text += R"({"type":"GT","left":{"ref":"bar:low"},"right":{"value":3}}]})";
    const auto r = json::from_text<Condition>(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->as_group()->conditions.size(), 20001u);
}

} // namespace condition_json
