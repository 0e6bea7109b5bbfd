#pragma once

// What moves between the program's windows: the link groups that tie chart panes together and
// the events of the cross-window sync bus.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "kx_model/json.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"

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

// One message of the sync bus. Every variant names the window that published it (its label);
// a window never receives its own events. sentAtMs is the wall-clock time at which the core
// published the event, in ms since the Unix epoch.
//
// Written as JSON whose first member "type" names the variant. The events that carry drawings
// (previews and committed changes) join once drawings are part of the model.
struct SyncBusEvent {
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
    // The preview of one drawing is withdrawn.
    struct DrawingPreviewCleared {
        std::string source_window_id;
        std::string source_pane_id;
        SymbolId symbol_id;
        std::string drawing_id;
        friend bool operator==(const DrawingPreviewCleared&, const DrawingPreviewCleared&) = default;
    };
    // The watchlist groups changed and should be read again.
    struct WatchlistUpdated {
        std::string source_window_id;
        friend bool operator==(const WatchlistUpdated&, const WatchlistUpdated&) = default;
    };

    using Variant = std::variant<CrosshairMoved, ViewportCenterMoved, LinkGroupChanged, DrawingPreviewCleared,
                                 WatchlistUpdated>;

    Variant value;

    // The state a reader starts from. (The variant itself has no default: its first
    // alternative's member defaults are not usable before this class is complete.)
    SyncBusEvent() : value(CrosshairMoved{}) {}
    template <typename T>
    requires std::is_constructible_v<Variant, T&&> &&
        (!std::is_same_v<std::remove_cvref_t<T>, SyncBusEvent>)SyncBusEvent(T&& v)
        : value(std::forward<T>(v)) {} // NOLINT(google-explicit-constructor)

    template <typename T>
    bool is() const noexcept {
        return std::holds_alternative<T>(value);
    }
    template <typename T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&value);
    }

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
//   DrawingPreviewCleared sourceWindowId, sourcePaneId, symbolId, drawingId
//   WatchlistUpdated      sourceWindowId
// Read back by the rules of tagged variants (kx_model/json_tagged.hpp); the optional members may
// be missing or null.
template <>
struct json::Codec<SyncBusEvent> : json::DeclaredCodec<SyncBusEvent> {};
extern template struct json::DeclaredCodec<SyncBusEvent>;

} // namespace kx_model
