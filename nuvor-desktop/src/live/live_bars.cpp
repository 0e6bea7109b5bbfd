/*
 * Passes the hub's market events for one symbol and timeframe to the interface as they come. The
 * subscribe call gives the hub the sending end of a queue and, once established, hands the
 * receiving end to a detached forwarder that runs until either side stops.
 */
#include "nuvor_desktop/live/live_bars.hpp"

#include <utility>

#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/app_state.hpp"

namespace nuvor_desktop::live {

namespace rt = kx_datahub::rt;

rt::Task<void> live_bar_forwarder(std::shared_ptr<SubscriptionTable> table, std::string key, EventQueue queue,
                                  Channel on_event, std::uint64_t id) {
    for (;;) {
        auto next = queue.recv();
        auto event = co_await std::move(next);
        // An empty result means that the queue has ended.
        if (!event)
            break;
        if (!on_event.send(*event))
            break; // the interface dropped the channel: end quietly
    }
    // Both exits lead here, so the table hears of the end whichever side stopped first.
    table->end_stream(key, id);
}

rt::Task<tl::expected<void, std::string>> subscribe_live_bars(std::shared_ptr<AppState> state,
                                                              LiveBarsRequest request) {
    const std::uint64_t id = state->take_id();
    auto guard = InFlightSubGuard::begin(state->live_subscriptions, request.sub_key, id);
    auto [tx, rx] = rt::channel<kx_model::InternalMarketEvent>(kLiveQueueCapacity);
    // No chart is loaded here, so there is no last bar to go on from.
    auto subscribing = state->hub->subscribe_after_snapshot(request.symbol, request.timeframe,
                                                            request.adjustment, std::move(tx), std::nullopt);
    auto subscribed = co_await std::move(subscribing);
    if (!subscribed)
        co_return tl::unexpected(subscribed.error().message());
    // If this is false, no forwarder starts and the call still succeeds.
    if (guard.establish(std::move(*subscribed)))
        rt::spawn_detached(state->hub->executor(),
                           live_bar_forwarder(state->live_subscriptions, std::move(request.sub_key),
                                              std::move(rx), std::move(request.on_event), id));
    co_return tl::expected<void, std::string>{};
}

} // namespace nuvor_desktop::live
