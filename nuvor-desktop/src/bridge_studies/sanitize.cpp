// Bounding and cleaning the bridge's studies. Nothing is sorted or de-duplicated: what survives
// keeps the order in which the bridge sent it.

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "kx_model/text.hpp"
#include "nuvor_desktop/bridge_studies/payload.hpp"

namespace nuvor_desktop::bridge_studies {

namespace {

// Only a test: a text that passes keeps its outer spaces, so an id of " a " goes through
// unchanged.
bool blank(std::string_view text) {
    return kx_model::trim_unicode_space(text).empty();
}

// The sizes are compared first because std::equal gets no end for b and would read past it if a
// were longer. Only A to Z are folded; other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// Whatever is not the sub-pane name, the empty text included, becomes the main placement. The
// result has the constant's own spelling, so later code can compare it exactly.
std::string normalized_placement(std::string_view placement) {
    return std::string(ascii_iequals(placement, kSubPanePlacement) ? kSubPanePlacement : kMainPlacement);
}

float bounded_line_width(float width) {
    // Must come before the clamp: NaN would pass through both max and min unchanged, and an
    // infinity would end at a limit instead of the default.
    if (!std::isfinite(width))
        return kDefaultLineWidth;
    return std::min(std::max(width, kMinLineWidth), kMaxLineWidth);
}

// Drops the points that are not finite, then all but the last ones allowed.
void bound_points(std::vector<StudyPoint>& points) {
    const auto kept = std::remove_if(points.begin(), points.end(), [](const StudyPoint& p) {
        return !std::isfinite(p.time) || !std::isfinite(p.value);
    });
    points.erase(kept, points.end());
    // Counted after the bad points are gone, so they use up none of the allowance. With a limit of
    // 3 and 5 finite points, the first 2 are erased.
    if (points.size() > kMaxPointsPerSeries)
        points.erase(points.begin(),
                     points.begin() + static_cast<std::ptrdiff_t>(points.size() - kMaxPointsPerSeries));
}

// The study with its surviving series, or none when nothing of it survives.
std::optional<BridgeStudyOverlay> sanitized_study(BridgeStudyOverlay study) {
    if (blank(study.id) || blank(study.name))
        return std::nullopt;
    study.placement = normalized_placement(study.placement);
    std::vector<BridgeStudySeries> kept;
    // The limit is on series looked at, not kept: with a limit of 2, a blank key followed by a and
    // b leaves only a.
    const std::size_t looked_at = std::min(study.series.size(), kMaxSeriesPerStudy);
    kept.reserve(looked_at);
    for (std::size_t i = 0; i < looked_at; ++i) {
        BridgeStudySeries& series = study.series[i];
        if (blank(series.key))
            continue;
        series.line_width = bounded_line_width(series.line_width);
        bound_points(series.points);
        kept.push_back(std::move(series));
    }
    // Only blank keys remove a series. One whose points were all dropped still counts and keeps
    // the study alive.
    if (kept.empty())
        return std::nullopt;
    study.series = std::move(kept);
    return study;
}

// Compacts the list in place. Here the limit is on markers kept, so a rejected one does not take a
// slot.
void filter_markers(std::vector<BridgeStudyMarker>& markers) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < markers.size() && kept < kMaxMarkers; ++i) {
        BridgeStudyMarker& marker = markers[i];
        if (!std::isfinite(marker.price) || blank(marker.label))
            continue;
        // Skips moving a marker onto itself, which could empty its strings.
        if (kept != i)
            markers[kept] = std::move(marker);
        ++kept;
    }
    markers.resize(kept);
}

} // namespace

SanitizedStudies sanitize_studies_payload(RawBridgeStudiesPayload payload) {
    SanitizedStudies out;
    // As with series, a rejected study still uses up one of the places.
    const std::size_t looked_at = std::min(payload.studies.size(), kMaxStudies);
    out.studies.reserve(looked_at);
    for (std::size_t i = 0; i < looked_at; ++i) {
        if (auto study = sanitized_study(std::move(payload.studies[i])))
            out.studies.push_back(std::move(*study));
    }
    filter_markers(payload.markers);
    out.markers = std::move(payload.markers);
    return out;
}

} // namespace nuvor_desktop::bridge_studies
