#pragma once

// Custom indicators: validating a formula for the editor, running a saved formula with its
// parameter values, and the catalog entry of a saved formula.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx_math/formula/compile.hpp"
#include "kx_math/formula/runtime.hpp"
#include "kx_math/indicators/metadata.hpp"
#include "kx_model/json.hpp"

namespace kx_math::formula {

struct FormulaValidationResult {
    bool valid = false;
    std::optional<FormulaError> error;
    std::vector<IndicatorParamSchema> params;
    std::vector<IndicatorOutputSchema> outputs;
    std::optional<IndicatorBandFillSchema> band_fill;
    std::vector<IndicatorReferenceLine> reference_lines;
    std::uint64_t recommended_warmup = 0;
    std::string formula_hash;
};

// {"message","line","column"}.
void write_json(kx_model::json::Writer& w, const FormulaError& v);
// Members in declared order, "error" and "bandFill" left out when absent.
void write_json(kx_model::json::Writer& w, const FormulaValidationResult& v);
std::string validation_json(const FormulaValidationResult& v);

// Compiles without overrides; the error, if any, is inside the result.
FormulaValidationResult validate_formula(std::string_view source);

// Compiles the formula with the instance's parameter values (by parameter key; values that
// are not finite JSON numbers fall back to the default), clamped to each parameter's range
// and rounded (whole numbers for "int", six decimals otherwise).
FormulaResult<std::unique_ptr<FormulaStreamingIndicator>>
instantiate_custom_indicator(std::string_view formula_id, std::string_view source,
                             const kx_model::json::Object& param_values);

IndicatorMetadata build_custom_indicator_metadata(std::string_view formula_id, std::string_view name,
                                                  std::string_view short_name, bool sub_pane,
                                                  std::optional<std::string_view> description,
                                                  const CompiledFormula& compiled);

} // namespace kx_math::formula
