#pragma once

// Plain live-bar streams: the hub's events of one series, forwarded to a window's channel as
// they come, with no chart session involved. The subscription table keeps one stream per key.

#include <cstdint>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "kx_datahub/rt/channel.hpp"
#include "kx_datahub/rt/executor.hpp"
#include "kx_model/adjustment.hpp"
#include "kx_model/market_event.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"
#include "nuvor_desktop/ipc.hpp"
#include "nuvor_desktop/subscriptions.hpp"

namespace nuvor_desktop {
class AppState;
}

namespace nuvor_desktop::live {

// The room of the queue between the hub and a stream's forwarding task.
inline constexpr std::size_t kLiveQueueCapacity = 256;

using EventQueue = kx_datahub::rt::Receiver<kx_model::InternalMarketEvent>;

struct LiveBarsRequest {
    std::string sub_key;
    kx_model::SymbolId symbol;
    kx_model::Timeframe timeframe;
    kx_model::AdjustmentMode adjustment = kx_model::AdjustmentMode::None;
    Channel on_event;
};

// Subscribes the key to the series at the hub and, unless a newer subscribe or a release of the
// key overtook it meanwhile, starts its forwarding task. The key's previous stream ends at once.
// Fails with the hub's error text; an overtaken subscribe succeeds without a stream.
kx_datahub::rt::Task<tl::expected<void, std::string>> subscribe_live_bars(std::shared_ptr<AppState> state,
                                                                          LiveBarsRequest request);

// Sends every event of the queue, in order and unchanged, until the queue closes (the hub's side
// ended); then removes the key's entry while it is still this stream's (`id`).
kx_datahub::rt::Task<void> live_bar_forwarder(std::shared_ptr<SubscriptionTable> table, std::string key,
                                              EventQueue queue, Channel on_event, std::uint64_t id);

} // namespace nuvor_desktop::live
