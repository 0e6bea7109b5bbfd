// The expression grammar, the nesting limit (also on a small stack), the statement level
// and the constant evaluator.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "formula_test_util.hpp"
#include "kx_math/formula/parser.hpp"

namespace formula_parser_test {

using namespace kx_math::formula;

// The expression as prefix text, or the error's text.
std::string expr(std::string_view source) {
    auto tokens = tokenize(source);
    if (!tokens) {
        return tokens.error().to_string();
    }
    // The parser takes over the tokens and owns the nodes. The id only has meaning together with
    // p.arena(), so p must live until sexpr has run.
    Parser p(std::move(*tokens));
    auto id = p.parse_expression();
    return id ? kx_test::sexpr(p.arena(), *id) : id.error().to_string();
}

FormulaResult<Program> program(std::string_view source) {
    auto tokens = tokenize(source);
    if (!tokens) {
        // The error is wrapped anew because the two results have different value types.
        return tl::make_unexpected(tokens.error());
    }
    // The parser is a temporary. The returned Program carries its expressions along in exprs, so
    // callers can read them after the parser is gone.
    return Parser(std::move(*tokens)).parse_program();
}

std::string program_error(std::string_view source) {
    // Gives "ok" or the error's text, so that one comparison covers both outcomes.
    auto p = program(source);
    return p ? "ok" : p.error().to_string();
}

TEST(FormulaParser, PrecedenceAndAssociativity) {
    // ^ binds tighter than a minus in front of it, yet accepts one in its exponent, and it groups
    // from the right; the other binary operators shown twice in a row group from the left. %
    // stands on the level of *. A unary plus leaves no node. The spellings = and ==, <> and !=, or
    // and || give the same operator. In the last row AND and OR stand where an operand is expected
    // and are read as names.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"-2^2", "(neg (^ 2 2))"},
        {"2^3^2", "(^ 2 (^ 3 2))"},
        {"2^-1", "(^ 2 (neg 1))"},
        {"a - b - c", "(- (- a b) c)"},
        {"a < b < c", "(< (< a b) c)"},
        {"+ + x", "x"},
        {"1 + 2 * 3 % 4", "(+ 1 (% (* 2 3) 4))"},
        {"a OR b AND c", "(or a (and b c))"},
        {"x or y", "(or x y)"},
        {"x || y", "(or x y)"},
        {"a and\n b", "(and a b)"},
        {"a = b == c <> d != e", "(!= (!= (== (== a b) c) d) e)"},
        {"a >= b <= c > d", "(> (<= (>= a b) c) d)"},
        {"NOT a AND !b", "(and (not a) (not b))"},
        {"not(1)", "(not 1)"},
        {"(\n a + b\n )", "(+ a b)"},
        {"MA(C, 5)", "(call MA C 5)"},
        {"f()", "(call f)"},
        {"f(\n1,\n 2\n)", "(call f 1 2)"},
        {"\"s\" + #fff", "(+ \"s\" #fff)"},
        {"and + or", "(+ and or)"},
    };
    for (const auto& [source, expected] : cases) {
        EXPECT_EQ(expr(source), expected) << source;
    }
}

TEST(FormulaParser, ExpressionErrors) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"f(1, )", "Line 1:6: Unexpected token in expression"},
        {"(a + b", "Line 1:7: Expected ')' to match '(' at line 1"},
        {"(a\n\n+ b c)", "Line 3:1: Expected ')' to match '(' at line 1"},
        {"MA(C\n 5)", "Line 2:2: Expected ')' to match '(' at line 1"},
        {"-\nx", "Line 1:2: Unexpected token in expression"},
        {"* 2", "Line 1:1: Unexpected token in expression"},
        {")", "Line 1:1: Unexpected token in expression"},
        {"", "Line 1:1: Unexpected token in expression"},
    };
    for (const auto& [source, expected] : cases) {
        EXPECT_EQ(expr(source), expected) << source;
    }
}

std::string nested(std::size_t parens, std::string_view inner = "x") {
    return std::string(parens, '(') + std::string(inner) + std::string(parens, ')');
}

TEST(FormulaParser, NestingLimit) {
    // Parsing and compiling go deeper with each level of nesting, so the limit is checked where
    // little stack is available.
    kx_test::on_small_stack([] {
        // "X : " takes 4 columns and the 47 parentheses the next 47, so x is at column 52. The
        // complaint about the unknown name proves that the parser accepted the depth.
        EXPECT_EQ(kx_test::compile_error("X : " + nested(47) + ";"),
                  "Line 1:52: Undefined variable 'x'"); // parsed; compiled up to the unknown name
        EXPECT_EQ(kx_test::compile_error("X : " + nested(48) + ";"),
                  "Line 1:53: Expression nesting exceeds maximum depth (48)");
        // Prefix operators and ^ count too: the statement is level 1, so 47 more levels fit.
        EXPECT_EQ(kx_test::compile_error(std::string(47, '-') + "C"), "ok");
        // A prefix operator is refused at its own position, the 48th minus. A parenthesis is
        // refused one token later, at what follows it.
        EXPECT_EQ(kx_test::compile_error(std::string(48, '-') + "C"),
                  "Line 1:48: Expression nesting exceeds maximum depth (48)");
        // ^ groups from the right, so each further "^2" lies one level deeper although the text
        // has no parentheses. The nth ^ is at column 2n, which puts the 48th at 96.
        std::string pow = "C";
        for (int i = 0; i < 47; ++i) {
            pow += "^2";
        }
        EXPECT_EQ(kx_test::compile_error(pow), "ok");
        EXPECT_EQ(kx_test::compile_error(pow + "^2"),
                  "Line 1:96: Expression nesting exceeds maximum depth (48)");
    });
}

TEST(FormulaParser, HugeSourcesFailCleanlyOnASmallStack) {
    kx_test::on_small_stack([] {
        // The limit has to stop the descent on the way in. A check after parsing would come too
        // late, as 32,000 levels would already have used the stack.
        EXPECT_EQ(kx_test::compile_error(std::string(32000, '-') + "1"),
                  "Line 1:48: Expression nesting exceeds maximum depth (48)");
        EXPECT_EQ(kx_test::compile_error(std::string(32000, '!') + "1"),
                  "Line 1:48: Expression nesting exceeds maximum depth (48)");
        EXPECT_EQ(kx_test::compile_error(std::string(32000, '(')),
                  "Line 1:49: Expression nesting exceeds maximum depth (48)");
        // Calls nest through their arguments: 47 levels compile, each call compiling the next.
        std::string calls = "C";
        for (int i = 0; i < 47; ++i) {
            calls = "ABS(" + calls + ")";
        }
        EXPECT_EQ(kx_test::compile_error("X : " + calls), "ok");
        // These functions take their arguments in different ways, and the nested call stands
        // first, in the middle or last. The depth of 47 must hold for each shape. MAX adds the
        // most ops here, four a level, or 47 * 4 + 1 = 189, which stays below the limit of 512.
        for (const char* shape :
             {"RSI({}, 2)", "SMA({}, 5, 1)", "MAX(1, {}, 2)", "NZ({})", "IFN(C, 1, {})"}) {
            std::string deep = "C";
            for (int i = 0; i < 47; ++i) {
                // The shape is known only at run time, so fmt needs runtime() to accept it as a
                // format string.
                deep = fmt::format(fmt::runtime(shape), deep);
            }
            EXPECT_EQ(kx_test::compile_error("X : " + deep), "ok") << shape;
        }
        // One level more is refused at the innermost operand: 4 columns for "X : " and 48 times
        // "ABS(" make 196, so C is at 197.
        EXPECT_EQ(kx_test::compile_error("X : ABS(" + calls + ")"),
                  "Line 1:197: Expression nesting exceeds maximum depth (48)");
        // A 16,000-term sum is one level deep: it parses and fails at its 513th op.
        std::string sum = "C";
        for (int i = 1; i < 16000; ++i) {
            sum += "+C";
        }
        // Makes sure that the text is within the size limit, so that the error below comes from
        // the number of ops and not from the length.
        ASSERT_LE(sum.size(), kx_math::formula::kMaxSourceBytes);
        // The first C is one op and each further term adds two, the series and the add. The 513th
        // op is therefore the 256th add, whose + is at column 2 * 256 = 512.
        EXPECT_EQ(kx_test::compile_error(sum),
                  "Line 1:512: Formula complexity exceeds maximum (512 operations)");
        // The same chain of constants folds step by step and stays constant.
        std::string ones = "1";
        for (int i = 1; i < 16000; ++i) {
            ones += "+1";
        }
        // Folding doesn't save ops: each step still adds the constant 1 and the partial sum, so
        // the count and the column are those of the sum above.
        EXPECT_EQ(kx_test::compile_error(ones),
                  "Line 1:512: Formula complexity exceeds maximum (512 operations)");
        // The constant evaluator works on the tree without emitting ops, so the limit of 512
        // doesn't apply to it. The tree leans to the left through 15,999 additions; an evaluator
        // that called itself for each of them would need as many frames on this small stack.
        auto tokens = tokenize(ones);
        ASSERT_TRUE(tokens);
        Parser p(std::move(*tokens));
        auto id = p.parse_expression();
        ASSERT_TRUE(id);
        auto v = eval_const_number(p.arena(), *id);
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, 16000.0);
    });
}

TEST(FormulaParser, ConstantEvaluation) {
    // Runs the evaluator on the parsed tree without the compiler, and gives the number or the
    // error as text.
    const auto eval = [](std::string_view source) -> std::string {
        auto tokens = tokenize(source);
        Parser p(std::move(*tokens));
        auto id = p.parse_expression();
        if (!id) {
            return id.error().to_string();
        }
        auto v = eval_const_number(p.arena(), *id);
        return v ? fmt::format("{}", *v) : v.error().to_string();
    };
    // This evaluator is stricter than the folding in the compiler: there 1/0 gives NaN, here it is
    // an error, and so is -0 as a divisor. It takes + - * / ^ and the minus sign, and refuses %,
    // comparisons and NOT even between constants. An error of the operation points to the
    // operator, one of an operand to the operand: x in "2 * -(3 - x)" is at column 11. 10^400
    // overflows and is refused as non-finite.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"-2^2", "-4"},
        {"(1 + 2) * 3 / 4 - 1", "1.25"},
        {"2^-1", "0.5"},
        {"!1", "Line 1:1: Expected a constant number"},
        {"N", "Line 1:1: Expected a constant number"},
        {"MA(C, 2)", "Line 1:1: Expected a constant number"},
        {"\"x\"", "Line 1:1: Expected a constant number"},
        {"1 / 0", "Line 1:3: Division by zero in constant"},
        {"1 / -0", "Line 1:3: Division by zero in constant"},
        {"10 % 3", "Line 1:4: Expected numeric constant expression"},
        {"1 < 2", "Line 1:3: Expected numeric constant expression"},
        {"10^400", "Line 1:3: Non-finite constant value"},
        {"x + 1/0", "Line 1:1: Expected a constant number"}, // the left operand's error wins
        {"(-1)^0.5", "Line 1:5: Non-finite constant value"},
        {"!(1/0)", "Line 1:1: Expected a constant number"}, // NOT is refused before its operand
        {"2 * -(3 - x)", "Line 1:11: Expected a constant number"},
    };
    for (const auto& [source, expected] : cases) {
        EXPECT_EQ(eval(source), expected) << source;
    }
}

TEST(FormulaStatements, FormsAndSeparators) {
    // Line breaks and semicolons both separate statements, and the empty one between the two
    // semicolons adds no entry, so six remain.
    auto p = program("N := INPUT(14)\nX := C * 2; ;\nY : X, COLORRED\nPLOT(C)\nMA(CLOSE, 5)\nPLOT\n");
    ASSERT_TRUE(p) << p.error().to_string();
    ASSERT_EQ(p->stmts.size(), 6u);
    EXPECT_TRUE(std::holds_alternative<stmt::Input>(p->stmts[0].body));
    EXPECT_TRUE(std::holds_alternative<stmt::Assign>(p->stmts[1].body));
    const auto& y = std::get<stmt::Output>(p->stmts[2].body);
    EXPECT_EQ(*y.name, "Y");
    EXPECT_EQ(*y.mods.color, "#ef5350");
    // Lines count from 1, and the statement keeps the line where it starts.
    EXPECT_EQ(p->stmts[2].line, 3u);
    // PLOT(C) gives an output without a name, while Y takes its name from the text before the
    // colon.
    EXPECT_FALSE(std::get<stmt::Output>(p->stmts[3].body).name);
    const auto& call = std::get<stmt::Output>(p->stmts[4].body);
    EXPECT_EQ(kx_test::sexpr(p->exprs, call.expr), "(call MA CLOSE 5)");
    // Without parentheses PLOT is no directive but an ordinary name in an expression.
    EXPECT_EQ(kx_test::sexpr(p->exprs, std::get<stmt::Output>(p->stmts[5].body).expr), "PLOT");

    // The full-width colon and semicolon count as their ASCII forms.
    auto full = program("X ：CLOSE；");
    ASSERT_TRUE(full);
    EXPECT_EQ(*std::get<stmt::Output>(full->stmts[0].body).name, "X");

    // A source with only a comment parses to an empty program and isn't an error at this level.
    auto empty = program("// note");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->stmts.empty());
}

TEST(FormulaStatements, StatementLimitAndSeparatorErrors) {
    std::string many;
    for (int i = 0; i < 256; ++i) {
        many += "C;";
    }
    EXPECT_EQ(program_error(many), "ok");
    EXPECT_EQ(program_error(many + "\n  C"), "Line 2:3: Too many statements (max 256)");
    // INPUT must be the whole right side. It can't be part of a larger expression, so the + at
    // column 16 is where a separator should be.
    EXPECT_EQ(program_error("N := INPUT(14) + 1"), "Line 1:16: Expected ';' or newline after statement");
    // The line break ends the statement x, so AND starts a new one as a plain name and y is left
    // over. With AND before the break, as in the next check, the expression goes on.
    EXPECT_EQ(program_error("x\nAND y"), "Line 2:5: Expected ';' or newline after statement");
    EXPECT_EQ(program_error("x AND\ny"), "ok");
}

TEST(FormulaStatements, InputDeclarations) {
    // The fields hold what the declaration should come to once missing arguments are filled in.
    struct Case {
        std::string_view source;
        double value, min, max, step;
        std::optional<std::string> label;
    };
    // A positive whole default gets the range 1 to 2000 and step 1. A fractional or negative one
    // gets plus or minus 1,000,000, with step 0.1 if it is fractional. A default outside its range
    // is moved to the nearest bound, so 5 with a minimum of 10 becomes 10. A step of 0 is replaced
    // by 1. Labels keep their outer spaces.
    const Case cases[] = {
        {"N := INPUT(14)", 14, 1, 2000, 1, {}},
        {"N := INPUT(0.5)", 0.5, -1000000, 1000000, 0.1, {}},
        {"N := INPUT(5, 10)", 10, 10, 2000, 1, {}},
        {"N := INPUT(5, 1, 10, 0)", 5, 1, 10, 1, {}},
        {"N := INPUT(50, 1, 10)", 10, 1, 10, 1, {}},
        {"N := PARAM(14, 1, 100, \"Period\")", 14, 1, 100, 1, "Period"},
        {"N := input(0, -5, 5, 0.25, \" Lbl \")", 0, -5, 5, 0.25, " Lbl "},
        {"N :=\n INPUT(-2)", -2, -1000000, 1000000, 1, {}},
    };
    for (const Case& c : cases) {
        auto p = program(c.source);
        ASSERT_TRUE(p) << c.source << ": " << p.error().to_string();
        const auto& in = std::get<stmt::Input>(p->stmts[0].body);
        EXPECT_EQ(in.name, "N");
        EXPECT_EQ(in.value, c.value) << c.source;
        EXPECT_EQ(in.min, c.min) << c.source;
        EXPECT_EQ(in.max, c.max) << c.source;
        EXPECT_EQ(in.step, c.step) << c.source;
        EXPECT_EQ(in.label, c.label) << c.source;
    }
    // The bounds are checked after the defaults are filled in: INPUT(5, 3000) gives only a
    // minimum, which then exceeds the default maximum of 2000. Wrong counts and bounds point to
    // the statement, a wrong argument to the argument itself.
    const std::pair<std::string_view, std::string_view> errors[] = {
        {"N := INPUT(5, 3000)", "Line 1:1: INPUT min (3000) cannot exceed max (2000)"},
        {"N := INPUT()",
         "Line 1:1: INPUT expects 1 to 5 arguments: INPUT(default [, min, max, step, \"label\"])"},
        {"N := INPUT(1,2,3,4,\"a\",6)",
         "Line 1:1: INPUT expects 1 to 5 arguments: INPUT(default [, min, max, step, \"label\"])"},
        {"N := INPUT(14, 1, 2000, 1, 7)", "Line 1:28: INPUT 5th argument (label) must be a string"},
        {"N := INPUT(C)", "Line 1:12: Expected a constant number"},
        {"N := INPUT(0.5, 0.7, 0.2)", "Line 1:1: INPUT min (0.7) cannot exceed max (0.2)"},
    };
    for (const auto& [source, expected] : errors) {
        EXPECT_EQ(program_error(source), expected) << source;
    }
}

TEST(FormulaStatements, Directives) {
    // Eight statements in one source; the checks below address them by position, so a statement
    // added in between shifts the indexes.
    auto p = program("HIST(C - O, COLORRED, \"Diff\"), LINETHICK2, COLORBLUE\n"
                     "FILL(UP, DN)\nBAND(A, B, #26a69a)\nFILL(A, B, \"rgba(1, 2, 3, 0.5)\")\n"
                     "HLINE(-1)\nHLINE(50, 0)\nREF_LINE(50, dotline, COLORRED)\nHLINE(70, FALSE)\n");
    ASSERT_TRUE(p) << p.error().to_string();
    const auto& hist = std::get<stmt::Output>(p->stmts[0].body);
    // The string argument serves as both the name and the label of the output.
    EXPECT_EQ(*hist.name, "Diff");
    EXPECT_EQ(*hist.mods.label, "Diff");
    EXPECT_EQ(*hist.mods.color, "#38bdf8"); // the trailing colour wins
    EXPECT_EQ(*hist.mods.width, 1.6f);
    EXPECT_EQ(*hist.mods.plot_type, kx_math::IndicatorPlotType::Histogram);
    const auto& fill = std::get<stmt::Fill>(p->stmts[1].body);
    EXPECT_EQ(fill.upper, "UP");
    EXPECT_EQ(fill.color, "rgba(56, 189, 248, 0.08)");
    // A hex colour is turned into rgba with an opacity of 0.10: 26, a6 and 9a are 38, 166 and 154.
    // A colour already given as rgba keeps its own opacity, as the next check shows.
    EXPECT_EQ(std::get<stmt::Fill>(p->stmts[2].body).color, "rgba(38, 166, 154, 0.10)");
    EXPECT_EQ(std::get<stmt::Fill>(p->stmts[3].body).color, "rgba(1, 2, 3, 0.5)");
    const auto h = [&](std::size_t i) { return std::get<stmt::HLine>(p->stmts[i].body); };
    EXPECT_EQ(h(4).value, -1.0);
    // A line is dashed unless told otherwise; 0 and FALSE both make it solid.
    EXPECT_TRUE(h(4).dashed);
    EXPECT_EQ(h(4).color, "rgba(148, 163, 184, 0.4)");
    EXPECT_FALSE(h(5).dashed);
    // The modifiers are told apart by what they are and not by their place, so the line style may
    // stand before the colour.
    EXPECT_TRUE(h(6).dashed);
    EXPECT_EQ(h(6).color, "#ef5350");
    EXPECT_FALSE(h(7).dashed);
}

TEST(FormulaStatements, Markers) {
    struct Case {
        std::string_view source;
        std::string label, color;
        bool above;
    };
    // Icons 1 and 24 have fixed labels; other numbers are rounded and shown with #, so -2.6 gives
    // "#-3". Text is trimmed and cut to 16 characters, and a blank one gets a default that differs
    // between the two directives. A price of H puts the marker above in red, even with the label
    // "BUY"; so do the labels "s" and "卖出" at C. An explicit position changes only the side: the
    // last row moves above but stays green. A colour behind the call wins over one inside it.
    const Case cases[] = {
        {"DRAWICON(C > O, L, 1)", "买", "#26a69a", false},
        {"DRAWICON(C > O, H, 24)", "卖", "#ef5350", true},
        {"DRAWICON(C > O, L, 7)", "#7", "#26a69a", false},
        {"DRAWICON(C > O, C, -2.6)", "#-3", "#26a69a", false},
        {"DRAWICON(C > O, C, \"  \")", "▲", "#26a69a", false},
        {"DRAWTEXT(C > O, C, \"\")", "SIG", "#26a69a", false},
        {"DRAWTEXT(C > O, C, \" a very long label text \")", "a very long labe", "#26a69a", false},
        {"DRAWTEXT(C > O, H, \"X\", COLORRED, ABOVE), COLORBLUE", "X", "#38bdf8", true},
        {"DRAWTEXT(C > O, C, \"X\", \" below \")", "X", "#26a69a", false},
        {"DRAWTEXT(C > O, H, \"BUY\")", "BUY", "#ef5350", true},
        {"DRAWTEXT(C > O, C, \"卖出\")", "卖出", "#ef5350", true},
        {"DRAWTEXT(C > O, C, \"long entry\")", "long entry", "#26a69a", false},
        {"DRAWTEXT(C > O, C, \"exit\")", "exit", "#26a69a", false},
        {"DRAWTEXT(C > O, C, \"s\")", "s", "#ef5350", true},
        {"DRAWICON(C > O, L, 1, sell)", "买", "#26a69a", true},
    };
    for (const Case& c : cases) {
        auto p = program(c.source);
        ASSERT_TRUE(p) << c.source << ": " << p.error().to_string();
        const auto& m = std::get<stmt::Marker>(p->stmts[0].body);
        EXPECT_EQ(m.label, c.label) << c.source;
        EXPECT_EQ(m.color, c.color) << c.source;
        EXPECT_EQ(m.above, c.above) << c.source;
    }
}

TEST(FormulaStatements, DirectiveErrors) {
    // A wrong number of arguments points to the directive, and a wrong argument to the argument.
    // An expression is placed at its operator, so A + 1 is reported at column 8 and not at the A
    // in column 6. Colour strings are checked for their form: "rgba(1,2)" lacks components. A
    // number as the label suits DRAWICON only; DRAWTEXT refuses it.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"PLOT()", "Line 1:1: PLOT/HIST requires at least 1 expression argument"},
        {"x;FILL(A)", "Line 1:3: FILL/BAND expects 2 or 3 arguments: FILL(upperVar, lowerVar [, color])"},
        {"FILL(A + 1, B)", "Line 1:8: FILL 1st argument must be a variable name"},
        {"FILL(A, 2)", "Line 1:9: FILL 2nd argument must be a variable name"},
        {"FILL(A, B, 3)",
         "Line 1:12: FILL 3rd argument must be a valid color (e.g. \"rgba(56,189,248,0.12)\" or COLORBLUE)"},
        {"FILL(A, B, \"rgba(1,2)\")",
         "Line 1:12: FILL 3rd argument must be a valid color (e.g. \"rgba(56,189,248,0.12)\" or COLORBLUE)"},
        {"HLINE()", "Line 1:1: HLINE expects 1 to 3 arguments: HLINE(value [, color, dashed])"},
        {"HLINE(N)", "Line 1:7: Expected a constant number"},
        {"HLINE(1/0)", "Line 1:8: Division by zero in constant"},
        {"HLINE(10 % 3)", "Line 1:10: Expected numeric constant expression"},
        {"HLINE(50, -1)", "Line 1:11: Invalid HLINE modifier argument"},
        {"HLINE(50, wavy)", "Line 1:11: Unknown HLINE modifier 'wavy'"},
        {"DRAWTEXT(C > O, H)",
         "Line 1:1: DRAWICON/DRAWTEXT expects 3 to 5 arguments: (cond, price, \"label\" [, color, "
         "\"ABOVE\"|\"BELOW\"])"},
        {"DRAWTEXT(C > O, H, 1)",
         "Line 1:20: DRAWICON/DRAWTEXT 3rd argument must be a label string (or icon number)"},
        {"DRAWICON(C > O, H, X)",
         "Line 1:20: DRAWICON/DRAWTEXT 3rd argument must be a label string (or icon number)"},
        {"DRAWICON(C > O, H, \"a\", sideways)",
         "Line 1:25: Expected color (e.g. COLORGREEN / \"#26a69a\") or position (\"ABOVE\" / \"BELOW\")"},
        {"DRAWICON(C > O, H, \"a\"), FOO", "Line 1:26: Unknown style modifier 'FOO'"},
        {"X : C, 3", "Line 1:8: Invalid plot style modifier"},
    };
    for (const auto& [source, expected] : cases) {
        // Some of these sources parse as expressions and fail only in the check of the directive,
        // so the texts also show which check comes first.
        EXPECT_EQ(program_error(source), expected) << source;
    }
}

} // namespace formula_parser_test
