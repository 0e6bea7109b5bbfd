/*
 * Turns formula source text into a CompiledFormula: a flat list of ops plus the schemas that
 * describe its parameters, outputs, guides and band fill. compile_formula tokenizes and parses the
 * text, then hands the statements in source order to a single Compiler. Expressions become ops,
 * and an op's index in the list is the slot by which names, outputs and other ops refer to its
 * value. Names are bound to slots as statements are compiled, so order matters: FILL finds a name
 * only if an earlier statement bound it. The first error ends the compilation; otherwise finish
 * moves the result out.
 */
#include "compiler.hpp"

#include <algorithm>
#include <cmath>

#include "kx_math/formula/styles.hpp"
#include "op_eval.hpp"
#include "text.hpp"

namespace kx_math::formula {

std::vector<std::string> CompiledFormula::output_keys() const {
    std::vector<std::string> keys;
    keys.reserve(outputs.size());
    for (const auto& o : outputs) {
        keys.push_back(o.key);
    }
    return keys;
}

// 32-bit FNV-1a over the raw bytes, printed as eight zero-padded hex digits; an empty source gives
// "811c9dc5". The cast to unsigned char keeps bytes from 0x80 up from being sign-extended where
// char is signed, which would change the hash between platforms.
std::string formula_hash(std::string_view source) {
    std::uint32_t h = 2166136261u;
    for (const char c : source) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    return fmt::format("{:08x}", h);
}

std::string sanitize_ascii_key(std::string_view name, std::size_t n) {
    std::string out;
    for (const char c : name) {
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out.push_back(c);
        } else if ((c == '_' || c == '-') && !out.empty() && out.back() != '_') {
            out.push_back('_');
        }
    }
    // The loop adds no leading '_', so npos means that nothing survived, as with a name made up of
    // non-ASCII letters. The caller's n then supplies the key.
    const std::size_t first = out.find_first_not_of('_');
    if (first == std::string::npos) {
        return fmt::format("out_{}", n);
    }
    out = out.substr(first, out.find_last_not_of('_') - first + 1);
    return out.substr(0, 24);
}

// counts_ remembers the last number tried for each base, and issued_ holds every key handed out,
// because a numbered key can equal another base. For the bases "a", "a", "a_2" the results are
// "a", "a_2" and "a_2_2": the third finds its plain form already taken.
std::string KeyNamespace::unique_key(const std::string& base) {
    auto it = counts_.try_emplace(base, 0).first;
    std::size_t c = it->second + 1;
    std::string key = c == 1 ? base : fmt::format("{}_{}", base, c);
    while (issued_.contains(key)) {
        ++c;
        key = fmt::format("{}_{}", base, c);
    }
    it->second = c;
    issued_.insert(key);
    return key;
}

namespace detail {

namespace {
FormulaError error_at(const Stmt& s, std::string message) {
    return FormulaError(std::move(message), s.line, s.column);
}
} // namespace

Compiler::Compiler(const ExprArena& exprs, const FormulaOverrides& overrides)
    : exprs_(exprs), overrides_(overrides) {
    result_.ops.reserve(64);
}

// Appends one op and returns its index as the slot. Constants are also recorded in consts_, so
// const_value can later tell a value known at compile time from one that is not.
FormulaResult<Slot> Compiler::emit(const IrOp& op, std::uint64_t line, std::uint64_t column) {
    if (result_.ops.size() >= kMaxOps) {
        return tl::make_unexpected(FormulaError(
            fmt::format("Formula complexity exceeds maximum ({} operations)", kMaxOps), line, column));
    }
    const auto slot = static_cast<Slot>(result_.ops.size());
    result_.ops.push_back(op);
    if (op.kind == IrOp::Kind::Const) {
        consts_[slot] = op.value;
    }
    return slot;
}

FormulaResult<Slot> Compiler::emit_const(double value, std::uint64_t line, std::uint64_t column) {
    return emit(IrOp::constant(value), line, column);
}

std::optional<double> Compiler::const_value(Slot slot) const {
    const auto it = consts_.find(slot);
    if (it == consts_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// An empty optional means success; an error leaves the partly built result behind, and
// compile_formula then abandons the whole compilation.
std::optional<FormulaError> Compiler::compile_stmt(const Stmt& s) {
    return std::visit(
        [&](const auto& body) -> std::optional<FormulaError> {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, stmt::Input>) {
                return input(body, s);
            } else if constexpr (std::is_same_v<T, stmt::Assign>) {
                auto slot = compile_expr(body.expr);
                if (!slot) {
                    return std::move(slot.error());
                }
                // Bound after the expression has compiled. Assigning to the name again points it
                // at a new slot, while ops and outputs that took the old slot keep it. Uppercasing
                // makes names case-insensitive for ASCII letters.
                vars_[ascii_upper(body.name)] = *slot;
                return std::nullopt;
            } else if constexpr (std::is_same_v<T, stmt::Output>) {
                return output(body, s);
            } else if constexpr (std::is_same_v<T, stmt::Marker>) {
                return marker(body, s);
            } else if constexpr (std::is_same_v<T, stmt::Fill>) {
                return fill(body, s);
            } else {
                // Takes whichever statement type the branches above did not, so a new one needs
                // its own branch before this.
                if (result_.reference_lines.size() >= kMaxGuides) {
                    return error_at(s, fmt::format("Too many HLINE guides (max {})", kMaxGuides));
                }
                result_.reference_lines.push_back({body.value, body.color, body.dashed});
                return std::nullopt;
            }
        },
        s.body);
}

// An input becomes a constant op, so its value is fixed in the compiled ops and a different value
// needs another compilation. That also lets const_value see it, as a period argument requires.
std::optional<FormulaError> Compiler::input(const stmt::Input& in, const Stmt& at) {
    if (result_.params.size() >= kMaxInputs) {
        return error_at(at, fmt::format("Too many INPUT parameters (max {})", kMaxInputs));
    }
    const std::size_t n = result_.params.size() + 1;
    const std::string key = param_keys_.unique_key(sanitize_ascii_key(in.name, n));
    const auto near_int = [](double x) { return std::abs(x - round_half_away(x)) <= 1e-9; };
    // One fractional number among the four makes the parameter a Float; 14 with step 0.5 is not
    // whole.
    const bool whole = near_int(in.value) && near_int(in.step) && near_int(in.min) && near_int(in.max);
    double effective = in.value;
    auto it = overrides_.find(key);
    // The generated key has priority over the uppercased name. If the key is present but its value
    // is not finite, the name is not tried and the declared value stays.
    if (it == overrides_.end()) {
        it = overrides_.find(ascii_upper(in.name));
    }
    if (it != overrides_.end() && std::isfinite(it->second)) {
        // With a range of 1 to 50, an override of 70 becomes 50, and 14.6 becomes 15 if the
        // parameter is whole. std::clamp requires min not to exceed max.
        effective = std::clamp(it->second, in.min, in.max);
        if (whole) {
            effective = round_half_away(effective);
        }
    }
    auto slot = emit_const(effective, at.line, at.column);
    if (!slot) {
        return std::move(slot.error());
    }
    vars_[ascii_upper(in.name)] = *slot;
    IndicatorParamSchema schema;
    schema.key = key;
    schema.label = in.label ? *in.label : in.name;
    schema.param_type = whole ? IndicatorParamType::Int : IndicatorParamType::Float;
    if (whole) {
        // The schema reports the declared value, not the override, so it describes the formula
        // itself whatever values it was compiled with.
        schema.default_value = static_cast<std::int64_t>(round_half_away(in.value));
    } else {
        schema.default_value = in.value;
    }
    schema.min = in.min;
    schema.max = in.max;
    schema.step = in.step;
    result_.params.push_back(std::move(schema));
    return std::nullopt;
}

// Both vectors grow together here, so output_slots[i] holds the value for outputs[i].
void Compiler::add_output(IndicatorOutputSchema schema, Slot slot) {
    result_.outputs.push_back(std::move(schema));
    result_.output_slots.push_back(slot);
}

std::optional<FormulaError> Compiler::output(const stmt::Output& out, const Stmt& at) {
    auto slot = compile_expr(out.expr);
    if (!slot) {
        return std::move(slot.error());
    }
    if (out.name) {
        vars_[ascii_upper(*out.name)] = *slot;
    }
    if (result_.outputs.size() >= kMaxOutputs) {
        return error_at(at, fmt::format("Too many plotted outputs (max {})", kMaxOutputs));
    }
    // Position counted from one over all outputs, including markers and hidden ones, so those also
    // use up a number and a palette colour.
    const std::size_t n = result_.outputs.size() + 1;
    IndicatorOutputSchema schema;
    schema.label = out.mods.label ? *out.mods.label : out.name ? *out.name : fmt::format("OUT{}", n);
    schema.key =
        output_keys_.unique_key(out.name ? sanitize_ascii_key(*out.name, n) : fmt::format("out_{}", n));
    // The cap check keeps n at or below kMaxOutputs, so the palette needs an entry for each
    // position up to that cap.
    schema.default_color = out.mods.color ? *out.mods.color : std::string(kAutoPalette[n - 1]);
    schema.plot_type = out.mods.plot_type.value_or(IndicatorPlotType::Line);
    const bool bars = out.mods.plot_type == IndicatorPlotType::Histogram ||
                      out.mods.plot_type == IndicatorPlotType::VolumeBar;
    schema.line_width = out.mods.width ? *out.mods.width : (bars ? 1.0f : 1.5f);
    schema.line_dash = out.mods.dash;
    if (out.name) {
        // Lets a later FILL refer to this plot instead of adding a hidden copy of it.
        var_output_keys_[ascii_upper(*out.name)] = schema.key;
    }
    add_output(std::move(schema), *slot);
    return std::nullopt;
}

std::optional<FormulaError> Compiler::marker(const stmt::Marker& m, const Stmt& at) {
    if (result_.outputs.size() >= kMaxOutputs) {
        return error_at(at, fmt::format("Too many outputs/markers (max {})", kMaxOutputs));
    }
    auto cond = compile_expr(m.cond);
    if (!cond) {
        return std::move(cond.error());
    }
    auto price = compile_expr(m.price);
    if (!price) {
        return std::move(price.error());
    }
    // Condition and price are compiled first because the marker op refers to their slots. The
    // output points at this one op, which carries both.
    auto slot = emit(IrOp::of(IrOp::Kind::Marker, *cond, *price), at.line, at.column);
    if (!slot) {
        return std::move(slot.error());
    }
    const std::size_t n = result_.outputs.size() + 1;
    IndicatorOutputSchema schema;
    // Shares the namespace with plotted outputs, so a marker in third place gets "sig_3", or
    // "sig_3_2" if an output already took that key.
    schema.key = output_keys_.unique_key(fmt::format("sig_{}", n));
    schema.label = m.label;
    schema.default_color = m.color;
    schema.line_width = 1.5f;
    schema.plot_type = m.above ? IndicatorPlotType::MarkerAbove : IndicatorPlotType::MarkerBelow;
    add_output(std::move(schema), *slot);
    return std::nullopt;
}

// A band refers to its edges by output key, so a variable that is not plotted gets a Hidden output
// here. The key is remembered, and further fills on the same name reuse it. Hidden outputs count
// towards kMaxOutputs.
FormulaResult<std::string> Compiler::ensure_output_key_for_var(const std::string& name, std::uint64_t line,
                                                               std::uint64_t column) {
    const std::string upper = ascii_upper(name);
    if (const auto it = var_output_keys_.find(upper); it != var_output_keys_.end()) {
        return it->second;
    }
    const auto var = vars_.find(upper);
    if (var == vars_.end()) {
        return tl::make_unexpected(
            FormulaError(fmt::format("Undefined variable '{}' in FILL/BAND", name), line, column));
    }
    if (result_.outputs.size() >= kMaxOutputs) {
        return tl::make_unexpected(
            FormulaError(fmt::format("Too many outputs (max {})", kMaxOutputs), line, column));
    }
    IndicatorOutputSchema schema;
    schema.key = output_keys_.unique_key(sanitize_ascii_key(name, result_.outputs.size() + 1));
    schema.label = name;
    schema.default_color = "#94a3b8";
    schema.line_width = 1.0f;
    schema.plot_type = IndicatorPlotType::Hidden;
    var_output_keys_[upper] = schema.key;
    // Copied before the schema is moved into the result.
    std::string key = schema.key;
    add_output(std::move(schema), var->second);
    return key;
}

std::optional<FormulaError> Compiler::fill(const stmt::Fill& f, const Stmt& at) {
    auto upper = ensure_output_key_for_var(f.upper, at.line, at.column);
    if (!upper) {
        return std::move(upper.error());
    }
    auto lower = ensure_output_key_for_var(f.lower, at.line, at.column);
    if (!lower) {
        return std::move(lower.error());
    }
    // There is one band per formula, so a later FILL replaces an earlier one, though hidden
    // outputs added for the earlier one remain.
    result_.band_fill = IndicatorBandFillSchema{std::move(*upper), std::move(*lower), f.color};
    return std::nullopt;
}

// Callable only on an rvalue, since it moves the result out and leaves the compiler spent. The
// warmup starts at 20 bars, and raise_warmup can only increase it.
CompiledFormula Compiler::finish(std::string hash) && {
    result_.formula_hash = std::move(hash);
    result_.recommended_warmup = warmup_;
    return std::move(result_);
}

} // namespace detail

FormulaResult<CompiledFormula> compile_formula(std::string_view source, const FormulaOverrides& overrides) {
    if (detail::trim(source).empty()) {
        return tl::make_unexpected(FormulaError("Formula source cannot be empty", 1, 1));
    }
    if (source.size() > kMaxSourceBytes) {
        return tl::make_unexpected(
            FormulaError(fmt::format("Formula source exceeds {} bytes limit", kMaxSourceBytes), 1, 1));
    }
    auto tokens = tokenize(source);
    if (!tokens) {
        return tl::make_unexpected(std::move(tokens.error()));
    }
    auto program = Parser(std::move(*tokens)).parse_program();
    if (!program) {
        return tl::make_unexpected(std::move(program.error()));
    }
    // The compiler keeps references to the expression arena and the overrides, so both must
    // outlive it.
    detail::Compiler compiler(program->exprs, overrides);
    for (const Stmt& s : program->stmts) {
        if (auto err = compiler.compile_stmt(s)) {
            return tl::make_unexpected(std::move(*err));
        }
    }
    // Assignments, inputs and guides add no output, so a formula made up of those alone is
    // rejected.
    if (!compiler.has_outputs()) {
        return tl::make_unexpected(
            FormulaError("Formula must define at least one output (use `NAME : expr;`, "
                         "`PLOT(...)`, or `DRAWICON(...)`)",
                         1, 1));
    }
    // The hash covers the untrimmed source and not the overrides: a changed space alters it, a
    // changed parameter value does not.
    return std::move(compiler).finish(formula_hash(source));
}

} // namespace kx_math::formula
