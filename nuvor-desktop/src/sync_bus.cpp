// GCC 12 takes the coroutine frames of the forwarding task for a mismatched allocation
// (boost.asio allocates them with its own operator new and frees them with the matching
// delete); the warning is a false positive.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "nuvor_desktop/sync_bus.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/dispatcher.hpp"

namespace nuvor_desktop {

namespace rt = kx_datahub::rt;
using kx_model::LinkGroup;
using kx_model::SyncBusEvent;

StarSyncBus::StarSyncBus() : events_(rt::broadcast<SyncBusEvent>(kEventCapacity).first) {}

std::size_t StarSyncBus::publish(SyncBusEvent event) const {
    return events_.send(std::move(event));
}

rt::BroadcastReceiver<SyncBusEvent> StarSyncBus::subscribe() const {
    return events_.subscribe();
}

namespace {

IpcReply null_reply() {
    return IpcReply::json("null");
}

// Sends the window every event of the other windows until its subscription is cancelled (or
// replaced), then removes its registry entry unless a newer subscription owns it.
rt::Task<void> forward_events(std::shared_ptr<AppState> state, std::string window, Channel channel,
                              AppState::CancelReceiver cancel, rt::BroadcastReceiver<SyncBusEvent> events,
                              std::uint64_t id) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
        // The cancel signal and the next event race; neither has priority.
        auto next = cancel.recv() || events.recv();
        auto got = co_await std::move(next);
        if (got.index() == 0)
            break; // cancelled, or the registry dropped the sender
        auto& event = std::get<1>(got);
        if (!event) {
            if (event.error().kind == rt::BroadcastError::Kind::Lagged)
                continue; // the oldest events kept follow; the window is not told
            break;
        }
        if (event->source_window_id() == window)
            continue; // a window never receives its own events
        channel.send(*event);
    }
    state->unregister_sync_bus_sub(window, id);
}

// The rejection of a failed argument or state read, for the handlers below.
#define NUVOR_TRY(var, expr)                                                                                 \
    auto var = (expr);                                                                                       \
    if (!var)                                                                                                \
    return tl::unexpected(std::move(var.error()))

// What every publish command starts with: the state and the publishing window and pane.
struct Source {
    std::shared_ptr<AppState> state;
    std::string window;
    std::string pane;
};

Outcome<Source> read_source(Invocation& inv) {
    NUVOR_TRY(state, inv.state<AppState>("state"));
    NUVOR_TRY(window, inv.arg<std::string>("sourceWindowId"));
    NUVOR_TRY(pane, inv.arg<std::string>("sourcePaneId"));
    return Source{std::move(*state), std::move(*window), std::move(*pane)};
}

Outcome<IpcReply> publish_crosshair(Invocation& inv) {
    NUVOR_TRY(src, read_source(inv));
    NUVOR_TRY(group, inv.arg<LinkGroup>("linkGroup"));
    NUVOR_TRY(utc_ms, inv.opt_arg<std::int64_t>("utcMs"));
    NUVOR_TRY(visible, inv.arg<bool>("visible"));
    if (*group == LinkGroup::None)
        return null_reply();
    AppState& s = *src->state;
    {
        std::lock_guard lock(s.pane_link_groups_mu);
        if (*visible) {
            s.pane_link_groups[src->window][src->pane] = *group;
        } else if (auto it = s.pane_link_groups.find(src->window); it != s.pane_link_groups.end()) {
            it->second.erase(src->pane);
            if (it->second.empty())
                s.pane_link_groups.erase(it);
        }
    }
    s.sync_bus->publish(SyncBusEvent::CrosshairMoved{std::move(src->window), std::move(src->pane), *group,
                                                     *utc_ms, *visible, s.sync_sent_at_ms()});
    return null_reply();
}

Outcome<IpcReply> publish_viewport(Invocation& inv) {
    NUVOR_TRY(src, read_source(inv));
    NUVOR_TRY(group, inv.arg<LinkGroup>("linkGroup"));
    NUVOR_TRY(center, inv.arg<std::int64_t>("centerUtcMs"));
    if (*group != LinkGroup::None) {
        const AppState& s = *src->state;
        s.sync_bus->publish(SyncBusEvent::ViewportCenterMoved{std::move(src->window), std::move(src->pane),
                                                              *group, *center, s.sync_sent_at_ms()});
    }
    return null_reply();
}

Outcome<IpcReply> publish_link_group(Invocation& inv) {
    NUVOR_TRY(src, read_source(inv));
    NUVOR_TRY(group, inv.arg<LinkGroup>("linkGroup"));
    NUVOR_TRY(symbol_text, inv.opt_arg<std::string>("symbolId"));
    NUVOR_TRY(timeframe, inv.opt_arg<kx_model::Timeframe>("timeframe"));
    // The group is checked first: a pane outside every group publishes nothing, whatever it sent.
    if (*group == LinkGroup::None)
        return null_reply();
    std::optional<kx_model::SymbolId> symbol;
    if (*symbol_text) {
        auto parsed = kx_model::SymbolId::from_str(**symbol_text);
        if (!parsed)
            return rejection(parsed.error().message());
        symbol = std::move(*parsed);
    }
    src->state->sync_bus->publish(SyncBusEvent::LinkGroupChanged{std::move(src->window), std::move(src->pane),
                                                                 *group, std::move(symbol), *timeframe});
    return null_reply();
}

Outcome<IpcReply> publish_preview_cleared(Invocation& inv) {
    NUVOR_TRY(src, read_source(inv));
    NUVOR_TRY(symbol_text, inv.arg<std::string>("symbolId"));
    NUVOR_TRY(drawing, inv.arg<std::string>("drawingId"));
    auto symbol = kx_model::SymbolId::from_str(*symbol_text);
    if (!symbol)
        return rejection(symbol.error().message());
    AppState& s = *src->state;
    {
        std::lock_guard lock(s.drawing_previews_mu);
        if (auto it = s.drawing_previews.find(src->window); it != s.drawing_previews.end()) {
            it->second.erase({src->pane, *drawing});
            if (it->second.empty())
                s.drawing_previews.erase(it);
        }
    }
    s.sync_bus->publish(SyncBusEvent::DrawingPreviewCleared{std::move(src->window), std::move(src->pane),
                                                            std::move(*symbol), std::move(*drawing)});
    return null_reply();
}

Outcome<IpcReply> unsubscribe(Invocation& inv) {
    NUVOR_TRY(state, inv.state<AppState>("state"));
    NUVOR_TRY(window, inv.arg<std::string>("windowId"));
    NUVOR_TRY(sub_id, inv.opt_arg<std::uint64_t>("subId"));
    (*state)->unregister_sync_bus_sub(*window, *sub_id);
    return null_reply();
}

#undef NUVOR_TRY

rt::Task<Outcome<IpcReply>> subscribe(std::shared_ptr<Invocation> inv) {
    auto state = inv->state<AppState>("state");
    if (!state)
        co_return tl::unexpected(std::move(state.error()));
    auto window = inv->arg<std::string>("windowId");
    if (!window)
        co_return tl::unexpected(std::move(window.error()));
    auto channel = inv->channel("onEvent");
    if (!channel)
        co_return tl::unexpected(std::move(channel.error()));
    auto [id, cancel] = (*state)->register_sync_bus_sub(*window);
    auto events = (*state)->sync_bus->subscribe();
    const rt::Executor executor = co_await boost::asio::this_coro::executor;
    rt::spawn_detached(executor, forward_events(*state, *window, std::move(*channel), std::move(cancel),
                                                std::move(events), id));
    co_return json_reply(id);
}

} // namespace

void register_sync_bus_commands(Dispatcher& dispatcher) {
    dispatcher.add_async("subscribe_sync_bus", subscribe);
    dispatcher.add_sync("unsubscribe_sync_bus", unsubscribe);
    dispatcher.add_sync("publish_crosshair_sync", publish_crosshair);
    dispatcher.add_sync("publish_viewport_sync", publish_viewport);
    dispatcher.add_sync("publish_link_group_sync", publish_link_group);
    dispatcher.add_sync("publish_drawing_preview_cleared", publish_preview_cleared);
}

} // namespace nuvor_desktop
