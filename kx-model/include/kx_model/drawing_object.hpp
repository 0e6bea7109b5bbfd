#pragma once

// A saved drawing on one instrument and the 92 drawing tools.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kx_model/adjustment.hpp"
#include "kx_model/drawing_basis.hpp"
#include "kx_model/drawing_style.hpp"
#include "kx_model/json.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"

namespace kx_model {

// The drawing tools, in their fixed order: tables indexed by kind follow it.
enum class DrawingKind : std::uint8_t {
    TrendLine,
    Ray,
    ExtendedLine,
    InfoLine,
    HLine,
    HRay,
    VLine,
    CrossLine,
    Channel,
    Pitchfork,
    Fib,
    FibExtension,
    FibTimeZone,
    FibChannel,
    FibSpeedFan,
    FibTrendTime,
    FibCircles,
    FibSpiral,
    FibSpeedArcs,
    FibWedge,
    Pitchfan,
    GannBox,
    GannSquareFixed,
    GannSquare,
    GannFan,
    LongPosition,
    ShortPosition,
    AnchoredVWAP,
    FixedRangeVP,
    AnchoredVP,
    PriceRange,
    DateRange,
    Measure,
    Brush,
    Highlighter,
    ArrowLine,
    Rect,
    ArrowMarker,
    ArrowMarkUp,
    ArrowMarkDown,
    RotatedRect,
    Path,
    Circle,
    Polyline,
    Arc,
    Curve,
    DoubleCurve,
    Ellipse,
    Triangle,
    XABCD,
    AnchoredText,
    Note,
    AnchoredNote,
    PriceNote,
    Pin,
    Table,
    Callout,
    Comment,
    PriceLabel,
    Signpost,
    FlagMark,
    Image,
    Sticker,
    XPost,
    TradingIdea,
    Emoji,
    Icon,
    TrendAngle,
    Regression,
    FlatChannel,
    DisjointChannel,
    Schiff,
    ModifiedSchiff,
    InsideFork,
    CyclicLines,
    TimeCycles,
    SineLine,
    PositionForecast,
    BarsPattern,
    GhostFeed,
    Sector,
    Cypher,
    ABCD,
    HeadShoulders,
    TrianglePattern,
    ThreeDrives,
    ElliottTriangle,
    ElliottDouble,
    ElliottTriple,
    ElliottImpulse,
    ElliottCorrection,
    Text,
};

// Every kind with its name (its JSON form and its text in messages), in declaration order.
inline constexpr std::pair<DrawingKind, std::string_view> drawing_kind_names[] = {
    {DrawingKind::TrendLine, "TrendLine"},
    {DrawingKind::Ray, "Ray"},
    {DrawingKind::ExtendedLine, "ExtendedLine"},
    {DrawingKind::InfoLine, "InfoLine"},
    {DrawingKind::HLine, "HLine"},
    {DrawingKind::HRay, "HRay"},
    {DrawingKind::VLine, "VLine"},
    {DrawingKind::CrossLine, "CrossLine"},
    {DrawingKind::Channel, "Channel"},
    {DrawingKind::Pitchfork, "Pitchfork"},
    {DrawingKind::Fib, "Fib"},
    {DrawingKind::FibExtension, "FibExtension"},
    {DrawingKind::FibTimeZone, "FibTimeZone"},
    {DrawingKind::FibChannel, "FibChannel"},
    {DrawingKind::FibSpeedFan, "FibSpeedFan"},
    {DrawingKind::FibTrendTime, "FibTrendTime"},
    {DrawingKind::FibCircles, "FibCircles"},
    {DrawingKind::FibSpiral, "FibSpiral"},
    {DrawingKind::FibSpeedArcs, "FibSpeedArcs"},
    {DrawingKind::FibWedge, "FibWedge"},
    {DrawingKind::Pitchfan, "Pitchfan"},
    {DrawingKind::GannBox, "GannBox"},
    {DrawingKind::GannSquareFixed, "GannSquareFixed"},
    {DrawingKind::GannSquare, "GannSquare"},
    {DrawingKind::GannFan, "GannFan"},
    {DrawingKind::LongPosition, "LongPosition"},
    {DrawingKind::ShortPosition, "ShortPosition"},
    {DrawingKind::AnchoredVWAP, "AnchoredVWAP"},
    {DrawingKind::FixedRangeVP, "FixedRangeVP"},
    {DrawingKind::AnchoredVP, "AnchoredVP"},
    {DrawingKind::PriceRange, "PriceRange"},
    {DrawingKind::DateRange, "DateRange"},
    {DrawingKind::Measure, "Measure"},
    {DrawingKind::Brush, "Brush"},
    {DrawingKind::Highlighter, "Highlighter"},
    {DrawingKind::ArrowLine, "ArrowLine"},
    {DrawingKind::Rect, "Rect"},
    {DrawingKind::ArrowMarker, "ArrowMarker"},
    {DrawingKind::ArrowMarkUp, "ArrowMarkUp"},
    {DrawingKind::ArrowMarkDown, "ArrowMarkDown"},
    {DrawingKind::RotatedRect, "RotatedRect"},
    {DrawingKind::Path, "Path"},
    {DrawingKind::Circle, "Circle"},
    {DrawingKind::Polyline, "Polyline"},
    {DrawingKind::Arc, "Arc"},
    {DrawingKind::Curve, "Curve"},
    {DrawingKind::DoubleCurve, "DoubleCurve"},
    {DrawingKind::Ellipse, "Ellipse"},
    {DrawingKind::Triangle, "Triangle"},
    {DrawingKind::XABCD, "XABCD"},
    {DrawingKind::AnchoredText, "AnchoredText"},
    {DrawingKind::Note, "Note"},
    {DrawingKind::AnchoredNote, "AnchoredNote"},
    {DrawingKind::PriceNote, "PriceNote"},
    {DrawingKind::Pin, "Pin"},
    {DrawingKind::Table, "Table"},
    {DrawingKind::Callout, "Callout"},
    {DrawingKind::Comment, "Comment"},
    {DrawingKind::PriceLabel, "PriceLabel"},
    {DrawingKind::Signpost, "Signpost"},
    {DrawingKind::FlagMark, "FlagMark"},
    {DrawingKind::Image, "Image"},
    {DrawingKind::Sticker, "Sticker"},
    {DrawingKind::XPost, "XPost"},
    {DrawingKind::TradingIdea, "TradingIdea"},
    {DrawingKind::Emoji, "Emoji"},
    {DrawingKind::Icon, "Icon"},
    {DrawingKind::TrendAngle, "TrendAngle"},
    {DrawingKind::Regression, "Regression"},
    {DrawingKind::FlatChannel, "FlatChannel"},
    {DrawingKind::DisjointChannel, "DisjointChannel"},
    {DrawingKind::Schiff, "Schiff"},
    {DrawingKind::ModifiedSchiff, "ModifiedSchiff"},
    {DrawingKind::InsideFork, "InsideFork"},
    {DrawingKind::CyclicLines, "CyclicLines"},
    {DrawingKind::TimeCycles, "TimeCycles"},
    {DrawingKind::SineLine, "SineLine"},
    {DrawingKind::PositionForecast, "PositionForecast"},
    {DrawingKind::BarsPattern, "BarsPattern"},
    {DrawingKind::GhostFeed, "GhostFeed"},
    {DrawingKind::Sector, "Sector"},
    {DrawingKind::Cypher, "Cypher"},
    {DrawingKind::ABCD, "ABCD"},
    {DrawingKind::HeadShoulders, "HeadShoulders"},
    {DrawingKind::TrianglePattern, "TrianglePattern"},
    {DrawingKind::ThreeDrives, "ThreeDrives"},
    {DrawingKind::ElliottTriangle, "ElliottTriangle"},
    {DrawingKind::ElliottDouble, "ElliottDouble"},
    {DrawingKind::ElliottTriple, "ElliottTriple"},
    {DrawingKind::ElliottImpulse, "ElliottImpulse"},
    {DrawingKind::ElliottCorrection, "ElliottCorrection"},
    {DrawingKind::Text, "Text"},
};

inline constexpr std::size_t drawing_kind_count = std::size(drawing_kind_names);

// The kind's name, such as "TrendLine".
constexpr std::string_view as_str(DrawingKind kind) noexcept {
    return drawing_kind_names[static_cast<std::size_t>(kind)].second;
}
// The kind whose name is exactly `name` (case-sensitive); none otherwise.
std::optional<DrawingKind> drawing_kind_from_name(std::string_view name) noexcept;
// The fewest anchors a drawing of the kind needs. No kind has a maximum.
std::size_t drawing_min_anchors(DrawingKind kind) noexcept;

struct NativeDrawingAdjustment; // native_rebase.hpp

// One saved drawing. JSON: an object in declaration order; `name`, `adjBaseline` and
// `nativeBasis` are written only when present; `anchors` and `visibleTimeframes` always, also
// when empty. Read: `name`, `adjBaseline` and `nativeBasis` may be missing or null, a missing
// `hidden` reads as false (null is refused), every other member is required. Also read from the
// thirteen values in declaration order.
struct DrawingObject {
    std::string id;
    std::optional<std::string> name;
    SymbolId symbol_id;
    DrawingKind kind = DrawingKind::TrendLine;
    std::vector<LogicalAnchor> anchors; // in the tool's order, first anchor first
    PriceScaleMode scale_mode = PriceScaleMode::Linear;
    // The chart's adjustment factor in force when the anchor prices were taken.
    std::optional<double> adj_baseline;
    // The price basis the anchor prices are given in.
    std::optional<DrawingPriceBasis> native_basis;
    std::vector<Timeframe> visible_timeframes;
    DrawingStyle style;
    bool locked = false;
    bool hidden = false;
    std::uint64_t revision = 0; // the store's version number for detecting concurrent edits

    // Expresses every anchor in the adjustment's target basis, keeping each anchor's stable (HFQ)
    // price, and makes the target the drawing's native basis (clearing `adj_baseline`). An
    // adjustment without raw bases changes nothing.
    void rebase_native(const NativeDrawingAdjustment& adjustment);

    friend bool operator==(const DrawingObject&, const DrawingObject&) = default;
};

// --- JSON codecs ------------------------------------------------------------------------------

// A kind is its name, read also from {"Name":null}.
template <>
struct json::Codec<DrawingKind> : json::EnumCodec<DrawingKind, drawing_kind_names> {};
template <>
struct json::Codec<DrawingObject> : json::DeclaredCodec<DrawingObject> {};
extern template struct json::DeclaredCodec<DrawingObject>;

} // namespace kx_model

template <>
struct fmt::formatter<kx_model::DrawingKind> : fmt::formatter<std::string_view> {
    auto format(kx_model::DrawingKind k, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(kx_model::as_str(k), ctx);
    }
};
