// The value form of drawings: members sorted by key at every level, 32-bit floats widened, the
// same omissions as the canonical text, and a text that reads back to the same record.

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kx_model/drawing_value_form.hpp"

namespace kx_model {
namespace {

// A style read from `in` (from text and from a parsed value alike) has the canonical text
// `canonical` and the value-form text `value`; both texts read back to the same style.
struct StyleCase {
    std::string_view in;
    std::string_view canonical;
    std::string_view value;
};

TEST(DrawingValueForm, StyleTextsAgainstTheCanonicalOnes) {
    const StyleCase cases[] = {
        // Only the stroke: exactly those two members, color first; 0.1 widened.
        {R"({"lineWidth":0.1,"color":"c"})", R"({"color":"c","lineWidth":0.1})",
         R"({"color":"c","lineWidth":0.10000000149011612})"},
        {R"({"color":"c","lineWidth":2,"lineDash":[0.1,4]})",
         R"({"color":"c","lineWidth":2.0,"lineDash":[0.1,4.0]})",
         R"({"color":"c","lineDash":[0.10000000149011612,4.0],"lineWidth":2.0})"},
        // The 32-bit rectangle members widen; 12.5 is exact in 32 bits. FibStyle's fontSize is f64.
        {R"({"color":"c","lineWidth":1,"rectangle":{"fontSize":12.5,"middleWidth":1.1,"align":"l"},)"
         R"("fib":{"fontSize":0.1,"levels":[{"text":"t","ratio":0.5,"key":"k","enabled":true}]}})",
         R"({"fib":{"fontSize":0.1,"levels":[{"key":"k","ratio":0.5,"enabled":true,"text":"t"}]},)"
         R"("rectangle":{"middleWidth":1.1,"fontSize":12.5,"align":"l"},"color":"c","lineWidth":1.0})",
         R"({"color":"c","fib":{"fontSize":0.1,"levels":[{"enabled":true,"key":"k","ratio":0.5,"text":"t"}]},)"
         R"("lineWidth":1.0,"rectangle":{"align":"l","fontSize":12.5,"middleWidth":1.100000023841858}})"},
        // A study writes its four members always, null when absent.
        {R"({"color":"c","lineWidth":1,"study":{"upper":2}})",
         R"({"study":{"upper":2.0,"lower":null,"flip":null,"mirror":null},"color":"c","lineWidth":1.0})",
         R"({"color":"c","lineWidth":1.0,"study":{"flip":null,"lower":null,"mirror":null,"upper":2.0}})"},
        // Empty sub-styles and lists stay present; null ones are absent.
        {R"({"color":"c","lineWidth":1,"measurement":{},"visibility":[],"vwap":{"bands":[]},"profile":null})",
         R"({"measurement":{},"visibility":[],"vwap":{"bands":[]},"color":"c","lineWidth":1.0})",
         R"({"color":"c","lineWidth":1.0,"measurement":{},"visibility":[],"vwap":{"bands":[]}})"},
        {R"({"color":"c","lineWidth":1,"vwap":{"source":"close","label":true}})",
         R"({"vwap":{"source":"close","label":true},"color":"c","lineWidth":1.0})",
         R"({"color":"c","lineWidth":1.0,"vwap":{"label":true,"source":"close"}})"},
        {R"({"color":"c","lineWidth":1,"annotation":{"y":0.5,"bold":true,"assetKey":""}})",
         R"({"annotation":{"bold":true,"assetKey":"","y":0.5},"color":"c","lineWidth":1.0})",
         R"({"annotation":{"assetKey":"","bold":true,"y":0.5},"color":"c","lineWidth":1.0})"},
        // The profile's size stays an integer; position floats keep their fraction.
        {R"({"color":"c","lineWidth":1,"profile":{"size":24,"valueArea":70},"position":{"precision":2.5,"fx":1}})",
         R"({"position":{"precision":2.5,"fx":1.0},"profile":{"size":24,"valueArea":70.0},"color":"c","lineWidth":1.0})",
         R"({"color":"c","lineWidth":1.0,"position":{"fx":1.0,"precision":2.5},"profile":{"size":24,"valueArea":70.0}})"},
        {R"({"color":"c","lineWidth":1,"vwap":{"bands":[[null,null,2,null,null,null,null,null,true,1.5,true,false,false,"b"]]}})",
         R"({"vwap":{"bands":[{"upperWidth":2.0,"enabled":true,"multiplier":1.5,"upper":true,"lower":false,)"
         R"("fill":false,"color":"b"}]},"color":"c","lineWidth":1.0})",
         R"({"color":"c","lineWidth":1.0,"vwap":{"bands":[{"color":"b","enabled":true,"fill":false,"lower":false,)"
         R"("multiplier":1.5,"upper":true,"upperWidth":2.0}]}})"},
        {R"({"color":"c","lineWidth":1,"text":"t","fillColor":"f","visibility":[["M",1,1]]})",
         R"({"visibility":[{"unit":"M","min":1,"max":1}],"color":"c","lineWidth":1.0,"fillColor":"f","text":"t"})",
         R"({"color":"c","fillColor":"f","lineWidth":1.0,"text":"t","visibility":[{"max":1,"min":1,"unit":"M"}]})"},
    };
    for (const StyleCase& c : cases) {
        auto from_text = json::from_text<DrawingStyle>(c.in);
        ASSERT_TRUE(from_text) << c.in << ": " << from_text.error().to_string();
        auto from_value = json::from_value<DrawingStyle>(json::parse(c.in).value());
        ASSERT_TRUE(from_value) << c.in << ": " << from_value.error().message;
        EXPECT_EQ(*from_text, *from_value) << c.in;
        EXPECT_EQ(json::to_text(*from_text), c.canonical) << c.in;
        EXPECT_EQ(value_form_text(value_form(*from_text)), c.value) << c.in;
        EXPECT_EQ(value_form_text(value_form(*from_value)), c.value) << c.in;
        EXPECT_EQ(json::from_text<DrawingStyle>(c.value), *from_text) << c.value;
        EXPECT_EQ(json::from_value<DrawingStyle>(json::parse(c.value).value()), *from_text) << c.value;
    }
}

DrawingObject drawing() {
    DrawingObject d;
    d.id = "d1";
    d.symbol_id = SymbolId::from_str("CN:SSE:600519").value();
    d.kind = DrawingKind::HLine;
    d.anchors = {LogicalAnchor{5, 1.5, std::nullopt}};
    d.style.color = "c";
    d.style.line_width = 1.0f;
    d.revision = 7;
    return d;
}

TEST(DrawingValueForm, DrawingMembersAndOmissions) {
    DrawingObject d = drawing();
    // No adjBaseline: the text begins with anchors; it always ends with visibleTimeframes.
    EXPECT_EQ(
        value_form_text(d),
        R"({"anchors":[{"price":1.5,"utcMs":5}],"hidden":false,"id":"d1","kind":"HLine","locked":false,)"
        R"("revision":7,"scaleMode":"LINEAR","style":{"color":"c","lineWidth":1.0},)"
        R"("symbolId":"CN:SSE:600519","visibleTimeframes":[]})");

    d.name = "n";
    d.adj_baseline = 0.5;
    d.native_basis = DrawingPriceBasis{2.0, -1.0};
    d.anchors.push_back(LogicalAnchor{-6, -0.0, 3.0});
    d.visible_timeframes = {Timeframe::M1, *Timeframe::from_parts(7, CustomTimeframeUnit::Minute)};
    d.scale_mode = PriceScaleMode::Percentage;
    d.locked = d.hidden = true;
    d.revision = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(
        value_form_text(d),
        R"({"adjBaseline":0.5,"anchors":[{"price":1.5,"utcMs":5},{"hfqPrice":3.0,"price":-0.0,"utcMs":-6}],)"
        R"("hidden":true,"id":"d1","kind":"HLine","locked":true,"name":"n",)"
        R"("nativeBasis":{"offset":-1.0,"scale":2.0},"revision":18446744073709551615,)"
        R"("scaleMode":"PERCENTAGE","style":{"color":"c","lineWidth":1.0},"symbolId":"CN:SSE:600519",)"
        R"("visibleTimeframes":["1m","7m"]})");
    EXPECT_EQ(json::from_text<DrawingObject>(*value_form_text(d)), d);
    EXPECT_EQ(json::from_value<DrawingObject>(value_form(d)), d);
}

TEST(DrawingValueForm, NonFiniteNumbersBecomeNull) {
    DrawingObject d = drawing();
    d.adj_baseline = std::numeric_limits<double>::quiet_NaN();
    d.anchors[0].price = std::numeric_limits<double>::infinity();
    d.style.rectangle = RectangleStyle{};
    d.style.rectangle->font_size = std::numeric_limits<float>::infinity();
    const json::Value v = value_form(d);
    EXPECT_TRUE(v.find("adjBaseline")->is_null());
    EXPECT_TRUE(v.find("anchors")->as_array()[0].find("price")->is_null());
    EXPECT_TRUE(v.find("style")->find("rectangle")->find("fontSize")->is_null());
    // A rectangle font size beyond the 32-bit range reads as infinity and is written as null, as
    // the canonical writer does; null then reads as absent.
    auto huge = json::from_text<RectangleStyle>(R"({"fontSize":1e300})");
    ASSERT_TRUE(huge);
    EXPECT_EQ(value_form_text(value_form(*huge)), R"({"fontSize":null})");
}

TEST(DrawingValueForm, TextThatIsNotUtf8IsRefused) {
    DrawingObject d = drawing();
    d.style.text = std::string("bad \xff byte");
    auto text = value_form_text(d);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, "invalid unicode code point");
}

} // namespace
} // namespace kx_model
