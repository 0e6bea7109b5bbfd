#include <cmath>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kx_model/drawing_object.hpp"

namespace kx_model {
namespace {

constexpr std::string_view kMinimal =
    R"({"id":"d1","symbolId":"US:NASDAQ:AAPL","kind":"TrendLine","anchors":[],"scaleMode":"LINEAR",)"
    R"("visibleTimeframes":[],"style":{"color":"#38bdf8","lineWidth":1.0},"locked":false,"hidden":false,)"
    R"("revision":1})";

// The minimal drawing with `member` (a "key":value text, or empty) placed before its other members
// and `drop` (a key) left out.
std::string drawing_with(std::string_view member, std::string_view drop = {}) {
    auto v = json::parse(kMinimal).value();
    std::string out = "{";
    if (!member.empty()) {
        out += member;
        out += ",";
    }
    bool first = true;
    for (const auto& [key, value] : v.as_object()) {
        if (key == drop)
            continue;
        if (!first)
            out += ",";
        first = false;
        out += json::to_text(json::Value(key)) + ":" + json::to_text(value);
    }
    return out + "}";
}

struct Outcome {
    bool ok = false;
    std::string message;      // from text, without the place
    std::string full_message; // from text, with the place
    std::string value_message;
    DrawingObject record;
};

Outcome read(std::string_view text) {
    Outcome o;
    auto t = json::from_text<DrawingObject>(text);
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    auto v = json::from_value<DrawingObject>(parsed.value());
    o.ok = bool(t) && bool(v);
    if (t) {
        o.record = *t;
        if (v) {
            EXPECT_EQ(*t, *v) << text;
        }
    } else {
        o.message = t.error().message;
        o.full_message = t.error().to_string();
    }
    if (!v)
        o.value_message = v.error().message;
    return o;
}

DrawingObject sample() {
    DrawingObject d;
    d.id = "d-7";
    d.name = "support";
    d.symbol_id = SymbolId::from_str("CN:SSE:600519").value();
    d.kind = DrawingKind::Fib;
    d.anchors = {LogicalAnchor{1700000000000, 1800.5, 1.25},
                 LogicalAnchor{1700086400000, -0.0, std::nullopt}};
    d.scale_mode = PriceScaleMode::Log;
    d.adj_baseline = 1.5;
    d.native_basis = DrawingPriceBasis{2.0, 0.5};
    d.visible_timeframes = {Timeframe::M5, Timeframe::H1};
    d.style.color = "#f59e0b";
    d.style.line_width = 0.1f;
    d.style.line_dash = std::vector<float>{6.0f, 4.0f};
    d.locked = true;
    d.hidden = true;
    d.revision = 42;
    return d;
}

TEST(DrawingKindJson, AllKindsInDeclarationOrder) {
    ASSERT_EQ(drawing_kind_count, 92u);
    EXPECT_EQ(as_str(DrawingKind::TrendLine), "TrendLine");
    EXPECT_EQ(as_str(DrawingKind::Regression), "Regression");
    EXPECT_EQ(static_cast<int>(DrawingKind::Regression), 68);
    EXPECT_EQ(as_str(static_cast<DrawingKind>(91)), "Text");
    EXPECT_EQ(fmt::format("{}", DrawingKind::AnchoredVWAP), "AnchoredVWAP");
    for (std::size_t i = 0; i < drawing_kind_count; ++i) {
        const auto kind = static_cast<DrawingKind>(i);
        const std::string text = json::to_text(kind);
        EXPECT_EQ(text, "\"" + std::string(as_str(kind)) + "\"");
        EXPECT_EQ(json::from_text<DrawingKind>(text).value(), kind) << text;
        EXPECT_EQ(json::from_value<DrawingKind>(json::parse(text).value()).value(), kind) << text;
        EXPECT_EQ(json::from_text<DrawingKind>("{" + text + ":null}").value(), kind) << text;
        EXPECT_EQ(drawing_kind_from_name(as_str(kind)), kind);
    }
    EXPECT_EQ(drawing_kind_from_name("trendline"), std::nullopt);
}

TEST(DrawingKindJson, UnknownNamesListEveryKind) {
    const std::string all =
        "one of `TrendLine`, `Ray`, `ExtendedLine`, `InfoLine`, `HLine`, `HRay`, `VLine`, `CrossLine`, "
        "`Channel`, "
        "`Pitchfork`, `Fib`, `FibExtension`, `FibTimeZone`, `FibChannel`, `FibSpeedFan`, `FibTrendTime`, "
        "`FibCircles`, `FibSpiral`, `FibSpeedArcs`, `FibWedge`, `Pitchfan`, `GannBox`, `GannSquareFixed`, "
        "`GannSquare`, `GannFan`, `LongPosition`, `ShortPosition`, `AnchoredVWAP`, `FixedRangeVP`, "
        "`AnchoredVP`, "
        "`PriceRange`, `DateRange`, `Measure`, `Brush`, `Highlighter`, `ArrowLine`, `Rect`, `ArrowMarker`, "
        "`ArrowMarkUp`, `ArrowMarkDown`, `RotatedRect`, `Path`, `Circle`, `Polyline`, `Arc`, `Curve`, "
        "`DoubleCurve`, `Ellipse`, `Triangle`, `XABCD`, `AnchoredText`, `Note`, `AnchoredNote`, `PriceNote`, "
        "`Pin`, `Table`, `Callout`, `Comment`, `PriceLabel`, `Signpost`, `FlagMark`, `Image`, `Sticker`, "
        "`XPost`, "
        "`TradingIdea`, `Emoji`, `Icon`, `TrendAngle`, `Regression`, `FlatChannel`, `DisjointChannel`, "
        "`Schiff`, "
        "`ModifiedSchiff`, `InsideFork`, `CyclicLines`, `TimeCycles`, `SineLine`, `PositionForecast`, "
        "`BarsPattern`, `GhostFeed`, `Sector`, `Cypher`, `ABCD`, `HeadShoulders`, `TrianglePattern`, "
        "`ThreeDrives`, `ElliottTriangle`, `ElliottDouble`, `ElliottTriple`, `ElliottImpulse`, "
        "`ElliottCorrection`, `Text`";
    for (std::string_view name : {"trendline", " TrendLine", "TrendLine ", ""}) {
        const auto o = read(drawing_with(R"("kind":")" + std::string(name) + "\"", "kind"));
        ASSERT_FALSE(o.ok);
        const std::string expected = "unknown variant `" + std::string(name) + "`, expected " + all;
        EXPECT_EQ(o.message, expected);
        EXPECT_EQ(o.value_message, expected);
    }
    // Neither a string nor an object.
    const auto number = read(drawing_with(R"("kind":3)", "kind"));
    EXPECT_EQ(number.message, "expected value");
    EXPECT_EQ(number.value_message, "invalid type: integer `3`, expected string or map");
}

TEST(DrawingObjectJson, CanonicalFormRoundTrips) {
    const DrawingObject d = sample();
    const std::string text = json::to_text(d);
    EXPECT_EQ(
        text,
        R"({"id":"d-7","name":"support","symbolId":"CN:SSE:600519","kind":"Fib","anchors":[)"
        R"({"utcMs":1700000000000,"price":1800.5,"hfqPrice":1.25},{"utcMs":1700086400000,"price":-0.0}],)"
        R"("scaleMode":"LOG","adjBaseline":1.5,"nativeBasis":{"scale":2.0,"offset":0.5},)"
        R"("visibleTimeframes":["5m","1h"],"style":{"color":"#f59e0b","lineWidth":0.1,"lineDash":[6.0,4.0]},)"
        R"("locked":true,"hidden":true,"revision":42})");
    const auto back = read(text);
    ASSERT_TRUE(back.ok) << back.full_message;
    EXPECT_EQ(back.record, d);

    // The positional form of all thirteen values reads as the same drawing.
    const std::string positional =
        R"(["d-7","support","CN:SSE:600519","Fib",[[1700000000000,1800.5,1.25],[1700086400000,-0.0]],"LOG",1.5,)"
        R"([2,0.5],["5m","1h"],{"color":"#f59e0b","lineWidth":0.1,"lineDash":[6,4]},true,true,42])";
    const auto from_array = read(positional);
    ASSERT_TRUE(from_array.ok) << from_array.full_message;
    EXPECT_EQ(from_array.record, d);
}

TEST(DrawingObjectJson, OptionalMembersAndHidden) {
    const auto minimal = read(kMinimal);
    ASSERT_TRUE(minimal.ok) << minimal.full_message;
    EXPECT_EQ(json::to_text(minimal.record), kMinimal);

    struct Case {
        std::string text;
        std::string_view written; // canonical text of what it reads as
    };
    const Case cases[] = {
        {drawing_with("", "hidden"), kMinimal},
        {drawing_with(R"("name":null,"adjBaseline":null,"nativeBasis":null)"), kMinimal},
        {drawing_with(R"("extra":{"nested":[1,[2,{"x":null}]]},"later":"x")"), kMinimal},
    };
    for (const auto& c : cases) {
        const auto o = read(c.text);
        ASSERT_TRUE(o.ok) << c.text << ": " << o.full_message;
        EXPECT_EQ(json::to_text(o.record), c.written) << c.text;
    }
    // Positional form: an array that stops after `locked` passes over the defaulted `hidden` and fails at
    // `revision`.
    const auto short_array = read(R"(["d",null,"US:NASDAQ:AAPL","Ray",[],"LINEAR",null,null,[],)"
                                  R"({"color":"c","lineWidth":1},false])");
    EXPECT_FALSE(short_array.ok);
    EXPECT_EQ(short_array.message, "invalid length 12, expected struct DrawingObject with 13 elements");
}

TEST(DrawingObjectJson, FailuresNameTheirCause) {
    struct Case {
        std::string text;
        std::string_view message;       // from text
        std::string_view value_message; // from a parsed value, when it differs
    };
    const Case cases[] = {
        {drawing_with("", "locked"), "missing field `locked`", {}},
        {drawing_with(R"("hidden":null)", "hidden"), "invalid type: null, expected a boolean", {}},
        {R"({"symbolId":"US:NASDAQ:AAPL","kind":"Ray"})", "missing field `id`", {}},
        {drawing_with(R"("revision":-1)", "revision"), "invalid value: integer `-1`, expected u64", {}},
        {drawing_with(R"("revision":1.5)", "revision"),
         "invalid type: floating point `1.5`, expected u64",
         {}},
        {drawing_with(R"("symbolId":"AAPL")", "symbolId"),
         "invalid canonical SymbolId 'AAPL', expected MARKET:EXCHANGE:CODE",
         {}},
        {drawing_with(R"("visibleTimeframes":["7x"])", "visibleTimeframes"), "invalid timeframe '7x'", {}},
        {drawing_with(R"("anchors":[{"utcMs":1e3,"price":1}])", "anchors"),
         "invalid type: floating point `1000.0`, expected i64",
         {}},
        {drawing_with(R"("style":{"color":"c"})", "style"), "missing field `lineWidth`", {}},
        {drawing_with(R"("style":{"color":"c","lineWidth":1e300})", "style"),
         "invalid value: floating point `1e300`, expected f32",
         {}},
        {drawing_with(R"("id":"x")"), "duplicate field `id`", "<read>"},
        {R"(["d",null,"US:NASDAQ:AAPL","Ray",[],"LINEAR",null,null,[],{"color":"c","lineWidth":1},false,false,1,)"
         R"(null])",
         "trailing characters", "invalid length 14, expected fewer elements in array"},
        {"\"d\"", R"(invalid type: string "d", expected struct DrawingObject)", {}},
    };
    for (const auto& c : cases) {
        const auto o = read(c.text);
        EXPECT_EQ(o.message, c.message) << c.text;
        if (c.value_message == "<read>") {
            EXPECT_TRUE(json::from_value<DrawingObject>(json::parse(c.text).value())) << c.text;
        } else {
            EXPECT_EQ(o.value_message, c.value_message.empty() ? c.message : c.value_message) << c.text;
        }
    }
    EXPECT_EQ(read(drawing_with(R"("revision":-1)", "revision")).full_message,
              "invalid value: integer `-1`, expected u64 at line 1 column 14");
}

TEST(DrawingObjectJson, EqualityComparesEveryMember) {
    const DrawingObject d = sample();
    DrawingObject other = d;
    EXPECT_EQ(other, d);
    other.revision = 43;
    EXPECT_NE(other, d);
    other = d;
    other.anchors[1].price = 0.0; // +0 equals -0
    EXPECT_EQ(other, d);
    other = d;
    other.adj_baseline = std::nan("");
    EXPECT_NE(other, other);
    other = d;
    other.style.line_dash = std::vector<float>{};
    EXPECT_NE(other, d);
    other.style.line_dash.reset();
    EXPECT_NE(other, d);
    other = d;
    other.hidden = false;
    EXPECT_NE(other, d);
}

// Deep nesting fails alike under a known and an unknown key, without growing the stack (a parsed
// value cannot hold it either); a number beyond the f64 range and invalid UTF-8 in the instrument
// text fail too.
TEST(DrawingObjectJson, HostileInput) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // Under an unknown member of the drawing, and under one inside the known `style` member. (A deep
    // nest in place of a known member fails at its first wrong type before it gets deep.)
    const std::string texts[] = {
        drawing_with("\"unknownMember\":" + deep),
        drawing_with(R"("style":{"color":"c","lineWidth":1,"later":)" + deep + "}", "style"),
    };
    for (const auto& text : texts) {
        const auto r = json::from_text<DrawingObject>(text);
        ASSERT_FALSE(r) << text.substr(0, 60);
        EXPECT_EQ(r.error().message, "recursion limit exceeded") << text.substr(0, 60);
        const auto parsed = json::parse(text);
        ASSERT_FALSE(parsed) << text.substr(0, 60);
        EXPECT_EQ(parsed.error().message, "recursion limit exceeded") << text.substr(0, 60);
    }
    EXPECT_EQ(
        json::from_text<DrawingObject>(drawing_with(R"("anchors":[[[[]]]])", "anchors")).error().message,
        "invalid type: sequence, expected i64");
    const auto huge = json::from_text<DrawingObject>(drawing_with(R"("adjBaseline":1e400)"));
    ASSERT_FALSE(huge);
    EXPECT_FALSE(huge.error().message.empty());
    EXPECT_FALSE(json::from_text<DrawingObject>(drawing_with("\"symbolId\":\"US:NASDAQ:\xff\"", "symbolId")));
}

} // namespace
} // namespace kx_model
