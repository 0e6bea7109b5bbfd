/*
 * Parses a token list into a Program, one statement at a time. The first two tokens decide the
 * form: `name :=` assigns or declares an input, `name :` is a named output, a directive name
 * before a parenthesis goes to its own method, and the rest is an unnamed output. Each method
 * fills a Stmt, while its expressions go into the shared arena_, which moves into the Program at
 * the end. Failure travels up as false, with the first error kept in error_.
 */
#include <algorithm>
#include <array>
#include <cmath>

#include "kx_math/formula/parser.hpp"
#include "kx_math/formula/styles.hpp"
#include "text.hpp"

namespace kx_math::formula {

namespace {

double round_half_away(double x) {
    return std::round(x); // std::round rounds halves away from zero
}

// The slack accepts values a little off through rounding, such as the product of folded constants.
bool near_integer(double x) {
    return std::abs(x - round_half_away(x)) <= 1e-9;
}

// A number literal, or one negated.
std::optional<double> literal_number(const ExprArena& arena, ExprId id) {
    const Expr& e = arena[id];
    if (e.kind == Expr::Kind::Number) {
        return e.number;
    }
    if (e.kind == Expr::Kind::Unary && e.unary == UnaryOp::Neg && arena[e.lhs].kind == Expr::Kind::Number) {
        return -arena[e.lhs].number;
    }
    // Arithmetic is not folded: `1 + 1` gives no number here, and parse_marker then refuses it as
    // a label.
    return std::nullopt;
}

// None means the name is no directive, so a call such as MA(CLOSE, 5) is read as an ordinary
// expression.
enum class Directive { None, Plot, Hist, Fill, HLine, Marker };

// Directive names match in either case, and some have two spellings.
Directive directive_of(std::string_view name) {
    const std::string upper = detail::ascii_upper(name);
    if (upper == "PLOT") {
        return Directive::Plot;
    }
    if (upper == "HIST" || upper == "HISTOGRAM") {
        return Directive::Hist;
    }
    if (upper == "FILL" || upper == "BAND") {
        return Directive::Fill;
    }
    if (upper == "HLINE" || upper == "REF_LINE") {
        return Directive::HLine;
    }
    if (upper == "DRAWICON" || upper == "DRAWTEXT") {
        return Directive::Marker;
    }
    return Directive::None;
}

} // namespace

// Stops at the first error and then returns only that error, not the statements read so far.
FormulaResult<Program> Parser::parse_program() {
    Program program;
    skip_separators();
    while (!at(TokenKind::Eof)) {
        // Tested before parsing, so exactly kMaxStatements are accepted and the error points at
        // the first one too many.
        if (program.stmts.size() == kMaxStatements) {
            fail(fmt::format("Too many statements (max {})", kMaxStatements), peek().line, peek().column);
            break;
        }
        if (!parse_statement(program)) {
            break;
        }
        // Without this check `a b` would pass as two statements.
        if (!at(TokenKind::Semicolon) && !at(TokenKind::Newline) && !at(TokenKind::Eof)) {
            fail("Expected ';' or newline after statement", peek().line, peek().column);
            break;
        }
        skip_separators();
    }
    if (error_) {
        return tl::make_unexpected(*error_);
    }
    // Statements hold ExprIds that have meaning only with this arena, so both must leave together.
    // The parser is left with a new, empty arena.
    program.exprs = std::move(arena_);
    arena_ = ExprArena();
    return program;
}

bool Parser::parse_statement(Program& program) {
    const Token first = peek();
    Stmt stmt;
    stmt.line = first.line;
    stmt.column = first.column;
    if (first.kind == TokenKind::Ident && peek(1).kind == TokenKind::ColonEq) {
        next();
        next();
        skip_newlines();
        // INPUT is special only directly after := and before a parenthesis; in `x := INPUT + 1` it
        // is an ordinary variable.
        if ((at_word("INPUT") || at_word("PARAM")) && peek(1).kind == TokenKind::LParen) {
            if (!parse_input_decl(first, stmt)) {
                return false;
            }
        } else {
            const ExprId e = parse_expr();
            if (e == kNoExpr) {
                return false;
            }
            stmt.body = stmt::Assign{first.text, e};
        }
    } else if (first.kind == TokenKind::Ident && peek(1).kind == TokenKind::Colon) {
        next();
        next();
        skip_newlines();
        stmt::Output out;
        out.name = first.text;
        out.expr = parse_expr();
        if (out.expr == kNoExpr || !parse_trailing_mods(out.mods)) {
            return false;
        }
        stmt.body = std::move(out);
    } else if (const Directive d = first.kind == TokenKind::Ident && peek(1).kind == TokenKind::LParen
                                       ? directive_of(first.text)
                                       : Directive::None;
               d != Directive::None) {
        // Both tokens were only looked at, so the directive methods still have to consume the name
        // and the parenthesis. A name such as PLOT without a parenthesis does not come here.
        bool ok = false;
        switch (d) {
        case Directive::Plot:
        case Directive::Hist:
            ok = parse_plot(first, stmt);
            break;
        case Directive::Fill:
            ok = parse_fill(first, stmt);
            break;
        case Directive::HLine:
            ok = parse_hline(first, stmt);
            break;
        case Directive::Marker:
            ok = parse_marker(first, stmt);
            break;
        case Directive::None:
            break;
        }
        if (!ok) {
            return false;
        }
    } else {
        // A bare expression is an output without a name, and it may carry the same trailing
        // modifiers as a named one.
        stmt::Output out;
        out.expr = parse_expr();
        if (out.expr == kNoExpr || !parse_trailing_mods(out.mods)) {
            return false;
        }
        stmt.body = std::move(out);
    }
    // Appended only after success, so the Program holds no half-filled statement.
    program.stmts.push_back(std::move(stmt));
    return true;
}

// Reads default, min, max, step and label, and fills in what is absent. `name` is the variable
// being assigned, and errors about the call as a whole are placed there.
bool Parser::parse_input_decl(const Token& name, Stmt& out) {
    next(); // INPUT or PARAM
    const std::uint64_t open_line = next().line;
    std::vector<ExprId> args;
    if (!parse_call_args(args, open_line)) {
        return false;
    }
    if (args.empty() || args.size() > 5) {
        return fail("INPUT expects 1 to 5 arguments: INPUT(default [, min, max, step, \"label\"])", name.line,
                    name.column);
    }
    // Folds one argument to a number; on failure it records the error and leaves the target
    // unchanged.
    const auto eval = [&](ExprId id, double& into) {
        auto v = eval_const_number(arena_, id);
        if (!v) {
            return fail(std::move(v.error()));
        }
        into = *v;
        return true;
    };
    stmt::Input in;
    in.name = name.text;
    double def = 0.0;
    if (!eval(args[0], def)) {
        return false;
    }
    // A whole default of 1 or more gets the range 1 to 2000, so 14 does; 0, 0.5 or -3 get plus or
    // minus a million.
    const bool whole = def >= 1.0 && std::abs(def - round_half_away(def)) < 1e-9;
    in.min = whole ? 1.0 : -1000000.0;
    in.max = whole ? 2000.0 : 1000000.0;
    // A given limit replaces only its own default: INPUT(14, 5) ranges from 5 to 2000.
    if ((args.size() > 1 && !eval(args[1], in.min)) || (args.size() > 2 && !eval(args[2], in.max))) {
        return false;
    }
    // Also catches a min above the default max, as in INPUT(14, 3000). std::clamp below requires
    // that min does not exceed max.
    if (in.min > in.max) {
        return fail(fmt::format("INPUT min ({}) cannot exceed max ({})", in.min, in.max), name.line,
                    name.column);
    }
    // The step may be left out before a label, so a string in fourth place is the label.
    const bool step_is_label = args.size() >= 4 && arena_[args[3]].kind == Expr::Kind::Str;
    if (args.size() < 4 || step_is_label) {
        // A whole default moves in steps of 1, another in steps of 0.1; unlike the range test
        // above, this counts 0 and negative whole numbers as whole.
        in.step = near_integer(def) ? 1.0 : 0.1;
    } else if (!eval(args[3], in.step)) {
        return false;
    }
    // A zero or negative step is replaced by 1 without an error.
    if (!std::isfinite(in.step) || in.step <= 0.0) {
        in.step = 1.0;
    }
    if (args.size() == 4 && step_is_label) {
        in.label = arena_[args[3]].text;
    } else if (args.size() == 5) {
        const Expr& label = arena_[args[4]];
        if (label.kind != Expr::Kind::Str) {
            return fail("INPUT 5th argument (label) must be a string", label.line, label.column);
        }
        in.label = label.text;
    }
    // A default outside the range is moved to its edge, not refused: INPUT(50, 1, 20) starts at
    // 20.
    in.value = std::clamp(def, in.min, in.max);
    out.body = std::move(in);
    return true;
}

// Reads `, modifier` until no comma follows. A line break is allowed after a comma but not before
// it, where it ends the statement.
bool Parser::parse_trailing_mods(PlotStyleMods& mods) {
    while (at(TokenKind::Comma)) {
        next();
        skip_newlines();
        const ExprId e = parse_expr();
        if (e == kNoExpr) {
            return false;
        }
        if (auto err = apply_modifier_expr(arena_, e, mods)) {
            return fail(std::move(*err));
        }
    }
    return true;
}

// Accepts modifiers both inside the parentheses and after them, and merges the two sets.
bool Parser::parse_plot(const Token& name, Stmt& out) {
    next(); // the name
    const std::uint64_t open_line = next().line;
    std::vector<ExprId> args;
    if (!parse_call_args(args, open_line)) {
        return false;
    }
    if (args.empty()) {
        return fail("PLOT/HIST requires at least 1 expression argument", name.line, name.column);
    }
    stmt::Output plot;
    plot.expr = args[0];
    // Set before the modifiers are read, so a plot type among them can still replace the
    // histogram.
    if (directive_of(name.text) == Directive::Hist) {
        plot.mods.plot_type = IndicatorPlotType::Histogram;
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (auto err = apply_modifier_expr(arena_, args[i], plot.mods)) {
            return fail(std::move(*err));
        }
    }
    // Collected apart from the inner modifiers; where both set the same field, the trailing one
    // wins, and a field left empty here keeps the inner value.
    PlotStyleMods after;
    if (!parse_trailing_mods(after)) {
        return false;
    }
    const auto take = [](auto& into, auto& from) {
        if (from) {
            into = std::move(from);
        }
    };
    // Fields are merged one by one, so a new field in PlotStyleMods needs its own line here.
    take(plot.mods.color, after.color);
    take(plot.mods.dash, after.dash);
    take(plot.mods.label, after.label);
    take(plot.mods.width, after.width);
    take(plot.mods.plot_type, after.plot_type);
    // Must follow the merge, so that a label given after the parentheses also becomes the name.
    plot.name = plot.mods.label;
    out.body = std::move(plot);
    return true;
}

// Takes no trailing modifiers: a comma after the closing parenthesis is refused by parse_program.
bool Parser::parse_fill(const Token& name, Stmt& out) {
    next();
    const std::uint64_t open_line = next().line;
    std::vector<ExprId> args;
    if (!parse_call_args(args, open_line)) {
        return false;
    }
    if (args.size() < 2 || args.size() > 3) {
        return fail("FILL/BAND expects 2 or 3 arguments: FILL(upperVar, lowerVar [, color])", name.line,
                    name.column);
    }
    const Expr& upper = arena_[args[0]];
    // The fill stores the names of its two edges, not expressions, so `CLOSE + 1` has to be
    // assigned to a variable first.
    if (upper.kind != Expr::Kind::Var) {
        return fail("FILL 1st argument must be a variable name", upper.line, upper.column);
    }
    const Expr& lower = arena_[args[1]];
    if (lower.kind != Expr::Kind::Var) {
        return fail("FILL 2nd argument must be a variable name", lower.line, lower.column);
    }
    stmt::Fill fill{upper.text, lower.text, std::string(kDefaultFillColor)};
    if (args.size() == 3) {
        auto color = try_extract_color(arena_, args[2]);
        if (!color) {
            const Expr& c = arena_[args[2]];
            return fail(
                "FILL 3rd argument must be a valid color (e.g. \"rgba(56,189,248,0.12)\" or COLORBLUE)",
                c.line, c.column);
        }
        // A color starting with # is made translucent; other forms are kept as written.
        fill.color = color->starts_with('#') ? hex_to_translucent_rgba(*color) : std::move(*color);
    }
    out.body = std::move(fill);
    return true;
}

bool Parser::parse_hline(const Token& name, Stmt& out) {
    next();
    const std::uint64_t open_line = next().line;
    std::vector<ExprId> args;
    if (!parse_call_args(args, open_line)) {
        return false;
    }
    if (args.empty() || args.size() > 3) {
        return fail("HLINE expects 1 to 3 arguments: HLINE(value [, color, dashed])", name.line, name.column);
    }
    // The defaults for color and dashes hold unless an argument replaces them; the 0 is
    // overwritten by the value below.
    stmt::HLine line{"rgba(148, 163, 184, 0.4)", 0.0, true};
    // The level must fold to a constant, so `HLINE(100 - 30)` works and a series does not.
    auto value = eval_const_number(arena_, args[0]);
    if (!value) {
        return fail(std::move(value.error()));
    }
    line.value = *value;
    // Color and line style are told apart by their form, not their place, so either order works
    // and a repeated one replaces the earlier.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const Expr& a = arena_[args[i]];
        // Tried first, so a name gets to the word test below only when it is not a color.
        if (auto color = try_extract_color(arena_, args[i])) {
            line.color = std::move(*color);
        } else if (a.kind == Expr::Kind::Number) {
            // 0 means solid, another number dashed.
            line.dashed = a.number != 0.0;
        } else if (a.kind == Expr::Kind::Var) {
            const std::string word = detail::ascii_upper(a.text);
            if (word == "TRUE" || word == "DASHED" || word == "DOTLINE") {
                line.dashed = true;
            } else if (word == "FALSE" || word == "SOLID") {
                line.dashed = false;
            } else {
                return fail(fmt::format("Unknown HLINE modifier '{}'", a.text), a.line, a.column);
            }
        } else {
            return fail("Invalid HLINE modifier argument", a.line, a.column);
        }
    }
    out.body = std::move(line);
    return true;
}

// Settles label, position and color in that order, since an icon number can preset all three and
// later arguments may replace the last two.
bool Parser::parse_marker(const Token& name, Stmt& out) {
    const bool icon = detail::iequals(name.text, "DRAWICON");
    next();
    const std::uint64_t open_line = next().line;
    std::vector<ExprId> args;
    if (!parse_call_args(args, open_line)) {
        return false;
    }
    if (args.size() < 3 || args.size() > 5) {
        return fail("DRAWICON/DRAWTEXT expects 3 to 5 arguments: (cond, price, \"label\" [, color, "
                    "\"ABOVE\"|\"BELOW\"])",
                    name.line, name.column);
    }
    stmt::Marker m;
    m.cond = args[0];
    m.price = args[1];
    // Both stay empty until something sets them, so that a default is applied only when nothing
    // was given.
    std::optional<std::string> color;
    std::optional<bool> above;
    const Expr& label = arena_[args[2]];
    if (label.kind == Expr::Kind::Str) {
        // Keeps at most 16 characters after trimming; a label of spaces alone ends up empty and
        // gets the default for its directive.
        m.label = std::string(detail::first_chars(detail::trim(label.text), 16));
        if (m.label.empty()) {
            m.label = icon ? "▲" : "SIG";
        }
    } else if (const auto number = icon ? literal_number(arena_, args[2]) : std::nullopt) {
        // Adding 0.0 turns a negative zero into plain zero, so -0.4 is labeled #0 and not #-0.
        const double n = std::round(*number) + 0.0;
        // These numbers preset a buy label below the price, the next group a sell label above it.
        if (n == 1 || n == 11 || n == 23) {
            m.label = "买";
            color = std::string(kMarkerBelowColor);
            above = false;
        } else if (n == 2 || n == 12 || n == 24) {
            m.label = "卖";
            color = std::string(kMarkerAboveColor);
            above = true;
        } else {
            // Other numbers are shown as they are, so 7 becomes #7, with no preset color or
            // position.
            m.label = fmt::format("#{:.0f}", n);
        }
    } else {
        return fail("DRAWICON/DRAWTEXT 3rd argument must be a label string (or icon number)", label.line,
                    label.column);
    }
    // Color and position may come in either order. Each argument is tried as a color first and
    // then as a position word.
    for (std::size_t i = 3; i < args.size(); ++i) {
        const Expr& a = arena_[args[i]];
        if (auto c = try_extract_color(arena_, args[i])) {
            color = std::move(*c);
            continue;
        }
        if (a.kind == Expr::Kind::Str || a.kind == Expr::Kind::Var) {
            const std::string word = detail::ascii_upper(detail::trim(a.text));
            static constexpr std::array<std::string_view, 5> kBelow = {"UP", "BUY", "LONG", "BELOW",
                                                                       "BOTTOM"};
            static constexpr std::array<std::string_view, 5> kAbove = {"TOP", "SELL", "DOWN", "SHORT",
                                                                       "ABOVE"};
            // The words name the signal as well as the place: UP, BUY and LONG put the marker
            // below, DOWN, SELL and SHORT above.
            if (std::find(kBelow.begin(), kBelow.end(), word) != kBelow.end()) {
                above = false;
                continue;
            }
            if (std::find(kAbove.begin(), kAbove.end(), word) != kAbove.end()) {
                above = true;
                continue;
            }
        }
        return fail("Expected color (e.g. COLORGREEN / \"#26a69a\") or position (\"ABOVE\" / \"BELOW\")",
                    a.line, a.column);
    }
    PlotStyleMods after;
    if (!parse_trailing_mods(after)) {
        return false;
    }
    // A trailing color wins over one in the parentheses and over an icon's preset.
    if (after.color) {
        color = std::move(after.color);
    }
    // The position must be known before the next line, because the default color depends on it.
    // Without an explicit or preset position it is inferred from the price expression and the
    // label.
    m.above = above ? *above : infer_marker_above(arena_, m.price, m.label);
    m.color = color ? std::move(*color) : std::string(m.above ? kMarkerAboveColor : kMarkerBelowColor);
    out.body = std::move(m);
    return true;
}

} // namespace kx_math::formula
