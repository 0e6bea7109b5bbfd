#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace kx_storage {
namespace {

using kx_model::DrawingBasisHistory;
using testing::StoreTest;

using TemplatesAndBasesTest = StoreTest;

DrawingBasisHistory history(std::int64_t through, std::uint32_t precision) {
    DrawingBasisHistory h;
    h.through = through;
    h.raw = {kx_model::DatedDrawingBasis{0, {1.0, 0.0}}};
    h.forward = {2.0, 0.5};
    h.forward_quotes = {kx_model::ForwardQuoteDay{86'400'000, {{10.0, 5.0}}}};
    h.precision = precision;
    return h;
}

TEST_F(TemplatesAndBasesTest, BasisHistoryMovesOnlyForward) {
    const auto s = sym("US:NASDAQ:AAPL");
    EXPECT_EQ(store().load_drawing_basis_history("yahoo", s).value(), std::nullopt);
    ASSERT_TRUE(store().save_drawing_basis_history("yahoo", s, history(100, 2)));
    EXPECT_EQ(store().load_drawing_basis_history("yahoo", s).value(), history(100, 2));
    ASSERT_TRUE(store().save_drawing_basis_history("yahoo", s, history(99, 3))); // older: ignored
    EXPECT_EQ(store().load_drawing_basis_history("yahoo", s).value(), history(100, 2));
    ASSERT_TRUE(store().save_drawing_basis_history("yahoo", s, history(100, 4))); // same: replaces
    EXPECT_EQ(store().load_drawing_basis_history("yahoo", s).value(), history(100, 4));
    EXPECT_EQ(store().load_drawing_basis_history("other", s).value(), std::nullopt);

    // A stored payload that does not read fails the load.
    raw().exec("UPDATE provider_drawing_histories SET payload='{\"x\":1}'");
    auto broken = store().load_drawing_basis_history("yahoo", s);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "serialization error: missing field `through` at line 1 column 7");
}

// A damaged stored history says nothing about how far it was built: the next save replaces it,
// whatever its "through", instead of failing or being ignored for ever.
TEST_F(TemplatesAndBasesTest, ADamagedStoredBasisHistoryIsReplacedByTheNextSave) {
    const auto s = sym("CN:SSE:600519");
    const char* damaged[] = {
        "{\"x\":1}",                              // no "through"
        "{broken",                                // not JSON at all
        "{\"through\":\"9999\"}",                 // "through" of the wrong type
        "{\"through\":9999999999999,\"raw\":[]}", // a later "through" but members missing
        "",                                       // empty
    };
    for (const char* payload : damaged) {
        SCOPED_TRACE(payload);
        raw().exec("DELETE FROM provider_drawing_histories");
        raw().exec(std::string("INSERT INTO provider_drawing_histories VALUES ('em','CN:SSE:600519','") +
                   payload + "')");
        ASSERT_FALSE(store().load_drawing_basis_history("em", s));
        ASSERT_TRUE(store().save_drawing_basis_history("em", s, history(100, 2)));
        EXPECT_EQ(store().load_drawing_basis_history("em", s).value(), history(100, 2));
        // From then on the usual rule holds again.
        ASSERT_TRUE(store().save_drawing_basis_history("em", s, history(99, 3)));
        EXPECT_EQ(store().load_drawing_basis_history("em", s).value(), history(100, 2));
    }
}

TEST_F(TemplatesAndBasesTest, IndicatorTemplatesNewestFirst) {
    EXPECT_TRUE(store().load_indicator_templates().value().empty());
    ASSERT_TRUE(store().upsert_indicator_template({"a", "EMA", "{\"n\":1}", 10}));
    ASSERT_TRUE(store().upsert_indicator_template({"b", "RSI", "{}", 20}));
    EXPECT_EQ(store().load_indicator_templates().value(),
              (std::vector<IndicatorTemplateRecord>{{"b", "RSI", "{}", 20}, {"a", "EMA", "{\"n\":1}", 10}}));
    ASSERT_TRUE(store().upsert_indicator_template({"a", "EMA 2", "{\"n\":2}", 30}));
    EXPECT_EQ(
        store().load_indicator_templates().value(),
        (std::vector<IndicatorTemplateRecord>{{"a", "EMA 2", "{\"n\":2}", 30}, {"b", "RSI", "{}", 20}}));
    ASSERT_TRUE(store().delete_indicator_template("b"));
    ASSERT_TRUE(store().delete_indicator_template("missing"));
    EXPECT_EQ(store().load_indicator_templates().value().size(), 1u);
}

TEST(IndicatorTemplateJson, FormAndErrors) {
    namespace json = kx_model::json;
    const IndicatorTemplateRecord r{"t-1", "My set", "{\"a\":[1]}", 1700000000000};
    const std::string text = json::to_text(r);
    EXPECT_EQ(text,
              R"({"id":"t-1","name":"My set","payloadJson":"{\"a\":[1]}","updatedAtMs":1700000000000})");
    EXPECT_EQ(json::from_text<IndicatorTemplateRecord>(text).value(), r);
    EXPECT_EQ(
        json::from_text<IndicatorTemplateRecord>(R"(["t-1","My set","{\"a\":[1]}",1700000000000])").value(),
        r);
    EXPECT_EQ(json::to_text(std::vector{r, r}), "[" + text + "," + text + "]");

    const auto err = [](std::string_view t) {
        auto res = json::from_text<IndicatorTemplateRecord>(t);
        return res ? std::string("<read>") : res.error().message;
    };
    EXPECT_EQ(err(R"({"id":"x","name":"n","updatedAtMs":1})"), "missing field `payloadJson`");
    EXPECT_EQ(err(R"({"id":"x","id":"y","name":"n","payloadJson":"","updatedAtMs":1})"),
              "duplicate field `id`");
    EXPECT_EQ(err(R"(["x","n",""])"),
              "invalid length 3, expected struct IndicatorTemplateRecord with 4 elements");
    EXPECT_EQ(err("5"), "invalid type: integer `5`, expected struct IndicatorTemplateRecord");
    EXPECT_EQ(err(R"({"id":"x","name":"n","payloadJson":"","updatedAtMs":1.5})"),
              "invalid type: floating point `1.5`, expected i64");
    EXPECT_EQ(err(R"({"id":"x","name":"n","payloadJson":"","updatedAtMs":1,"extra":{}})"), "<read>");
}

} // namespace
} // namespace kx_storage
