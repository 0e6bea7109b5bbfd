#pragma once

// What moves between the program's windows: the link groups that tie chart panes together and
// the events of the cross-window sync bus.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kx_model/drawing_object.hpp"
#include "kx_model/json.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"
#include "kx_model/variant_record.hpp"

namespace kx_model {

// The colour group of a chart pane. Crosshair, viewport and symbol changes reach only the panes
// of the same group; a pane in NONE shares nothing. The numeric values are the declared order.
enum class LinkGroup : std::uint8_t { None = 0, Red = 1, Blue = 2, Green = 3, Yellow = 4, Purple = 5 };

inline constexpr std::pair<LinkGroup, std::string_view> link_group_names[] = {
    {LinkGroup::None, "NONE"},   {LinkGroup::Red, "RED"},       {LinkGroup::Blue, "BLUE"},
    {LinkGroup::Green, "GREEN"}, {LinkGroup::Yellow, "YELLOW"}, {LinkGroup::Purple, "PURPLE"}};

// "NONE", "RED", "BLUE", "GREEN", "YELLOW" or "PURPLE".
std::string_view as_str(LinkGroup group) noexcept;

// JSON: the name, read also from {"NAME":null}; names match exactly, case included.
template <>
struct json::Codec<LinkGroup> : json::EnumCodec<LinkGroup, link_group_names> {};

// A stored change to the drawings of one symbol, carried by a "DrawingCommitted" event.
struct DrawingSyncAction {
    // One drawing was inserted or replaced.
    struct Upsert {
        DrawingObject drawing;
        friend bool operator==(const Upsert&, const Upsert&) = default;
    };
    // Several drawings of the symbol were inserted or replaced, in list order.
    struct BatchUpsert {
        std::vector<DrawingObject> drawings;
        friend bool operator==(const BatchUpsert&, const BatchUpsert&) = default;
    };
    // One drawing was deleted; `revision` is the revision the deleting request expected.
    struct Delete {
        std::string drawing_id;
        std::optional<std::uint64_t> revision;
        friend bool operator==(const Delete&, const Delete&) = default;
    };
    // The drawings of the symbol now stand in this id order.
    struct Reorder {
        std::vector<std::string> ordered_ids;
        friend bool operator==(const Reorder&, const Reorder&) = default;
    };
    // Every drawing of the symbol was deleted; `revisions` holds the revisions the request expected,
    // by drawing id.
    struct ClearSymbol {
        std::optional<std::map<std::string, std::uint64_t>> revisions;
        friend bool operator==(const ClearSymbol&, const ClearSymbol&) = default;
    };

    using Variant = std::variant<Upsert, BatchUpsert, Delete, Reorder, ClearSymbol>;

    Variant value;

    DrawingSyncAction() : value(Upsert{}) {}
    template <typename T>
    requires std::is_constructible_v<Variant, T&&> &&
        (!std::is_same_v<std::remove_cvref_t<T>, DrawingSyncAction>)DrawingSyncAction(T&& v)
        : value(std::forward<T>(v)) {} // NOLINT(google-explicit-constructor)

    // The variant name written in "kind", e.g. "Upsert".
    std::string_view kind() const noexcept;

    friend bool operator==(const DrawingSyncAction&, const DrawingSyncAction&) = default;
};

// JSON: "kind", then the variant's members in this order:
//   Upsert       drawing
//   BatchUpsert  drawings (an array, also when empty)
//   Delete       drawingId, revision (left out when absent)
//   Reorder      orderedIds
//   ClearSymbol  revisions (an object from drawing id to revision; left out when absent)
template <>
struct json::Codec<DrawingSyncAction> : json::DeclaredCodec<DrawingSyncAction> {};
extern template struct json::DeclaredCodec<DrawingSyncAction>;

// One message of the sync bus. Every variant names the window that published it (its label);
// a window never receives its own events. sentAtMs is the wall-clock time at which the core
// published the event, in ms since the Unix epoch.
//
// Written as JSON whose first member "type" names the variant.
struct SyncBusEvent : VariantRecord<SyncBusEvent> {
    // The crosshair of a pane moved, or was hidden (visible false, no time).
    struct CrosshairMoved {
        std::string source_window_id;
        std::string source_pane_id;
        LinkGroup link_group = LinkGroup::None;
        std::optional<std::int64_t> utc_ms; // the time under the crosshair
        bool visible = false;
        std::int64_t sent_at_ms = 0;
        friend bool operator==(const CrosshairMoved&, const CrosshairMoved&) = default;
    };
    // The centre of a pane's visible range moved.
    struct ViewportCenterMoved {
        std::string source_window_id;
        std::string source_pane_id;
        LinkGroup link_group = LinkGroup::None;
        std::int64_t center_utc_ms = 0;
        std::int64_t sent_at_ms = 0;
        friend bool operator==(const ViewportCenterMoved&, const ViewportCenterMoved&) = default;
    };
    // The symbol and timeframe the panes of a group follow; either may be missing.
    struct LinkGroupChanged {
        std::string source_window_id;
        std::string source_pane_id;
        LinkGroup link_group = LinkGroup::None;
        std::optional<SymbolId> symbol_id;
        std::optional<Timeframe> timeframe;
        friend bool operator==(const LinkGroupChanged&, const LinkGroupChanged&) = default;
    };
    // A drawing that is still being edited; `symbol_id` is the drawing's symbol.
    struct DrawingPreview {
        std::string source_window_id;
        std::string source_pane_id;
        SymbolId symbol_id;
        DrawingObject drawing;
        std::int64_t sent_at_ms = 0;
        friend bool operator==(const DrawingPreview&, const DrawingPreview&) = default;
    };
    // The preview of one drawing is withdrawn.
    struct DrawingPreviewCleared {
        std::string source_window_id;
        std::string source_pane_id;
        SymbolId symbol_id;
        std::string drawing_id;
        friend bool operator==(const DrawingPreviewCleared&, const DrawingPreviewCleared&) = default;
    };
    // A stored change to the drawings of one symbol.
    struct DrawingCommitted {
        std::string source_window_id;
        SymbolId symbol_id;
        DrawingSyncAction action;
        std::int64_t sent_at_ms = 0;
        friend bool operator==(const DrawingCommitted&, const DrawingCommitted&) = default;
    };
    // The watchlist groups changed and should be read again.
    struct WatchlistUpdated {
        std::string source_window_id;
        friend bool operator==(const WatchlistUpdated&, const WatchlistUpdated&) = default;
    };

    using Variant = std::variant<CrosshairMoved, ViewportCenterMoved, LinkGroupChanged, DrawingPreview,
                                 DrawingPreviewCleared, DrawingCommitted, WatchlistUpdated>;

    Variant value;

    // The state a reader starts from. (The variant itself has no default: its first
    // alternative's member defaults are not usable before this class is complete.)
    SyncBusEvent() : value(CrosshairMoved{}) {}
    // Copied, moved and destroyed out of line: the drawing variants make the event large, and
    // inlining its variant's destructor everywhere an event passes costs code for nothing.
    SyncBusEvent(const SyncBusEvent&);
    SyncBusEvent(SyncBusEvent&&) noexcept;
    SyncBusEvent& operator=(const SyncBusEvent&);
    SyncBusEvent& operator=(SyncBusEvent&&) noexcept;
    ~SyncBusEvent();
    template <AlternativeOf<SyncBusEvent> T>
    SyncBusEvent(T&& v) : value(std::forward<T>(v)) {} // NOLINT(google-explicit-constructor)

    // The variant name written in "type", e.g. "CrosshairMoved".
    std::string_view type() const noexcept;
    // The label of the window that published the event.
    const std::string& source_window_id() const noexcept;

    friend bool operator==(const SyncBusEvent&, const SyncBusEvent&) = default;
};

// JSON: "type", then the variant's members in this order:
//   CrosshairMoved        sourceWindowId, sourcePaneId, linkGroup, utcMs (null when absent),
//                         visible, sentAtMs
//   ViewportCenterMoved   sourceWindowId, sourcePaneId, linkGroup, centerUtcMs, sentAtMs
//   LinkGroupChanged      sourceWindowId, sourcePaneId, linkGroup, symbolId and timeframe (each
//                         left out when absent)
//   DrawingPreview        sourceWindowId, sourcePaneId, symbolId, drawing, sentAtMs
//   DrawingPreviewCleared sourceWindowId, sourcePaneId, symbolId, drawingId
//   DrawingCommitted      sourceWindowId, symbolId, action, sentAtMs
//   WatchlistUpdated      sourceWindowId
// Read back by the rules of tagged variants (kx_model/json_tagged.hpp); the optional members may
// be missing or null.
template <>
struct json::Codec<SyncBusEvent> : json::DeclaredCodec<SyncBusEvent> {};
extern template struct json::DeclaredCodec<SyncBusEvent>;

} // namespace kx_model
