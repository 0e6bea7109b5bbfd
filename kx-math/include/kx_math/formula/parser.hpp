#pragma once

// The recursive-descent parser of formula sources and the constant evaluator.
//
// Recursion is bounded: every entry into a full expression, every prefix operator and every
// `^` counts against the nesting limit of 48. Left-associative chains are built in loops.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "kx_math/formula/ast.hpp"
#include "kx_math/formula/tokens.hpp"

namespace kx_math::formula {

inline constexpr std::size_t kMaxExprDepth = 48;
inline constexpr std::size_t kMaxStatements = 256;

class Parser {
public:
    explicit Parser(std::vector<Token> tokens);

    // The whole formula: statements in source order, or the first error.
    FormulaResult<Program> parse_program();

    // One full expression from the current token (for tests and the statement level).
    FormulaResult<ExprId> parse_expression();
    const ExprArena& arena() const { return arena_; }

private:
    // The expression levels return kNoExpr once error_ is set.
    ExprId parse_expr();
    ExprId parse_and();
    ExprId parse_equality();
    ExprId parse_comparison();
    ExprId parse_additive();
    ExprId parse_multiplicative();
    ExprId parse_unary();
    ExprId parse_primary();
    // The argument list of a call, after its `(`; false on error.
    bool parse_call_args(std::vector<ExprId>& args, std::uint64_t open_line);
    bool expect_rparen(std::uint64_t open_line);

    bool parse_statement(Program& program);
    bool parse_input_decl(const Token& name, Stmt& out);
    bool parse_trailing_mods(PlotStyleMods& mods);
    bool parse_plot(const Token& name, Stmt& out);
    bool parse_fill(const Token& name, Stmt& out);
    bool parse_hline(const Token& name, Stmt& out);
    bool parse_marker(const Token& name, Stmt& out);

    const Token& peek(std::size_t ahead = 0) const;
    const Token& next();
    bool at(TokenKind kind) const { return peek().kind == kind; }
    bool at_word(std::string_view word) const;
    void skip_newlines();
    void skip_separators();
    ExprId binary(BinOp op, const Token& at, ExprId lhs, ExprId rhs);
    bool fail(std::string message, std::uint64_t line, std::uint64_t column);
    bool fail(FormulaError error);

    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    ExprArena arena_;
    std::optional<FormulaError> error_;
};

// A constant expression's value: numbers, unary minus and + - * / ^ of constants. Walks the
// tree with its own stack.
FormulaResult<double> eval_const_number(const ExprArena& arena, ExprId id);

} // namespace kx_math::formula
