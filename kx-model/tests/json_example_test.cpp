// A worked example of a record reader/writer built from a member-descriptor table: required,
// optional, nullable, 64-bit and 32-bit float, integer, enumeration and nested-list members,
// read from text and from a parsed value, in object and positional form, and written back.

#include <gtest/gtest.h>

#include "kx_model/json.hpp"

namespace json_example_test {

namespace json = kx_model::json;

namespace {

enum class Side : std::uint8_t { Buy, Sell, Hold };

struct Fill {
    double price = 0;
    std::uint32_t qty = 0;
    friend bool operator==(const Fill&, const Fill&) = default;
};

struct Order {
    std::int64_t id = 0;             // required integer
    Side side = Side::Buy;           // required enumeration
    double limit = 0;                // required 64-bit float
    float width = 1.0f;              // 32-bit float, may be missing
    std::optional<std::string> note; // optional: missing or null = absent; left out when absent
    std::optional<double> stop;      // optional, written as null when absent
    std::vector<Fill> fills;         // nested list of records
    bool urgent = false;             // null reads as the default
    friend bool operator==(const Order&, const Order&) = default;
};

inline constexpr std::pair<Side, std::string_view> side_names[] = {
    {Side::Buy, "BUY"}, {Side::Sell, "SELL"}, {Side::Hold, "HOLD"}};

inline constexpr json::Member<Fill> fill_members[] = {
    json::field<&Fill::price>("price"),
    json::field<&Fill::qty>("qty"),
};
inline constexpr json::RecordDesc<Fill> fill_desc{"Fill", fill_members};

inline constexpr json::Member<Order> order_members[] = {
    json::field<&Order::id>("id"),
    json::field<&Order::side>("side"),
    json::field<&Order::limit>("limit"),
    json::field<&Order::width>("width").optional(),
    json::field<&Order::note>("note").omit_if_absent().positional_default_ok(),
    json::field<&Order::stop>("stop").positional_default_ok(),
    json::field<&Order::fills>("fills").optional(),
    json::field<&Order::urgent>("urgent").optional().nullable(),
};
inline constexpr json::RecordDesc<Order> order_desc{"Order", order_members};

} // namespace
} // namespace json_example_test

// The codecs are specialisations of the library's template, so they live outside the test's
// own namespace.
namespace jx = json_example_test;
template <>
struct kx_model::json::Codec<jx::Side> : kx_model::json::EnumCodec<jx::Side, jx::side_names> {};
template <>
struct kx_model::json::Codec<jx::Fill> : kx_model::json::RecordCodec<jx::Fill, jx::fill_desc> {};
template <>
struct kx_model::json::Codec<jx::Order> : kx_model::json::RecordCodec<jx::Order, jx::order_desc> {};

namespace json_example_test {
namespace {

Order sample() {
    Order o;
    o.id = 7;
    o.side = Side::Sell;
    o.limit = 12.0;
    o.width = 1.2f;
    o.note = "a \"quoted\" note";
    o.fills = {{10.5, 3}, {11.0, 1}};
    return o;
}

TEST(JsonExample, ReadsObjectFormFromText) {
    auto r = json::from_text<Order>(
        R"({"side":"SELL","id":7,"limit":12,"width":1.2,"note":"a \"quoted\" note",)"
        R"("fills":[{"price":10.5,"qty":3},[11.0,1]],"unknown":{"deep":[1,2,{}]},"urgent":null})");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, sample());
}

TEST(JsonExample, ReadsFromParsedValueAndPositionalForm) {
    auto v = json::parse(R"([7,{"SELL":null},12.0,1.2,"a \"quoted\" note",null,[[10.5,3],[11,1]]])");
    ASSERT_TRUE(v);
    auto r = json::from_value<Order>(*v);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, sample());
}

TEST(JsonExample, WritesDeclaredOrderAndRoundTrips) {
    const std::string text = json::to_text(sample());
    EXPECT_EQ(text,
              R"({"id":7,"side":"SELL","limit":12.0,"width":1.2,"note":"a \"quoted\" note","stop":null,)"
              R"("fills":[{"price":10.5,"qty":3},{"price":11.0,"qty":1}],"urgent":false})");
    auto back = json::from_text<Order>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, sample());
    Order bare = sample();
    bare.note.reset();
    EXPECT_EQ(json::to_text(bare).find("note"), std::string::npos);
}

TEST(JsonExample, ReportsFirstFaultWithPlace) {
    auto r = json::from_text<Order>(R"({"id":7,"side":"SELL"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "missing field `limit` at line 1 column 22");
    EXPECT_EQ(r.error().category, json::Category::Data);

    auto v = json::parse(R"({"id":7,"side":"SEL","limit":1})");
    auto e = json::from_value<Order>(*v);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(), "unknown variant `SEL`, expected one of `BUY`, `SELL`, `HOLD`");
}

} // namespace

} // namespace json_example_test
