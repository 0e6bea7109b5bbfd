/*
 * Pins the text form of a value reference and what is built on it: parsing and printing, equality
 * and hashing, and JSON. Accepted texts must come back unchanged through each conversion, while
 * rejected ones must yield an error that quotes them. The JSON test uses the same text for single
 * strings, list elements and map keys, so a change to the grammar or the error wording shows up
 * there too.
 */
#include "kx_model/value_ref.hpp"

#include <gtest/gtest.h>

#include <unordered_map>
#include <unordered_set>

using kx_model::ValueRef;

TEST(ValueRefText, FixedAndNamedFormsRoundTrip) {
    const std::vector<std::pair<std::string, ValueRef::Kind>> cases = {
        {"price:last", ValueRef::Kind::PriceLast},
        {"bar:open", ValueRef::Kind::BarOpen},
        {"bar:high", ValueRef::Kind::BarHigh},
        {"bar:low", ValueRef::Kind::BarLow},
        {"bar:close", ValueRef::Kind::BarClose},
        {"bar:volume", ValueRef::Kind::BarVolume},
        {"indicator:sma_20_close:value", ValueRef::Kind::Indicator},
        {"drawing:d1:upper", ValueRef::Kind::Drawing},
        {"drawing:d1:fib_0.618", ValueRef::Kind::Drawing},
    };
    for (const auto& [text, kind] : cases) {
        auto v = ValueRef::from_str(text);
        // A fatal check, because the lines below dereference the result; the first text that fails
        // also ends the test, leaving later cases unrun.
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(v->kind(), kind) << text;
        EXPECT_EQ(v->to_string(), text);
        EXPECT_EQ(std::string(ValueRef(*v)), text);
        EXPECT_EQ(*ValueRef::try_from(text), *v);
    }
    auto d = *ValueRef::from_str("drawing:d1:upper");
    EXPECT_EQ(d.drawing_id(), "d1");
    EXPECT_EQ(d.field(), "upper");
    // Colons alone separate the parts, so the underscores stay inside the spec hash.
    auto i = *ValueRef::from_str("indicator:boll_20_2_close:upper");
    EXPECT_EQ(i.spec_hash(), "boll_20_2_close");
    EXPECT_EQ(i.output_key(), "upper");
}

TEST(ValueRefText, RejectedTextsQuoteTheInputUnchanged) {
    // Matching is exact: case counts, spaces are not trimmed, and a name is valid only under its
    // own prefix, so price:close fails although bar:close parses. The indicator form needs exactly
    // three non-empty parts, so indicator:a and indicator:a:b:c both fail.
    for (std::string text :
         {"PRICE:last", "bar:Close", "bar:close ", " price:last", "price:close", "bar:last", "bar:vol",
          "price", "bar:", "bar:open:x", "price:last:x", "indicator:h:", "indicator::k", "indicator:a:b:c",
          "drawing::upper", "drawing:d1:", "Indicator:a:b", "", "indicator:a"}) {
        auto v = ValueRef::from_str(text);
        ASSERT_FALSE(v) << text;
        EXPECT_EQ(v.error().kind(), kx_model::ModelError::Kind::InvalidValueRef);
        EXPECT_EQ(v.error().message(), "invalid ValueRef '" + text + "'");
    }
}

TEST(ValueRefText, EqualityAndHashing) {
    const auto a = ValueRef::indicator("h", "upper");
    const auto b = ValueRef::indicator("h", "lower");
    const auto c = ValueRef::drawing("h", "upper");
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(a, ValueRef::indicator("h", "upper"));
    EXPECT_EQ(std::hash<ValueRef>{}(a), std::hash<ValueRef>{}(ValueRef::indicator("h", "upper")));
    // Five initialisers give four entries because a occurs twice; c stays apart from a although
    // both hold h and upper, since the kind takes part in equality.
    std::unordered_set<ValueRef> set{a, b, c, ValueRef::fixed(ValueRef::Kind::BarClose), a};
    EXPECT_EQ(set.size(), 4u);
    EXPECT_TRUE(set.contains(*ValueRef::from_str("bar:close")));
}

TEST(ValueRefJson, StringFormAndListsFailAsAWhole) {
    namespace json = kx_model::json;
    EXPECT_EQ(json::to_text(ValueRef::indicator("sma_20_close", "value")),
              "\"indicator:sma_20_close:value\"");
    EXPECT_EQ(json::to_text(std::vector<ValueRef>{ValueRef::fixed(ValueRef::Kind::PriceLast),
                                                  ValueRef::drawing("d", "f")}),
              R"(["price:last","drawing:d:f"])");
    auto one = json::from_text<ValueRef>(R"("bar:high")");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->kind(), ValueRef::Kind::BarHigh);

    // The first element is valid, but no partial list comes back: the second one fails the whole
    // read with its own message.
    auto bad = json::from_text<std::vector<ValueRef>>(R"(["bar:open","bar:vol"])");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid ValueRef 'bar:vol'");
    auto not_string = json::from_text<ValueRef>("5");
    ASSERT_FALSE(not_string);
    EXPECT_NE(not_string.error().message.find("invalid type"), std::string::npos);

    auto parsed = json::parse(R"(["indicator:a:b","price:last"])");
    auto list = json::from_value<std::vector<ValueRef>>(*parsed);
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[0], ValueRef::indicator("a", "b"));
    // As a map key, through the text form.
    auto map = json::from_text<std::unordered_map<ValueRef, double>>(R"({"bar:close":1.5})");
    ASSERT_TRUE(map);
    EXPECT_EQ(map->begin()->second, 1.5);
}
