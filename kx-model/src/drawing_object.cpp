#include "kx_model/drawing_object.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>

#include "kx_model/json_define.hpp"

namespace kx_model {
namespace {

// The kind table is indexed by the enumerator's value.
constexpr bool kinds_in_declaration_order() {
    for (std::size_t i = 0; i < drawing_kind_count; ++i)
        if (static_cast<std::size_t>(drawing_kind_names[i].first) != i)
            return false;
    return true;
}
static_assert(kinds_in_declaration_order());
static_assert(drawing_kind_count == 92);

// The fewest anchors each kind needs, indexed by kind. No kind has a maximum.
constexpr auto min_anchors_table = [] {
    struct Group {
        std::uint8_t min;
        std::initializer_list<DrawingKind> kinds;
    };
    using K = DrawingKind;
    const Group groups[] = {
        {1, {K::HLine,       K::HRay,          K::VLine,        K::CrossLine, K::AnchoredVWAP, K::AnchoredVP,
             K::ArrowMarkUp, K::ArrowMarkDown, K::AnchoredText, K::Note,      K::AnchoredNote, K::Pin,
             K::Table,       K::Comment,       K::PriceLabel,   K::FlagMark,  K::Image,        K::Sticker,
             K::XPost,       K::TradingIdea,   K::Emoji,        K::Icon,      K::Text}},
        {2, {K::TrendLine,   K::Ray,          K::ExtendedLine, K::InfoLine,
             K::Fib,         K::FibTimeZone,  K::FibSpeedFan,  K::FibCircles,
             K::FibSpiral,   K::FibSpeedArcs, K::GannBox,      K::GannSquareFixed,
             K::GannSquare,  K::GannFan,      K::FixedRangeVP, K::PriceRange,
             K::DateRange,   K::Measure,      K::Brush,        K::Highlighter,
             K::ArrowLine,   K::Rect,         K::ArrowMarker,  K::Path,
             K::Circle,      K::Polyline,     K::Ellipse,      K::PriceNote,
             K::Callout,     K::Signpost,     K::TrendAngle,   K::Regression,
             K::CyclicLines, K::TimeCycles,   K::SineLine,     K::PositionForecast,
             K::GhostFeed}},
        {3, {K::Channel,  K::Pitchfork,      K::FibExtension, K::FibChannel,    K::FibTrendTime,
             K::FibWedge, K::Pitchfan,       K::LongPosition, K::ShortPosition, K::RotatedRect,
             K::Arc,      K::Curve,          K::Triangle,     K::FlatChannel,   K::DisjointChannel,
             K::Schiff,   K::ModifiedSchiff, K::InsideFork,   K::BarsPattern,   K::Sector}},
        {4, {K::DoubleCurve, K::ABCD, K::TrianglePattern, K::ElliottDouble, K::ElliottCorrection}},
        {5, {K::XABCD, K::Cypher}},
        {6, {K::ElliottTriangle, K::ElliottTriple, K::ElliottImpulse}},
        {7, {K::HeadShoulders, K::ThreeDrives}},
    };
    std::array<std::uint8_t, drawing_kind_count> table{};
    for (const Group& g : groups)
        for (DrawingKind k : g.kinds)
            table[static_cast<std::size_t>(k)] = g.min;
    return table;
}();
static_assert(std::find(min_anchors_table.begin(), min_anchors_table.end(), 0) == min_anchors_table.end(),
              "every kind has its minimum");

template <auto Ptr>
constexpr auto absent_unless_given(std::string_view key) {
    return json::field<Ptr>(key).omit_if_absent().positional_default_ok();
}

constexpr json::Member<DrawingObject> drawing_object_members[] = {
    json::field<&DrawingObject::id>("id"),
    absent_unless_given<&DrawingObject::name>("name"),
    json::field<&DrawingObject::symbol_id>("symbolId"),
    json::field<&DrawingObject::kind>("kind"),
    json::field<&DrawingObject::anchors>("anchors"),
    json::field<&DrawingObject::scale_mode>("scaleMode"),
    absent_unless_given<&DrawingObject::adj_baseline>("adjBaseline"),
    absent_unless_given<&DrawingObject::native_basis>("nativeBasis"),
    json::field<&DrawingObject::visible_timeframes>("visibleTimeframes"),
    json::field<&DrawingObject::style>("style"),
    json::field<&DrawingObject::locked>("locked"),
    // Missing reads as false; null is refused like any other non-boolean.
    json::field<&DrawingObject::hidden>("hidden").optional(),
    json::field<&DrawingObject::revision>("revision"),
};

} // namespace

std::optional<DrawingKind> drawing_kind_from_name(std::string_view name) noexcept {
    for (const auto& [kind, n] : drawing_kind_names)
        if (n == name)
            return kind;
    return std::nullopt;
}

std::size_t drawing_min_anchors(DrawingKind kind) noexcept {
    return min_anchors_table[static_cast<std::size_t>(kind)];
}

constexpr json::RecordDesc<DrawingObject> drawing_object_desc{"DrawingObject", drawing_object_members};

template <>
struct json::Definition<DrawingObject> : json::RecordCodec<DrawingObject, drawing_object_desc> {};

template struct json::DeclaredCodec<DrawingObject>;

} // namespace kx_model
