// Writer texts: compact output, float forms, escapes, and round trips through the reader.

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "kx_model/json.hpp"

namespace json = kx_model::json;

namespace {

TEST(JsonWriter, DoubleForms) {
    const std::vector<std::pair<double, std::string>> cases = {
        {12.0, "12.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.5, "1.5"},
        {-2.25, "-2.25"},
        {0.1, "0.1"},
        {0.30000000000000004, "0.30000000000000004"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {1e21, "1e21"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {0.000001, "1e-6"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {-1e-300, "-1e-300"},
        {1234.5678, "1234.5678"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& [v, text] : cases) {
        // The generic writer and the standalone formatter must agree. -0.0 equals 0.0 as a number,
        // so comparing text is what tells the two apart.
        EXPECT_EQ(json::to_text(v), text) << text;
        EXPECT_EQ(json::format_f64(v), text);
    }
}

// The wide form moves the exponent thresholds to 1e21 and 1e-6 and signs positive exponents.
TEST(JsonWriter, WideFloatForm) {
    // 1e16, an exponent in the default form, is plain digits here. 9.999999999999999e20 has 16
    // significant digits, so five zeros pad it to the 21 digits before the point.
    const std::vector<std::pair<double, std::string>> cases = {
        {1.0, "1.0"},
        {2000.0, "2000.0"},
        {0.05, "0.05"},
        {0.1, "0.1"},
        {-3.25, "-3.25"},
        {1e16, "10000000000000000.0"},
        {123456789012345680.0, "123456789012345680.0"},
        {9.999999999999999e20, "999999999999999900000.0"},
        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"},
        {0.00001, "0.00001"},
        {0.000001, "0.000001"},
        {1e-7, "1e-7"},
        {-2.5e-9, "-2.5e-9"},
        {0.0, "0.0"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& [v, text] : cases) {
        EXPECT_EQ(json::format_f64(v, json::FloatForm::Wide), text) << text;
        json::Writer w(json::FloatForm::Wide);
        w.begin_array();
        w.f64(v);
        // 1.2f widened to double would print as 1.2000000476837158, so the text 1.2 shows that the
        // value was formatted from its own 32 bits.
        w.f32(1.2f); // 32-bit floats keep their own form
        w.end_array();
        EXPECT_EQ(w.text(), "[" + text + ",1.2]");
    }
}

// Floats switch at other points than doubles: 1e12 is plain and 1e13 takes an exponent, while
// 0.000001 is still plain and 1e-7 is not. Digits are the shortest that identify the 32-bit value,
// so the smallest subnormal, about 1.4e-45, is written 1e-45.
TEST(JsonWriter, FloatForms) {
    const std::vector<std::pair<float, std::string>> cases = {
        {1.2f, "1.2"},
        {0.1f, "0.1"},
        {12.0f, "12.0"},
        {16777216.0f, "16777216.0"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e13"},
        {3.4028235e38f, "3.4028235e38"},
        {0.000001f, "0.000001"},
        {1e-7f, "1e-7"},
        {1.0e-45f, "1e-45"},
        {-0.5f, "-0.5"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& [v, text] : cases) {
        EXPECT_EQ(json::to_text(v), text) << text;
        EXPECT_EQ(json::format_f32(v), text);
    }
}

TEST(JsonWriter, IntegersStringsAndStructure) {
    // The magnitude of the int64 minimum does not fit in int64, so formatting by negating first
    // would overflow.
    EXPECT_EQ(json::to_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(json::to_text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(json::to_text(std::int32_t{-7}), "-7");
    EXPECT_EQ(json::to_text(true), "true");
    EXPECT_EQ(json::to_text(std::string("a\"b\\c\n\r\t\b\f\x01\x1f\x7f/\xc3\xa9")),
              "\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f\x7f/\xc3\xa9\"");
    // The length constructor is needed because a "\0" literal would convert to an empty string.
    EXPECT_EQ(json::to_text(std::string(1, '\0')), "\"\\u0000\"");
    EXPECT_EQ(json::to_text(std::vector<std::optional<int>>{1, std::nullopt, 3}), "[1,null,3]");
    EXPECT_EQ(json::to_text(std::vector<std::vector<int>>{{}, {1}, {}}), "[[],[1],[]]");
    EXPECT_EQ(json::to_text(std::map<std::string, std::vector<double>>{{"a", {1.0}}, {"b", {}}}),
              R"({"a":[1.0],"b":[]})");

    // The writer adds commas and colons itself; the caller must follow a key with one value and
    // close what it opened. Raw text counts as one array element, so commas fall on both sides of
    // it.
    json::Writer w;
    w.begin_object();
    w.key("k");
    w.begin_array();
    w.integer(1);
    w.raw(R"({"x":1})");
    w.null();
    w.end_array();
    w.key("e");
    w.begin_object();
    w.end_object();
    w.end_object();
    EXPECT_EQ(w.text(), R"({"k":[1,{"x":1},null],"e":{}})");
}

TEST(JsonWriter, ValuesWriteAsTheyWereRead) {
    const std::string text =
        R"({"n":null,"t":true,"f":false,"i":-5,"u":18446744073709551615,"x":1.0,"y":-0.0,"s":"\u00e9\n",)"
        R"("a":[[],{}],"o":{"k":[1,2.5e-8]}})";
    auto v = json::parse(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(json::to_text(*v),
              R"({"n":null,"t":true,"f":false,"i":-5,"u":18446744073709551615,"x":1.0,"y":-0.0,"s":"é\n",)"
              R"("a":[[],{}],"o":{"k":[1,2.5e-8]}})");
    EXPECT_EQ(v->find("i")->type(), json::Value::Type::Int);
    EXPECT_EQ(v->find("u")->type(), json::Value::Type::UInt);
    EXPECT_EQ(v->find("x")->type(), json::Value::Type::Float);
    EXPECT_EQ(v->find("missing"), nullptr);
    // Parsing again gives the same value.
    auto again = json::parse(json::to_text(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v);
    json::Value built{json::Object{}};
    built.set("b", 1);
    built.set("a", "x");
    // Setting b again replaces its value in place, so b still comes before a.
    built.set("b", json::Array{json::Value{}, json::Value{2.5}});
    EXPECT_EQ(json::to_text(built), R"({"b":[null,2.5],"a":"x"})");
}

TEST(JsonWriter, FloatsRoundTripBitForBit) {
    // The fixed seed gives the same bit patterns on every run, spread over signs and exponents.
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // NaN and infinities are written as null, which cannot be read as a double, so they are
        // left out.
        if (!std::isfinite(d))
            continue;
        const std::string text = json::to_text(d);
        auto back = json::from_text<double>(text);
        ASSERT_TRUE(back) << text;
        // Bytes are compared because == would accept 0.0 for -0.0.
        EXPECT_EQ(std::memcmp(&d, &*back, sizeof d), 0) << text;

        std::uint32_t fbits = static_cast<std::uint32_t>(bits >> 32);
        float f;
        std::memcpy(&f, &fbits, sizeof f);
        if (!std::isfinite(f))
            continue;
        const std::string ftext = json::to_text(f);
        auto fback = json::from_text<float>(ftext);
        ASSERT_TRUE(fback) << ftext;
        EXPECT_EQ(std::memcmp(&f, &*fback, sizeof f), 0) << ftext;
    }
    // Decimal prices, the common case.
    for (int cents = 0; cents < 100000; cents += 7) {
        const double d = cents / 100.0;
        EXPECT_EQ(*json::from_text<double>(json::to_text(d)), d);
    }
}

TEST(JsonWriter, StringsRoundTrip) {
    std::string all;
    for (int c = 1; c < 0x80; ++c)
        all.push_back(static_cast<char>(c));
    all += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    // Appended by itself because += on a literal stops at the first NUL.
    all.push_back('\0');
    auto back = json::from_text<std::string>(json::to_text(all));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, all);
}

TEST(JsonWriter, TextThatIsNotUtf8IsRefused) {
    // Such text would be written, then refused by the reader: stored, it could never be loaded.
    const std::string_view bad[] = {"\xff",         "ab\xc3",           "\xc0\xaf",
                                    "\xed\xa0\x80", "\xf4\x90\x80\x80", "x\x80y"};
    // The cases are a byte that never occurs in UTF-8, a cut-off sequence, an overlong slash, the
    // surrogate U+D800, U+110000 just past the last code point, and a stray continuation byte.
    for (const std::string_view text : bad) {
        const std::vector<std::string> list{"ok", std::string(text)};
        const auto stored = json::try_to_text(list);
        ASSERT_FALSE(stored) << json::to_text(list);
        EXPECT_EQ(stored.error().message, "invalid unicode code point");
        EXPECT_EQ(stored.error().category, json::Category::Data);
        // The display form shows each bad byte as U+FFFD and stays readable.
        const auto shown = json::from_text<std::vector<std::string>>(json::to_text(list));
        ASSERT_TRUE(shown) << shown.error().to_string();
        EXPECT_NE(shown->at(1).find("\xEF\xBF\xBD"), std::string::npos);
        // A bad key is refused the same way.
        std::string out;
        json::Writer w(out);
        w.begin_object();
        w.key(text);
        w.null();
        w.end_object();
        // The writer records the error and carries on, so the caller has to ask for it: the output
        // is still valid JSON and does not show that anything went wrong.
        ASSERT_TRUE(w.error().has_value());
        EXPECT_TRUE(json::parse(out)) << out;
    }
    const std::string good = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80";
    EXPECT_EQ(json::try_to_text(good), "\"" + good + "\"");
}

} // namespace

namespace {

// Keys repeat after 50000 entries, so k0 is given 0 and then 50000. The later value wins but the
// member stays where its key first appeared, hence k20 at index 20 and 50000 members from 100000
// pairs.
TEST(JsonValue, LargeObjectsKeepTheLastValueOfARepeatedKey) {
    std::string text = "{";
    for (int i = 0; i < 100000; ++i)
        text += "\"k" + std::to_string(i % 50000) + "\":" + std::to_string(i) + ",";
    text.back() = '}';
    auto v = json::parse(text);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->as_object().size(), 50000u);
    EXPECT_EQ(v->as_object()[0].first, "k0");
    EXPECT_EQ(v->as_object()[0].second.as_uint(), 50000u);
    EXPECT_EQ(v->find("k49999")->as_uint(), 99999u);
    EXPECT_EQ(v->as_object()[20].first, "k20");
}

} // namespace
