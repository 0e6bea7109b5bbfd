/*
 * Turns tokens into expression trees by recursive descent, one method per precedence level, from
 * OR at the loosest down to powers and primaries. Nodes live in arena_ and refer to each other by
 * ExprId. A method that fails records an error and returns kNoExpr or false, and its callers pass
 * that up without going on. depth_ bounds the recursion through parentheses, call arguments, unary
 * operators and exponents. At the end, eval_const_number folds a finished tree to a number where
 * the grammar needs a constant.
 */
#include <cmath>

#include "kx_math/formula/parser.hpp"
#include "text.hpp"

namespace kx_math::formula {

// Ensures the list is never empty and ends in Eof, which peek and next rely on. This needs a
// default Token to be of kind Eof.
Parser::Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
    if (tokens_.empty() || tokens_.back().kind != TokenKind::Eof) {
        tokens_.push_back(Token{});
    }
}

// Looking past the end gives the final Eof, so callers may look ahead without a length check.
const Token& Parser::peek(std::size_t ahead) const {
    const std::size_t i = pos_ + ahead;
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
}

// Returns the current token and then moves on, but stays on the last one. The reference points
// into tokens_, so it still holds after the position has moved.
const Token& Parser::next() {
    const Token& t = tokens_[pos_];
    if (pos_ + 1 < tokens_.size()) {
        ++pos_;
    }
    return t;
}

// Word operators arrive as plain identifiers and match in either case; a quoted string "OR" is not
// an Ident and so does not match.
bool Parser::at_word(std::string_view word) const {
    return peek().kind == TokenKind::Ident && detail::iequals(peek().text, word);
}

// Called only where a line break cannot end the statement, such as after an operator or inside
// parentheses.
void Parser::skip_newlines() {
    while (at(TokenKind::Newline)) {
        next();
    }
}

// Takes whole runs, so blank lines and doubled semicolons yield no statement.
void Parser::skip_separators() {
    while (at(TokenKind::Newline) || at(TokenKind::Semicolon)) {
        next();
    }
}

// Returns false like the overload below, so a bool method can report and leave with one return
// statement.
bool Parser::fail(std::string message, std::uint64_t line, std::uint64_t column) {
    return fail(FormulaError(std::move(message), line, column));
}

bool Parser::fail(FormulaError error) {
    // The first error wins: it is nearest to the cause, and later ones come from callers
    // unwinding.
    if (!error_) {
        error_ = std::move(error);
    }
    return false;
}

// The node takes the position of its operator token, so an error about `a / b` points at the
// slash.
ExprId Parser::binary(BinOp op, const Token& at, ExprId lhs, ExprId rhs) {
    Expr e;
    e.kind = Expr::Kind::Binary;
    e.binary = op;
    e.line = at.line;
    e.column = at.column;
    e.lhs = lhs;
    e.rhs = rhs;
    return arena_.add(std::move(e));
}

FormulaResult<ExprId> Parser::parse_expression() {
    const ExprId id = parse_expr();
    if (id == kNoExpr) {
        // error_ can be read here because each path that yields kNoExpr has called fail first.
        // Tokens after the expression are not checked.
        return tl::make_unexpected(*error_);
    }
    return id;
}

namespace {
std::string depth_message() {
    return fmt::format("Expression nesting exceeds maximum depth ({})", kMaxExprDepth);
}
} // namespace

// Each binary level: operands of the next level joined left to right in a loop, with line
// breaks skipped after an operator. `match` gives the operator at the current token, if any.
#define KX_FORMULA_LEVEL(name, operand, match_body)                                                          \
    ExprId Parser::name() {                                                                                  \
        ExprId lhs = operand();                                                                              \
        while (lhs != kNoExpr) {                                                                             \
            std::optional<BinOp> op;                                                                         \
            match_body;                                                                                      \
            if (!op) {                                                                                       \
                break;                                                                                       \
            }                                                                                                \
            const std::size_t op_at = pos_;                                                                  \
            next();                                                                                          \
            skip_newlines();                                                                                 \
            const ExprId rhs = operand();                                                                    \
            if (rhs == kNoExpr) {                                                                            \
                return kNoExpr;                                                                              \
            }                                                                                                \
            lhs = binary(*op, tokens_[op_at], lhs, rhs);                                                     \
        }                                                                                                    \
        return lhs;                                                                                          \
    }

// Handles OR, the loosest level, and is the entry for each nested expression, so nesting is
// counted here. A long chain such as 1 + 1 + 1 loops inside its level and costs no depth. The
// increment and decrement must stay paired, or later expressions would start with a wrong depth.
ExprId Parser::parse_expr() {
    if (depth_ >= kMaxExprDepth) {
        fail(depth_message(), peek().line, peek().column);
        return kNoExpr;
    }
    ++depth_;
    ExprId lhs = parse_and();
    while (lhs != kNoExpr && (at(TokenKind::OrOr) || at_word("OR"))) {
        const std::size_t op_at = pos_;
        next();
        skip_newlines();
        const ExprId rhs = parse_and();
        // A failed right side ends the loop through lhs instead of returning, so that depth_ is
        // still restored below.
        lhs = rhs == kNoExpr ? kNoExpr : binary(BinOp::Or, tokens_[op_at], lhs, rhs);
    }
    --depth_;
    return lhs;
}

// Binds tighter than OR: `a OR b AND c` becomes a OR (b AND c).
KX_FORMULA_LEVEL(parse_and, parse_equality, {
    if (at(TokenKind::AndAnd) || at_word("AND")) {
        op = BinOp::And;
    }
})

KX_FORMULA_LEVEL(parse_equality, parse_comparison, {
    if (at(TokenKind::Eq) || at(TokenKind::EqEq)) {
        // A single = also means equality inside an expression, since assignment has its own token,
        // ColonEq.
        op = BinOp::Eq;
    } else if (at(TokenKind::NotEq)) {
        op = BinOp::Ne;
    }
})

KX_FORMULA_LEVEL(parse_comparison, parse_additive, {
    switch (peek().kind) {
    // Comparisons chain from the left and yield 1 or 0, so `3 > 2 > 1` is (3 > 2) > 1, that is 1 >
    // 1, or 0.
    case TokenKind::Lt:
        op = BinOp::Lt;
        break;
    case TokenKind::Le:
        op = BinOp::Le;
        break;
    case TokenKind::Gt:
        op = BinOp::Gt;
        break;
    case TokenKind::Ge:
        op = BinOp::Ge;
        break;
    default:
        break;
    }
})

KX_FORMULA_LEVEL(parse_additive, parse_multiplicative, {
    if (at(TokenKind::Plus)) {
        // Joining from the left makes 10 - 3 - 2 equal 5, not 9.
        op = BinOp::Add;
    } else if (at(TokenKind::Minus)) {
        op = BinOp::Sub;
    }
})

KX_FORMULA_LEVEL(parse_multiplicative, parse_unary, {
    switch (peek().kind) {
    // The three operators share one level, so `2 * 3 % 4` is 6 % 4 = 2.
    case TokenKind::Star:
        op = BinOp::Mul;
        break;
    case TokenKind::Slash:
        op = BinOp::Div;
        break;
    case TokenKind::Percent:
        op = BinOp::Mod;
        break;
    default:
        break;
    }
})

#undef KX_FORMULA_LEVEL

ExprId Parser::parse_unary() {
    // A leading plus changes nothing, so it is dropped without a node.
    while (at(TokenKind::Plus)) {
        next();
    }
    // The operand is read by parse_unary, which also takes a following power, so -2 ^ 2 is -(2 ^
    // 2) = -4. NOT binds just as tightly: `NOT a == b` means (NOT a) == b.
    if (at(TokenKind::Minus) || at(TokenKind::Bang) || at_word("NOT")) {
        const std::size_t op_at = pos_;
        // A run such as `- - - x` recurses without passing through parse_expr, so it needs its own
        // depth check.
        if (depth_ >= kMaxExprDepth) {
            fail(depth_message(), peek().line, peek().column);
            return kNoExpr;
        }
        next();
        ++depth_;
        const ExprId operand = parse_unary();
        --depth_;
        if (operand == kNoExpr) {
            return kNoExpr;
        }
        Expr e;
        e.kind = Expr::Kind::Unary;
        e.unary = tokens_[op_at].kind == TokenKind::Minus ? UnaryOp::Neg : UnaryOp::Not;
        e.line = tokens_[op_at].line;
        e.column = tokens_[op_at].column;
        e.lhs = operand;
        return arena_.add(std::move(e));
    }
    const ExprId base = parse_primary();
    if (base == kNoExpr || !at(TokenKind::Caret)) {
        return base;
    }
    const std::size_t op_at = pos_;
    if (depth_ >= kMaxExprDepth) {
        fail(depth_message(), peek().line, peek().column);
        return kNoExpr;
    }
    next();
    skip_newlines();
    ++depth_;
    // Reading the exponent with parse_unary makes powers group from the right, so 2 ^ 3 ^ 2 is 2 ^
    // 9 = 512, and it admits a signed exponent such as 2 ^ -1.
    const ExprId exponent = parse_unary();
    --depth_;
    return exponent == kNoExpr ? kNoExpr : binary(BinOp::Pow, tokens_[op_at], base, exponent);
}

// Reads a literal, a name, a call or a parenthesized expression. The node's position comes from
// its first token, saved before next moves on.
ExprId Parser::parse_primary() {
    const Token& t = peek();
    Expr e;
    e.line = t.line;
    e.column = t.column;
    switch (t.kind) {
    case TokenKind::Number:
        e.kind = Expr::Kind::Number;
        e.number = t.number;
        next();
        return arena_.add(std::move(e));
    case TokenKind::Str:
    case TokenKind::Color:
        e.kind = t.kind == TokenKind::Str ? Expr::Kind::Str : Expr::Kind::Color;
        e.text = t.text;
        next();
        return arena_.add(std::move(e));
    case TokenKind::Ident:
        e.text = t.text;
        next();
        // Only the parenthesis tells a call from a variable; whether the name is known is not
        // checked here.
        if (at(TokenKind::LParen)) {
            e.kind = Expr::Kind::Call;
            const std::uint64_t open_line = next().line;
            if (!parse_call_args(e.args, open_line)) {
                return kNoExpr;
            }
        } else {
            e.kind = Expr::Kind::Var;
        }
        return arena_.add(std::move(e));
    case TokenKind::LParen: {
        const std::uint64_t open_line = next().line;
        skip_newlines();
        const ExprId inner = parse_expr();
        if (inner == kNoExpr || !expect_rparen(open_line)) {
            return kNoExpr;
        }
        // Parentheses leave no node behind: the inner expression is returned as it is, with its
        // own position.
        return inner;
    }
    default:
        fail("Unexpected token in expression", t.line, t.column);
        return kNoExpr;
    }
}

// The error is placed at the token found instead, while its text names the line of the open
// parenthesis, which may be far above.
bool Parser::expect_rparen(std::uint64_t open_line) {
    skip_newlines();
    if (at(TokenKind::RParen)) {
        next();
        return true;
    }
    return fail(fmt::format("Expected ')' to match '(' at line {}", open_line), peek().line, peek().column);
}

// Appends the arguments in order, after the opening parenthesis has been consumed. `F()` gives an
// empty list; `F(a,)` fails, because an expression must follow the comma.
bool Parser::parse_call_args(std::vector<ExprId>& args, std::uint64_t open_line) {
    skip_newlines();
    if (at(TokenKind::RParen)) {
        next();
        return true;
    }
    for (;;) {
        skip_newlines();
        const ExprId arg = parse_expr();
        if (arg == kNoExpr) {
            return false;
        }
        args.push_back(arg);
        skip_newlines();
        if (at(TokenKind::Comma)) {
            next();
            continue;
        }
        return expect_rparen(open_line);
    }
}

// Folds the tree with a stack of values: children come before their parent, so a node finds its
// operands on top. For `-(2 + 3) * 4` the stack goes 2, 3 to 5, to -5, then -5, 4 to -20.
FormulaResult<double> eval_const_number(const ExprArena& arena, ExprId root) {
    // Only negations and binary operators are walked into; any other node is not a constant.
    const auto constant_operator = [](const Expr& e) {
        return e.kind == Expr::Kind::Binary || e.unary == UnaryOp::Neg;
    };
    std::vector<double> values;
    for (const ExprId id : post_order(arena, root, constant_operator)) {
        const Expr& e = arena[id];
        const auto error = [&](std::string_view message) {
            return tl::make_unexpected(FormulaError(std::string(message), e.line, e.column));
        };
        if (e.kind == Expr::Kind::Number) {
            values.push_back(e.number);
            continue;
        }
        if (e.kind == Expr::Kind::Unary && e.unary == UnaryOp::Neg) {
            values.back() = -values.back();
            continue;
        }
        // Catches variables, calls, strings and NOT. In `1 + CLOSE` the error points at CLOSE, as
        // that node is visited before the plus.
        if (e.kind != Expr::Kind::Binary) {
            return error("Expected a constant number");
        }
        // The right operand was pushed last, so it comes off first; the left one stays in place
        // and is overwritten by the result.
        const double b = values.back();
        values.pop_back();
        const double a = values.back();
        double r = 0.0;
        switch (e.binary) {
        case BinOp::Add:
            r = a + b;
            break;
        case BinOp::Sub:
            r = a - b;
            break;
        case BinOp::Mul:
            r = a * b;
            break;
        case BinOp::Pow:
            r = std::pow(a, b);
            break;
        case BinOp::Div:
            if (b == 0.0) {
                return error("Division by zero in constant");
            }
            r = a / b;
            break;
        default:
            // Modulo, comparisons and logic are not accepted in a constant.
            return error("Expected numeric constant expression");
        }
        // Stops overflow and undefined powers such as (-1) ^ 0.5 before they reach a setting.
        if (!std::isfinite(r)) {
            return error("Non-finite constant value");
        }
        values.back() = r;
    }
    return values.back();
}

} // namespace kx_math::formula
