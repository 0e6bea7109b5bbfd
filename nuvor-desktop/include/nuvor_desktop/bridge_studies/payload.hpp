#pragma once

// The studies of the user's local bridge: line overlays drawn on the price pane or in a pane of
// their own, and buy and sell markers. The bridge's reply to GET "/studies" is read strictly (a
// malformed reply is refused whole) and then bounded and cleaned by `sanitize_studies_payload`,
// so that the chart receives a small, well-formed set whatever the bridge sends. The same
// records serve for the reply and for what the interface receives.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx_model/json.hpp"

namespace nuvor_desktop::bridge_studies {

// What sanitising keeps: the first studies and the first series of each as received (counted
// before anything is dropped), the last points of a series and the first markers that pass.
inline constexpr std::size_t kMaxStudies = 16;
inline constexpr std::size_t kMaxSeriesPerStudy = 6;
inline constexpr std::size_t kMaxPointsPerSeries = 20000;
inline constexpr std::size_t kMaxMarkers = 500;
inline constexpr float kMinLineWidth = 0.5f;
inline constexpr float kMaxLineWidth = 6.0f;
inline constexpr float kDefaultLineWidth = 1.5f;

inline constexpr std::string_view kMainPlacement = "MAIN";
inline constexpr std::string_view kSubPanePlacement = "SUB_PANE";

// The defaults of members the bridge leaves out.
std::string default_placement();    // "MAIN"
std::string default_side();         // "LONG"
std::string default_series_color(); // "#22d3ee"

// [time in epoch ms, value]; the JSON form is a two-number array.
struct StudyPoint {
    double time = 0;
    double value = 0;
    friend bool operator==(const StudyPoint&, const StudyPoint&) = default;
};

struct BridgeStudySeries {
    std::string key;
    std::string label;
    std::string color = default_series_color();
    float line_width = kDefaultLineWidth;
    std::optional<std::vector<float>> line_dash;
    std::optional<std::string> plot_type;
    std::vector<StudyPoint> points;
    friend bool operator==(const BridgeStudySeries&, const BridgeStudySeries&) = default;
};

struct BridgeStudyOverlay {
    std::string id;
    std::string name;
    std::string placement = default_placement();
    std::vector<BridgeStudySeries> series;
    friend bool operator==(const BridgeStudyOverlay&, const BridgeStudyOverlay&) = default;
};

struct BridgeStudyMarker {
    std::int64_t time = 0;
    double price = 0;
    std::string label;
    std::string side = default_side();
    std::optional<std::string> color;
    friend bool operator==(const BridgeStudyMarker&, const BridgeStudyMarker&) = default;
};

// The whole body of the bridge's reply.
struct RawBridgeStudiesPayload {
    std::vector<BridgeStudyOverlay> studies;
    std::vector<BridgeStudyMarker> markers;
};

// What survived sanitising, in the order received.
struct SanitizedStudies {
    std::vector<BridgeStudyOverlay> studies;
    std::vector<BridgeStudyMarker> markers;
};

// Reads a reply body: one payload followed only by white space. Fails on the first fault (a
// required member missing, a wrong type, a point that is not a two-number array, a member given
// twice, trailing text) with the JSON reader's text.
kx_model::json::Result<RawBridgeStudiesPayload> read_studies_payload(std::string_view body);

// Bounds and cleans a reply; never fails. Studies and series are moved into the result, points
// are compacted in place and markers filtered in their own storage.
SanitizedStudies sanitize_studies_payload(RawBridgeStudiesPayload payload);

} // namespace nuvor_desktop::bridge_studies

#define NUVOR_BRIDGE_STUDIES_CODEC(T)                                                                        \
    template <>                                                                                              \
    struct kx_model::json::Codec<nuvor_desktop::bridge_studies::T>                                           \
        : kx_model::json::DeclaredCodec<nuvor_desktop::bridge_studies::T> {};                                \
    extern template struct kx_model::json::DeclaredCodec<nuvor_desktop::bridge_studies::T>;
NUVOR_BRIDGE_STUDIES_CODEC(StudyPoint)
NUVOR_BRIDGE_STUDIES_CODEC(BridgeStudySeries)
NUVOR_BRIDGE_STUDIES_CODEC(BridgeStudyOverlay)
NUVOR_BRIDGE_STUDIES_CODEC(BridgeStudyMarker)
NUVOR_BRIDGE_STUDIES_CODEC(RawBridgeStudiesPayload)
#undef NUVOR_BRIDGE_STUDIES_CODEC
