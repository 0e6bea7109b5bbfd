#pragma once

// The subscriber pump: one task per live subscription that turns the shared base-timeframe
// stream of its upstream into the subscriber's own timeframe.

#include "kx_datahub/hub/history_service.hpp"
#include "kx_datahub/hub/live_service.hpp"

#include <memory>
#include <optional>

namespace kx_datahub::detail {

// One subscriber counted on an upstream entry. Taken where the subscribe joins or opens the
// entry and handed to the pump, it leaves the upstream when released or dropped: by the pump
// at its end, or by a subscribe that ends (or is cancelled) before its pump starts.
class UpstreamLease {
public:
    UpstreamLease(std::shared_ptr<UpstreamMap> upstreams, UpstreamKey key, std::uint64_t upstream_id)
        : upstreams_(std::move(upstreams)), key_(std::move(key)), upstream_id_(upstream_id) {}
    UpstreamLease(UpstreamLease&& o) noexcept
        : upstreams_(std::move(o.upstreams_)), key_(std::move(o.key_)), upstream_id_(o.upstream_id_) {}
    UpstreamLease& operator=(UpstreamLease&&) = delete;
    UpstreamLease(const UpstreamLease&) = delete;
    UpstreamLease& operator=(const UpstreamLease&) = delete;
    ~UpstreamLease() { release(); }

    // One subscriber fewer, and the entry removed (stopping the feed) when it was the last one;
    // an entry opened later under the key is left alone. Once only.
    void release();

private:
    std::shared_ptr<UpstreamMap> upstreams_;
    UpstreamKey key_;
    std::uint64_t upstream_id_ = 0;
};

// What the subscribe operation hands the pump; fixed for the pump's life.
struct PumpInputs {
    Subscriber subscriber;
    bool chart = true;
    std::optional<kx_model::Bar> snapshot;
    kx_model::SymbolId symbol;
    kx_model::Timeframe requested;
    kx_model::Timeframe base;
    std::string cache_id;
    UpstreamLease lease;
    std::shared_ptr<kx_storage::BarsStore> store;
    // The services the pump asks, held weakly: a dropped hub ends the pump at their next use.
    std::weak_ptr<LiveService> live_service;
    std::weak_ptr<HistoryService> history_service;
    AdapterPtr adapter;
    rt::BroadcastReceiver<BusMessage> bus;
    rt::BroadcastReceiver<kx_model::InternalMarketEvent> upstream;
    rt::WatchSender<bool> live;
    rt::WatchSender<HubSubscription::Gap> gap;
    double price_factor = 1.0;
    double volume_factor = 1.0;
    rt::OneShotReceiver<rt::Unit> stop;
    std::shared_ptr<SharedNativeTail> native_tail;
    // Rung by the upstream's fan-out, the hub's bus (charts) and the stop: the one thing an idle
    // pump waits on.
    std::shared_ptr<rt::Notify> wake;
    std::uint64_t subscriber_id = 0;
    std::shared_ptr<const Clock> clock;
    LiveTiming timing;
};

rt::Task<void> run_pump(PumpInputs inputs);

} // namespace kx_datahub::detail
