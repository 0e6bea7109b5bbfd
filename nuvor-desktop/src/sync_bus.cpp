/*
 * Carries crosshair, viewport, link group and drawing preview events between windows. The publish
 * commands check their arguments, update the pane records where needed and send an event into the
 * StarSyncBus broadcast. For a subscribing window, subscribe_bus registers an id, takes a receiver
 * and spawns forward_events, which copies events from that receiver to the window's channel and
 * leaves out the window's own. The loop ends when the bus closes, the channel fails or the
 * registry cancels it.
 */
#include "nuvor_desktop/sync_bus.hpp"

#include <optional>
#include <string>
#include <utility>

#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/dispatcher.hpp"
#include "nuvor_desktop/forwarding.hpp"

namespace nuvor_desktop {

namespace rt = kx_datahub::rt;
using kx_model::LinkGroup;
using kx_model::SyncBusEvent;

// Keeps just the sending half of both broadcasts. The receivers made along with them are dropped,
// so the bus has no receiver until someone subscribes.
StarSyncBus::StarSyncBus()
    : events_(rt::broadcast<SyncBusEvent>(kEventCapacity).first),
      committed_symbols_(rt::broadcast<kx_model::SymbolId>(kCommittedSymbolCapacity).first) {}

// The result is what the events broadcast returns; the outcome of the symbol send is ignored. The
// symbol has to be read before the event is moved into the last send.
std::size_t StarSyncBus::publish(SyncBusEvent event) const {
    // The symbol goes first; a send without receivers is no failure.
    if (const auto* committed = event.get_if<SyncBusEvent::DrawingCommitted>())
        committed_symbols_.send(committed->symbol_id);
    return events_.send(std::move(event));
}

rt::BroadcastReceiver<SyncBusEvent> StarSyncBus::subscribe() const {
    return events_.subscribe();
}

rt::BroadcastReceiver<kx_model::SymbolId> StarSyncBus::subscribe_committed_symbols() const {
    return committed_symbols_.subscribe();
}

namespace {

// Sends the window every event of the other windows until the bus closes or the window's
// channel fails, then removes its registry entry unless a newer subscription owns it. The
// registry's stop aborts it at its wait (spawn_cancellable).
rt::Task<void> forward_events(std::shared_ptr<AppState> state, std::string window, Channel channel,
                              rt::BroadcastReceiver<SyncBusEvent> events, std::uint64_t id) {
    for (;;) {
        auto next = events.recv();
        auto event = co_await std::move(next);
        if (!event) {
            // Falling behind is not fatal: the window loses the overwritten events and carries on
            // with the next one. Other errors end the loop.
            if (event.error().kind == rt::BroadcastError::Kind::Lagged)
                continue; // the oldest events kept follow; the window is not told
            break;
        }
        if (event->source_window_id() == window)
            continue; // a window never receives its own events
        if (!channel.send(*event))
            break; // the window's channel is gone: end quietly
    }
    state->unregister_sync_bus_sub(window, id);
}

// What every publish command reads first: the state and the publishing window and pane.
struct SourceArgs {
    std::shared_ptr<AppState> state;
    std::string window;
    std::string pane;
};

struct CrosshairArgs : SourceArgs {
    LinkGroup group = LinkGroup::None;
    // Passed on as it came, so an event can carry no time at all.
    std::optional<std::int64_t> utc_ms;
    bool visible = false;
};

struct BusViewportArgs : SourceArgs {
    LinkGroup group = LinkGroup::None;
    std::int64_t center = 0;
};

struct LinkGroupArgs : SourceArgs {
    LinkGroup group = LinkGroup::None;
    std::optional<std::string> symbol;
    std::optional<kx_model::Timeframe> timeframe;
};

struct PreviewArgs : SourceArgs {
    kx_model::DrawingObject drawing;
};

struct PreviewClearedArgs : SourceArgs {
    std::string symbol;
    std::string drawing;
};

struct BusSubscribeArgs {
    std::shared_ptr<AppState> state;
    std::string window;
    std::optional<Channel> on_event;
};

struct BusUnsubscribeArgs {
    std::shared_ptr<AppState> state;
    std::string window;
    // Absent when the caller names no particular subscription; the registry receives the empty
    // value unchanged.
    std::optional<std::uint64_t> sub_id;
};

} // namespace

// Binds the argument names of a command to struct members. These specializations stand outside the
// unnamed namespace because they must be declared in the namespace of the primary template.
template <>
inline constexpr auto args_table<SourceArgs> =
    std::tuple{needs("state", &SourceArgs::state), window_id("sourceWindowId", &SourceArgs::window),
               arg("sourcePaneId", &SourceArgs::pane)};

// Reuses the source bindings by joining the tuples. Their pointers name members of SourceArgs,
// which work on CrosshairArgs as well because it derives from it.
template <>
inline constexpr auto args_table<CrosshairArgs> =
    std::tuple_cat(args_table<SourceArgs>,
                   std::tuple{arg("linkGroup", &CrosshairArgs::group), opt("utcMs", &CrosshairArgs::utc_ms),
                              arg("visible", &CrosshairArgs::visible)});

template <>
inline constexpr auto args_table<BusViewportArgs> =
    std::tuple_cat(args_table<SourceArgs>, std::tuple{arg("linkGroup", &BusViewportArgs::group),
                                                      arg("centerUtcMs", &BusViewportArgs::center)});

template <>
inline constexpr auto args_table<LinkGroupArgs> =
    std::tuple_cat(args_table<SourceArgs>, std::tuple{arg("linkGroup", &LinkGroupArgs::group),
                                                      opt("symbolId", &LinkGroupArgs::symbol),
                                                      opt("timeframe", &LinkGroupArgs::timeframe)});

template <>
inline constexpr auto args_table<PreviewArgs> =
    std::tuple_cat(args_table<SourceArgs>, std::tuple{arg("drawing", &PreviewArgs::drawing)});

template <>
inline constexpr auto args_table<PreviewClearedArgs> =
    std::tuple_cat(args_table<SourceArgs>, std::tuple{arg("symbolId", &PreviewClearedArgs::symbol),
                                                      arg("drawingId", &PreviewClearedArgs::drawing)});

template <>
inline constexpr auto args_table<BusSubscribeArgs> =
    std::tuple{needs("state", &BusSubscribeArgs::state), window_id("windowId", &BusSubscribeArgs::window),
               channel("onEvent", &BusSubscribeArgs::on_event)};

template <>
inline constexpr auto args_table<BusUnsubscribeArgs> =
    std::tuple{needs("state", &BusUnsubscribeArgs::state), window_id("windowId", &BusUnsubscribeArgs::window),
               opt("subId", &BusUnsubscribeArgs::sub_id)};

namespace {

// Keeps pane_link_groups in step with the crosshair: a visible one links the pane to its group, a
// hidden one unlinks it.
Outcome<IpcReply> publish_crosshair(Invocation&, CrosshairArgs a) {
    // Returns before the records are touched, so a call with no group neither links nor unlinks
    // the pane.
    if (a.group == LinkGroup::None)
        return null_reply();
    AppState& s = *a.state;
    if (a.visible)
        s.pane_link_groups.link(a.window, a.pane, a.group);
    else
        s.pane_link_groups.unlink(a.window, a.pane);
    // Sent for a hidden crosshair too, with visible false, so that the other windows hear of the
    // change. The window and pane are moved here, after their last use above.
    s.sync_bus->publish(SyncBusEvent::CrosshairMoved{std::move(a.window), std::move(a.pane), a.group,
                                                     a.utc_ms, a.visible, s.sync_sent_at_ms()});
    return null_reply();
}

// A pane without a group gets a normal empty reply and nothing is published, as for the crosshair.
Outcome<IpcReply> publish_viewport(Invocation&, BusViewportArgs a) {
    if (a.group != LinkGroup::None) {
        const AppState& s = *a.state;
        s.sync_bus->publish(SyncBusEvent::ViewportCenterMoved{std::move(a.window), std::move(a.pane), a.group,
                                                              a.center, s.sync_sent_at_ms()});
    }
    return null_reply();
}

Outcome<IpcReply> publish_link_group(Invocation&, LinkGroupArgs a) {
    // The group is checked first: a pane outside every group publishes nothing, whatever it sent.
    if (a.group == LinkGroup::None)
        return null_reply();
    std::optional<kx_model::SymbolId> symbol;
    // A missing symbol is fine and travels as an empty value, but one that does not parse rejects
    // the whole command, timeframe included, before anything is sent.
    if (a.symbol) {
        auto parsed = kx_model::SymbolId::from_str(*a.symbol);
        if (!parsed)
            return rejection(parsed.error().message());
        symbol = std::move(*parsed);
    }
    a.state->sync_bus->publish(SyncBusEvent::LinkGroupChanged{std::move(a.window), std::move(a.pane), a.group,
                                                              std::move(symbol), a.timeframe});
    return null_reply();
}

Outcome<IpcReply> publish_preview(Invocation&, PreviewArgs a) {
    AppState& s = *a.state;
    // Recorded so that a pane or window that goes away withdraws the preview in the others.
    s.drawing_previews.show(a.window, a.pane, a.drawing.id, a.drawing.symbol_id);
    // Copied out because the event carries the symbol next to the drawing, and the drawing itself
    // is moved into it.
    kx_model::SymbolId symbol = a.drawing.symbol_id;
    s.sync_bus->publish(SyncBusEvent::DrawingPreview{std::move(a.window), std::move(a.pane),
                                                     std::move(symbol), std::move(a.drawing),
                                                     s.sync_sent_at_ms()});
    return null_reply();
}

Outcome<IpcReply> publish_preview_cleared(Invocation&, PreviewClearedArgs a) {
    // Parsed before the record is cleared: a bad symbol leaves the recorded preview as it was and
    // publishes nothing.
    auto symbol = kx_model::SymbolId::from_str(a.symbol);
    if (!symbol)
        return rejection(symbol.error().message());
    AppState& s = *a.state;
    // Has to precede the publish, which moves the window, pane and drawing id out of the
    // arguments.
    s.drawing_previews.clear(a.window, a.pane, a.drawing);
    s.sync_bus->publish(SyncBusEvent::DrawingPreviewCleared{std::move(a.window), std::move(a.pane),
                                                            std::move(*symbol), std::move(a.drawing)});
    return null_reply();
}

Outcome<IpcReply> unsubscribe_bus(Invocation&, BusUnsubscribeArgs a) {
    a.state->unregister_sync_bus_sub(a.window, a.sub_id);
    return null_reply();
}

rt::Task<Outcome<IpcReply>> subscribe_bus(std::shared_ptr<Invocation>, BusSubscribeArgs a) {
    // The id marks this subscription in the registry, and the cancel signal lets the registry stop
    // the forwarding task.
    auto [id, cancel] = a.state->register_sync_bus_sub(a.window);
    // The receiver exists before the task is spawned and before the reply, so an event published
    // right after the reply is not missed while the task is still starting.
    auto events = a.state->sync_bus->subscribe();
    const rt::Executor executor = co_await boost::asio::this_coro::executor;
    spawn_cancellable(executor, std::move(cancel),
                      forward_events(a.state, a.window, std::move(*a.on_event), std::move(events), id));
    // The window gets the id back so that it can pass it as subId when it unsubscribes.
    co_return json_reply(id);
}

} // namespace

// Subscribing is the one asynchronous command, because it awaits the executor on which the
// forwarding task is spawned.
void register_sync_bus_commands(Dispatcher& dispatcher) {
    dispatcher.add_async<BusSubscribeArgs>("subscribe_sync_bus", subscribe_bus);
    dispatcher.add_sync<BusUnsubscribeArgs>("unsubscribe_sync_bus", unsubscribe_bus);
    dispatcher.add_sync<CrosshairArgs>("publish_crosshair_sync", publish_crosshair);
    dispatcher.add_sync<BusViewportArgs>("publish_viewport_sync", publish_viewport);
    dispatcher.add_sync<LinkGroupArgs>("publish_link_group_sync", publish_link_group);
    dispatcher.add_sync<PreviewArgs>("publish_drawing_preview", publish_preview);
    dispatcher.add_sync<PreviewClearedArgs>("publish_drawing_preview_cleared", publish_preview_cleared);
}

} // namespace nuvor_desktop
