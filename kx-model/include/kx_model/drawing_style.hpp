#pragma once

// The style records of drawings: the root `DrawingStyle` and the sub-styles of the tool families
// (measurement, position, Fibonacci, annotation, rectangle, VWAP and volume profile).
//
// The core carries every style as read: no defaults are filled in, no value is range-checked,
// and unknown keys are skipped. Absent members are left out when written (never null). Every
// record is also read from its positional form (members in declaration order). Equality is
// member-wise: absent equals only absent, floats compare by IEEE equality.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kx_model/drawing_basis.hpp"
#include "kx_model/json.hpp"

namespace kx_model {

// Read-outs and axis labels of the measuring and line tools; false hides what absence shows.
struct MeasurementStyle {
    std::optional<bool> price;
    std::optional<bool> percent;
    std::optional<bool> ticks;
    std::optional<bool> bars;
    std::optional<bool> duration;
    std::optional<bool> volume;
    std::optional<bool> angle;
    std::optional<bool> price_badge;
    std::optional<bool> date_badge;

    friend bool operator==(const MeasurementStyle&, const MeasurementStyle&) = default;
};

// Account and risk settings of the long and short position tools.
struct PositionStyle {
    std::optional<double> account;
    std::optional<std::string> currency;
    std::optional<double> risk;
    std::optional<bool> percent; // false: `risk` is an amount, not a percentage
    std::optional<double> lot;
    std::optional<double> leverage;
    std::optional<double> precision; // decimals of the quantity, held as a float
    std::optional<double> point_value;
    std::optional<double> fx;

    friend bool operator==(const PositionStyle&, const PositionStyle&) = default;
};

// One level of a ratio-based tool. `key`, `ratio` and `enabled` are required.
struct FibLevel {
    std::string key;
    double ratio = 0.0;
    bool enabled = false;
    std::optional<std::string> color;
    std::optional<std::string> text;

    friend bool operator==(const FibLevel&, const FibLevel&) = default;
};

// Style of the Fibonacci and Gann tools. A missing `levels` stays absent (no standard list).
struct FibStyle {
    std::optional<bool> level_labels;
    std::optional<bool> level_text;
    std::optional<std::string> label_align;
    std::optional<std::string> label_valign;
    std::optional<std::string> text_align;
    std::optional<std::string> text_valign;
    std::optional<double> font_size;
    std::optional<std::string> one_color;
    std::optional<double> background_opacity;
    std::optional<std::string> baseline_color;
    std::optional<double> baseline_width;
    std::optional<std::string> baseline_dash;
    std::optional<std::vector<FibLevel>> levels;
    std::optional<bool> reverse;
    std::optional<bool> log;
    std::optional<std::string> extend;
    std::optional<bool> prices;
    std::optional<bool> percentages;
    std::optional<bool> baseline;
    std::optional<bool> background;

    friend bool operator==(const FibStyle&, const FibStyle&) = default;
};

// Presentation, image reference and placement of text and image annotations. `asset_key` names a
// stored drawing image; the stores check it.
struct AnnotationStyle {
    std::optional<bool> bold;
    std::optional<bool> italic;
    std::optional<std::string> align;
    std::optional<std::string> asset_key;
    std::optional<double> aspect;
    std::optional<double> width;
    std::optional<std::string> url;
    std::optional<double> size; // font size in pixels
    std::optional<double> x;    // fraction of the plot width from its left edge
    std::optional<double> y;    // fraction of the plot height from its top edge

    friend bool operator==(const AnnotationStyle&, const AnnotationStyle&) = default;
};

// Style of the rectangle tool. The 32-bit members narrow any number; one beyond the 32-bit range
// becomes an infinity, which is written as null.
struct RectangleStyle {
    std::optional<double> opacity;
    std::optional<std::string> extend; // "none", "left", "right" or "both"
    std::optional<bool> background;
    std::optional<bool> middle_line;
    std::optional<std::string> middle_color;
    std::optional<float> middle_width;
    std::optional<std::string> middle_dash;
    std::optional<std::string> text_color;
    std::optional<float> font_size;
    std::optional<bool> bold;
    std::optional<bool> italic;
    std::optional<std::string> align;
    std::optional<std::string> valign;

    friend bool operator==(const RectangleStyle&, const RectangleStyle&) = default;
};

// One band of the anchored VWAP; the last six members are required.
struct VwapBand {
    std::optional<std::string> upper_color;
    std::optional<std::string> lower_color;
    std::optional<double> upper_width;
    std::optional<double> lower_width;
    std::optional<std::string> upper_dash;
    std::optional<std::string> lower_dash;
    std::optional<std::string> fill_color;
    std::optional<double> fill_opacity;
    bool enabled = false;
    double multiplier = 0.0;
    bool upper = false;
    bool lower = false;
    bool fill = false;
    std::string color;

    friend bool operator==(const VwapBand&, const VwapBand&) = default;
};

// Style of the anchored VWAP tool. An empty `bands` list is present and distinct from an absent one.
struct VwapStyle {
    std::optional<std::string> source;
    std::optional<std::string> mode;
    std::optional<std::vector<VwapBand>> bands;
    std::optional<bool> label;
    std::optional<bool> name_label;

    friend bool operator==(const VwapStyle&, const VwapStyle&) = default;
};

// Style of the volume-profile tools. `size` is a count: a JSON integer, never a fraction.
struct ProfileStyle {
    std::optional<double> opacity;
    std::optional<std::string> background_color;
    std::optional<double> background_opacity;
    std::optional<bool> vah;
    std::optional<bool> val;
    std::optional<std::string> poc_color;
    std::optional<double> poc_width;
    std::optional<std::string> poc_dash;
    std::optional<std::string> vah_color;
    std::optional<double> vah_width;
    std::optional<std::string> vah_dash;
    std::optional<std::string> val_color;
    std::optional<double> val_width;
    std::optional<std::string> val_dash;
    std::optional<std::string> source;
    std::optional<bool> histogram;
    std::optional<bool> values;
    std::optional<std::string> up_color;
    std::optional<std::string> down_color;
    std::optional<std::string> value_up_color;
    std::optional<std::string> value_down_color;
    std::optional<bool> extend_right;
    std::optional<std::string> layout; // "rows" or "ticks"
    std::optional<std::uint64_t> size;
    std::optional<double> value_area;
    std::optional<std::string> volume;
    std::optional<std::string> placement;
    std::optional<double> width;
    std::optional<bool> poc;
    std::optional<bool> poc_label;
    std::optional<bool> boundaries;

    friend bool operator==(const ProfileStyle&, const ProfileStyle&) = default;
};

// The appearance of one drawing: the stroke every tool has plus one optional sub-style per tool
// family. `color` and `line_width` are required; a width or dash entry beyond the 32-bit range is
// refused on reading, so a read style always writes back readable.
struct DrawingStyle {
    std::optional<StudyStyle> study;
    std::optional<PositionStyle> position;
    std::optional<MeasurementStyle> measurement;
    std::optional<std::vector<VisibilityRange>> visibility;
    std::optional<AnnotationStyle> annotation;
    std::optional<FibStyle> fib;
    std::optional<VwapStyle> vwap;
    std::optional<ProfileStyle> profile;
    std::optional<RectangleStyle> rectangle;
    std::string color;
    float line_width = 1.0f;
    std::optional<std::vector<float>> line_dash; // dash and gap lengths, alternating
    std::optional<std::string> fill_color;
    std::optional<std::string> text;

    friend bool operator==(const DrawingStyle&, const DrawingStyle&) = default;
};

// --- JSON codecs ------------------------------------------------------------------------------

template <>
struct json::Codec<MeasurementStyle> : json::DeclaredCodec<MeasurementStyle> {};
extern template struct json::DeclaredCodec<MeasurementStyle>;
template <>
struct json::Codec<PositionStyle> : json::DeclaredCodec<PositionStyle> {};
extern template struct json::DeclaredCodec<PositionStyle>;
template <>
struct json::Codec<FibLevel> : json::DeclaredCodec<FibLevel> {};
extern template struct json::DeclaredCodec<FibLevel>;
template <>
struct json::Codec<FibStyle> : json::DeclaredCodec<FibStyle> {};
extern template struct json::DeclaredCodec<FibStyle>;
template <>
struct json::Codec<AnnotationStyle> : json::DeclaredCodec<AnnotationStyle> {};
extern template struct json::DeclaredCodec<AnnotationStyle>;
template <>
struct json::Codec<RectangleStyle> : json::DeclaredCodec<RectangleStyle> {};
extern template struct json::DeclaredCodec<RectangleStyle>;
template <>
struct json::Codec<VwapBand> : json::DeclaredCodec<VwapBand> {};
extern template struct json::DeclaredCodec<VwapBand>;
template <>
struct json::Codec<VwapStyle> : json::DeclaredCodec<VwapStyle> {};
extern template struct json::DeclaredCodec<VwapStyle>;
template <>
struct json::Codec<ProfileStyle> : json::DeclaredCodec<ProfileStyle> {};
extern template struct json::DeclaredCodec<ProfileStyle>;
template <>
struct json::Codec<DrawingStyle> : json::DeclaredCodec<DrawingStyle> {};
extern template struct json::DeclaredCodec<DrawingStyle>;

} // namespace kx_model
