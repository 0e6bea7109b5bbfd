#pragma once

// Expression trees and statements of a parsed formula. The nodes of one formula live in one
// arena and name their children by index, so no step needs to recurse over a long operator
// chain to build, walk or free a tree.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kx_math/indicators/metadata.hpp"

namespace kx_math::formula {

enum class UnaryOp : std::uint8_t { Neg = 0, Not = 1 };

enum class BinOp : std::uint8_t {
    Add = 0,
    Sub = 1,
    Mul = 2,
    Div = 3,
    Mod = 4,
    Pow = 5,
    Eq = 6,
    Ne = 7,
    Lt = 8,
    Le = 9,
    Gt = 10,
    Ge = 11,
    And = 12,
    Or = 13,
};

using ExprId = std::uint32_t;
inline constexpr ExprId kNoExpr = 0xFFFFFFFFu;

struct Expr {
    enum class Kind : std::uint8_t { Number, Str, Color, Var, Unary, Binary, Call };
    Kind kind = Kind::Number;
    UnaryOp unary = UnaryOp::Neg; // Unary
    BinOp binary = BinOp::Add;    // Binary
    std::uint64_t line = 1;
    std::uint64_t column = 1;
    double number = 0.0;      // Number
    std::string text;         // Str (resolved), Color, Var and Call (name as written)
    ExprId lhs = kNoExpr;     // Unary operand, Binary left
    ExprId rhs = kNoExpr;     // Binary right
    std::vector<ExprId> args; // Call
};

class ExprArena {
public:
    ExprId add(Expr e) {
        nodes_.push_back(std::move(e));
        return static_cast<ExprId>(nodes_.size() - 1);
    }
    const Expr& operator[](ExprId id) const { return nodes_[id]; }
    std::size_t size() const { return nodes_.size(); }

private:
    std::vector<Expr> nodes_;
};

// The nodes of the tree below `root` in post order (operands before their node, left before
// right), walked with an explicit stack. A Unary or Binary node for which `descend(node)`
// holds has its operands walked; every other node is a leaf of the walk.
template <class Descend>
std::vector<ExprId> post_order(const ExprArena& arena, ExprId root, Descend descend) {
    struct Visit {
        ExprId id;
        bool second;
    };
    std::vector<ExprId> order;
    std::vector<Visit> todo{{root, false}};
    while (!todo.empty()) {
        const Visit v = todo.back();
        todo.pop_back();
        const Expr& e = arena[v.id];
        const bool inner = e.kind == Expr::Kind::Unary || e.kind == Expr::Kind::Binary;
        if (v.second || !inner || !descend(e)) {
            order.push_back(v.id);
            continue;
        }
        todo.push_back({v.id, true});
        if (e.kind == Expr::Kind::Binary) {
            todo.push_back({e.rhs, false});
        }
        todo.push_back({e.lhs, false});
    }
    return order;
}

// The style modifiers of one output; each absent until set.
struct PlotStyleMods {
    std::optional<std::string> color;
    std::optional<std::vector<float>> dash;
    std::optional<std::string> label;
    std::optional<float> width;
    std::optional<IndicatorPlotType> plot_type;
    friend bool operator==(const PlotStyleMods&, const PlotStyleMods&) = default;
};

namespace stmt {
struct Input {
    std::string name;
    std::optional<std::string> label;
    double value = 0.0;
    double min = 0.0;
    double max = 0.0;
    double step = 1.0;
};
struct Assign {
    std::string name;
    ExprId expr = kNoExpr;
};
struct Output {
    std::optional<std::string> name;
    PlotStyleMods mods;
    ExprId expr = kNoExpr;
};
struct Marker {
    std::string label;
    std::string color;
    ExprId cond = kNoExpr;
    ExprId price = kNoExpr;
    bool above = false;
};
struct Fill {
    std::string upper;
    std::string lower;
    std::string color;
};
struct HLine {
    std::string color;
    double value = 0.0;
    bool dashed = true;
};
} // namespace stmt

struct Stmt {
    std::uint64_t line = 1;
    std::uint64_t column = 1;
    std::variant<stmt::Input, stmt::Assign, stmt::Output, stmt::Marker, stmt::Fill, stmt::HLine> body;
};

// A parsed formula: its statements in source order over one arena of expressions.
struct Program {
    ExprArena exprs;
    std::vector<Stmt> stmts;
};

} // namespace kx_math::formula
