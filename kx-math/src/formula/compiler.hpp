#pragma once

// The working state of one compilation, shared by the statement compiler and the
// expression compiler.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kx_math/formula/compile.hpp"
#include "kx_math/formula/parser.hpp"

namespace kx_math::formula::detail {

class Compiler {
public:
    Compiler(const ExprArena& exprs, const FormulaOverrides& overrides);

    std::optional<FormulaError> compile_stmt(const Stmt& stmt);
    // One expression to the slot of its value.
    FormulaResult<Slot> compile_expr(ExprId id);

    FormulaResult<Slot> emit(const IrOp& op, std::uint64_t line, std::uint64_t column);
    FormulaResult<Slot> emit_const(double value, std::uint64_t line, std::uint64_t column);
    std::optional<double> const_value(Slot slot) const;
    void raise_warmup(std::uint64_t bars) { warmup_ = std::max(warmup_, bars); }

    // A period argument's value: a constant, finite, whole after rounding and within [min, max].
    FormulaResult<std::uint64_t> require_period(Slot slot, std::uint64_t min, std::uint64_t max,
                                                std::string_view name, const Expr& at);

    bool has_outputs() const { return !result_.outputs.empty(); }
    CompiledFormula finish(std::string hash) &&;

private:
    // One node whose operands (if any) are the last slots compiled; never a call.
    [[gnu::noinline]] FormulaResult<Slot> compile_node(const Expr& e, std::vector<Slot>& slots);
    FormulaResult<Slot> compile_call(const Expr& call);
    FormulaResult<std::string> ensure_output_key_for_var(const std::string& name, std::uint64_t line,
                                                         std::uint64_t column);
    void add_output(IndicatorOutputSchema schema, Slot slot);

    std::optional<FormulaError> input(const stmt::Input& s, const Stmt& at);
    std::optional<FormulaError> output(const stmt::Output& s, const Stmt& at);
    std::optional<FormulaError> marker(const stmt::Marker& s, const Stmt& at);
    std::optional<FormulaError> fill(const stmt::Fill& s, const Stmt& at);

    const ExprArena& exprs_;
    const FormulaOverrides& overrides_;
    CompiledFormula result_;
    std::unordered_map<Slot, double> consts_;
    std::unordered_map<std::string, Slot> vars_;
    std::unordered_map<std::string, std::string> var_output_keys_;
    KeyNamespace output_keys_;
    KeyNamespace param_keys_;
    std::uint64_t warmup_ = 20;
};

} // namespace kx_math::formula::detail
