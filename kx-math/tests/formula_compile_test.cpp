// compile_formula: the worked example (with its golden validation reply), limits, keys,
// parameter overrides and outputs.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "formula_test_util.hpp"
#include "kx_math/formula/compile.hpp"
#include "kx_math/formula/custom.hpp"
#include "kx_model/json.hpp"
#include "testkit/paths.hpp"

namespace formula_compile_test {

using namespace kx_math::formula;
using kx_math::IndicatorParamType;
using kx_math::IndicatorPlotType;
using kx_test::compile_error;

// The stored validation reply belongs to this exact text, so editing the formula also means
// updating that file.
constexpr std::string_view kWorkedExample = "N := INPUT(20, 2, 200);\n"
                                            "MID : MA(CLOSE, N);\n"
                                            "UP : MID + 2 * STD(CLOSE, N), COLORRED;\n"
                                            "DN : MID - 2 * STD(CLOSE, N);\n"
                                            "FILL(UP, DN);\n";

// Compiles a formula that is expected to be valid. ASSERT macros cannot be used in a function that
// returns a value, so a failure is recorded with the source and the error, and a
// default-constructed formula is returned for the test to go on with.
CompiledFormula compiled(std::string_view source, const FormulaOverrides& o = {}) {
    auto r = compile_formula(source, o);
    EXPECT_TRUE(r) << source << ": " << (r ? "" : r.error().to_string());
    return r ? std::move(*r) : CompiledFormula{};
}

// Joins the output keys with commas in output order, so one string comparison checks names, order
// and count.
std::string keys(const CompiledFormula& f) {
    std::string out;
    for (const auto& k : f.output_keys()) {
        out += (out.empty() ? "" : ",") + k;
    }
    return out;
}

TEST(FormulaCompile, WorkedExample) {
    const CompiledFormula f = compiled(kWorkedExample);
    ASSERT_EQ(f.params.size(), 1u);
    // The key is the lower-case form of the name; the label keeps the spelling from the source.
    EXPECT_EQ(f.params[0].key, "n");
    EXPECT_EQ(f.params[0].label, "N");
    // All arguments of INPUT are whole numbers, which makes the parameter an Int with step 1. The
    // override test below has 0.5 as default and gets Float with step 0.1.
    EXPECT_EQ(f.params[0].param_type, IndicatorParamType::Int);
    EXPECT_EQ(f.params[0].default_value, kx_model::json::Value(20));
    EXPECT_EQ(f.params[0].min, 2.0);
    EXPECT_EQ(f.params[0].max, 200.0);
    EXPECT_EQ(f.params[0].step, 1.0);
    EXPECT_EQ(keys(f), "mid,up,dn");
    ASSERT_EQ(f.outputs.size(), 3u);
    EXPECT_EQ(f.outputs[0].default_color, "#38bdf8");
    // COLORRED names this colour in the formula; the lines before and after it have no colour of
    // their own and get defaults.
    EXPECT_EQ(f.outputs[1].default_color, "#ef5350");
    EXPECT_EQ(f.outputs[2].default_color, "#ec4899");
    for (const auto& o : f.outputs) {
        EXPECT_EQ(o.plot_type, IndicatorPlotType::Line);
        EXPECT_EQ(o.line_width, 1.5f);
    }
    ASSERT_TRUE(f.band_fill);
    EXPECT_EQ(f.band_fill->upper_key, "up");
    EXPECT_EQ(f.band_fill->lower_key, "dn");
    // FILL without a colour uses this default at 0.08 opacity; a colour given in the formula gets
    // 0.10 instead, as the Outputs test shows.
    EXPECT_EQ(f.band_fill->color, "rgba(56, 189, 248, 0.08)");
    EXPECT_TRUE(f.reference_lines.empty());
    EXPECT_EQ(f.recommended_warmup, 30u);
    // The slots compute the three lines: MID is the moving average of the closes over N.
    ASSERT_EQ(f.output_slots.size(), 3u);
    // Each output slot is an index into ops and points at the operation that yields the output's
    // final value.
    EXPECT_EQ(f.ops[f.output_slots[0]].kind, IrOp::Kind::Ma);
    // The parameter has already been resolved to its default, so the period is a plain 20 in the
    // operation.
    EXPECT_EQ(f.ops[f.output_slots[0]].period, 20u);
    // UP ends in the addition of MID and the scaled deviation, so its slot is a binary operation
    // and not the STD below it.
    EXPECT_EQ(f.ops[f.output_slots[1]].kind, IrOp::Kind::Binary);
    EXPECT_EQ(f.ops[f.output_slots[2]].code, static_cast<std::uint8_t>(BinOp::Sub));

    // The validation reply the formula editor reads.
    std::ifstream in(nuvor_testing::source_path("testdata/formula/worked_example_validation.json"));
    ASSERT_TRUE(in);
    std::stringstream golden;
    golden << in.rdbuf();
    std::string expected = golden.str();
    // A text file usually ends in a newline that the reply does not have, so trailing newlines are
    // removed; the rest must match exactly.
    while (!expected.empty() && expected.back() == '\n') {
        expected.pop_back();
    }
    EXPECT_EQ(validation_json(validate_formula(kWorkedExample)), expected);
}

TEST(FormulaCompile, SourceChecks) {
    EXPECT_EQ(compile_error(""), "Line 1:1: Formula source cannot be empty");
    // This source is longer than the 32768 byte limit but is reported as empty, so the check for
    // blank text comes before the size check.
    EXPECT_EQ(compile_error(std::string(40000, ' ') + "\n\n"), "Line 1:1: Formula source cannot be empty");
    // One letter plus padding makes exactly the permitted size. Trailing spaces count, so one more
    // of them is over the limit.
    std::string at_limit = "C" + std::string(kMaxSourceBytes - 1, ' ');
    EXPECT_EQ(compile_error(at_limit), "ok");
    EXPECT_EQ(compile_error(at_limit + " "), "Line 1:1: Formula source exceeds 32768 bytes limit");
    EXPECT_EQ(compile_error("// note"),
              "Line 1:1: Formula must define at least one output (use `NAME : expr;`, "
              "`PLOT(...)`, or `DRAWICON(...)`)");
    // Neither a parameter nor a := assignment is plotted, so both together still leave the formula
    // without an output.
    EXPECT_EQ(compile_error("N := INPUT(14); X := MA(C, N)"),
              "Line 1:1: Formula must define at least one output (use `NAME : expr;`, `PLOT(...)`, or "
              "`DRAWICON(...)`)");
    // Naming a variable on its own plots it. Such an output is named by its position, not after
    // the variable.
    const CompiledFormula f = compiled("N := INPUT(14); X := MA(C, N)\nX;");
    EXPECT_EQ(keys(f), "out_1");
    EXPECT_EQ(f.outputs[0].label, "OUT1");
}

TEST(FormulaCompile, Limits) {
    // Appends n copies of a pattern, with each {} replaced by a number from 1 to n. The pattern is
    // known only at run time, hence fmt::runtime.
    const auto repeat = [](std::string_view first, std::string_view each, int n) {
        std::string s(first);
        for (int i = 1; i <= n; ++i) {
            s += fmt::format(fmt::runtime(each), i);
        }
        return s;
    };
    // Parameters: 12 / 13.
    EXPECT_EQ(compile_error(repeat("C;", "P{} := INPUT(1);", 12)), "ok");
    // The first nine declarations take 15 characters and the next three take 16, so 9 * 15 + 3 *
    // 16 = 183 and the thirteenth starts at column 184.
    EXPECT_EQ(compile_error(repeat("C;\n", "P{} := INPUT(1);", 13)),
              "Line 2:184: Too many INPUT parameters (max 12)");
    // Outputs of each kind: 12 / 13.
    EXPECT_EQ(compile_error(repeat("", "O{} : C;", 12)), "ok");
    EXPECT_EQ(compile_error(repeat("", "O{} : C;", 12) + "\nO13 : C"),
              "Line 2:1: Too many plotted outputs (max 12)");
    EXPECT_EQ(compile_error(repeat("", "O{} : C;", 12) + "\nDRAWICON(C > O, L, 1)"),
              "Line 2:1: Too many outputs/markers (max 12)");
    // Both names are plotted already, so the fill adds no output and the formula stays at 12.
    EXPECT_EQ(compile_error(repeat("A := C; B := O;", "O{} : C;", 12) + "\nFILL(O1, O2)"), "ok");
    // A is only assigned, so the fill needs an extra output for it, which would be the thirteenth.
    EXPECT_EQ(compile_error(repeat("A := C; B := O;", "O{} : C;", 12) + "\nFILL(A, O2)"),
              "Line 2:1: Too many outputs (max 12)");
    // Guides: 16 / 17.
    EXPECT_EQ(compile_error(repeat("C;", "HLINE({});", 16)), "ok");
    EXPECT_EQ(compile_error(repeat("C;", "HLINE({});", 16) + "\nHLINE(17)"),
              "Line 2:1: Too many HLINE guides (max 16)");
    // Ops: 512 / 513. Each term below is one op; the sum's additions fold nothing.
    std::string ops = "X : C";
    // 255 rounds append 510 characters to the five already there, so the text ends at column 515.
    // The error columns below depend on that length.
    for (int i = 1; i < 256; ++i) {
        ops += "+C"; // 1 + 2 * 255 = 511 ops
    }
    EXPECT_EQ(compile_error(ops + ";Y : 1"), "ok"); // the 512th op
    // C at column 521 is operation 512; the 1 at column 523 is operation 513 and gets the error.
    EXPECT_EQ(compile_error(ops + ";Y : C+1"),
              "Line 1:523: Formula complexity exceeds maximum (512 operations)");
    // A parameter costs one operation at its declaration, and using it afterwards costs none. In
    // the next check the constant 1 takes the last free operation, so the error points at the
    // declaration of N in column 523.
    EXPECT_EQ(compile_error(ops + ";N := INPUT(1); N"), "ok");
    EXPECT_EQ(compile_error(ops + ";Y : 1;N := INPUT(1); N"),
              "Line 1:523: Formula complexity exceeds maximum (512 operations)");
    // Both arguments are the existing X, yet the marker needs an operation of its own.
    EXPECT_EQ(compile_error(ops + ";Y : 1;DRAWICON(X, X, 1)"),
              "Line 1:523: Formula complexity exceeds maximum (512 operations)");
}

TEST(FormulaCompile, Keys) {
    // Keys are lower-cased, characters outside ASCII are dropped, other separators become
    // underscores, outer underscores are trimmed and the length ends at 24. When nothing is left,
    // the position supplies the name, as in out_2. A key already taken gets the first free suffix
    // from _2 up: after ma_2 and ma, another MA becomes ma_3, while a second MA_2 becomes ma_2_2.
    // Repeating a FILL on the same variables adds no further outputs. Markers are named sig_ plus
    // their position among all outputs.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"MA : C; MA : C; Ma : C", "ma,ma_2,ma_3"},
        {"MA : C; MA : C; MA_2 : C", "ma,ma_2,ma_2_2"}, // no two outputs share a key
        {"MA_2 : C; MA : C; MA : C", "ma_2,ma,ma_3"},
        {"PLOT(C, \"5日均线\"); 收盘 : C; PLOT(C, \"MA-5\"); __x__ : C", "5,out_2,ma_5,x"},
        {"abcdefghijklmnopqrstuvwxyzABCD : C", "abcdefghijklmnopqrstuvwx"},
        {"C; C, \"Label\"; X : C", "out_1,out_2,x"},
        {"A := C; B := O; FILL(A, B); FILL(A, B, COLORRED); Z : C", "a,b,z"},
        {"DRAWICON(C > O, L, 1); C; DRAWTEXT(C > O, H, \"x\")", "sig_1,out_2,sig_3"},
    };
    for (const auto& [source, expected] : cases) {
        EXPECT_EQ(keys(compiled(source)), expected) << source;
    }
    // Parameter keys are a namespace of their own, with the same correction.
    const CompiledFormula f =
        compiled("N := INPUT(1); N : C; n := INPUT(2); N_2 := INPUT(3); 收 := INPUT(4)");
    // Stops the test here if a parameter is missing, because the lines below index all four.
    ASSERT_EQ(f.params.size(), 4u);
    EXPECT_EQ(f.params[0].key, "n");
    EXPECT_EQ(f.params[1].key, "n_2");
    // N_2 would be n_2, but the second parameter already holds that key after its own correction,
    // so a further suffix is added.
    EXPECT_EQ(f.params[2].key, "n_2_2");
    EXPECT_EQ(f.params[3].key, "out_4");
    // The output N keeps the plain key although a parameter has the same one.
    EXPECT_EQ(keys(f), "n");
}

TEST(FormulaCompile, Overrides) {
    // Returns the value the formula computes with. N is declared first, so its constant is
    // operation 0. The declared default must stay 14 whatever the override, since an override
    // changes the calculation and not the description of the parameter.
    const auto value_of_n = [](std::string_view source, const FormulaOverrides& o) {
        const CompiledFormula f = compiled(source, o);
        EXPECT_EQ(f.params[0].default_value, kx_model::json::Value(14)) << source;
        return f.ops[0].value;
    };
    constexpr std::string_view src = "N := INPUT(14, 1, 100); X : MA(C, N)";
    EXPECT_EQ(value_of_n(src, {{"n", 30}}), 30.0);
    // The name as written in the source is accepted as well as the key.
    EXPECT_EQ(value_of_n(src, {{"N", 30}}), 30.0);
    // Clamped to the declared maximum instead of being rejected.
    EXPECT_EQ(value_of_n(src, {{"n", 500}}), 100.0);
    // An Int parameter rounds its override to a whole number.
    EXPECT_EQ(value_of_n(src, {{"n", 14.6}}), 15.0);
    // A value that is not finite is ignored and the default stays in force.
    EXPECT_EQ(value_of_n(src, {{"n", std::numeric_limits<double>::infinity()}}), 14.0);
    EXPECT_EQ(value_of_n(src, {{"n", std::nan("")}}), 14.0);
    EXPECT_EQ(value_of_n(src, {{"n", 20}, {"N", 30}}), 20.0); // the key first
    const CompiledFormula fl = compiled("N := INPUT(0.5, 0, 1); X : C * N", {{"n", 0.37}});
    EXPECT_EQ(fl.params[0].param_type, IndicatorParamType::Float);
    EXPECT_EQ(fl.params[0].step, 0.1);
    EXPECT_EQ(fl.params[0].default_value, kx_model::json::Value(0.5));
    // Float values are not rounded to the step: 0.37 stays as it is although the step is 0.1.
    EXPECT_EQ(fl.ops[0].value, 0.37);
    // An override can push a period out of range.
    EXPECT_EQ(compile_error("N := INPUT(14, 0, 3000); X : MA(C, N)", {{"n", 2500}}),
              "Line 1:30: MA period must be between 1 and 2000 (got 2500)");
}

TEST(FormulaCompile, Outputs) {
    const CompiledFormula f =
        compiled("PLOT(C * 2, \"Close\"); X : CLOSE; HIST(C); Y : C, VOLSTICK; DRAWICON(C>O, C, "
                 "\"x\"); Z : C, DOTLINE, WIDTH(3), \"zz\"");
    ASSERT_EQ(f.outputs.size(), 6u);
    // HIST and DRAWICON have no name here, so they are called after their positions, third and
    // fifth.
    EXPECT_EQ(keys(f), "close,x,out_3,y,sig_5,z");
    EXPECT_EQ(f.outputs[0].label, "Close");
    // X plots the variable CLOSE, which is C * 2.
    EXPECT_EQ(f.output_slots[1], f.output_slots[0]);
    EXPECT_EQ(f.outputs[2].plot_type, IndicatorPlotType::Histogram);
    EXPECT_EQ(f.outputs[2].line_width, 1.0f);
    EXPECT_EQ(f.outputs[3].plot_type, IndicatorPlotType::VolumeBar);
    EXPECT_EQ(f.outputs[3].line_width, 1.0f);
    // The price argument decides the side and the default colour: a marker at C goes below the
    // bar, while the one at H in the next formula has the other colour.
    EXPECT_EQ(f.outputs[4].plot_type, IndicatorPlotType::MarkerBelow);
    EXPECT_EQ(f.outputs[4].default_color, "#26a69a");
    EXPECT_EQ(f.outputs[4].line_width, 1.5f);
    // The quoted text replaces the label only; the key still comes from the name Z.
    EXPECT_EQ(f.outputs[5].label, "zz");
    EXPECT_EQ(f.outputs[5].line_width, 3.0f);
    EXPECT_EQ(*f.outputs[5].line_dash, (std::vector<float>{2.0f, 3.0f}));
    EXPECT_EQ(f.outputs[5].default_color, "#fb7185");

    const CompiledFormula pal = compiled("DRAWICON(C>O,H,\"a\");B:C;C;D:C;E:C;F:C;G:C;H2:C;I:C;J:C;K:C;L2:C");
    EXPECT_EQ(pal.outputs[0].default_color, "#ef5350");
    EXPECT_EQ(pal.outputs[4].default_color, "#26a69a");
    EXPECT_EQ(pal.outputs[11].default_color, "#60a5fa");

    const CompiledFormula fill = compiled("UP := C + 1; DN := C - 1; M : C; FILL(UP, DN, \"#abc\")");
    // UP and DN are not plotted by themselves, so the fill adds them as hidden outputs at its own
    // place in the source, after M.
    EXPECT_EQ(keys(fill), "m,up,dn");
    EXPECT_EQ(fill.outputs[1].plot_type, IndicatorPlotType::Hidden);
    EXPECT_EQ(fill.outputs[1].default_color, "#94a3b8");
    EXPECT_EQ(fill.outputs[1].line_width, 1.0f);
    // Each digit of the short form is doubled: #abc is #aabbcc, or 170, 187, 204.
    EXPECT_EQ(fill.band_fill->color, "rgba(170, 187, 204, 0.10)");
    // Statements are taken in order, so a variable assigned after the FILL does not exist for it
    // yet.
    EXPECT_EQ(compile_error("FILL(A, B); A := C; A"), "Line 1:1: Undefined variable 'A' in FILL/BAND");
    // The column is 2 because of the leading space: the error points at the start of the FILL
    // statement, not at the unknown name.
    EXPECT_EQ(compile_error("A := C; C;\n FILL(A, b)"), "Line 2:2: Undefined variable 'b' in FILL/BAND");
    const CompiledFormula guides = compiled("C; HLINE(30, COLORRED, SOLID); HLINE(70)");
    ASSERT_EQ(guides.reference_lines.size(), 2u);
    EXPECT_EQ(guides.reference_lines[0].value, 30.0);
    EXPECT_EQ(guides.reference_lines[0].color, "#ef5350");
    // Guides are dashed unless the formula says SOLID.
    EXPECT_EQ(guides.reference_lines[0].dashed, false);
    EXPECT_EQ(guides.reference_lines[1].dashed, true);
}

TEST(FormulaCompile, Hash) {
    // Fixed results tie the hash to one algorithm, so a different one fails here even if it still
    // tells sources apart.
    EXPECT_EQ(formula_hash(""), "811c9dc5");
    EXPECT_EQ(formula_hash("a"), "e40c292c");
    EXPECT_EQ(compiled("C").formula_hash, formula_hash("C"));
    // The hash covers the source as typed. A trailing space or another comment changes it although
    // the compiled formula does the same.
    EXPECT_NE(compiled("C").formula_hash, compiled("C ").formula_hash);
    EXPECT_NE(compiled("C // a").formula_hash, compiled("C // b").formula_hash);
    EXPECT_EQ(compiled("C").formula_hash.size(), 8u);
}

// The formula editor's five presets live in one file that the interface fills the editor from;
// each compiles here, with the comment line the editor puts first in either language, to the
// inputs, outputs, markers, guides and fill it promises.
std::string summary(const CompiledFormula& f) {
    // The text has one section each for parameters, outputs and guides, divided by newlines, so an
    // empty section still leaves its newline in the expected strings.
    std::string out;
    for (const auto& p : f.params) {
        // Written as label=default[min,max]/step, with -1 for a bound or step that is not set. A
        // Float default keeps its decimal, so a multiple of 2 reads 2.0.
        out += fmt::format("{}={}[{},{}]/{};", p.label, kx_model::json::to_text(p.default_value),
                           p.min.value_or(-1), p.max.value_or(-1), p.step.value_or(-1));
    }
    out += "\n";
    for (const auto& o : f.outputs) {
        std::string dash;
        for (const float d : o.line_dash.value_or(std::vector<float>{})) {
            dash += fmt::format("{}{}", dash.empty() ? "" : ",", d);
        }
        out += fmt::format("{}|{}|{}|{}|{}|{};", o.key, o.label, kx_math::as_str(o.plot_type),
                           o.default_color, o.line_width, dash);
    }
    out += "\n";
    for (const auto& r : f.reference_lines) {
        // A guide that does not state its dash setting is printed as dashed.
        out += fmt::format("{}|{}|{};", r.value, r.color, r.dashed.value_or(true));
    }
    // The fill line appears only when there is a fill. It brings its own newline, so a formula
    // without guides has two newlines before it.
    if (f.band_fill) {
        out += fmt::format("\nfill {}/{} {}", f.band_fill->upper_key, f.band_fill->lower_key,
                           f.band_fill->color);
    }
    return out;
}

TEST(FormulaCompile, EditorPresets) {
    std::ifstream in(nuvor_testing::source_path("ui/src/views/indicators/formulaPresets.json"));
    ASSERT_TRUE(in);
    std::stringstream text;
    text << in.rdbuf();
    auto file = kx_model::json::parse(text.str());
    ASSERT_TRUE(file) << file.error().message;
    const kx_model::json::Value* presets = file->find("presets");
    // The pointer is tested first because the key may be missing from the file.
    ASSERT_TRUE(presets != nullptr && presets->is_array());

    // One expected summary per preset id, used for both languages, since only the leading comment
    // differs between them.
    const std::map<std::string, std::string> expected = {
        {"dual-ma-cross", "Fast period=9[2,200]/1;Slow period=21[3,500]/1;\n"
                          "ma_fast|MA_FAST|LINE|#22d3ee|2|;ma_slow|MA_SLOW|LINE|#facc15|2|;"
                          "sig_3|买|MARKER_BELOW|#26a69a|1.5|;sig_4|卖|MARKER_ABOVE|#ef5350|1.5|;\n"},
        {"custom-boll", "Period=20[2,500]/1;Multiple=2.0[0.1,10]/0.1;\n"
                        "mid|MID|LINE|#facc15|1.5|5,3;upper|UPPER|LINE|#38bdf8|1.5|;"
                        "lower|LOWER|LINE|#38bdf8|1.5|;sig_4|突|MARKER_BELOW|#26a69a|1.5|;"
                        "sig_5|破|MARKER_ABOVE|#ef5350|1.5|;\n"
                        "\nfill upper/lower rgba(56, 189, 248, 0.10)"},
        {"classic-kdj", "Period=9[2,100]/1;K smoothing=3[1,50]/1;D smoothing=3[1,50]/1;\n"
                        "k|K|LINE|#22d3ee|1.5|;d|D|LINE|#facc15|1.5|;j|J|LINE|#ec4899|1.5|;"
                        "sig_4|底|MARKER_BELOW|#26a69a|1.5|;\n"
                        "80|#ef5350|true;20|#26a69a|true;"},
        {"vol-breakout", "Breakout period=20[5,200]/1;Volume multiple=1.5[1,5]/0.1;\n"
                         "upper|UPPER|LINE|#26a69a|1.5|5,3;lower|LOWER|LINE|#ef5350|1.5|5,3;"
                         "sig_3|放量突|MARKER_BELOW|#f59e0b|1.5|;\n"},
        {"cci-oscillator",
         "Period=14[2,200]/1;\n"
         "cci|CCI|LINE|#22d3ee|2|;sig|SIG|LINE|#facc15|1.5|;hist|HIST|HISTOGRAM|#ec4899|1|;\n"
         "100|#ef5350|true;0|#94a3b8|true;-100|#26a69a|true;"},
    };
    // Equal counts together with the id check below catch a preset that was added or removed
    // without its summary.
    ASSERT_EQ(presets->as_array().size(), expected.size());
    for (const auto& p : presets->as_array()) {
        const std::string id = p.find("id")->as_string();
        const std::string source = p.find("source")->as_string();
        ASSERT_TRUE(expected.contains(id)) << id;
        for (const char* locale : {"en", "zh"}) {
            const std::string notes = p.find(locale)->find("notes")->as_string();
            // The notes have to be a single line: text after a line break inside them would no
            // longer be part of the comment and would be compiled as formula.
            const CompiledFormula f = compiled("// " + notes + "\n" + source);
            EXPECT_EQ(summary(f), expected.at(id)) << id << " " << locale;
        }
    }
}

} // namespace formula_compile_test
