/*
 * Connects compiled formulas to the rest of the program: it reports on a source text as JSON,
 * builds a streaming indicator from a source and parameter values, and describes a compiled
 * formula as indicator metadata. Validation and instantiation both start from compile_formula and
 * pass its errors on. Metadata is built from a formula the caller has already compiled.
 */
#include "kx_math/formula/custom.hpp"

#include <cmath>
#include <limits>

#include <algorithm>

#include "text.hpp"

namespace kx_math::formula {

namespace json = kx_model::json;

void write_json(json::Writer& w, const FormulaError& v) {
    w.begin_object();
    w.key("message");
    w.string(v.message);
    w.key("line");
    w.uinteger(v.line);
    w.key("column");
    w.uinteger(v.column);
    w.end_object();
}

namespace {
// Writes the key even for an empty vector, giving an empty array. Each element goes to the
// write_json overload for its type, so T needs one.
template <class T>
void list(json::Writer& w, std::string_view key, const std::vector<T>& values) {
    w.key(key);
    w.begin_array();
    for (const T& v : values) {
        write_json(w, v);
    }
    w.end_array();
}
} // namespace

// "error" and "bandFill" are left out when absent, while the three lists are written every time,
// so a reader has to test for the first two.
void write_json(json::Writer& w, const FormulaValidationResult& v) {
    w.begin_object();
    w.key("valid");
    w.boolean(v.valid);
    if (v.error) {
        w.key("error");
        write_json(w, *v.error);
    }
    list(w, "params", v.params);
    list(w, "outputs", v.outputs);
    if (v.band_fill) {
        w.key("bandFill");
        write_json(w, *v.band_fill);
    }
    list(w, "referenceLines", v.reference_lines);
    w.key("recommendedWarmup");
    w.uinteger(v.recommended_warmup);
    w.key("formulaHash");
    w.string(v.formula_hash);
    w.end_object();
}

std::string validation_json(const FormulaValidationResult& v) {
    json::Writer w(json::FloatForm::Wide);
    write_json(w, v);
    return w.take();
}

// Compiles with no overrides, so the result describes the declared defaults. On failure there is
// no compiled formula to take the hash from, so it is computed from the source, giving the same
// value a successful compile would report.
FormulaValidationResult validate_formula(std::string_view source) {
    FormulaValidationResult out;
    auto compiled = compile_formula(source);
    if (!compiled) {
        out.error = std::move(compiled.error());
        out.formula_hash = formula_hash(source);
        return out;
    }
    out.valid = true;
    out.params = std::move(compiled->params);
    out.outputs = std::move(compiled->outputs);
    out.band_fill = std::move(compiled->band_fill);
    out.reference_lines = std::move(compiled->reference_lines);
    out.recommended_warmup = compiled->recommended_warmup;
    out.formula_hash = std::move(compiled->formula_hash);
    return out;
}

// Compiles up to twice. The first pass finds out which parameters exist and their limits; the
// second builds the chosen values into the ops as constants. Keys come from the input names and
// their order, not their values, so those found in the first pass still match in the second.
FormulaResult<std::unique_ptr<FormulaStreamingIndicator>>
instantiate_custom_indicator(std::string_view formula_id, std::string_view source,
                             const json::Object& param_values) {
    auto first = compile_formula(source);
    if (!first) {
        return tl::make_unexpected(std::move(first.error()));
    }
    FormulaOverrides overrides;
    std::vector<std::pair<std::string, double>> spec_params;
    for (const IndicatorParamSchema& p : first->params) {
        double value = p.default_value.is_number() ? p.default_value.as_number() : 0.0;
        // Entries that are not finite numbers are skipped, leaving the default, and keys the
        // formula does not declare are ignored. There is no break, so the last match wins.
        for (const auto& [key, given] : param_values) {
            if (key == p.key && given.is_number() && std::isfinite(given.as_number())) {
                value = given.as_number();
            }
        }
        // A missing limit becomes an infinity, which leaves that side open.
        value = std::clamp(value, p.min.value_or(-std::numeric_limits<double>::infinity()),
                           p.max.value_or(std::numeric_limits<double>::infinity()));
        // Int values become whole, and Float values keep six decimals: 0.12345678 becomes
        // 0.123457. The same rounded number goes into the overrides and the spec, so the two
        // agree.
        value = p.param_type == IndicatorParamType::Int ? std::round(value) : std::round(value * 1e6) / 1e6;
        overrides[p.key] = value;
        spec_params.emplace_back(p.key, value);
    }
    std::shared_ptr<const CompiledFormula> compiled;
    // Without parameters there is nothing to override, so the first result is reused.
    if (first->params.empty()) {
        compiled = std::make_shared<const CompiledFormula>(std::move(*first));
    } else {
        auto second = compile_formula(source, overrides);
        // Can fail although the first pass succeeded, for instance when a chosen value serves as a
        // period and falls outside the range allowed there.
        if (!second) {
            return tl::make_unexpected(std::move(second.error()));
        }
        compiled = std::make_shared<const CompiledFormula>(std::move(*second));
    }
    // The warmup is read from the final compile, since it can depend on the chosen values. The
    // spec and the indicator share one immutable compiled formula.
    spec::Custom custom{std::string(formula_id), compiled->formula_hash, std::move(spec_params),
                        compiled->recommended_warmup, compiled};
    return std::make_unique<FormulaStreamingIndicator>(IndicatorSpec(std::move(custom)), compiled);
}

IndicatorMetadata build_custom_indicator_metadata(std::string_view formula_id, std::string_view name,
                                                  std::string_view short_name, bool sub_pane,
                                                  std::optional<std::string_view> description,
                                                  const CompiledFormula& compiled) {
    IndicatorMetadata m;
    m.kind = IndicatorKind::custom(std::string(formula_id));
    m.name = std::string(name);
    const std::string_view trimmed = detail::trim(short_name);
    // A blank short name falls back to the start of the full name.
    m.short_name = std::string(trimmed.empty() ? detail::first_chars(name, 12) : trimmed);
    m.category = IndicatorCategory::Custom;
    m.placement = sub_pane ? IndicatorPlacement::SubPane : IndicatorPlacement::Main;
    m.params = compiled.params;
    m.outputs = compiled.outputs;
    m.band_fill = compiled.band_fill;
    if (!compiled.reference_lines.empty()) {
        m.reference_lines = compiled.reference_lines;
    }
    // Scale hints are set just for a sub-pane. Histogram or volume bars include zero, and volume
    // bars also ask for a compact axis. Zero is pinned to the bottom for volume without a
    // histogram; with both present it is not. Lines alone get just the precision.
    if (sub_pane) {
        const auto has = [&](IndicatorPlotType t) {
            return std::any_of(compiled.outputs.begin(), compiled.outputs.end(),
                               [t](const IndicatorOutputSchema& o) { return o.plot_type == t; });
        };
        const bool histogram = has(IndicatorPlotType::Histogram);
        const bool volume = has(IndicatorPlotType::VolumeBar);
        IndicatorScaleHint hint;
        hint.precision = 4;
        if (histogram || volume) {
            hint.include_zero = true;
        }
        if (volume && !histogram) {
            hint.pin_bottom_zero = true;
        }
        if (volume) {
            hint.compact_axis = true;
        }
        m.scale_hint = hint;
    }
    m.custom = true;
    m.formula_id = std::string(formula_id);
    m.formula_hash = compiled.formula_hash;
    // A description of nothing but whitespace counts as missing; otherwise the text is stored
    // untrimmed.
    if (description && !detail::trim(*description).empty()) {
        m.description = std::string(*description);
    }
    return m;
}

} // namespace kx_math::formula
