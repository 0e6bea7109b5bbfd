// The JSON forms of the bridge's studies. Every record reads as an object or positionally as an
// array of its members in table order (members with a default may be left off the end); only
// "lineDash" and "plotType" of a series and "color" of a marker take null.

#include "kx_model/json_define.hpp"
#include "nuvor_desktop/bridge_studies/payload.hpp"

namespace nuvor_desktop::bridge_studies {

// Built from kMainPlacement, the same constant normalized_placement falls back to, so a defaulted
// study and a sanitised one carry the same spelling.
std::string default_placement() {
    return std::string(kMainPlacement);
}
std::string default_side() {
    return "LONG";
}
std::string default_series_color() {
    return "#22d3ee";
}

// Checks only the shape of the JSON. Limits, blank names and points that are not finite are left
// to sanitize_studies_payload, so a successful result can still hold all of these. A body that
// does not fit comes back as the error side of the Result.
kx_model::json::Result<RawBridgeStudiesPayload> read_studies_payload(std::string_view body) {
    return kx_model::json::from_text<RawBridgeStudiesPayload>(body);
}

} // namespace nuvor_desktop::bridge_studies

namespace kx_model::json {
namespace {

using nuvor_desktop::bridge_studies::BridgeStudyMarker;
using nuvor_desktop::bridge_studies::BridgeStudyOverlay;
using nuvor_desktop::bridge_studies::BridgeStudySeries;
using nuvor_desktop::bridge_studies::RawBridgeStudiesPayload;
using nuvor_desktop::bridge_studies::StudyPoint;

// A single-precision width or dash that narrows any JSON number: one beyond the float range
// becomes an infinity, which sanitising then replaces (a width) or the writer shows as null.
struct StudyF32Codec {
    template <class Src>
    static void read(Src& s, float& out) {
        out = static_cast<float>(s.read_f64("f32"));
    }
    static void write(Writer& w, float v) { w.f32(v); }
};

// Keeps "no dash" and "empty dash" apart in both directions: null reads as an empty optional, []
// as a present but empty list, and [4, 2] as two floats. Sanitising leaves this member alone, so
// what is read here is what gets written.
struct StudyDashCodec {
    template <class Src>
    static void read(Src& s, std::optional<std::vector<float>>& out) {
        // Null has to be tried before the element loop, which accepts only a sequence. The reset
        // also clears whatever the caller's object held.
        if (s.try_null()) {
            out.reset();
            return;
        }
        std::vector<float> dash;
        // emplace_back adds a zero and hands its reference to the codec, which fills it in before
        // the next element can make the vector reallocate.
        for_each_element(s, "a sequence", [&] { StudyF32Codec::read(s, dash.emplace_back()); });
        out = std::move(dash);
    }
    static void write(Writer& w, const std::optional<std::vector<float>>& v) {
        if (!v) {
            w.null();
            return;
        }
        w.begin_array();
        for (float f : *v)
            w.f32(f);
        w.end_array();
    }
};

// The order is part of the format, because the positional form goes by it: ["k", "L", "#fff", 2]
// sets key, label, color and lineWidth and leaves the rest at their defaults. Moving or inserting
// a row changes the meaning of such arrays, so new members belong at the end and need optional().
// Only key and label are required.
constexpr Member<BridgeStudySeries> study_series_members[] = {
    field<&BridgeStudySeries::key>("key"),
    field<&BridgeStudySeries::label>("label"),
    field<&BridgeStudySeries::color>("color").optional(),
    field_as<&BridgeStudySeries::line_width, StudyF32Codec>("lineWidth").optional(),
    field_as<&BridgeStudySeries::line_dash, StudyDashCodec>("lineDash").optional(),
    field<&BridgeStudySeries::plot_type>("plotType").optional(),
    field<&BridgeStudySeries::points>("points").optional(),
};
// Has to stay a compile-time constant, since RecordCodec takes it as a template argument further
// down.
constexpr RecordDesc<BridgeStudySeries> study_series_desc{"BridgeStudySeries", study_series_members};

// Placement is read as free text and brought to one of the two known names by sanitized_study. A
// study that ends up with no series still reads without an error and is dropped there.
constexpr Member<BridgeStudyOverlay> study_overlay_members[] = {
    field<&BridgeStudyOverlay::id>("id"),
    field<&BridgeStudyOverlay::name>("name"),
    field<&BridgeStudyOverlay::placement>("placement").optional(),
    field<&BridgeStudyOverlay::series>("series").optional(),
};
constexpr RecordDesc<BridgeStudyOverlay> study_overlay_desc{"BridgeStudyOverlay", study_overlay_members};

// The shortest positional marker has three members: time, price and label.
constexpr Member<BridgeStudyMarker> study_marker_members[] = {
    field<&BridgeStudyMarker::time>("time"),
    field<&BridgeStudyMarker::price>("price"),
    field<&BridgeStudyMarker::label>("label"),
    field<&BridgeStudyMarker::side>("side").optional(),
    field<&BridgeStudyMarker::color>("color").optional(),
};
constexpr RecordDesc<BridgeStudyMarker> study_marker_desc{"BridgeStudyMarker", study_marker_members};

// Neither list is required, so {} is a valid payload.
constexpr Member<RawBridgeStudiesPayload> studies_payload_members[] = {
    field<&RawBridgeStudiesPayload::studies>("studies").optional(),
    field<&RawBridgeStudiesPayload::markers>("markers").optional(),
};
constexpr RecordDesc<RawBridgeStudiesPayload> studies_payload_desc{"RawBridgeStudiesPayload",
                                                                   studies_payload_members};

// A point has no object form, unlike the records above: it is an array of two numbers both when
// read and when written.
struct StudyPointCodec {
    template <class Src>
    static void read(Src& s, StudyPoint& out) {
        // The position alone decides the member: [1000, 42.5] gives time 1000 and value 42.5.
        read_tuple(
            s, "a tuple of size 2", [&] { Codec<double>::read(s, out.time); },
            [&] { Codec<double>::read(s, out.value); });
    }
    static void write(Writer& w, const StudyPoint& p) {
        w.begin_array();
        w.f64(p.time);
        w.f64(p.value);
        w.end_array();
    }
};

} // namespace

// The specialisations stand outside the unnamed namespace because C++ wants them in a namespace
// that encloses the template. They run from the inside out, points before series and series before
// overlays, so that each Definition is declared before the codec of a type that contains it is
// instantiated.
template <>
struct Definition<StudyPoint> : StudyPointCodec {};
template struct DeclaredCodec<StudyPoint>;
template <>
struct Definition<BridgeStudySeries> : RecordCodec<BridgeStudySeries, study_series_desc> {};
template struct DeclaredCodec<BridgeStudySeries>;
template <>
struct Definition<BridgeStudyOverlay> : RecordCodec<BridgeStudyOverlay, study_overlay_desc> {};
template struct DeclaredCodec<BridgeStudyOverlay>;
template <>
struct Definition<BridgeStudyMarker> : RecordCodec<BridgeStudyMarker, study_marker_desc> {};
template struct DeclaredCodec<BridgeStudyMarker>;
template <>
struct Definition<RawBridgeStudiesPayload> : RecordCodec<RawBridgeStudiesPayload, studies_payload_desc> {};
template struct DeclaredCodec<RawBridgeStudiesPayload>;

} // namespace kx_model::json
