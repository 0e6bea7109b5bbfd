#include "kx_model/sync_bus_event.hpp"

#include "kx_model/json_define.hpp"
#include "kx_model/json_tagged.hpp"

namespace kx_model {

std::string_view as_str(LinkGroup group) noexcept {
    return json::Codec<LinkGroup>::name_of(group);
}

namespace {

using Ev = SyncBusEvent;
using Act = DrawingSyncAction;

constexpr json::Member<Act::Upsert> upsert_members[] = {json::field<&Act::Upsert::drawing>("drawing")};
constexpr json::RecordDesc<Act::Upsert> upsert_desc{"Upsert", upsert_members};

constexpr json::Member<Act::BatchUpsert> batch_upsert_members[] = {
    json::field<&Act::BatchUpsert::drawings>("drawings")};
constexpr json::RecordDesc<Act::BatchUpsert> batch_upsert_desc{"BatchUpsert", batch_upsert_members};

constexpr json::Member<Act::Delete> delete_members[] = {
    json::field<&Act::Delete::drawing_id>("drawingId"),
    json::field<&Act::Delete::revision>("revision").omit_if_absent(),
};
constexpr json::RecordDesc<Act::Delete> delete_desc{"Delete", delete_members};

constexpr json::Member<Act::Reorder> reorder_members[] = {
    json::field<&Act::Reorder::ordered_ids>("orderedIds")};
constexpr json::RecordDesc<Act::Reorder> reorder_desc{"Reorder", reorder_members};

constexpr json::Member<Act::ClearSymbol> clear_symbol_members[] = {
    json::field<&Act::ClearSymbol::revisions>("revisions").omit_if_absent()};
constexpr json::RecordDesc<Act::ClearSymbol> clear_symbol_desc{"ClearSymbol", clear_symbol_members};

constexpr json::Alternative<Act::Variant> drawing_sync_action_alternatives[] = {
    json::alternative<Act::Variant>("Upsert", upsert_desc),
    json::alternative<Act::Variant>("BatchUpsert", batch_upsert_desc),
    json::alternative<Act::Variant>("Delete", delete_desc),
    json::alternative<Act::Variant>("Reorder", reorder_desc),
    json::alternative<Act::Variant>("ClearSymbol", clear_symbol_desc),
};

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

constexpr json::Member<Ev::DrawingPreview> drawing_preview_members[] = {
    json::field<&Ev::DrawingPreview::source_window_id>("sourceWindowId"),
    json::field<&Ev::DrawingPreview::source_pane_id>("sourcePaneId"),
    json::field<&Ev::DrawingPreview::symbol_id>("symbolId"),
    json::field<&Ev::DrawingPreview::drawing>("drawing"),
    json::field<&Ev::DrawingPreview::sent_at_ms>("sentAtMs"),
};
constexpr json::RecordDesc<Ev::DrawingPreview> drawing_preview_desc{"DrawingPreview",
                                                                    drawing_preview_members};

constexpr json::Member<Ev::DrawingPreviewCleared> drawing_preview_cleared_members[] = {
    json::field<&Ev::DrawingPreviewCleared::source_window_id>("sourceWindowId"),
    json::field<&Ev::DrawingPreviewCleared::source_pane_id>("sourcePaneId"),
    json::field<&Ev::DrawingPreviewCleared::symbol_id>("symbolId"),
    json::field<&Ev::DrawingPreviewCleared::drawing_id>("drawingId"),
};
constexpr json::RecordDesc<Ev::DrawingPreviewCleared> drawing_preview_cleared_desc{
    "DrawingPreviewCleared", drawing_preview_cleared_members};

constexpr json::Member<Ev::DrawingCommitted> drawing_committed_members[] = {
    json::field<&Ev::DrawingCommitted::source_window_id>("sourceWindowId"),
    json::field<&Ev::DrawingCommitted::symbol_id>("symbolId"),
    json::field<&Ev::DrawingCommitted::action>("action"),
    json::field<&Ev::DrawingCommitted::sent_at_ms>("sentAtMs"),
};
constexpr json::RecordDesc<Ev::DrawingCommitted> drawing_committed_desc{"DrawingCommitted",
                                                                        drawing_committed_members};

constexpr json::Member<Ev::WatchlistUpdated> watchlist_updated_members[] = {
    json::field<&Ev::WatchlistUpdated::source_window_id>("sourceWindowId"),
};
constexpr json::RecordDesc<Ev::WatchlistUpdated> watchlist_updated_desc{"WatchlistUpdated",
                                                                        watchlist_updated_members};

constexpr json::Alternative<Ev::Variant> sync_bus_alternatives[] = {
    json::alternative<Ev::Variant>("CrosshairMoved", crosshair_moved_desc),
    json::alternative<Ev::Variant>("ViewportCenterMoved", viewport_center_moved_desc),
    json::alternative<Ev::Variant>("LinkGroupChanged", link_group_changed_desc),
    json::alternative<Ev::Variant>("DrawingPreview", drawing_preview_desc),
    json::alternative<Ev::Variant>("DrawingPreviewCleared", drawing_preview_cleared_desc),
    json::alternative<Ev::Variant>("DrawingCommitted", drawing_committed_desc),
    json::alternative<Ev::Variant>("WatchlistUpdated", watchlist_updated_desc),
};

} // namespace

constexpr json::TaggedDesc<Act::Variant> drawing_sync_action_desc{"DrawingSyncAction", "kind",
                                                                  drawing_sync_action_alternatives};
constexpr json::TaggedDesc<Ev::Variant> sync_bus_event_desc{"SyncBusEvent", "type", sync_bus_alternatives};

template <>
struct json::Definition<DrawingSyncAction> : json::TaggedCodec<DrawingSyncAction, drawing_sync_action_desc> {
};
template struct json::DeclaredCodec<DrawingSyncAction>;

std::string_view DrawingSyncAction::kind() const noexcept {
    return json::Definition<DrawingSyncAction>::tag_of(*this);
}

template <>
struct json::Definition<SyncBusEvent> : json::TaggedCodec<SyncBusEvent, sync_bus_event_desc> {};
template struct json::DeclaredCodec<SyncBusEvent>;

SyncBusEvent::SyncBusEvent(const SyncBusEvent&) = default;
SyncBusEvent::SyncBusEvent(SyncBusEvent&&) noexcept = default;
SyncBusEvent& SyncBusEvent::operator=(const SyncBusEvent&) = default;
SyncBusEvent& SyncBusEvent::operator=(SyncBusEvent&&) noexcept = default;
SyncBusEvent::~SyncBusEvent() = default;

std::string_view SyncBusEvent::type() const noexcept {
    return json::Definition<SyncBusEvent>::tag_of(*this);
}

const std::string& SyncBusEvent::source_window_id() const noexcept {
    return std::visit([](const auto& e) -> const std::string& { return e.source_window_id; }, value);
}

} // namespace kx_model
