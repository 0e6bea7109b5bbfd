#include "kx_model/sync_bus_event.hpp"

namespace kx_model {

std::string_view as_str(LinkGroup group) noexcept {
    return json::Codec<LinkGroup>::name_of(group);
}

std::string_view SyncBusEvent::type() const noexcept {
    struct Name {
        std::string_view operator()(const CrosshairMoved&) const { return "CrosshairMoved"; }
        std::string_view operator()(const ViewportCenterMoved&) const { return "ViewportCenterMoved"; }
        std::string_view operator()(const LinkGroupChanged&) const { return "LinkGroupChanged"; }
        std::string_view operator()(const DrawingPreviewCleared&) const { return "DrawingPreviewCleared"; }
        std::string_view operator()(const WatchlistUpdated&) const { return "WatchlistUpdated"; }
    };
    return std::visit(Name{}, value);
}

const std::string& SyncBusEvent::source_window_id() const noexcept {
    return std::visit([](const auto& e) -> const std::string& { return e.source_window_id; }, value);
}

namespace {

// The members every pane event starts with.
template <class PaneEvent>
void write_source(json::Writer& w, const PaneEvent& e) {
    w.key("sourceWindowId");
    w.string(e.source_window_id);
    w.key("sourcePaneId");
    w.string(e.source_pane_id);
}

void write_link_group(json::Writer& w, LinkGroup group) {
    w.key("linkGroup");
    json::write(w, group);
}

struct WriteMembers {
    json::Writer& w;

    void operator()(const SyncBusEvent::CrosshairMoved& e) const {
        write_source(w, e);
        write_link_group(w, e.link_group);
        w.key("utcMs");
        json::write(w, e.utc_ms);
        w.key("visible");
        w.boolean(e.visible);
        w.key("sentAtMs");
        w.integer(e.sent_at_ms);
    }
    void operator()(const SyncBusEvent::ViewportCenterMoved& e) const {
        write_source(w, e);
        write_link_group(w, e.link_group);
        w.key("centerUtcMs");
        w.integer(e.center_utc_ms);
        w.key("sentAtMs");
        w.integer(e.sent_at_ms);
    }
    void operator()(const SyncBusEvent::LinkGroupChanged& e) const {
        write_source(w, e);
        write_link_group(w, e.link_group);
        if (e.symbol_id) {
            w.key("symbolId");
            json::write(w, *e.symbol_id);
        }
        if (e.timeframe) {
            w.key("timeframe");
            json::write(w, *e.timeframe);
        }
    }
    void operator()(const SyncBusEvent::DrawingPreviewCleared& e) const {
        write_source(w, e);
        w.key("symbolId");
        json::write(w, e.symbol_id);
        w.key("drawingId");
        w.string(e.drawing_id);
    }
    void operator()(const SyncBusEvent::WatchlistUpdated& e) const {
        w.key("sourceWindowId");
        w.string(e.source_window_id);
    }
};

} // namespace

void json::Codec<SyncBusEvent>::write(json::Writer& w, const SyncBusEvent& event) {
    w.begin_object();
    w.key("type");
    w.string(event.type());
    std::visit(WriteMembers{w}, event.value);
    w.end_object();
}

} // namespace kx_model
