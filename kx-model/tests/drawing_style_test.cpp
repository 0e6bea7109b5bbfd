#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kx_model/drawing_style.hpp"

namespace kx_model {
namespace {

// Reads `text` through both readers (text, and a parsed value), expects the same record from each
// and gives it.
template <class T>
T read_both(std::string_view text) {
    auto from_text = json::from_text<T>(text);
    EXPECT_TRUE(from_text) << text << ": " << (from_text ? "" : from_text.error().to_string());
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    auto from_value = json::from_value<T>(parsed.value());
    EXPECT_TRUE(from_value) << text << ": " << (from_value ? "" : from_value.error().message);
    if (!from_text || !from_value)
        return T{};
    EXPECT_EQ(*from_text, *from_value) << text;
    return *from_text;
}

template <class T>
std::string text_error(std::string_view text) {
    auto r = json::from_text<T>(text);
    EXPECT_FALSE(r) << text;
    return r ? std::string("<read>") : r.error().message;
}

template <class T>
std::string value_error(std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    if (!parsed)
        return "<no value>";
    auto r = json::from_value<T>(parsed.value());
    EXPECT_FALSE(r) << text;
    return r ? std::string("<read>") : r.error().message;
}

// Input text and the canonical text it is written back as.
struct RoundTrip {
    std::string_view in;
    std::string_view out;
};

template <class T>
void check_round_trips(std::initializer_list<RoundTrip> cases) {
    for (const auto& c : cases) {
        const T record = read_both<T>(c.in);
        EXPECT_EQ(json::to_text(record), c.out) << c.in;
        EXPECT_EQ(read_both<T>(c.out), record) << c.out;
    }
}

// A repeated key fails only in text: a parsed value has kept the last one.
constexpr std::string_view kReadsFromValue = "<read>";

// A failing input with its message from text (without the place) and from a parsed value.
struct Failing {
    std::string_view in;
    std::string_view from_text;
    std::string_view from_value;
};

template <class T>
void check_failures(std::initializer_list<Failing> cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(text_error<T>(c.in), c.from_text) << c.in;
        if (c.from_value == kReadsFromValue) {
            EXPECT_TRUE(json::from_value<T>(json::parse(c.in).value())) << c.in;
        } else {
            EXPECT_EQ(value_error<T>(c.in), c.from_value) << c.in;
        }
    }
}

TEST(MeasurementStyleJson, AbsentTrueAndFalseStayDistinct) {
    check_round_trips<MeasurementStyle>({
        {"{}", "{}"},
        {R"({"price":false})", R"({"price":false})"},
        {R"({"price":null})", "{}"},
        {R"({"dateBadge":true,"price":true,"ticks":false})",
         R"({"price":true,"ticks":false,"dateBadge":true})"},
        {R"({"PriceBadge":true,"other":[1,{"a":null}]})", "{}"},
        {"[true,false]", R"({"price":true,"percent":false})"},
        {"[]", "{}"},
        {"[null,null,null,null,null,null,null,null,true]", R"({"dateBadge":true})"},
    });
    EXPECT_EQ(read_both<MeasurementStyle>("[true,false]"), (MeasurementStyle{true, false}));
    check_failures<MeasurementStyle>({
        {R"({"price":"true"})", R"(invalid type: string "true", expected a boolean)",
         R"(invalid type: string "true", expected a boolean)"},
        {R"({"percent":1})", "invalid type: integer `1`, expected a boolean",
         "invalid type: integer `1`, expected a boolean"},
        {"[true,true,true,true,true,true,true,true,true,true]", "trailing characters",
         "invalid length 10, expected fewer elements in array"},
        {"\"price\"", R"(invalid type: string "price", expected struct MeasurementStyle)",
         R"(invalid type: string "price", expected struct MeasurementStyle)"},
        {R"({"price":true,"price":false})", "duplicate field `price`", kReadsFromValue},
    });
}

TEST(PositionStyleJson, NumbersAreWrittenAsFloats) {
    check_round_trips<PositionStyle>({
        {"{}", "{}"},
        {R"({"precision":3,"account":25000})", R"({"account":25000.0,"precision":3.0})"},
        {R"({"precision":2.5})", R"({"precision":2.5})"},
        {R"({"currency":""})", R"({"currency":""})"},
        {R"({"risk":250,"percent":false})", R"({"risk":250.0,"percent":false})"},
        {R"([5000,"USD"])", R"({"account":5000.0,"currency":"USD"})"},
        {R"({"fx":1e-12,"pointValue":-0.0,"Account":1})", R"({"pointValue":-0.0,"fx":1e-12})"},
    });
    check_failures<PositionStyle>({
        {R"({"account":"10000"})", R"(invalid type: string "10000", expected f64)",
         R"(invalid type: string "10000", expected f64)"},
        {R"({"percent":1})", "invalid type: integer `1`, expected a boolean",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"currency":5})", "invalid type: integer `5`, expected a string",
         "invalid type: integer `5`, expected a string"},
        {"[1,null,1,null,1,1,1,1,1,1]", "trailing characters",
         "invalid length 10, expected fewer elements in array"},
        {"true", "invalid type: boolean `true`, expected struct PositionStyle",
         "invalid type: boolean `true`, expected struct PositionStyle"},
    });
    // A value that is not finite cannot come from JSON; it is written as null and reads as absent.
    PositionStyle p;
    p.account = std::numeric_limits<double>::infinity();
    EXPECT_EQ(json::to_text(p), R"({"account":null})");
    EXPECT_EQ(read_both<PositionStyle>(json::to_text(p)), PositionStyle{});
}

TEST(FibStyleJson, LevelsAndOptionalMembers) {
    check_round_trips<FibLevel>({
        {R"({"ratio":0.618,"enabled":true,"key":"fib_0.618"})",
         R"({"key":"fib_0.618","ratio":0.618,"enabled":true})"},
        {R"({"key":"k","ratio":1,"enabled":false,"color":null,"text":"T"})",
         R"({"key":"k","ratio":1.0,"enabled":false,"text":"T"})"},
        {R"(["k",2,true])", R"({"key":"k","ratio":2.0,"enabled":true})"},
        {R"(["k",2,true,"#fff",null])", R"({"key":"k","ratio":2.0,"enabled":true,"color":"#fff"})"},
    });
    check_failures<FibLevel>({
        {"{}", "missing field `key`", "missing field `key`"},
        {R"({"key":"k","enabled":true})", "missing field `ratio`", "missing field `ratio`"},
        {R"({"key":"k","ratio":1})", "missing field `enabled`", "missing field `enabled`"},
        {"[]", "invalid length 0, expected struct FibLevel with 5 elements",
         "invalid length 0, expected struct FibLevel with 5 elements"},
        {R"(["k",1])", "invalid length 2, expected struct FibLevel with 5 elements",
         "invalid length 2, expected struct FibLevel with 5 elements"},
        {R"(["k",1,true,null,null,null])", "trailing characters",
         "invalid length 6, expected fewer elements in array"},
        {R"({"key":"k","ratio":null,"enabled":true})", "invalid type: null, expected f64",
         "invalid type: null, expected f64"},
    });
    check_round_trips<FibStyle>({
        {"{}", "{}"},
        {R"({"levels":null,"background":true,"fontSize":12})", R"({"fontSize":12.0,"background":true})"},
        {R"({"levels":[]})", R"({"levels":[]})"},
        {R"({"reverse":true,"levels":[["a",0.5,true]],"labelAlign":"left"})",
         R"({"labelAlign":"left","levels":[{"key":"a","ratio":0.5,"enabled":true}],"reverse":true})"},
        {R"([true,null,"right"])", R"({"levelLabels":true,"labelAlign":"right"})"},
    });
    EXPECT_NE(read_both<FibStyle>(R"({"levels":[]})"), FibStyle{});
    check_failures<FibStyle>({
        {R"({"levels":[{"key":"a","ratio":1}]})", "missing field `enabled`", "missing field `enabled`"},
        {R"({"levels":{}})", "invalid type: map, expected a sequence",
         "invalid type: map, expected a sequence"},
        {"[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,"
         "null,"
         "null]",
         "trailing characters", "invalid length 21, expected fewer elements in array"},
    });
}

TEST(AnnotationStyleJson, EveryMemberOptional) {
    check_round_trips<AnnotationStyle>({
        {"{}", "{}"},
        {R"({"assetKey":""})", R"({"assetKey":""})"},
        {R"({"size":13.5,"x":1.75,"width":160})", R"({"width":160.0,"size":13.5,"x":1.75})"},
        {R"({"y":0.5,"bold":true,"assetKey":"img-1","note":{"deep":[[[]]]}})",
         R"({"bold":true,"assetKey":"img-1","y":0.5})"},
        {R"({"bold":null})", "{}"},
        {R"([false,null,"center"])", R"({"bold":false,"align":"center"})"},
    });
    EXPECT_NE(read_both<AnnotationStyle>(R"({"assetKey":""})"), AnnotationStyle{});
    EXPECT_EQ(read_both<AnnotationStyle>(R"({"width":160})"),
              read_both<AnnotationStyle>(R"({"width":160.0})"));
    check_failures<AnnotationStyle>({
        {R"({"bold":"true"})", R"(invalid type: string "true", expected a boolean)",
         R"(invalid type: string "true", expected a boolean)"},
        {"[null,null,null,null,null,null,null,null,null,null,null]", "trailing characters",
         "invalid length 11, expected fewer elements in array"},
        {"12", "invalid type: integer `12`, expected struct AnnotationStyle",
         "invalid type: integer `12`, expected struct AnnotationStyle"},
        {R"({"url":"a","url":"b"})", "duplicate field `url`", kReadsFromValue},
    });
}

TEST(RectangleStyleJson, NarrowedFloatsMayBecomeInfinite) {
    check_round_trips<RectangleStyle>({
        {"{}", "{}"},
        {R"({"middleWidth":1.1})", R"({"middleWidth":1.1})"},
        {R"({"fontSize":0.1234567891})", R"({"fontSize":0.12345679})"},
        {R"([50,"both"])", R"({"opacity":50.0,"extend":"both"})"},
        {R"({"valign":"top","opacity":12.5,"bold":false})",
         R"({"opacity":12.5,"bold":false,"valign":"top"})"},
    });
    // Beyond the 32-bit range: an infinity, written as null, which reads back as absent.
    const auto huge = read_both<RectangleStyle>(R"({"fontSize":1e300})");
    EXPECT_EQ(huge.font_size, std::numeric_limits<float>::infinity());
    EXPECT_EQ(json::to_text(huge), R"({"fontSize":null})");
    EXPECT_EQ(read_both<RectangleStyle>(R"({"fontSize":-1e300})").font_size,
              -std::numeric_limits<float>::infinity());
    EXPECT_EQ(read_both<RectangleStyle>(R"({"fontSize":null})"), RectangleStyle{});
    check_failures<RectangleStyle>({
        {"[1,null,null,null,null,null,null,null,null,null,null,null,null,null]", "trailing characters",
         "invalid length 14, expected fewer elements in array"},
        {R"({"middleWidth":"2"})", R"(invalid type: string "2", expected f32)",
         R"(invalid type: string "2", expected f32)"},
    });
}

constexpr std::string_view kBand =
    R"({"enabled":true,"multiplier":2.0,"upper":true,"lower":false,"fill":true,"color":"#abc"})";

TEST(VwapStyleJson, BandsAndTheirRequiredMembers) {
    check_round_trips<VwapBand>({
        {R"({"color":"#abc","fill":true,"lower":false,"upper":true,"multiplier":2,"enabled":true})", kBand},
        {R"({"upperWidth":2,"fillOpacity":250,"enabled":false,"multiplier":0.5,"upper":true,"lower":true,)"
         R"("fill":false,"color":"c"})",
         R"({"upperWidth":2.0,"fillOpacity":250.0,"enabled":false,"multiplier":0.5,"upper":true,"lower":true,)"
         R"("fill":false,"color":"c"})"},
        {R"([null,null,null,null,null,null,null,null,true,1,true,true,false,"c"])",
         R"({"enabled":true,"multiplier":1.0,"upper":true,"lower":true,"fill":false,"color":"c"})"},
    });
    EXPECT_EQ(
        read_both<VwapBand>(R"({"upperWidth":2,"enabled":true,"multiplier":1,"upper":true,"lower":true,)"
                            R"("fill":true,"color":"c"})"),
        read_both<VwapBand>(R"({"upperWidth":2.0,"enabled":true,"multiplier":1,"upper":true,"lower":true,)"
                            R"("fill":true,"color":"c"})"));
    check_failures<VwapBand>({
        {R"({"enabled":true,"multiplier":1,"upper":true,"lower":true,"fill":true})", "missing field `color`",
         "missing field `color`"},
        {R"({"color":"c"})", "missing field `enabled`", "missing field `enabled`"},
        {R"({"enabled":true,"multiplier":1,"upper":true,"lower":true,"fill":true,"color":null})",
         "invalid type: null, expected a string", "invalid type: null, expected a string"},
        {"[null,null,null,null,null,null,null,null]",
         "invalid length 8, expected struct VwapBand with 14 elements",
         "invalid length 8, expected struct VwapBand with 14 elements"},
        {"[null,null,null,null,null,null,null,null,true,1,true,true,false]",
         "invalid length 13, expected struct VwapBand with 14 elements",
         "invalid length 13, expected struct VwapBand with 14 elements"},
        {R"([null,null,null,null,null,null,null,null,true,1,true,true,false,"c",null])",
         "trailing characters", "invalid length 15, expected fewer elements in array"},
    });
    check_round_trips<VwapStyle>({
        {"{}", "{}"},
        {R"({"bands":[]})", R"({"bands":[]})"},
        {R"({"bands":null,"label":true,"source":"Typical"})", R"({"source":"Typical","label":true})"},
        {R"({"mode":"anything","bands":[)" + std::string(kBand) + "]}",
         R"({"mode":"anything","bands":[)" + std::string(kBand) + "]}"},
    });
    EXPECT_NE(read_both<VwapStyle>(R"({"bands":[]})"), VwapStyle{});
    check_failures<VwapStyle>({
        {R"({"bands":[{"enabled":true}]})", "missing field `multiplier`", "missing field `multiplier`"},
        {R"({"bands":{}})", "invalid type: map, expected a sequence",
         "invalid type: map, expected a sequence"},
        {R"({"mode":"a","mode":"b"})", "duplicate field `mode`", kReadsFromValue},
        {"[null,null,null,null,null,null]", "trailing characters",
         "invalid length 6, expected fewer elements in array"},
        {"null", "invalid type: null, expected struct VwapStyle",
         "invalid type: null, expected struct VwapStyle"},
    });
}

TEST(ProfileStyleJson, SizeIsAnUnsignedInteger) {
    check_round_trips<ProfileStyle>({
        {"{}", "{}"},
        {"[]", "{}"},
        {R"({"size":24,"valueArea":68.5})", R"({"size":24,"valueArea":68.5})"},
        {R"({"boundaries":true,"val":false})", R"({"val":false,"boundaries":true})"},
        {R"({"size":18446744073709551615})", R"({"size":18446744073709551615})"},
    });
    EXPECT_EQ(read_both<ProfileStyle>(R"({"valueArea":70})"),
              read_both<ProfileStyle>(R"({"valueArea":70.0})"));
    EXPECT_NE(read_both<ProfileStyle>(R"({"valueArea":0.3})"),
              read_both<ProfileStyle>(R"({"valueArea":0.30000000000000004})"));
    check_failures<ProfileStyle>({
        {R"({"size":24.0})", "invalid type: floating point `24.0`, expected u64",
         "invalid type: floating point `24.0`, expected u64"},
        {R"({"size":24.5})", "invalid type: floating point `24.5`, expected u64",
         "invalid type: floating point `24.5`, expected u64"},
        {R"({"size":-1})", "invalid value: integer `-1`, expected u64",
         "invalid value: integer `-1`, expected u64"},
        {R"({"size":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
    });
}

TEST(DrawingStyleJson, RequiredStrokeAndOptionalMembers) {
    check_round_trips<DrawingStyle>({
        {R"({"color":"#26a69a","lineWidth":1.2})", R"({"color":"#26a69a","lineWidth":1.2})"},
        {R"({"color":"c","lineWidth":2})", R"({"color":"c","lineWidth":2.0})"},
        {R"({"color":"c","lineWidth":0.1234567891})", R"({"color":"c","lineWidth":0.12345679})"},
        {R"({"color":"c","lineWidth":0.1})", R"({"color":"c","lineWidth":0.1})"},
        {R"({"color":"c","lineWidth":1,"lineDash":[]})", R"({"color":"c","lineWidth":1.0,"lineDash":[]})"},
        {R"({"color":"c","lineWidth":1,"lineDash":[4,4]})",
         R"({"color":"c","lineWidth":1.0,"lineDash":[4.0,4.0]})"},
        {R"({"color":"c","lineWidth":1,"lineDash":null,"fillColor":null})",
         R"({"color":"c","lineWidth":1.0})"},
        {R"({"color":"c","lineWidth":1,"visibility":[]})",
         R"({"visibility":[],"color":"c","lineWidth":1.0})"},
        {R"({"text":"A","lineWidth":1.5,"color":"#38bdf8","study":null})",
         R"({"color":"#38bdf8","lineWidth":1.5,"text":"A"})"},
        {R"({"color":"c","lineWidth":1,"opacity":50,"Color":"x"})", R"({"color":"c","lineWidth":1.0})"},
        {R"({"rectangle":{},"study":{},"fib":{},"color":"c","lineWidth":1})",
         R"({"study":{"upper":null,"lower":null,"flip":null,"mirror":null},"fib":{},"rectangle":{},"color":"c",)"
         R"("lineWidth":1.0})"},
        {R"([null,null,null,null,null,null,null,null,null,"#38bdf8",1.5])",
         R"({"color":"#38bdf8","lineWidth":1.5})"},
        {R"([null,{},null,null,null,null,null,null,null,"c",1,[2,3],"f","t"])",
         R"({"position":{},"color":"c","lineWidth":1.0,"lineDash":[2.0,3.0],"fillColor":"f","text":"t"})"},
    });
    const auto absent = read_both<DrawingStyle>(R"({"color":"c","lineWidth":1})");
    EXPECT_NE(read_both<DrawingStyle>(R"({"color":"c","lineWidth":1,"lineDash":[]})"), absent);
    EXPECT_NE(read_both<DrawingStyle>(R"({"color":"c","lineWidth":1,"visibility":[]})"), absent);
    EXPECT_EQ(read_both<DrawingStyle>(R"({"color":"c","lineWidth":-0.0})"),
              read_both<DrawingStyle>(R"({"color":"c","lineWidth":0})"));
    DrawingStyle nan_width = absent;
    nan_width.line_width = std::nanf("");
    EXPECT_NE(nan_width, nan_width);

    check_failures<DrawingStyle>({
        {"{}", "missing field `color`", "missing field `color`"},
        {R"({"lineWidth":1.5})", "missing field `color`", "missing field `color`"},
        {R"({"color":"#38bdf8"})", "missing field `lineWidth`", "missing field `lineWidth`"},
        {R"({"color":"c","lineWidth":null})", "invalid type: null, expected f32",
         "invalid type: null, expected f32"},
        {R"({"color":"c","lineWidth":"1"})", R"(invalid type: string "1", expected f32)",
         R"(invalid type: string "1", expected f32)"},
        {R"({"color":"c","lineWidth":1,"lineDash":[4,null]})", "invalid type: null, expected f32",
         "invalid type: null, expected f32"},
        {R"({"color":"c","lineWidth":1,"measurement":"x"})",
         R"(invalid type: string "x", expected struct MeasurementStyle)",
         R"(invalid type: string "x", expected struct MeasurementStyle)"},
        {R"({"color":"c","lineWidth":1,"vwap":{"bands":[{"enabled":true}]}})", "missing field `multiplier`",
         "missing field `multiplier`"},
        {R"({"color":"c","lineWidth":1,"color":"d"})", "duplicate field `color`", kReadsFromValue},
        {R"([null,null,null,null,null,null,null,null,null])",
         "invalid length 9, expected struct DrawingStyle with 14 elements",
         "invalid length 9, expected struct DrawingStyle with 14 elements"},
        {R"([null,null,null,null,null,null,null,null,null,"c"])",
         "invalid length 10, expected struct DrawingStyle with 14 elements",
         "invalid length 10, expected struct DrawingStyle with 14 elements"},
        {R"([null,null,null,null,null,null,null,null,null,"c",1,null,null,null,null])", "trailing characters",
         "invalid length 15, expected fewer elements in array"},
        {"5", "invalid type: integer `5`, expected struct DrawingStyle",
         "invalid type: integer `5`, expected struct DrawingStyle"},
    });
}

// A width or dash entry beyond the 32-bit range would become an infinity, be written as null and
// leave a drawing that no longer reads; the reader refuses it instead.
TEST(DrawingStyleJson, RefusesWidthsBeyondTheFloatRange) {
    check_failures<DrawingStyle>({
        {R"({"color":"c","lineWidth":1e300})", "invalid value: floating point `1e300`, expected f32",
         "invalid value: floating point `1e300`, expected f32"},
        {R"({"color":"c","lineWidth":1,"lineDash":[4,-1e39]})",
         "invalid value: floating point `-1e39`, expected f32",
         "invalid value: floating point `-1e39`, expected f32"},
    });
    EXPECT_EQ(read_both<DrawingStyle>(R"({"color":"c","lineWidth":3.4028235e38})").line_width,
              std::numeric_limits<float>::max());
}

TEST(DrawingStyleJson, TextErrorsCarryThePlace) {
    auto r =
        json::from_text<DrawingStyle>("{\"color\":\"c\",\n\"lineWidth\":1,\"fib\":{\"levels\":[[\"a\"]]}}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "invalid length 1, expected struct FibLevel with 5 elements at line 2 column 36");
}

} // namespace
} // namespace kx_model
