#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kx_model/drawing_basis.hpp"

namespace kx_model {
namespace {

template <class T>
std::string read_error(std::string_view text) {
    auto r = json::from_text<T>(text);
    EXPECT_FALSE(r) << text;
    return r ? std::string("<read>") : r.error().message;
}

TEST(LogicalAnchorJson, WritesHfqPriceOnlyWhenKnown) {
    EXPECT_EQ(json::to_text(LogicalAnchor{1700000000000, 12.5, std::nullopt}),
              R"({"utcMs":1700000000000,"price":12.5})");
    EXPECT_EQ(json::to_text(LogicalAnchor{1700000000000, 12.5, 3.25}),
              R"({"utcMs":1700000000000,"price":12.5,"hfqPrice":3.25})");
    auto read = json::from_text<LogicalAnchor>(R"({"utcMs":1700000000000,"price":12,"hfqPrice":null})");
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read, (LogicalAnchor{1700000000000, 12.0, std::nullopt}));
    EXPECT_EQ(json::to_text(*read), R"({"utcMs":1700000000000,"price":12.0})");
}

TEST(LogicalAnchorJson, PositionalFormsAndBadValues) {
    EXPECT_EQ(json::from_text<LogicalAnchor>("[1700000000000, 12.5]").value(),
              (LogicalAnchor{1700000000000, 12.5, std::nullopt}));
    EXPECT_EQ(json::from_text<LogicalAnchor>("[1, 12.5, 3]").value(), (LogicalAnchor{1, 12.5, 3.0}));
    EXPECT_EQ(read_error<LogicalAnchor>("[1700000000000]"),
              "invalid length 1, expected struct LogicalAnchor with 3 elements");
    EXPECT_EQ(read_error<LogicalAnchor>(R"({"utcMs":1.5,"price":1})"),
              "invalid type: floating point `1.5`, expected i64");
    EXPECT_EQ(read_error<LogicalAnchor>(R"({"utcMs":"1","price":1})"),
              "invalid type: string \"1\", expected i64");
    EXPECT_EQ(read_error<LogicalAnchor>(R"({"utcMs":9223372036854775808,"price":1})"),
              "invalid value: integer `9223372036854775808`, expected i64");
    EXPECT_EQ(read_error<LogicalAnchor>(R"({"price":1})"), "missing field `utcMs`");
    EXPECT_EQ(read_error<LogicalAnchor>(R"({"utcMs":1,"price":1,"price":2})"), "duplicate field `price`");

    // A price that is not finite is written as null, which does not read back.
    const auto text = json::to_text(LogicalAnchor{1, std::numeric_limits<double>::infinity(), std::nullopt});
    EXPECT_EQ(text, R"({"utcMs":1,"price":null})");
    EXPECT_EQ(read_error<LogicalAnchor>(text), "invalid type: null, expected f64");
}

TEST(DatedDrawingBasisJson, FlatObjectOnly) {
    EXPECT_EQ(json::to_text(DatedDrawingBasis{5, {2.0, -1.5}}), R"({"from":5,"scale":2.0,"offset":-1.5})");
    EXPECT_EQ(
        json::from_text<DatedDrawingBasis>(R"({"from":0,"scale":1,"offset":0,"note":[1,{"x":2}]})").value(),
        (DatedDrawingBasis{0, {1.0, 0.0}}));
    EXPECT_EQ(read_error<DatedDrawingBasis>(R"({"from":0,"scale":1})"), "missing field `offset`");
    EXPECT_EQ(read_error<DatedDrawingBasis>(R"({"scale":1,"offset":0})"), "missing field `from`");
    EXPECT_EQ(read_error<DatedDrawingBasis>("[0,1,0]"),
              "invalid type: sequence, expected struct DatedDrawingBasis");
}

TEST(DrawingBasisHistoryJson, RoundTripAndRequiredMembers) {
    DrawingBasisHistory h;
    h.through = 1700000000000;
    h.raw = {DatedDrawingBasis{0, {1.0, 0.0}}, DatedDrawingBasis{1600000000000, {0.5, 0.25}}};
    h.forward = DrawingPriceBasis{2.0, 1.0};
    h.forward_quotes = {ForwardQuoteDay{1699920000000, {{10.5, 5.0}, {11.0, 5.25}}},
                        ForwardQuoteDay{1700006400000, {}}};
    h.precision = 2;
    const std::string text = h.serialize();
    EXPECT_EQ(
        text,
        R"({"through":1700000000000,"raw":[{"from":0,"scale":1.0,"offset":0.0},)"
        R"({"from":1600000000000,"scale":0.5,"offset":0.25}],"forward":{"scale":2.0,"offset":1.0},)"
        R"("forwardQuotes":[[1699920000000,[[10.5,5.0],[11.0,5.25]]],[1700006400000,[]]],"precision":2})");
    auto back = DrawingBasisHistory::deserialize(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, h);

    // Positional form with all five members.
    EXPECT_EQ(DrawingBasisHistory::deserialize(R"([1,[],[1,0],[],3])").value().precision, 3u);

    const auto err = [](std::string_view t) {
        auto r = DrawingBasisHistory::deserialize(t);
        return r ? std::string("<read>") : r.error().to_string();
    };
    EXPECT_EQ(err(R"({"through":1,"raw":[],"forward":{"scale":1,"offset":0},"forwardQuotes":[]})"),
              "missing field `precision` at line 1 column 74");
    EXPECT_EQ(err(R"({"through":1,"raw":[],"forward":[1,0],"forwardQuotes":[[0,[[1,2,3]]]],"precision":0})")
                  .substr(0, 19),
              "trailing characters");
    EXPECT_EQ(err(R"({"through":1,"raw":[],"forward":[1,0],"forwardQuotes":[[0,[[1]]]],"precision":0})")
                  .substr(0, 44),
              "invalid length 1, expected a tuple of size 2");
    EXPECT_EQ(err(R"({"through":1,"raw":[],"forward":[1,0],"forwardQuotes":[],"precision":4294967296})")
                  .substr(0, 56),
              "invalid value: integer `4294967296`, expected u32 at lin");
    EXPECT_EQ(
        err(R"({"through":1,"raw":[],"forward":[1,0],"forwardQuotes":[],"precision":0} x)").substr(0, 19),
        "trailing characters");
    EXPECT_TRUE(DrawingBasisHistory::deserialize(" [1,[],[1,0],[],3] \t\r\n"));
    // A pair of three from a parsed value.
    auto value = json::parse(R"([1,[],[1,0],[[0,[[1,2,3]]]],3])").value();
    auto from_value = json::from_value<DrawingBasisHistory>(value);
    ASSERT_FALSE(from_value);
    EXPECT_EQ(from_value.error().message, "invalid length 3, expected fewer elements in array");
}

TEST(VisibilityRangeJson, CountsAreUnsigned32) {
    EXPECT_EQ(json::to_text(VisibilityRange{"m", 1, 15}), R"({"unit":"m","min":1,"max":15})");
    EXPECT_EQ(json::from_text<VisibilityRange>(R"(["h",4,2])").value(), (VisibilityRange{"h", 4, 2}));
    EXPECT_EQ(read_error<VisibilityRange>(R"({"unit":"m","min":-1,"max":1})"),
              "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(read_error<VisibilityRange>(R"({"unit":"m","min":4294967296,"max":1})"),
              "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(read_error<VisibilityRange>(R"({"unit":"m","min":1})"), "missing field `max`");
}

TEST(StudyStyleJson, AbsentMembersAreWrittenAsNull) {
    auto empty = json::from_text<StudyStyle>("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(json::to_text(*empty), R"({"upper":null,"lower":null,"flip":null,"mirror":null})");
    EXPECT_EQ(json::to_text(StudyStyle{2.0, 1.5, true, false}),
              R"({"upper":2.0,"lower":1.5,"flip":true,"mirror":false})");
    EXPECT_EQ(json::from_text<StudyStyle>("[null, 1, null, true]").value(),
              (StudyStyle{std::nullopt, 1.0, std::nullopt, true}));
    EXPECT_EQ(read_error<StudyStyle>("[null, 1]"),
              "invalid length 2, expected struct StudyStyle with 4 elements");
    EXPECT_EQ(read_error<StudyStyle>(R"({"flip":1})"), "invalid type: integer `1`, expected a boolean");
}

TEST(DrawingBasisRecords, FloatsCompareNumerically) {
    const double nan = std::nan("");
    EXPECT_NE((DrawingPriceBasis{nan, 0}), (DrawingPriceBasis{nan, 0}));
    EXPECT_EQ((LogicalAnchor{1, 0.0, -0.0}), (LogicalAnchor{1, -0.0, 0.0}));
    EXPECT_NE((LogicalAnchor{1, 1.0, std::nullopt}), (LogicalAnchor{1, 1.0, 1.0}));
}

} // namespace
} // namespace kx_model
