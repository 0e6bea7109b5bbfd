/*
 * Pins how session kinds, bands and rules are written as JSON and read back, down to the exact
 * text and error messages. Reading has two routes, straight from text and from an already parsed
 * value, and many cases go through both so that the two cannot drift apart. Kinds are the base
 * layer: bands and rules embed them, so a bad kind name inside a rule must surface with the same
 * message as a bare one. Faults that the parsed-value route is not held to are checked from text
 * alone.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx_model/json.hpp"
#include "kx_model/session.hpp"

namespace session_json_test {

namespace {

namespace json = kx_model::json;
using kx_model::SessionBand;
using kx_model::SessionKind;
using kx_model::SessionRule;

// Follows the rejected name in the message and lists the names in code order, 0 to 5. Adding or
// reordering a kind changes this text, and the `regular` row in the rule failures spells the same
// list out again.
constexpr const char* kUnknownKind =
    "expected one of `OVERNIGHT`, `PRE`, `REGULAR`, `LUNCH_BREAK`, `POST`, `CONTINUOUS`";

// The bare message of a failed read, from text and from the parsed value of the same text.
template <typename T>
std::pair<std::string, std::string> failures(const std::string& text) {
    // The expectations here do not stop the helper: gtest's ASSERT macros need a function
    // returning void, and this one returns a pair.
    const auto from_text = json::from_text<T>(text);
    EXPECT_FALSE(from_text) << text;
    const auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    // The parsed value is dereferenced without a guard, so callers must pass well-formed JSON that
    // is wrong only in shape or content.
    const auto from_value = json::from_value<T>(*value);
    EXPECT_FALSE(from_value) << text;
    // A read that wrongly succeeds yields an empty message, so the error of a successful result is
    // not touched and the caller's comparison fails as well.
    return {from_text ? "" : from_text.error().message, from_value ? "" : from_value.error().message};
}

TEST(SessionKindJson, NamesAndTheNullObjectForm) {
    // Walks the library's own name table, so a kind added there is covered here without an edit.
    for (const auto& [kind, name] : kx_model::session_kind_names) {
        const std::string text = "\"" + std::string(name) + "\"";
        EXPECT_EQ(json::to_text(kind), text);
        EXPECT_EQ(json::from_text<SessionKind>(text), kind);
        EXPECT_EQ(json::from_text<SessionKind>("{\"" + std::string(name) + "\":null}"), kind);
    }
    // The loop takes both name and kind from the table, so a swapped pair could pass it; this
    // literal ties one name to its numeric code.
    EXPECT_EQ(json::from_text<SessionKind>("\"LUNCH_BREAK\""), SessionKind{3});
}

TEST(SessionKindJson, RejectsOtherSpellingsAndTypes) {
    // Names match byte for byte: case counts, and the trailing space in `PRE ` is neither trimmed
    // nor dropped from the message.
    for (const char* name : {"lunch_break", "Pre", "pre", "PRE "}) {
        const auto [text_msg, value_msg] = failures<SessionKind>(std::string("\"") + name + "\"");
        const std::string expected = std::string("unknown variant `") + name + "`, " + kUnknownKind;
        EXPECT_EQ(text_msg, expected);
        EXPECT_EQ(value_msg, expected);
    }
    // The object form needs exactly one key with a null payload, so a payload of 1 or a second key
    // fails. Numbers are refused too, even 5, which is a valid kind code.
    for (const char* text :
         {"5", "null", "true", "[\"PRE\"]", "{\"PRE\":1}", "{\"PRE\":null,\"POST\":null}"}) {
        EXPECT_FALSE(json::from_text<SessionKind>(text)) << text;
    }
    // Leading spaces are skipped and `PRE` reads well, so the complaint is about the leftover `x`,
    // not about the name.
    const auto r = json::from_text<SessionKind>("  \"PRE\" x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "trailing characters");
}

TEST(SessionKindJson, OptionalAndListForms) {
    using Opt = std::optional<SessionKind>;
    EXPECT_EQ(json::to_text(Opt{}), "null");
    EXPECT_EQ(json::to_text(Opt{SessionKind::Post}), "\"POST\"");
    // Two layers are at work: the outer result says whether reading succeeded, the inner optional
    // whether a kind was there. Unwrapping the outer one makes sure null counts as a successful
    // read of nothing.
    EXPECT_EQ(json::from_text<Opt>("null").value(), Opt{});
    EXPECT_EQ(json::from_text<Opt>("\"OVERNIGHT\"").value(), Opt{SessionKind::Overnight});
    const std::vector<SessionKind> kinds{SessionKind::Pre, SessionKind::Regular, SessionKind::Post};
    EXPECT_EQ(json::to_text(kinds), "[\"PRE\",\"REGULAR\",\"POST\"]");
    EXPECT_EQ(json::from_text<std::vector<SessionKind>>("[\"PRE\",\"REGULAR\",\"POST\"]"), kinds);
    // One bad element fails the whole list; the good `PRE` before it is not returned.
    EXPECT_FALSE(json::from_text<std::vector<SessionKind>>("[\"PRE\",\"Regular\"]"));
}

TEST(SessionBandJson, WrittenInDeclaredOrder) {
    EXPECT_EQ(json::to_text(SessionBand{0, 1, SessionKind::Pre}),
              "{\"startIndex\":0,\"endIndex\":1,\"kind\":\"PRE\"}");
    // The second end index is 2^64 - 1, the largest 64-bit unsigned value. It must come out digit
    // for digit, which a detour through a double would break by rounding it to 2^64.
    const std::vector<SessionBand> bands{{0, 2, SessionKind::Overnight},
                                         {3, 18446744073709551615u, SessionKind::Post}};
    EXPECT_EQ(json::to_text(bands),
              "[{\"startIndex\":0,\"endIndex\":2,\"kind\":\"OVERNIGHT\"},"
              "{\"startIndex\":3,\"endIndex\":18446744073709551615,\"kind\":\"POST\"}]");
}

TEST(SessionRuleJson, ObjectAndPositionalForms) {
    const SessionRule regular{SessionKind::Regular, 570, 960};
    EXPECT_EQ(json::to_text(regular), "{\"kind\":\"REGULAR\",\"startMinute\":570,\"endMinute\":960}");
    // Members may come in any order, an unknown member is skipped along with its nested value, and
    // an array is read by position as kind, start, end. White space around tokens does not matter.
    for (const char* text :
         {"{\"kind\":\"REGULAR\",\"startMinute\":570,\"endMinute\":960}",
          "{\"endMinute\":960,\"kind\":\"REGULAR\",\"startMinute\":570}",
          "{\"lotSize\":[1,{\"x\":2}],\"endMinute\":960,\"kind\":\"REGULAR\",\"startMinute\":570}",
          "[\"REGULAR\",570,960]", " [ \"REGULAR\" , 570 , 960 ] \n"}) {
        EXPECT_EQ(json::from_text<SessionRule>(text), regular) << text;
        const auto value = json::parse(text);
        ASSERT_TRUE(value);
        EXPECT_EQ(json::from_value<SessionRule>(*value), regular) << text;
    }
    // No order between the minutes, and any 16-bit value.
    EXPECT_EQ(json::from_text<SessionRule>("[\"CONTINUOUS\",65535,0]"),
              (SessionRule{SessionKind::Continuous, 65535, 0}));
    EXPECT_EQ(json::from_text<SessionRule>("{\"kind\":\"POST\",\"startMinute\":960,\"endMinute\":1440}"),
              (SessionRule{SessionKind::Post, 960, 1440}));
}

TEST(SessionRuleJson, Failures) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Missing members are reported in declared order, so `{}` names `kind` first. Keys are
    // case-sensitive: `Kind` is passed over as unknown, which leaves `kind` missing. 65536 is one
    // past the 16-bit maximum, and 570.5 fails by type rather than by range.
    const Case cases[] = {
        {"[\"REGULAR\",570]", "invalid length 2, expected struct SessionRule with 3 elements"},
        {"[]", "invalid length 0, expected struct SessionRule with 3 elements"},
        {"{\"kind\":\"REGULAR\",\"endMinute\":960}", "missing field `startMinute`"},
        {"{}", "missing field `kind`"},
        {"{\"Kind\":\"REGULAR\",\"startMinute\":570,\"endMinute\":960}", "missing field `kind`"},
        {"{\"kind\":\"REGULAR\",\"startMinute\":65536,\"endMinute\":960}",
         "invalid value: integer `65536`, expected u16"},
        {"{\"kind\":\"REGULAR\",\"startMinute\":-1,\"endMinute\":960}",
         "invalid value: integer `-1`, expected u16"},
        {"{\"kind\":\"REGULAR\",\"startMinute\":570.5,\"endMinute\":960}",
         "invalid type: floating point `570.5`, expected u16"},
        {"{\"kind\":\"regular\",\"startMinute\":570,\"endMinute\":960}",
         "unknown variant `regular`, expected one of `OVERNIGHT`, `PRE`, `REGULAR`, `LUNCH_BREAK`, `POST`, "
         "`CONTINUOUS`"},
        {"\"REGULAR\"", "invalid type: string \"REGULAR\", expected struct SessionRule"},
    };
    // One expected message serves both routes, so a row belongs in this table only if text and
    // parsed value fail in the same words.
    for (const Case& c : cases) {
        const auto [text_msg, value_msg] = failures<SessionRule>(c.text);
        EXPECT_EQ(text_msg, c.message) << c.text;
        EXPECT_EQ(value_msg, c.message) << c.text;
    }
    // Text-only faults: a repeated key and an array longer than the record.
    const auto dup = json::from_text<SessionRule>(
        "{\"kind\":\"PRE\",\"startMinute\":1,\"startMinute\":2,\"endMinute\":3}");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "duplicate field `startMinute`");
    // The first three elements fill the record and the fourth is reported as leftover text. An
    // array that is too short gives an invalid length instead, as in the table above.
    const auto longer = json::from_text<SessionRule>("[\"PRE\",1,2,3]");
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error().message, "trailing characters");
}

} // namespace

} // namespace session_json_test
