#pragma once

// Descriptions of indicators for the interface: names, grouping, placement, the settings form
// and the default look of every output. They flow one way, written as JSON for the interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx_math/indicators/spec.hpp"
#include "kx_model/json.hpp"

namespace kx_math {

enum class IndicatorCategory : std::uint8_t { Trend, Volatility, Momentum, Volume, Structure, Custom };
enum class IndicatorPlacement : std::uint8_t { Main, SubPane };
enum class IndicatorParamType : std::uint8_t { Int, Float, Source, Symbol, Bool, Select };
enum class IndicatorPlotType : std::uint8_t {
    Line,
    Histogram,
    VolumeBar,
    Structure,
    Dot,
    MarkerAbove,
    MarkerBelow,
    Hidden,
};

// The wire names: "TREND", "MAIN", "int", "LINE", ...
std::string_view as_str(IndicatorCategory v) noexcept;
std::string_view as_str(IndicatorPlacement v) noexcept;
std::string_view as_str(IndicatorParamType v) noexcept;
std::string_view as_str(IndicatorPlotType v) noexcept;

struct IndicatorParamOption {
    std::string value;
    std::string label;
    friend bool operator==(const IndicatorParamOption&, const IndicatorParamOption&) = default;
};

struct IndicatorParamSchema {
    std::string key;
    std::string label;
    IndicatorParamType param_type = IndicatorParamType::Int;
    kx_model::json::Value default_value; // its JSON type follows param_type
    std::optional<double> min;
    std::optional<double> max;
    std::optional<double> step;
    std::optional<std::vector<IndicatorParamOption>> options;
};

struct IndicatorOutputSchema {
    std::string key;
    std::string label;
    IndicatorPlotType plot_type = IndicatorPlotType::Line;
    std::string default_color;
    float line_width = 1.0f;
    std::optional<std::vector<float>> line_dash;
};

struct IndicatorBandFillSchema {
    std::string upper_key;
    std::string lower_key;
    std::string color;
};

struct IndicatorReferenceLine {
    double value = 0.0;
    std::string color;
    std::optional<bool> dashed;
};

struct IndicatorReferenceBand {
    double low = 0.0;
    double high = 0.0;
    std::string color;
};

struct IndicatorScaleHint {
    std::optional<bool> include_zero;
    std::optional<bool> pin_bottom_zero;
    std::optional<double> soft_min;
    std::optional<double> soft_max;
    std::optional<bool> compact_axis;
    std::optional<std::uint8_t> precision;
};

struct IndicatorMetadata {
    IndicatorKind kind;
    std::string name;
    std::string short_name;
    IndicatorCategory category = IndicatorCategory::Trend;
    IndicatorPlacement placement = IndicatorPlacement::Main;
    std::vector<IndicatorParamSchema> params;
    std::vector<IndicatorOutputSchema> outputs;
    std::optional<IndicatorBandFillSchema> band_fill;
    std::optional<std::vector<IndicatorReferenceLine>> reference_lines;
    std::optional<IndicatorReferenceBand> reference_band;
    std::optional<IndicatorScaleHint> scale_hint;
    std::optional<bool> custom;
    std::optional<std::string> formula_id;
    std::optional<std::string> formula_hash;
    std::optional<std::string> description;
};

// Each record as one compact JSON value: members in declared order, absent optionals left
// out, 64-bit floats in the wide form ("1.0", "1e+21", "1e-7"), 32-bit floats in their own
// shortest form, non-finite floats as null. The writer must use json::FloatForm::Wide.
void write_json(kx_model::json::Writer& w, const IndicatorParamOption& v);
void write_json(kx_model::json::Writer& w, const IndicatorParamSchema& v);
void write_json(kx_model::json::Writer& w, const IndicatorOutputSchema& v);
void write_json(kx_model::json::Writer& w, const IndicatorBandFillSchema& v);
void write_json(kx_model::json::Writer& w, const IndicatorReferenceLine& v);
void write_json(kx_model::json::Writer& w, const IndicatorReferenceBand& v);
void write_json(kx_model::json::Writer& w, const IndicatorScaleHint& v);
void write_json(kx_model::json::Writer& w, const IndicatorMetadata& v);

// One record or a list of them as JSON text, in the wide float form.
template <class T>
std::string metadata_json(const T& value) {
    kx_model::json::Writer w(kx_model::json::FloatForm::Wide);
    write_json(w, value);
    return w.take();
}
template <class T>
std::string metadata_json(const std::vector<T>& values) {
    kx_model::json::Writer w(kx_model::json::FloatForm::Wide);
    w.begin_array();
    for (const T& v : values) {
        write_json(w, v);
    }
    w.end_array();
    return w.take();
}

} // namespace kx_math
