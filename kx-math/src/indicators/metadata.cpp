/*
 * Writes indicator metadata as JSON through a streaming writer. The overload for IndicatorMetadata
 * drives the rest: it opens the object, writes its plain members, and hands nested schemas to
 * their own write_json overloads, directly or through list(). Each overload writes one complete
 * object and no key, so its caller must write the key first unless the object is an array element.
 * Enums become text through tables indexed by their numeric value. Optional fields that are empty
 * are left out, not written as null.
 */
#include "kx_math/indicators/metadata.hpp"

#include <array>

namespace kx_math {

namespace json = kx_model::json;

namespace {

// A name's position must equal its enumerator's numeric value, here and in the three tables below.
// An enumerator inserted in the middle needs its name at the same index, or all later ones get the
// wrong text.
constexpr std::array<std::string_view, 6> kCategories = {"TREND",  "VOLATILITY", "MOMENTUM",
                                                         "VOLUME", "STRUCTURE",  "CUSTOM"};
constexpr std::array<std::string_view, 2> kPlacements = {"MAIN", "SUB_PANE"};
constexpr std::array<std::string_view, 6> kParamTypes = {"int",    "float", "source",
                                                         "symbol", "bool",  "select"};
constexpr std::array<std::string_view, 8> kPlotTypes = {"LINE", "HISTOGRAM",    "VOLUME_BAR",   "STRUCTURE",
                                                        "DOT",  "MARKER_ABOVE", "MARKER_BELOW", "HIDDEN"};

// A value beyond the table gives an empty view instead of reading out of bounds: with two
// placements, the value 2 yields "". A negative value becomes a huge unsigned index and ends the
// same way.
template <std::size_t N, class E>
std::string_view name_of(const std::array<std::string_view, N>& names, E v) noexcept {
    const auto i = static_cast<std::size_t>(v);
    return i < N ? names[i] : std::string_view{};
}

// Pass a string or string_view here, not a bare literal or char pointer: overload resolution would
// prefer the bool version, since pointer to bool is a built-in conversion.
void member(json::Writer& w, std::string_view key, std::string_view text) {
    w.key(key);
    w.string(text);
}

void member(json::Writer& w, std::string_view key, double v) {
    w.key(key);
    w.f64(v);
}

void member(json::Writer& w, std::string_view key, bool v) {
    w.key(key);
    w.boolean(v);
}

// Tests for presence, not for truth, so a flag holding false or a number holding 0 is still
// written.
template <class T>
void optional_member(json::Writer& w, std::string_view key, const std::optional<T>& v) {
    if (v) {
        member(w, key, *v);
    }
}

// An empty vector gives an empty array. The write_json for each element type is found by its
// argument's namespace when the template is instantiated, so the overloads can stand further down.
template <class T>
void list(json::Writer& w, const std::vector<T>& values) {
    w.begin_array();
    for (const T& v : values) {
        write_json(w, v);
    }
    w.end_array();
}

} // namespace

// The view points at a string literal, so it stays valid for the whole run.
std::string_view as_str(IndicatorCategory v) noexcept {
    return name_of(kCategories, v);
}
std::string_view as_str(IndicatorPlacement v) noexcept {
    return name_of(kPlacements, v);
}
std::string_view as_str(IndicatorParamType v) noexcept {
    return name_of(kParamTypes, v);
}
std::string_view as_str(IndicatorPlotType v) noexcept {
    return name_of(kPlotTypes, v);
}

void write_json(json::Writer& w, const IndicatorParamOption& v) {
    w.begin_object();
    member(w, "value", v.value);
    member(w, "label", v.label);
    w.end_object();
}

void write_json(json::Writer& w, const IndicatorParamSchema& v) {
    w.begin_object();
    member(w, "key", v.key);
    member(w, "label", v.label);
    member(w, "paramType", as_str(v.param_type));
    w.key("defaultValue");
    w.value(v.default_value);
    optional_member(w, "min", v.min);
    optional_member(w, "max", v.max);
    optional_member(w, "step", v.step);
    // An options list that is present but empty is still written, as an empty array.
    if (v.options) {
        w.key("options");
        list(w, *v.options);
    }
    w.end_object();
}

void write_json(json::Writer& w, const IndicatorOutputSchema& v) {
    w.begin_object();
    member(w, "key", v.key);
    member(w, "label", v.label);
    member(w, "plotType", as_str(v.plot_type));
    member(w, "defaultColor", v.default_color);
    w.key("lineWidth");
    // Written as a float on purpose: member() would widen it to double, and 1.2f would become
    // about 1.2000000477.
    w.f32(v.line_width);
    if (v.line_dash) {
        w.key("lineDash");
        w.begin_array();
        for (const float x : *v.line_dash) {
            w.f32(x);
        }
        w.end_array();
    }
    w.end_object();
}

void write_json(json::Writer& w, const IndicatorBandFillSchema& v) {
    w.begin_object();
    member(w, "upperKey", v.upper_key);
    member(w, "lowerKey", v.lower_key);
    member(w, "color", v.color);
    w.end_object();
}

void write_json(json::Writer& w, const IndicatorReferenceLine& v) {
    w.begin_object();
    member(w, "value", v.value);
    member(w, "color", v.color);
    optional_member(w, "dashed", v.dashed);
    w.end_object();
}

void write_json(json::Writer& w, const IndicatorReferenceBand& v) {
    w.begin_object();
    member(w, "low", v.low);
    member(w, "high", v.high);
    member(w, "color", v.color);
    w.end_object();
}

void write_json(json::Writer& w, const IndicatorScaleHint& v) {
    w.begin_object();
    optional_member(w, "includeZero", v.include_zero);
    optional_member(w, "pinBottomZero", v.pin_bottom_zero);
    optional_member(w, "softMin", v.soft_min);
    optional_member(w, "softMax", v.soft_max);
    optional_member(w, "compactAxis", v.compact_axis);
    // An integer would be ambiguous between the double and bool overloads of member(), so the
    // precision is written by hand.
    if (v.precision) {
        w.key("precision");
        w.uinteger(*v.precision);
    }
    w.end_object();
}

void write_json(json::Writer& w, const IndicatorMetadata& v) {
    w.begin_object();
    member(w, "kind", v.kind.as_wire_string());
    member(w, "name", v.name);
    member(w, "shortName", v.short_name);
    member(w, "category", as_str(v.category));
    member(w, "placement", as_str(v.placement));
    // Params and outputs are written even when empty, unlike the optional members after them.
    w.key("params");
    list(w, v.params);
    w.key("outputs");
    list(w, v.outputs);
    if (v.band_fill) {
        w.key("bandFill");
        write_json(w, *v.band_fill);
    }
    if (v.reference_lines) {
        w.key("referenceLines");
        list(w, *v.reference_lines);
    }
    if (v.reference_band) {
        w.key("referenceBand");
        write_json(w, *v.reference_band);
    }
    if (v.scale_hint) {
        w.key("scaleHint");
        write_json(w, *v.scale_hint);
    }
    optional_member(w, "custom", v.custom);
    optional_member(w, "formulaId", v.formula_id);
    optional_member(w, "formulaHash", v.formula_hash);
    optional_member(w, "description", v.description);
    w.end_object();
}

} // namespace kx_math
