#pragma once

// The subscriber pump: one task per live subscription that turns the shared base-timeframe
// stream of its upstream into the subscriber's own timeframe.

#include "kx_datahub/hub.hpp"

#include <memory>
#include <optional>

namespace kx_datahub::detail {

// What the subscribe operation hands the pump; fixed for the pump's life.
struct PumpInputs {
    Subscriber subscriber;
    bool chart = true;
    std::optional<kx_model::Bar> snapshot;
    kx_model::SymbolId symbol;
    kx_model::Timeframe requested;
    kx_model::Timeframe base;
    std::string cache_id;
    UpstreamKey key;
    std::shared_ptr<kx_storage::BarsStore> store;
    std::weak_ptr<UnifiedDataHub> hub;
    AdapterPtr adapter;
    rt::BroadcastReceiver<BusMessage> bus;
    rt::BroadcastReceiver<kx_model::InternalMarketEvent> upstream;
    rt::WatchSender<bool> live;
    rt::WatchSender<HubSubscription::Gap> gap;
    std::shared_ptr<UpstreamMap> upstreams;
    double price_factor = 1.0;
    double volume_factor = 1.0;
    rt::OneShotReceiver<rt::Unit> stop;
    std::shared_ptr<SharedNativeTail> native_tail;
    // Rung by the upstream's fan-out, the hub's bus (charts) and the stop: the one thing an idle
    // pump waits on.
    std::shared_ptr<rt::Notify> wake;
    std::uint64_t subscriber_id = 0;
    std::uint64_t upstream_id = 0;
    std::shared_ptr<const Clock> clock;
    LiveTiming timing;
};

rt::Task<void> run_pump(PumpInputs inputs);

// Leaves the upstream the pump joined: one subscriber fewer, and the entry removed (stopping
// the feed) when it was the last one. An entry opened later under the key is left alone.
void leave_upstream(UpstreamMap& upstreams, const UpstreamKey& key, std::uint64_t upstream_id);

} // namespace kx_datahub::detail
