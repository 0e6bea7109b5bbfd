// Custom indicators: the validation reply, instantiation with parameter values, and the
// catalog entry of a saved formula.

#include <gtest/gtest.h>

#include "kx_math/formula/custom.hpp"

namespace formula_custom_test {

using namespace kx_math::formula;
using kx_math::IndicatorPlacement;
namespace json = kx_model::json;

// These replies are compared as whole strings, so the key order, the absence of spaces and the
// number format (0.0, 1.0) belong to the contract. A change in how the JSON is written breaks them
// even when the values stay right.
TEST(FormulaCustom, ValidationReplies) {
    const std::string invalid = "X : C;\nY : MA(C, 0)";
    const std::string invalid_reply =
        "{\"valid\":false,\"error\":{\"message\":\"MA period must be between 1 and 2000 (got 0)\",\"line\":2,"
        "\"column\":5},\"params\":[],\"outputs\":[],\"referenceLines\":[],\"recommendedWarmup\":0,"
        "\"formulaHash\":\"" +
        formula_hash(invalid) + "\"}";
    EXPECT_EQ(validation_json(validate_formula(invalid)), invalid_reply);
    // The hash is a literal here, so this case pins the output of formula_hash itself. The other
    // two replies call formula_hash and would follow a change in it.
    const std::string empty_reply =
        "{\"valid\":false,\"error\":{\"message\":\"Formula source cannot be empty\",\"line\":1,\"column\":1},"
        "\"params\":[],\"outputs\":[],\"referenceLines\":[],\"recommendedWarmup\":0,\"formulaHash\":"
        "\"811c9dc5\"}";
    EXPECT_EQ(validation_json(validate_formula("")), empty_reply);
    const std::string valid = "K := INPUT(0.5, 0, 1, 0.05, \"Mult\"); H : C * K, HISTOGRAM; HLINE(0, SOLID)";
    // The keys are the lower-cased names, so K becomes "k" and H becomes "h", while the label
    // comes from the INPUT string or else the name as written. K is assigned with := and so is no
    // output. SOLID turns into dashed false.
    const std::string valid_reply =
        "{\"valid\":true,\"params\":[{\"key\":\"k\",\"label\":\"Mult\",\"paramType\":\"float\","
        "\"defaultValue\":0.5,"
        "\"min\":0.0,\"max\":1.0,\"step\":0.05}],\"outputs\":[{\"key\":\"h\",\"label\":\"H\",\"plotType\":"
        "\"HISTOGRAM\","
        "\"defaultColor\":\"#38bdf8\",\"lineWidth\":1.0}],\"referenceLines\":[{\"value\":0.0,"
        "\"color\":\"rgba(148, 163, 184, "
        "0.4)\",\"dashed\":false}],\"recommendedWarmup\":20,\"formulaHash\":\"" +
        formula_hash(valid) + "\"}";
    EXPECT_EQ(validation_json(validate_formula(valid)), valid_reply);
}

TEST(FormulaCustom, InstantiationClampsAndRoundsParameterValues) {
    constexpr std::string_view source = "N := INPUT(10, 1, 20); F := INPUT(0.5, -10, 10); X : MA(C, N) * F";
    // One set of given values with the values that N and F should end up with.
    struct Case {
        json::Object given;
        double n, f;
    };
    // N rounds to a whole number and is clamped: 25 becomes 20, 7.6 and 7.5 both become 8. F keeps
    // six decimals, so 0.1234567 becomes 0.123457 and -7.5 stays. A string or null counts as not
    // given and leaves the default. Keys match in lower case: with both "n" and "N" present, "n"
    // supplies the 3. Unknown keys are ignored.
    const Case cases[] = {
        {{}, 10, 0.5},
        {{{"n", json::Value(25)}}, 20, 0.5},
        {{{"n", json::Value("14")}}, 10, 0.5},
        {{{"n", json::Value(7.6)}}, 8, 0.5},
        {{{"n", json::Value(7.5)}}, 8, 0.5},
        {{{"n", json::Value(std::uint64_t{3})}, {"N", json::Value(4)}}, 3, 0.5},
        {{{"f", json::Value(0.1234567)}}, 10, 0.123457},
        {{{"f", json::Value(-7.5)}}, 10, -7.5},
        {{{"f", json::Value(nullptr)}, {"other", json::Value(3)}}, 10, 0.5},
    };
    for (const Case& c : cases) {
        auto ind = instantiate_custom_indicator("my-osc", source, c.given);
        ASSERT_TRUE(ind) << ind.error().to_string();
        // get_if gives null when the spec holds another kind, so the pointer is checked before it
        // is read.
        const auto* spec = (*ind)->spec().get_if<kx_math::spec::Custom>();
        ASSERT_NE(spec, nullptr);
        ASSERT_EQ(spec->params.size(), 2u);
        // The parameters stand in the order of declaration and not in that of the given object.
        EXPECT_EQ(spec->params[0], (std::pair<std::string, double>{"n", c.n}));
        EXPECT_EQ(spec->params[1], (std::pair<std::string, double>{"f", c.f}));
        EXPECT_EQ(spec->formula_id, "my-osc");
        EXPECT_EQ(spec->formula_hash, formula_hash(source));
        // The warm-up follows the instance's N and not the declared default: N + 10 with a floor
        // of 20. N = 20 gives 30, while N = 8 gives 18 and is raised to 20.
        EXPECT_EQ(spec->recommended_warmup, static_cast<std::uint64_t>(c.n) + 10 < 20 ? 20u : c.n + 10);
        // The run uses the values: the constants of the INPUTs are the instance's.
        EXPECT_EQ((*ind)->compiled().ops[0].value, c.n);
        EXPECT_EQ((*ind)->compiled().ops[1].value, c.f);
        // The declared defaults stay what the source says.
        EXPECT_EQ((*ind)->compiled().params[0].default_value, json::Value(10));
    }
    // With a range that allows it, -7.5 rounds away from zero.
    auto neg = instantiate_custom_indicator("x", "N := INPUT(-1, -20, 20, 1); X : C + N",
                                            {{"n", json::Value(-7.5)}});
    ASSERT_TRUE(neg);
    // Rounding half up would give -7, so this case fixes the direction of a negative tie; the 7.5
    // above gives 8 under either rule.
    EXPECT_EQ((*neg)->spec().get_if<kx_math::spec::Custom>()->params[0].second, -8.0);
}

TEST(FormulaCustom, InstantiationWithoutParametersAndErrors) {
    // A value for a parameter that the source doesn't declare is dropped and leaves no trace in
    // the spec.
    auto plain = instantiate_custom_indicator("p", "X : C", {{"n", json::Value(3)}});
    ASSERT_TRUE(plain);
    EXPECT_TRUE((*plain)->spec().get_if<kx_math::spec::Custom>()->params.empty());
    // Without parameters the spec hash ends after the formula hash, with no empty parameter part
    // behind it.
    EXPECT_EQ((*plain)->spec_hash(), "custom~p~" + formula_hash("X : C"));
    auto bad = instantiate_custom_indicator("p", "X : foo(1)", {});
    ASSERT_FALSE(bad);
    // A compile error comes through unchanged, with its position in the source.
    EXPECT_EQ(bad.error().to_string(), "Line 1:5: Unknown function 'foo'");
}

TEST(FormulaCustom, Metadata) {
    auto compiled = compile_formula("A : C; B : C, HISTOGRAM; HLINE(0)");
    ASSERT_TRUE(compiled);
    // A short name of blanks counts as missing and is replaced by the first 12 characters of the
    // name. A blank description becomes absent. The false argument selects the main pane, which
    // gets no scale hint.
    auto m = build_custom_indicator_metadata("f1", "Very Long Indicator Name", "   ", false, "  ", *compiled);
    EXPECT_EQ(m.short_name, "Very Long In");
    EXPECT_EQ(m.kind.as_wire_string(), "CUSTOM:f1");
    EXPECT_EQ(m.placement, IndicatorPlacement::Main);
    EXPECT_FALSE(m.scale_hint);
    EXPECT_FALSE(m.description);
    EXPECT_EQ(m.reference_lines->size(), 1u);
    // Default colours are handed out by output position, and the default width depends on the plot
    // type: 1.5 for a line, 1.0 for a histogram. Absent fields such as the description and the
    // scale hint leave no key in the JSON.
    const std::string expected =
        "{\"kind\":\"CUSTOM:f1\",\"name\":\"Very Long Indicator Name\",\"shortName\":\"Very Long In\","
        "\"category\":\"CUSTOM\",\"placement\":\"MAIN\",\"params\":[],\"outputs\":[{\"key\":\"a\",\"label\":"
        "\"A\","
        "\"plotType\":\"LINE\",\"defaultColor\":\"#38bdf8\",\"lineWidth\":1.5},{\"key\":\"b\",\"label\":"
        "\"B\","
        "\"plotType\":\"HISTOGRAM\",\"defaultColor\":\"#f59e0b\",\"lineWidth\":1.0}],\"referenceLines\":[{"
        "\"value\":0.0,"
        "\"color\":\"rgba(148, 163, 184, 0.4)\",\"dashed\":true}],\"custom\":true,\"formulaId\":\"f1\","
        "\"formulaHash\":\"" +
        compiled->formula_hash + "\"}";
    EXPECT_EQ(kx_math::metadata_json(m), expected);
    // The short name is trimmed, but a description that isn't blank keeps its outer spaces.
    auto named = build_custom_indicator_metadata("f1", "名字很长的指标名字很长的指标", " Osc ", true,
                                                 " note ", *compiled);
    EXPECT_EQ(named.short_name, "Osc");
    EXPECT_EQ(*named.description, " note ");
    // The cut counts characters and not bytes: the name has 14 characters and 12 remain, which are
    // 36 bytes in UTF-8. Cutting at 12 bytes would leave only four.
    auto unnamed = build_custom_indicator_metadata("f1", "名字很长的指标名字很长的指标", "", true,
                                                   std::nullopt, *compiled);
    EXPECT_EQ(unnamed.short_name, "名字很长的指标名字很长的");

    // An empty optional means that the hint isn't set, which the comparisons below keep apart from
    // false.
    struct Hint {
        std::string_view source;
        std::optional<bool> include_zero, pin_bottom_zero, compact_axis;
    };
    // A histogram asks for zero in the scale. Volume sticks alone set all three hints, but next to
    // a histogram the pin to the bottom is dropped while the compact axis stays.
    const Hint hints[] = {
        {"A : C", {}, {}, {}},
        {"A : C, HISTOGRAM", true, {}, {}},
        {"A : C, VOLSTICK", true, true, true},
        {"A : C, HISTOGRAM; B : V, VOLSTICK", true, {}, true},
    };
    for (const Hint& h : hints) {
        auto f = compile_formula(h.source);
        ASSERT_TRUE(f);
        auto sub = build_custom_indicator_metadata("f", "F", "F", true, std::nullopt, *f);
        EXPECT_EQ(sub.placement, IndicatorPlacement::SubPane);
        ASSERT_TRUE(sub.scale_hint) << h.source;
        EXPECT_EQ(sub.scale_hint->precision, std::uint8_t{4});
        EXPECT_EQ(sub.scale_hint->include_zero, h.include_zero) << h.source;
        EXPECT_EQ(sub.scale_hint->pin_bottom_zero, h.pin_bottom_zero) << h.source;
        EXPECT_EQ(sub.scale_hint->compact_axis, h.compact_axis) << h.source;
        EXPECT_FALSE(sub.scale_hint->soft_min);
        // Without an HLINE the list is absent and not merely empty.
        EXPECT_FALSE(sub.reference_lines);
    }
}

} // namespace formula_custom_test
