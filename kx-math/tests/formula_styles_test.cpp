// Colours, style modifiers, translucent fill colours and marker sides.

#include <gtest/gtest.h>

#include "kx_math/formula/parser.hpp"
#include "kx_math/formula/styles.hpp"

namespace formula_styles_test {

using namespace kx_math::formula;
using kx_math::IndicatorPlotType;

// Holds the parser next to the id because an id only means something against the arena of the
// parser that made it. The tests below pass `parser.arena()` and `id` to the style functions as a
// pair.
struct Parsed {
    Parser parser;
    ExprId id;
};

// Turns one expression into a tree by tokenizing it, handing the tokens to a parser and parsing a
// single expression. The source must be valid at both steps, so rows that expect style errors
// still have to parse.
Parsed parse(std::string_view source) {
    auto tokens = tokenize(source);
    EXPECT_TRUE(tokens) << source;
    Parser p(std::move(*tokens));
    auto id = p.parse_expression();
    EXPECT_TRUE(id) << source;
    // Moving the parser carries its arena along, and the id is a plain handle looked up in that
    // arena, so it still fits after the move.
    return {std::move(p), *id};
}

// Maps an empty result to "none", so a row can state that no colour is recognised in the same form
// as a real colour.
std::string color(std::string_view source) {
    auto p = parse(source);
    return try_extract_color(p.parser.arena(), p.id).value_or("none");
}

TEST(FormulaStyles, ColourTable) {
    // Colour names match whatever their case and underscores, quoted or bare, but need the COLOR
    // prefix. Hex colours come out in lower case and may have 3, 6 or 8 digits, so 4 or 7 digits
    // give none. An rgb or rgba string loses only its outer spaces. It needs a lower-case name and
    // three or four numeric parts, and text after the closing bracket rejects it.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"COLORRED", "#ef5350"},
        {"colorred", "#ef5350"},
        {"COLOR_RED", "#ef5350"},
        {"Color__Red", "#ef5350"},
        {"\"COLORRED\"", "#ef5350"},
        {"COLORGREEN", "#26a69a"},
        {"COLORBLUE", "#38bdf8"},
        {"COLORCYAN", "#22d3ee"},
        {"COLORGRAY", "#94a3b8"},
        {"COLORGREY", "#94a3b8"},
        {"COLORPINK", "#f472b6"},
        {"COLORGOLD", "#f59e0b"},
        {"COLORLIME", "#4ade80"},
        {"COLORWHITE", "#f8fafc"},
        {"COLORYELLOW", "#facc15"},
        {"COLORORANGE", "#fb923c"},
        {"COLORPURPLE", "#a78bfa"},
        {"COLORMAGENTA", "#ec4899"},
        {"COLORLIRED", "#fb7185"},
        {"COLORLIGREEN", "#ec4899"},
        {"COLORLIBLUE", "#60a5fa"},
        {"COLORBLACK", "none"},
        {"RED", "none"},
        {"COLOR", "none"},
        {"COLOR_", "none"},
        {"COLOR1E90FF", "#1e90ff"},
        {"COLOR#1E90FF", "#1e90ff"},
        {"COLOR#ABC", "#abc"},
        {"\"COLOR#1E90FF0\"", "none"},
        {"#FF0000", "#ff0000"},
        {"\" #ABCDEF \"", "#abcdef"},
        {"\"#abcd\"", "none"},
        {"\"#aabbccdd\"", "#aabbccdd"},
        {"\"rgba(56,189,248,0.12)\"", "rgba(56,189,248,0.12)"},
        {"\" rgb( 1, 2 ,3 ) \"", "rgb( 1, 2 ,3 )"},
        {"\"rgba(1,2,3)\"", "rgba(1,2,3)"},
        {"\"RGBA(1,2,3,0.5)\"", "none"},
        {"\"rgba(1,2)\"", "none"},
        {"\"rgba(1,2,3,4,5)\"", "none"},
        {"\"rgba(1,2,3,0.5)x\"", "none"},
        {"\"rgb(1,2,3);background:url(x)\"", "none"},
        {"\"rgba(1,2,3,0.5)\\\")\"", "none"},
        {"\"rgb(a,b,c)\"", "none"},
        {"\"rgb(\"", "none"},
        {"COLOR(\"#ABC\")", "#abc"},
        {"color(COLORRED)", "#ef5350"},
        {"COLOR(1)", "none"},
        {"1", "none"},
    };
    for (const auto& [source, expected] : cases) {
        EXPECT_EQ(color(source), expected) << source;
    }
}

TEST(FormulaStyles, Modifiers) {
    // One object takes all five modifiers in turn, so this checks that they add up and that a
    // later colour replaces an earlier one.
    PlotStyleMods mods;
    for (std::string_view m : {"LINETHICK3", "DASHED", "\"  Upper band  \"", "COLORRED", "\"#00ff00\""}) {
        auto p = parse(m);
        // The call returns an optional error, so false means the modifier was accepted.
        EXPECT_FALSE(apply_modifier_expr(p.parser.arena(), p.id, mods)) << m;
    }
    EXPECT_EQ(*mods.width, 2.2f);
    EXPECT_EQ(*mods.dash, (std::vector<float>{5.0f, 3.0f}));
    // The label is trimmed, and it survives the later string "#00ff00" because a string that reads
    // as a colour sets the colour instead.
    EXPECT_EQ(*mods.label, "Upper band");
    EXPECT_EQ(*mods.color, "#00ff00");

    // An empty optional here is an expectation too: the modifier must leave that field unset.
    struct Case {
        std::string_view source;
        std::optional<IndicatorPlotType> type;
        std::optional<float> width;
        std::optional<std::string> label;
    };
    // WIDTH folds constant arithmetic and clamps the result to 0.5 through 6, so 10 becomes 6 and
    // 0.1 becomes 0.5. LABEL("") sets an empty label, while a bare blank string sets nothing. The
    // last row has 26 characters and keeps 24, counted as characters and not as UTF-8 bytes.
    const Case cases[] = {
        {"dot", IndicatorPlotType::Dot, {}, {}},
        {"CIRCLEDOT", IndicatorPlotType::Dot, {}, {}},
        {"colorstick", IndicatorPlotType::Histogram, {}, {}},
        {"VOLSTICK", IndicatorPlotType::VolumeBar, {}, {}},
        {"NODRAW", IndicatorPlotType::Hidden, {}, {}},
        {"LINETHICK1", {}, 1.0f, {}},
        {"LINETHICK5", {}, 3.5f, {}},
        {"WIDTH(10)", {}, 6.0f, {}},
        {"WIDTH(0.1)", {}, 0.5f, {}},
        {"width(2 * 1.5)", {}, 3.0f, {}},
        {"LABEL(\" x \")", {}, {}, "x"},
        {"LABEL(\"\")", {}, {}, ""},
        {"\"   \"", {}, {}, {}},
        {"\"一二三四五六七八九十一二三四五六七八九十一二三四五六\"",
         {},
         {},
         "一二三四五六七八九十一二三四五六七八九十一二三四"},
    };
    for (const Case& c : cases) {
        PlotStyleMods m;
        auto p = parse(c.source);
        EXPECT_FALSE(apply_modifier_expr(p.parser.arena(), p.id, m)) << c.source;
        EXPECT_EQ(m.plot_type, c.type) << c.source;
        EXPECT_EQ(m.width, c.width) << c.source;
        EXPECT_EQ(m.label, c.label) << c.source;
    }
}

TEST(FormulaStyles, ModifierErrors) {
    // An error points at the node at fault: the operator for `C + 1` (column 3), the argument for
    // `WIDTH(C)` (column 7). A wrong number of arguments is reported as an unknown modifier, with
    // the name spelled as in the source.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"3", "Line 1:1: Invalid plot style modifier"},
        {"C + 1", "Line 1:3: Invalid plot style modifier"},
        {"FOO", "Line 1:1: Unknown style modifier 'FOO'"},
        {"foo(1)", "Line 1:1: Unknown style modifier 'foo(...)'"},
        {"LABEL(1)", "Line 1:1: LABEL(...) expects a string"},
        {"LABEL(\"a\", \"b\")", "Line 1:1: Unknown style modifier 'LABEL(...)'"},
        {"Width(1, 2)", "Line 1:1: Unknown style modifier 'Width(...)'"},
        {"WIDTH(C)", "Line 1:7: Expected a constant number"},
        {"WIDTH(1/0)", "Line 1:8: Division by zero in constant"},
        {"#ff0000 + 1", "Line 1:9: Invalid plot style modifier"},
    };
    for (const auto& [source, expected] : cases) {
        PlotStyleMods m;
        auto p = parse(source);
        auto err = apply_modifier_expr(p.parser.arena(), p.id, m);
        // Has to be the fatal form, since the next line dereferences the optional.
        ASSERT_TRUE(err) << source;
        EXPECT_EQ(err->to_string(), expected);
    }
}

TEST(FormulaStyles, TranslucentFill) {
    // Each pair of hex digits becomes one decimal channel: 26 is 38, a6 is 166 and 9a is 154.
    EXPECT_EQ(hex_to_translucent_rgba("#26a69a"), "rgba(38, 166, 154, 0.10)");
    // Short colours double each digit, so a becomes aa, which is 170. The next row shows that
    // repeated leading # signs are dropped.
    EXPECT_EQ(hex_to_translucent_rgba("#abc"), "rgba(170, 187, 204, 0.10)");
    EXPECT_EQ(hex_to_translucent_rgba("##ABC"), "rgba(170, 187, 204, 0.10)");
    // Eight digits or a non-hex digit give a fixed fallback colour, which also has a lower alpha
    // than the converted ones.
    EXPECT_EQ(hex_to_translucent_rgba("#26a69aff"), "rgba(56, 189, 248, 0.08)");
    EXPECT_EQ(hex_to_translucent_rgba("#abg"), "rgba(56, 189, 248, 0.08)");
}

TEST(FormulaStyles, MarkerSides) {
    // The price expression is consulted first: a high puts the marker above and a low puts it
    // below, whatever the label says. For other prices a sell word in the label means above, and a
    // label without one means below.
    const auto above = [](std::string_view price, std::string_view label) {
        auto p = parse(price);
        return infer_marker_above(p.parser.arena(), p.id, label);
    };
    EXPECT_TRUE(above("HIGH", "BUY"));
    EXPECT_TRUE(above("h", ""));
    EXPECT_FALSE(above("L", "SELL"));
    EXPECT_TRUE(above("CLOSE", "卖出"));
    EXPECT_TRUE(above("C", "顶"));
    EXPECT_TRUE(above("C", "空"));
    EXPECT_TRUE(above("C", "short"));
    EXPECT_TRUE(above("C", "S"));
    EXPECT_TRUE(above("C", "buy then sell")); // a sell word wins
    EXPECT_FALSE(above("C", "long entry"));
    EXPECT_FALSE(above("C", "买"));
    EXPECT_FALSE(above("C", "exit"));
    EXPECT_FALSE(above("C + 1", "B"));
}

} // namespace formula_styles_test
