/*
 * Commands that open and close live subscriptions. The two subscribe handlers parse the symbol,
 * pack the arguments and their channels into a request and await the live layer. The unsubscribe
 * handler works synchronously on the subscriptions held in the application state, finding its
 * target by key and optional id.
 */
#include "nuvor_desktop/live_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/live/chart_stream.hpp"
#include "nuvor_desktop/live/live_bars.hpp"

namespace nuvor_desktop {

namespace rt = kx_datahub::rt;

namespace {

// What both subscribe commands read, in the order they read it.
struct LiveArgs {
    std::shared_ptr<AppState> state;
    std::string sub_key;
    std::string symbol; // canonical text, parsed by the handler for the model's message
    kx_model::Timeframe timeframe;
    std::optional<kx_model::AdjustmentMode> adjustment;
    // The subscribe handlers dereference this without a test, so they depend on the channel entry
    // of the argument table having filled it.
    std::optional<Channel> on_event;
};

// Inherits the shared arguments so that pointers to LiveArgs members also work on this type, which
// lets its argument table reuse the base entries.
struct ChartStreamArgs : LiveArgs {
    std::optional<Channel> on_status;
};

struct UnsubscribeLiveArgs {
    std::shared_ptr<AppState> state;
    std::string sub_key;
    // Handed on as it came, so the meaning of a missing id is decided by the subscriptions object
    // and not here.
    std::optional<std::uint64_t> sub_id;
};

} // namespace

template <>
inline constexpr auto args_table<LiveArgs> =
    std::tuple{needs("state", &LiveArgs::state),         owned("subKey", &LiveArgs::sub_key),
               arg("symbolId", &LiveArgs::symbol),       arg("timeframe", &LiveArgs::timeframe),
               opt("adjustment", &LiveArgs::adjustment), channel("onEvent", &LiveArgs::on_event)};

// The LiveArgs table must stand above this one, as its value is read here as a constant. The
// concatenation puts onStatus last, after the inherited arguments.
template <>
inline constexpr auto args_table<ChartStreamArgs> =
    std::tuple_cat(args_table<LiveArgs>, std::tuple{channel("onStatus", &ChartStreamArgs::on_status)});

template <>
inline constexpr auto args_table<UnsubscribeLiveArgs> =
    std::tuple{needs("state", &UnsubscribeLiveArgs::state), owned("subKey", &UnsubscribeLiveArgs::sub_key),
               opt("subId", &UnsubscribeLiveArgs::sub_id)};

namespace {

rt::Task<Outcome<IpcReply>> subscribe_bars(std::shared_ptr<Invocation>, LiveArgs a) {
    // Parsed before anything is subscribed, so a bad symbol is refused with nothing to undo.
    auto symbol = kx_model::SymbolId::from_str(a.symbol);
    if (!symbol)
        co_return rejection(symbol.error().message());
    // The fields are filled by position and must follow the order of the request type. A missing
    // adjustment becomes None. `a.state` is not moved, since the subscribe call takes it next to
    // the request.
    live::LiveBarsRequest request{std::move(a.sub_key), std::move(*symbol), a.timeframe,
                                  a.adjustment.value_or(kx_model::AdjustmentMode::None),
                                  std::move(*a.on_event)};
    auto subscribing = live::subscribe_live_bars(a.state, std::move(request));
    auto subscribed = co_await std::move(subscribing);
    if (!subscribed)
        co_return rejection(subscribed.error());
    co_return IpcReply::json("null");
}

rt::Task<Outcome<IpcReply>> subscribe_chart(std::shared_ptr<Invocation>, ChartStreamArgs a) {
    auto symbol = kx_model::SymbolId::from_str(a.symbol);
    if (!symbol)
        co_return rejection(symbol.error().message());
    // The last two values are both channels and are told apart by position alone, events before
    // status. Swapping them would still compile and send each stream to the wrong listener.
    live::ChartStreamRequest request{std::move(a.sub_key),
                                     std::move(*symbol),
                                     a.timeframe,
                                     a.adjustment.value_or(kx_model::AdjustmentMode::None),
                                     std::move(*a.on_event),
                                     std::move(*a.on_status)};
    auto subscribing = live::subscribe_live_chart_stream(a.state, std::move(request));
    auto subscribed = co_await std::move(subscribing);
    if (!subscribed)
        co_return rejection(subscribed.error());
    // Unlike the bars command, which replies null, this one returns the result of subscribing to
    // the caller.
    co_return json_reply(*subscribed);
}

// Nothing from the unsubscribe call is looked at, so the reply is null whether or not a
// subscription matched.
Outcome<IpcReply> unsubscribe_live(Invocation&, UnsubscribeLiveArgs a) {
    a.state->live_subscriptions->unsubscribe(a.sub_key, a.sub_id);
    return IpcReply::json("null");
}

} // namespace

void register_live_commands(Dispatcher& dispatcher) {
    dispatcher.add_async<LiveArgs>("subscribe_live_bars", subscribe_bars);
    dispatcher.add_async<ChartStreamArgs>("subscribe_live_chart_stream", subscribe_chart);
    dispatcher.add_sync<UnsubscribeLiveArgs>("unsubscribe_live_bars", unsubscribe_live);
}

} // namespace nuvor_desktop
