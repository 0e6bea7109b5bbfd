#include "kx_model/sync_bus_event.hpp"

#include "kx_model/json_define.hpp"
#include "kx_model/json_tagged.hpp"

namespace kx_model {

std::string_view as_str(LinkGroup group) noexcept {
    return json::Codec<LinkGroup>::name_of(group);
}

namespace {

using Ev = SyncBusEvent;

constexpr json::Member<Ev::CrosshairMoved> crosshair_moved_members[] = {
    json::field<&Ev::CrosshairMoved::source_window_id>("sourceWindowId"),
    json::field<&Ev::CrosshairMoved::source_pane_id>("sourcePaneId"),
    json::field<&Ev::CrosshairMoved::link_group>("linkGroup"),
    json::field<&Ev::CrosshairMoved::utc_ms>("utcMs"),
    json::field<&Ev::CrosshairMoved::visible>("visible"),
    json::field<&Ev::CrosshairMoved::sent_at_ms>("sentAtMs"),
};
constexpr json::RecordDesc<Ev::CrosshairMoved> crosshair_moved_desc{"CrosshairMoved",
                                                                    crosshair_moved_members};

constexpr json::Member<Ev::ViewportCenterMoved> viewport_center_moved_members[] = {
    json::field<&Ev::ViewportCenterMoved::source_window_id>("sourceWindowId"),
    json::field<&Ev::ViewportCenterMoved::source_pane_id>("sourcePaneId"),
    json::field<&Ev::ViewportCenterMoved::link_group>("linkGroup"),
    json::field<&Ev::ViewportCenterMoved::center_utc_ms>("centerUtcMs"),
    json::field<&Ev::ViewportCenterMoved::sent_at_ms>("sentAtMs"),
};
constexpr json::RecordDesc<Ev::ViewportCenterMoved> viewport_center_moved_desc{"ViewportCenterMoved",
                                                                               viewport_center_moved_members};

constexpr json::Member<Ev::LinkGroupChanged> link_group_changed_members[] = {
    json::field<&Ev::LinkGroupChanged::source_window_id>("sourceWindowId"),
    json::field<&Ev::LinkGroupChanged::source_pane_id>("sourcePaneId"),
    json::field<&Ev::LinkGroupChanged::link_group>("linkGroup"),
    json::field<&Ev::LinkGroupChanged::symbol_id>("symbolId").omit_if_absent(),
    json::field<&Ev::LinkGroupChanged::timeframe>("timeframe").omit_if_absent(),
};
constexpr json::RecordDesc<Ev::LinkGroupChanged> link_group_changed_desc{"LinkGroupChanged",
                                                                         link_group_changed_members};

constexpr json::Member<Ev::DrawingPreviewCleared> drawing_preview_cleared_members[] = {
    json::field<&Ev::DrawingPreviewCleared::source_window_id>("sourceWindowId"),
    json::field<&Ev::DrawingPreviewCleared::source_pane_id>("sourcePaneId"),
    json::field<&Ev::DrawingPreviewCleared::symbol_id>("symbolId"),
    json::field<&Ev::DrawingPreviewCleared::drawing_id>("drawingId"),
};
constexpr json::RecordDesc<Ev::DrawingPreviewCleared> drawing_preview_cleared_desc{
    "DrawingPreviewCleared", drawing_preview_cleared_members};

constexpr json::Member<Ev::WatchlistUpdated> watchlist_updated_members[] = {
    json::field<&Ev::WatchlistUpdated::source_window_id>("sourceWindowId"),
};
constexpr json::RecordDesc<Ev::WatchlistUpdated> watchlist_updated_desc{"WatchlistUpdated",
                                                                        watchlist_updated_members};

constexpr json::Alternative<Ev::Variant> sync_bus_alternatives[] = {
    json::alternative<Ev::Variant>("CrosshairMoved", crosshair_moved_desc),
    json::alternative<Ev::Variant>("ViewportCenterMoved", viewport_center_moved_desc),
    json::alternative<Ev::Variant>("LinkGroupChanged", link_group_changed_desc),
    json::alternative<Ev::Variant>("DrawingPreviewCleared", drawing_preview_cleared_desc),
    json::alternative<Ev::Variant>("WatchlistUpdated", watchlist_updated_desc),
};

} // namespace

constexpr json::TaggedDesc<Ev::Variant> sync_bus_event_desc{"SyncBusEvent", "type", sync_bus_alternatives};

template <>
struct json::Definition<SyncBusEvent> : json::TaggedCodec<SyncBusEvent, sync_bus_event_desc> {};
template struct json::DeclaredCodec<SyncBusEvent>;

std::string_view SyncBusEvent::type() const noexcept {
    return json::Definition<SyncBusEvent>::tag_of(*this);
}

const std::string& SyncBusEvent::source_window_id() const noexcept {
    return std::visit([](const auto& e) -> const std::string& { return e.source_window_id; }, value);
}

} // namespace kx_model
