// Reader messages, categories and places, from text and from parsed values.

#include <charconv>
#include <random>

#include <gtest/gtest.h>

#include "kx_model/json.hpp"

namespace json = kx_model::json;

namespace {

struct Probe {
    std::int64_t a = 0;
    double b = 0;
    std::optional<std::string> c;
    friend bool operator==(const Probe&, const Probe&) = default;
};

inline constexpr json::Member<Probe> probe_members[] = {
    json::field<&Probe::a>("a"),
    json::field<&Probe::b>("b"),
    json::field<&Probe::c>("c").positional_default_ok(),
};
inline constexpr json::RecordDesc<Probe> probe_desc{"Probe", probe_members};

enum class Tri : std::uint8_t { One, Two, Three };
inline constexpr std::pair<Tri, std::string_view> tri_names[] = {
    {Tri::One, "ONE"}, {Tri::Two, "TWO"}, {Tri::Three, "THREE"}};
enum class Duo : std::uint8_t { Left, Right };
inline constexpr std::pair<Duo, std::string_view> duo_names[] = {{Duo::Left, "Left"}, {Duo::Right, "Right"}};
enum class Solo : std::uint8_t { Only };
inline constexpr std::pair<Solo, std::string_view> solo_names[] = {{Solo::Only, "Only"}};

// A type with a text form: "ID-<digits>".
struct Tag {
    std::string text;
    friend bool operator==(const Tag&, const Tag&) = default;
    friend bool operator<(const Tag& a, const Tag& b) { return a.text < b.text; }
};
tl::expected<Tag, std::string> parse_tag(std::string_view s) {
    if (s.size() < 4 || s.substr(0, 3) != "ID-")
        return tl::unexpected("invalid tag '" + std::string(s) + "'");
    return Tag{std::string(s)};
}
std::string format_tag(const Tag& t) {
    return t.text;
}

struct Tagged {
    Tag id;
    std::int64_t n = 0;
};
inline constexpr json::Member<Tagged> tagged_members[] = {
    json::field<&Tagged::id>("id"),
    json::field<&Tagged::n>("n").optional(),
};
inline constexpr json::RecordDesc<Tagged> tagged_desc{"Tagged", tagged_members};

struct Holder {
    Probe inner;
    std::vector<Tri> tris;
    json::Value extra;
};
inline constexpr json::Member<Holder> holder_members[] = {
    json::field<&Holder::inner>("inner"),
    json::field<&Holder::tris>("tris").optional(),
    json::field<&Holder::extra>("extra").optional(),
};
inline constexpr json::RecordDesc<Holder> holder_desc{"Holder", holder_members};

} // namespace

template <>
struct json::Codec<Probe> : json::RecordCodec<Probe, probe_desc> {};
template <>
struct json::Codec<Tri> : json::EnumCodec<Tri, tri_names> {};
template <>
struct json::Codec<Duo> : json::EnumCodec<Duo, duo_names> {};
template <>
struct json::Codec<Solo> : json::EnumCodec<Solo, solo_names> {};
template <>
struct json::Codec<Tag> : json::TextFormCodec<Tag, parse_tag, format_tag> {};
template <>
struct json::Codec<Tagged> : json::RecordCodec<Tagged, tagged_desc> {};
template <>
struct json::Codec<Holder> : json::RecordCodec<Holder, holder_desc> {};

namespace {

using json::Category;

struct Case {
    std::string text;
    std::string message;
    Category category;
};

template <class T>
void expect_text_error(const Case& c) {
    auto r = json::from_text<T>(c.text);
    ASSERT_FALSE(r) << "accepted: " << c.text;
    EXPECT_EQ(r.error().to_string(), c.message) << "input: " << c.text;
    EXPECT_EQ(r.error().category, c.category) << "input: " << c.text;
}

TEST(JsonReader, SyntaxMessagesAndPlaces) {
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0", Category::Eof},
        {"   ", "EOF while parsing a value at line 1 column 3", Category::Eof},
        {"[1,2", "EOF while parsing a list at line 1 column 4", Category::Eof},
        {"[1,2,", "EOF while parsing a value at line 1 column 5", Category::Eof},
        {"[1,]", "trailing comma at line 1 column 4", Category::Syntax},
        {"[1 2]", "expected `,` or `]` at line 1 column 4", Category::Syntax},
        {R"({"a":1,})", "trailing comma at line 1 column 8", Category::Syntax},
        {R"({"a" 1})", "expected `:` at line 1 column 6", Category::Syntax},
        {R"({1:2})", "key must be a string at line 1 column 2", Category::Syntax},
        {R"({"a":1)", "EOF while parsing an object at line 1 column 6", Category::Eof},
        {R"({"a")", "EOF while parsing an object at line 1 column 4", Category::Eof},
        {R"({"a":)", "EOF while parsing a value at line 1 column 5", Category::Eof},
        {R"({"a":1,)", "EOF while parsing a value at line 1 column 7", Category::Eof},
        {"{", "EOF while parsing an object at line 1 column 1", Category::Eof},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8", Category::Syntax},
        {R"("abc)", "EOF while parsing a string at line 1 column 4", Category::Eof},
        {"nul", "EOF while parsing a value at line 1 column 3", Category::Eof},
        {"nulx", "expected ident at line 1 column 4", Category::Syntax},
        {"trUe", "expected ident at line 1 column 3", Category::Syntax},
        {"x", "expected value at line 1 column 1", Category::Syntax},
        {"]", "expected value at line 1 column 1", Category::Syntax},
        {"1 2", "trailing characters at line 1 column 3", Category::Syntax},
        {"{} {}", "trailing characters at line 1 column 4", Category::Syntax},
        {"01", "invalid number at line 1 column 2", Category::Syntax},
        {"-", "EOF while parsing a value at line 1 column 1", Category::Eof},
        {"-a", "invalid number at line 1 column 2", Category::Syntax},
        {"1.", "EOF while parsing a value at line 1 column 2", Category::Eof},
        {"1.e5", "invalid number at line 1 column 3", Category::Syntax},
        {"1e", "EOF while parsing a value at line 1 column 2", Category::Eof},
        {"1e+", "EOF while parsing a value at line 1 column 3", Category::Eof},
        {"1ex", "invalid number at line 1 column 3", Category::Syntax},
        {"1e400", "number out of range at line 1 column 5", Category::Syntax},
        {"-1.5e400", "number out of range at line 1 column 8", Category::Syntax},
        {"1e99999999999", "number out of range at line 1 column 12", Category::Syntax},
        {R"("\x")", "invalid escape at line 1 column 3", Category::Syntax},
        {R"("\u12")", "EOF while parsing a string at line 1 column 6", Category::Eof},
        {R"("\u12G4")", "invalid escape at line 1 column 7", Category::Syntax},
        {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7", Category::Syntax},
        {R"("\uD800")", "unexpected end of hex escape at line 1 column 8", Category::Syntax},
        {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9", Category::Syntax},
        {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13", Category::Syntax},
        {R"("\uD800)", "EOF while parsing a string at line 1 column 7", Category::Eof},
        {"\"\\", "EOF while parsing a string at line 1 column 2", Category::Eof},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3",
         Category::Syntax},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0",
         Category::Syntax},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3", Category::Syntax},
        {"\"\xc3\"", "invalid unicode code point at line 1 column 3", Category::Syntax},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5", Category::Syntax},
        {"{\n  \"a\": x\n}", "expected value at line 2 column 8", Category::Syntax},
        {"[\r\n1,\r\n2 3]", "expected `,` or `]` at line 3 column 3", Category::Syntax},
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1", Category::Syntax},
    };
    for (const auto& c : cases)
        expect_text_error<json::Value>(c);
}

TEST(JsonReader, NestingIsLimitedTo127Levels) {
    const std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(json::parse(ok));
    expect_text_error<json::Value>(
        {std::string(128, '['), "recursion limit exceeded at line 1 column 128", Category::Syntax});
    expect_text_error<json::Value>(
        {std::string(100000, '{'), "key must be a string at line 1 column 2", Category::Syntax});
    std::string objs;
    for (int i = 0; i < 200; ++i)
        objs += R"({"a":)";
    expect_text_error<json::Value>({objs, "recursion limit exceeded at line 1 column 636", Category::Syntax});
    // Records and lists count too; a list of records nested in records:
    std::string deep;
    for (int i = 0; i < 64; ++i)
        deep += R"({"inner":{"a":1,"b":2},"extra":[)";
    expect_text_error<Holder>({deep, "recursion limit exceeded at line 1 column 2026", Category::Syntax});
}

TEST(JsonReader, SkippedMembersKeepTheNestingLimit) {
    // A member under an unknown key reads the same way as when the whole text is parsed first:
    // 127 levels in all are fine, a 128th fails, and deep input fails cleanly without recursing.
    const auto nested = [](int levels, char open) {
        std::string inner = open == '[' ? std::string(static_cast<std::size_t>(levels), '[') : "";
        std::string tail = open == '[' ? std::string(static_cast<std::size_t>(levels), ']') : "";
        if (open == '{') {
            for (int i = 0; i < levels; ++i)
                inner += R"({"k":)";
            inner += "1";
            tail = std::string(static_cast<std::size_t>(levels), '}');
        }
        return R"({"z":)" + inner + tail + R"(,"a":1,"b":2})";
    };
    for (const char open : {'[', '{'}) {
        for (const int levels : {126, 127, 50000}) {
            const std::string text = nested(levels, open);
            const auto direct = json::from_text<Probe>(text);
            const auto parsed = json::parse(text);
            ASSERT_EQ(direct.has_value(), parsed.has_value()) << open << levels;
            if (levels == 126) {
                ASSERT_TRUE(direct) << direct.error().to_string();
                EXPECT_EQ(direct->a, 1);
                continue;
            }
            // The outer object is the first level, so the 127th bracket inside opens the 128th.
            const std::size_t column = open == '[' ? 5 + 127 : 5 + 126 * 5 + 1;
            const std::string message = fmt::format("recursion limit exceeded at line 1 column {}", column);
            EXPECT_EQ(direct.error().to_string(), message) << open << levels;
            EXPECT_EQ(parsed.error().to_string(), message) << open << levels;
        }
    }
    // An unbalanced flood of brackets: the same clean failure.
    expect_text_error<Probe>({R"({"z":)" + std::string(100000, '['),
                              "recursion limit exceeded at line 1 column 132", Category::Syntax});

    // Whatever the skipped member holds, it must still be well-formed.
    const std::vector<Case> cases = {
        {R"({"z":[1,],"a":1,"b":2})", "expected value at line 1 column 9", Category::Syntax},
        {R"({"z":{"k":1,},"a":1,"b":2})", "key must be a string at line 1 column 13", Category::Syntax},
        {R"({"z":[1 2],"a":1,"b":2})", "expected `,` or `]` at line 1 column 9", Category::Syntax},
        {R"({"z":{"k" 1},"a":1,"b":2})", "expected `:` at line 1 column 11", Category::Syntax},
        {R"({"z":"\q","a":1,"b":2})", "invalid escape at line 1 column 8", Category::Syntax},
        {R"({"z":-,"a":1,"b":2})", "invalid number at line 1 column 7", Category::Syntax},
        {R"({"z":1.,"a":1,"b":2})", "invalid number at line 1 column 8", Category::Syntax},
        {R"({"z":{"k":1)", "EOF while parsing an object at line 1 column 11", Category::Eof},
        {R"({"z":)", "EOF while parsing a value at line 1 column 5", Category::Eof},
    };
    for (const auto& c : cases)
        expect_text_error<Probe>(c);
    // Out-of-range numbers are not examined in skipped members.
    EXPECT_TRUE(json::from_text<Probe>(R"({"z":1e999,"a":1,"b":2})"));
}

TEST(JsonReader, RecordFaultsFromText) {
    const std::vector<Case> cases = {
        {R"({"a":1})", "missing field `b` at line 1 column 7", Category::Data},
        {R"({})", "missing field `a` at line 1 column 2", Category::Data},
        {R"({"b":1} )", "missing field `a` at line 1 column 7", Category::Data},
        {R"({"a":1,"a":2,"b":1})", "duplicate field `a` at line 1 column 10", Category::Data},
        {R"({"a":1,"b":1,"c":"x","c":null})", "duplicate field `c` at line 1 column 24", Category::Data},
        {R"({"a":1.5,"b":1})", "invalid type: floating point `1.5`, expected i64 at line 1 column 8",
         Category::Data},
        {R"({"a":1e2,"b":1})", "invalid type: floating point `100.0`, expected i64 at line 1 column 8",
         Category::Data},
        {R"({"a":"x","b":1})", "invalid type: string \"x\", expected i64 at line 1 column 8", Category::Data},
        {R"({"a":null,"b":1})", "invalid type: null, expected i64 at line 1 column 9", Category::Data},
        {R"({"a":true,"b":1})", "invalid type: boolean `true`, expected i64 at line 1 column 9",
         Category::Data},
        {R"({"a":[1],"b":1})", "invalid type: sequence, expected i64 at line 1 column 5", Category::Data},
        {R"({"a": {},"b":1})", "invalid type: map, expected i64 at line 1 column 6", Category::Data},
        {R"({"a":1,"b":null})", "invalid type: null, expected f64 at line 1 column 15", Category::Data},
        {R"({"a":1,"b":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 14",
         Category::Data},
        {R"({"a":1,"b":2,"c":5})", "invalid type: integer `5`, expected a string at line 1 column 18",
         Category::Data},
        {R"({"a":18446744073709551616,"b":1})",
         "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 25",
         Category::Data},
        {R"({"a":9223372036854775808,"b":1})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 24", Category::Data},
        {R"({"a":-9223372036854775809,"b":1})",
         "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 25",
         Category::Data},
        {R"({"a":-0,"b":1})", "invalid type: floating point `-0.0`, expected i64 at line 1 column 7",
         Category::Data},
        {"5", "invalid type: integer `5`, expected struct Probe at line 1 column 1", Category::Data},
        {R"("x")", "invalid type: string \"x\", expected struct Probe at line 1 column 3", Category::Data},
        {"null", "invalid type: null, expected struct Probe at line 1 column 4", Category::Data},
        {"[1]", "invalid length 1, expected struct Probe with 3 elements at line 1 column 3", Category::Data},
        {"[]", "invalid length 0, expected struct Probe with 3 elements at line 1 column 2", Category::Data},
        {R"([1,2.5,"x",4])", "trailing characters at line 1 column 12", Category::Syntax},
        {R"([1,2.5,"x",])", "trailing comma at line 1 column 12", Category::Syntax},
        {R"([1,2.5,"x" 4])", "trailing characters at line 1 column 12", Category::Syntax},
        {R"({"a":1,"b":2} x)", "trailing characters at line 1 column 15", Category::Syntax},
        {R"({"inner":{"a":1},"tris":[]})", "missing field `b` at line 1 column 16", Category::Data},
        {R"({"inner":[1,2],"tris":["ONE","FOUR"]})",
         "unknown variant `FOUR`, expected one of `ONE`, `TWO`, `THREE` at line 1 column 35", Category::Data},
        {R"({"tris":[]})", "missing field `inner` at line 1 column 11", Category::Data},
        {R"({"inner":{"a":1,"b":2},"extra":[)" + std::string(126, '['),
         "recursion limit exceeded at line 1 column 158", Category::Syntax},
    };
    for (const auto& c : cases) {
        if (c.text.find("inner") != std::string::npos || c.text.find("tris") != std::string::npos) {
            expect_text_error<Holder>(c);
        } else {
            expect_text_error<Probe>(c);
        }
    }
}

TEST(JsonReader, RecordFaultsFromParsedValue) {
    struct VCase {
        std::string text;
        std::string message;
    };
    const std::vector<VCase> cases = {
        {R"({"a":1})", "missing field `b`"},
        {R"({"a":1.5,"b":1})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"a":-1e0,"b":1})", "invalid type: floating point `-1.0`, expected i64"},
        {R"({"a":9223372036854775808,"b":1})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"a":1,"b":"x"})", "invalid type: string \"x\", expected f64"},
        {R"({"a":1,"b":2,"c":[]})", "invalid type: sequence, expected a string"},
        {"[1]", "invalid length 1, expected struct Probe with 3 elements"},
        {R"([1,2.5,"x",4])", "invalid length 4, expected fewer elements in array"},
        {"true", "invalid type: boolean `true`, expected struct Probe"},
        {R"({"a":1,"b":2,"c":"\u0007\"\\\n\t"})",
         "invalid type: string \"\\u{7}\\\"\\\\\\n\\t\", expected a string"},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.text);
        ASSERT_TRUE(v) << c.text;
        auto r = c.text.find("\"c\":\"") != std::string::npos
                     ? json::from_value<Holder>(*v).map([](auto&&) { return Probe{}; })
                     : json::from_value<Probe>(*v);
        if (c.text.find("\"c\":\"") != std::string::npos) {
            // The string case is checked through the type message of a struct expected elsewhere.
            auto e = json::from_value<std::int64_t>(v->as_object()[2].second);
            ASSERT_FALSE(e);
            EXPECT_EQ(e.error().to_string(), "invalid type: string \"\\u{7}\\\"\\\\\\n\\t\", expected i64");
            continue;
        }
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().to_string(), c.message) << c.text;
        EXPECT_EQ(r.error().category, Category::Data);
        EXPECT_FALSE(r.error().has_position());
    }
}

TEST(JsonReader, DuplicateKeysFromTextAndFromParsedValue) {
    const std::string text = R"({"a":1,"b":2,"a":3})";
    // Text: a repeated member is a fault.
    auto t = json::from_text<Probe>(text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().to_string(), "duplicate field `a` at line 1 column 16");
    // A parsed value has kept only the last value.
    auto v = json::parse(text);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->as_object().size(), 2u);
    EXPECT_EQ(v->as_object()[0].first, "a");
    EXPECT_EQ(v->find("a")->as_uint(), 3u);
    auto r = json::from_value<Probe>(*v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->a, 3);
    // A value read keeping duplicates still reports them.
    json::TextReader reader(text);
    const json::Value kept = reader.read_value(true);
    EXPECT_EQ(kept.as_object().size(), 3u);
    auto d = json::from_value<Probe>(kept);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().to_string(), "duplicate field `a`");
    // Maps keep the last value of a repeated key, from text too.
    auto m = json::from_text<std::map<std::string, int>>(R"({"k":1,"k":2})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at("k"), 2);
}

TEST(JsonReader, PositionalForm) {
    auto r = json::from_text<Probe>(R"([1,2.5])");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Probe{1, 2.5, std::nullopt}));
    r = json::from_text<Probe>(R"([1,2.5,null])");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->c);
    r = json::from_text<Probe>(R"( [ 1 , 2.5 , "x" ] )");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->c, "x");
    auto v = json::parse(R"([1,2.5,"x"])");
    auto rv = json::from_value<Probe>(*v);
    ASSERT_TRUE(rv);
    EXPECT_EQ(rv->c, "x");
    // A null at a position that does not take null fails like the object form.
    auto n = json::from_text<Probe>(R"([null,2])");
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().to_string(), "invalid type: null, expected i64 at line 1 column 5");
}

TEST(JsonReader, OptionalMembersMissingOrNull) {
    auto a = json::from_text<Probe>(R"({"a":1,"b":2})");
    auto b = json::from_text<Probe>(R"({"a":1,"b":2,"c":null})");
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->c);
    EXPECT_FALSE(b->c);
    // Keys match exactly, case included; other spellings are unknown keys.
    auto c = json::from_text<Probe>(R"({"A":1,"a":1,"b":2,"C":"x"})");
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->c);
    // Escaped keys match their text.
    auto d = json::from_text<Probe>(R"({"\u0061":1,"b":2})");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->a, 1);
}

TEST(JsonReader, IntegerWidthsAndSignedness) {
    struct ICase {
        std::string text;
        std::string message; // empty: accepted
    };
    auto check = [](auto tag, const std::vector<ICase>& cases) {
        using I = decltype(tag);
        for (const auto& c : cases) {
            auto r = json::from_text<I>(c.text);
            if (c.message.empty()) {
                EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error().to_string());
            } else {
                ASSERT_FALSE(r) << c.text;
                EXPECT_EQ(r.error().to_string(), c.message);
            }
            auto v = json::parse(c.text);
            if (!v)
                continue;
            auto rv = json::from_value<I>(*v);
            EXPECT_EQ(bool(rv), c.message.empty()) << c.text;
        }
    };
    check(std::uint32_t{},
          {{"0", ""},
           {"4294967295", ""},
           {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
           {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
           {"1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 3"}});
    check(std::int32_t{},
          {{"-2147483648", ""},
           {"2147483647", ""},
           {"-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
           {"2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10"}});
    check(std::uint8_t{},
          {{"255", ""}, {"256", "invalid value: integer `256`, expected u8 at line 1 column 3"}});
    check(std::int64_t{}, {{"-9223372036854775808", ""}, {"9223372036854775807", ""}});
    check(std::uint64_t{},
          {{"18446744073709551615", ""},
           {"18446744073709551616",
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"}});
    EXPECT_EQ(*json::from_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(*json::from_text<std::uint64_t>("18446744073709551615"), UINT64_MAX);
}

TEST(JsonReader, FloatsTakeAnyNumber) {
    EXPECT_EQ(*json::from_text<double>("12"), 12.0);
    EXPECT_EQ(*json::from_text<double>("-0"), 0.0);
    EXPECT_TRUE(std::signbit(*json::from_text<double>("-0")));
    EXPECT_EQ(*json::from_text<double>("18446744073709551616"), 18446744073709551616.0);
    EXPECT_EQ(*json::from_text<double>("-9223372036854775808"), -9223372036854775808.0);
    EXPECT_EQ(*json::from_text<double>("1.7976931348623157e308"), 1.7976931348623157e308);
    EXPECT_EQ(*json::from_text<double>("1e-400"), 0.0);
    EXPECT_TRUE(std::signbit(*json::from_text<double>("-1e-400")));
    EXPECT_EQ(*json::from_text<double>("0e99999999999"), 0.0);
    EXPECT_EQ(*json::from_text<double>("5e-324"), 5e-324);
    EXPECT_EQ(*json::from_text<double>("0.1"), 0.1);
    EXPECT_EQ(*json::from_text<double>("123456789012345678901234567890"), 123456789012345678901234567890.0);
    EXPECT_EQ(*json::from_text<double>("2.2250738585072011e-308"), 2.2250738585072011e-308);
    EXPECT_EQ(json::from_text<double>("1.8e308").error().to_string(),
              "number out of range at line 1 column 7");
    EXPECT_EQ(json::from_text<double>("null").error().to_string(),
              "invalid type: null, expected f64 at line 1 column 4");
    // 32-bit floats narrow to the nearest float.
    EXPECT_EQ(*json::from_text<float>("1.2"), 1.2f);
    EXPECT_EQ(*json::from_text<float>("16777217"), 16777216.0f);
    EXPECT_EQ(*json::from_text<float>("0.1"), 0.1f);
    EXPECT_EQ(json::from_text<float>(R"("1")").error().to_string(),
              "invalid type: string \"1\", expected f32 at line 1 column 3");
    auto v = json::parse("[1,-2,3.5]");
    auto fv = json::from_value<std::vector<float>>(*v);
    ASSERT_TRUE(fv);
    EXPECT_EQ(*fv, (std::vector<float>{1.0f, -2.0f, 3.5f}));
}

TEST(JsonReader, FloatsBeyondThe32BitRangeAreRefused) {
    // Such a number would narrow to an infinity, be written as null and never read back.
    const std::string_view accepted[] = {"3.4028235e38", "-3.4028235e38", "3.4028234663852886e38", "1e-50"};
    for (const std::string_view text : accepted) {
        const auto f = json::from_text<float>(text);
        ASSERT_TRUE(f) << text << ": " << f.error().to_string();
        EXPECT_TRUE(std::isfinite(*f)) << text;
        EXPECT_EQ(json::from_text<float>(json::to_text(*f)), *f) << text;
    }
    struct Refused {
        std::string_view text;
        std::string message; // from text, with its place
        std::string value_message;
    };
    const Refused refused[] = {
        {"3.5e38", "invalid value: floating point `3.5e38`, expected f32 at line 1 column 6",
         "invalid value: floating point `3.5e38`, expected f32"},
        {"-1e39", "invalid value: floating point `-1e39`, expected f32 at line 1 column 5",
         "invalid value: floating point `-1e39`, expected f32"},
        {"340282366920938463463374607431768211456",
         "invalid value: floating point `3.402823669209385e38`, expected f32 at line 1 column 39",
         "invalid value: floating point `3.402823669209385e38`, expected f32"},
        {"[1.5,1e300]", "invalid value: floating point `1e300`, expected f32 at line 1 column 10",
         "invalid value: floating point `1e300`, expected f32"},
    };
    for (const Refused& r : refused) {
        const auto value = json::parse(r.text).value();
        if (r.text.starts_with('[')) {
            EXPECT_EQ(json::from_text<std::vector<float>>(r.text).error().to_string(), r.message);
            EXPECT_EQ(json::from_value<std::vector<float>>(value).error().to_string(), r.value_message);
        } else {
            EXPECT_EQ(json::from_text<float>(r.text).error().to_string(), r.message);
            EXPECT_EQ(json::from_value<float>(value).error().to_string(), r.value_message);
        }
    }
}

TEST(JsonReader, Enumerations) {
    EXPECT_EQ(*json::from_text<Tri>(R"("TWO")"), Tri::Two);
    EXPECT_EQ(*json::from_text<Tri>(R"({"THREE":null})"), Tri::Three);
    EXPECT_EQ(*json::from_text<Tri>(R"( { "ONE" : null } )"), Tri::One);
    const std::vector<Case> cases = {
        {R"("two")", "unknown variant `two`, expected one of `ONE`, `TWO`, `THREE` at line 1 column 5",
         Category::Data},
        {"5", "expected value at line 1 column 1", Category::Syntax},
        {"null", "expected value at line 1 column 1", Category::Syntax},
        {R"({"TWO":1})", "invalid type: integer `1`, expected unit at line 1 column 8", Category::Data},
        {R"({})", "expected value at line 1 column 2", Category::Syntax},
        {R"({"TWO":null,"ONE":null})", "expected value at line 1 column 11", Category::Syntax},
        {R"({"TWO":null)", "EOF while parsing an object at line 1 column 11", Category::Eof},
        {R"({5:null})", "invalid type: integer `5`, expected variant identifier at line 1 column 2",
         Category::Data},
        {R"({"TWO" null})", "expected `:` at line 1 column 8", Category::Syntax},
    };
    for (const auto& c : cases)
        expect_text_error<Tri>(c);
    EXPECT_EQ(json::from_text<Duo>(R"("Up")").error().message,
              "unknown variant `Up`, expected `Left` or `Right`");
    EXPECT_EQ(json::from_text<Solo>(R"("Up")").error().message, "unknown variant `Up`, expected `Only`");

    struct VCase {
        std::string text;
        std::string message;
    };
    for (const VCase& c : std::vector<VCase>{
             {"5", "invalid type: integer `5`, expected string or map"},
             {"{}", "invalid value: map, expected map with a single key"},
             {R"({"ONE":null,"TWO":null})", "invalid value: map, expected map with a single key"},
             {R"({"ONE":true})", "invalid type: boolean `true`, expected unit"},
             {R"({"SIX":null})", "unknown variant `SIX`, expected one of `ONE`, `TWO`, `THREE`"},
         }) {
        auto r = json::from_value<Tri>(*json::parse(c.text));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(*json::from_value<Tri>(*json::parse(R"({"TWO":null})")), Tri::Two);
    EXPECT_EQ(json::to_text(Tri::Three), R"("THREE")");
}

TEST(JsonReader, TextFormTypes) {
    auto ok = json::from_text<Tagged>(R"({"id":"ID-7","n":2})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->id.text, "ID-7");
    // The parser's text is the message; the enclosing object places it.
    const std::vector<Case> cases = {
        {R"({"id":"bad"})", "invalid tag 'bad' at line 1 column 12", Category::Data},
        {R"({"id":"bad" , "n":1})", "invalid tag 'bad' at line 1 column 12", Category::Data},
        {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7", Category::Data},
    };
    for (const auto& c : cases)
        expect_text_error<Tagged>(c);
    expect_text_error<std::vector<Tag>>(
        {R"(["ID-1","bad", "ID-2"])", "invalid tag 'bad' at line 1 column 15", Category::Data});
    expect_text_error<std::vector<Tag>>(
        {R"(["ID-1","bad"])", "invalid tag 'bad' at line 1 column 14", Category::Data});
    auto v = json::from_value<Tagged>(*json::parse(R"({"id":"nope"})"));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().to_string(), "invalid tag 'nope'");

    // Keys of a map with a text form.
    auto m = json::from_text<std::map<Tag, double>>(R"({"ID-1":1.5,"ID-2":2})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at(Tag{"ID-2"}), 2.0);
    EXPECT_EQ(json::to_text(*m), R"({"ID-1":1.5,"ID-2":2.0})");
    expect_text_error<std::map<Tag, double>>(
        {R"({"ID-1":1.5,"x":2})", "invalid tag 'x' at line 1 column 16", Category::Data});
}

TEST(JsonReader, FailsAsAWhole) {
    // A failing member fails every record and list that holds it.
    auto r = json::from_text<std::vector<Probe>>(R"([{"a":1,"b":2},{"a":1,"b":"x"}])");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid type: string \"x\", expected f64 at line 1 column 29");
    auto v = json::from_text<std::vector<Probe>>(R"({"a":1})");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().to_string(), "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(JsonReader, StringsAreUtf8) {
    auto s = json::from_text<std::string>(R"("a\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\ é")");
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, "a\xc3\xa9\xf0\x9f\x98\x80/\b\f\n\r\t\"\\ \xc3\xa9");
    EXPECT_EQ(*json::from_text<std::string>(R"("\u0000")"), std::string(1, '\0'));
    EXPECT_EQ(*json::from_text<std::string>("\"\xf4\x8f\xbf\xbf\""), "\xf4\x8f\xbf\xbf");
    EXPECT_FALSE(json::from_text<std::string>("\"\xf4\x90\x80\x80\""));
    EXPECT_FALSE(json::from_text<std::string>("\"\xc0\xaf\""));
}

} // namespace

namespace {

struct Strict {
    std::int64_t a = 0;
    std::int64_t b = 0;
};
inline constexpr json::Member<Strict> strict_members[] = {json::field<&Strict::a>("a"),
                                                          json::field<&Strict::b>("b").optional()};
inline constexpr json::RecordDesc<Strict> strict_desc{"Strict", strict_members, true, true};

// A record that names its variant in "type".
struct Circle {
    double r = 0;
};
struct Square {
    double side = 0;
};
struct Figure {
    std::variant<Circle, Square> v;
};
inline constexpr json::Member<Circle> circle_members[] = {json::field<&Circle::r>("r")};
inline constexpr json::RecordDesc<Circle> circle_desc{"Circle", circle_members};
inline constexpr json::Member<Square> square_members[] = {json::field<&Square::side>("side")};
inline constexpr json::RecordDesc<Square> square_desc{"Square", square_members};

} // namespace

template <>
struct json::Codec<Strict> : json::RecordCodec<Strict, strict_desc> {};
template <>
struct json::Codec<Circle> : json::RecordCodec<Circle, circle_desc> {};
template <>
struct json::Codec<Square> : json::RecordCodec<Square, square_desc> {};
template <>
struct json::Codec<Figure> {
    template <class Src>
    static void read(Src& s, Figure& out) {
        json::read_buffered(s, [&](json::ValueReader& r) {
            const json::Value& v = r.current();
            if (!v.is_object())
                r.fail(json::invalid_type_message(v.unexpected(), "internally tagged enum Figure"));
            const json::Value* tag = v.find("type");
            if (!tag)
                r.fail("missing field `type`");
            static constexpr std::string_view names[] = {"Circle", "Square"};
            json::ValueReader tr(*tag);
            if (tr.read_variant(names) == 0) {
                Circle c;
                json::Codec<Circle>::read(r, c);
                out.v = c;
            } else {
                Square q;
                json::Codec<Square>::read(r, q);
                out.v = q;
            }
        });
    }
};

namespace {

TEST(JsonReader, UnknownKeysCanBeDenied) {
    EXPECT_TRUE(json::from_text<Strict>(R"({"a":1,"b":2})"));
    auto r = json::from_text<Strict>(R"({"a":1,"c" :2})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "unknown field `c`, expected `a` or `b` at line 1 column 11");
    auto v = json::from_value<Strict>(*json::parse(R"({"x":1})"));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().to_string(), "unknown field `x`, expected `a` or `b`");
}

TEST(JsonReader, BufferedVariantsByTag) {
    auto c = json::from_text<Figure>(R"({"r":2.5,"type":"Circle"})");
    ASSERT_TRUE(c);
    EXPECT_EQ(std::get<Circle>(c->v).r, 2.5);
    auto q = json::from_value<Figure>(*json::parse(R"({"type":"Square","side":3})"));
    ASSERT_TRUE(q);
    EXPECT_EQ(std::get<Square>(q->v).side, 3.0);

    // From text at the root, faults inside the buffered value have no place...
    const std::vector<std::pair<std::string, std::string>> root = {
        {R"({"type":"Circle","r":1,"r":2})", "duplicate field `r`"},
        {R"({"r":1})", "missing field `type`"},
        {R"({"type":"Oval"})", "unknown variant `Oval`, expected `Circle` or `Square`"},
        {R"(5)", "invalid type: integer `5`, expected internally tagged enum Figure"},
    };
    for (const auto& [text, message] : root) {
        auto r = json::from_text<Figure>(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().to_string(), message);
    }
    // ...syntax faults keep theirs, and a holding list places the others.
    EXPECT_EQ(json::from_text<Figure>(R"({"type":"Circle",)").error().to_string(),
              "EOF while parsing a value at line 1 column 17");
    EXPECT_EQ(json::from_text<std::vector<Figure>>(R"([{"type":"Circle"}])").error().to_string(),
              "missing field `r` at line 1 column 19");
    // A text-form value at the root has no place either.
    EXPECT_EQ(json::from_text<Tag>(R"( "bad" )").error().to_string(), "invalid tag 'bad'");
}

} // namespace

namespace {

struct Pair {
    double a = 0;
    std::int64_t b = 0;
};

} // namespace

template <>
struct json::Codec<Pair> {
    template <class Src>
    static void read(Src& s, Pair& out) {
        json::read_tuple(
            s, "a tuple of size 2", [&] { json::Codec<double>::read(s, out.a); },
            [&] { json::Codec<std::int64_t>::read(s, out.b); });
    }
};

namespace {

TEST(JsonReader, Tuples) {
    auto p = json::from_text<Pair>("[1.5,2]");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->a, 1.5);
    EXPECT_EQ(p->b, 2);
    EXPECT_EQ(json::from_text<Pair>("[1.5]").error().to_string(),
              "invalid length 1, expected a tuple of size 2 at line 1 column 5");
    EXPECT_EQ(json::from_text<Pair>("[1.5,2,3]").error().to_string(),
              "trailing characters at line 1 column 8");
    EXPECT_EQ(json::from_text<Pair>("{}").error().to_string(),
              "invalid type: map, expected a tuple of size 2 at line 1 column 0");
    EXPECT_EQ(json::from_value<Pair>(*json::parse("[1.5,2,3]")).error().to_string(),
              "invalid length 3, expected fewer elements in array");
    EXPECT_EQ(json::from_value<Pair>(*json::parse("[]")).error().to_string(),
              "invalid length 0, expected a tuple of size 2");
}

} // namespace

namespace {

TEST(JsonReader, DecimalLiteralsReadToTheNearestDouble) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 50000; ++i) {
        const std::uint64_t mant = rng() >> (11 + rng() % 40);
        const int point = static_cast<int>(rng() % 20);
        const int exp = static_cast<int>(rng() % 61) - 30;
        std::string digits = std::to_string(mant);
        if (point > 0) {
            if (static_cast<int>(digits.size()) <= point)
                digits.insert(0, static_cast<std::size_t>(point) - digits.size() + 1, '0');
            digits.insert(digits.size() - static_cast<std::size_t>(point), ".");
        }
        std::string text = (i % 3 == 0 ? "-" : "") + digits;
        if (i % 2)
            text += "e" + std::to_string(exp);
        double want = 0;
        std::from_chars(text.data(), text.data() + text.size(), want);
        auto got = json::from_text<double>(text);
        ASSERT_TRUE(got) << text;
        ASSERT_EQ(*got, want) << text;
    }
}

} // namespace

namespace {

// A value given either as a number or as a record.
struct Either {
    std::variant<double, Probe> v;
};

} // namespace

template <>
struct json::Codec<Either> {
    template <class Src>
    static void read(Src& s, Either& out) {
        json::read_buffered(s, [&](json::ValueReader& r) {
            if (auto d = json::from_value<double>(r.current())) {
                out.v = *d;
            } else if (auto p = json::from_value<Probe>(r.current())) {
                out.v = *p;
            } else {
                r.fail("data did not match any variant of untagged enum Either");
            }
            r.skip_value();
        });
    }
};

namespace {

TEST(JsonReader, ValuesOfSeveralShapes) {
    auto r = json::from_text<std::vector<Either>>(R"([1.5,{"a":1,"b":2},[3,4]])");
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ(std::get<double>((*r)[0].v), 1.5);
    EXPECT_EQ(std::get<Probe>((*r)[2].v).b, 4.0);
    auto v = json::from_value<std::vector<Either>>(*json::parse(R"([{"a":1,"b":2},2])"));
    ASSERT_TRUE(v);
    EXPECT_EQ(std::get<double>((*v)[1].v), 2.0);
    EXPECT_EQ(json::from_text<std::vector<Either>>(R"([1, "x"])").error().to_string(),
              "data did not match any variant of untagged enum Either at line 1 column 8");
}

} // namespace
