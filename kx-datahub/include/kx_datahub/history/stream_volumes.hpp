#pragma once

// Minute volumes of live bars repaired against the provider's five-minute bars on their way to
// one subscriber, with corrections for minutes the subscriber already holds.

#include "kx_datahub/hub/subscriber.hpp"
#include "kx_datahub/provider.hpp"
#include "kx_datahub/rt/executor.hpp"
#include "kx_model/market_event.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace kx_datahub {

class HistoryService;

// The volume state of one live subscription, used by its pump alone.
class StreamVolumes {
public:
    // Corrections older than this before the bucket reconciled last are forgotten (32 days).
    static constexpr std::int64_t correction_memory_ms = 2'764'800'000;

    // Repairs the event bar's minute volume when a bar closes or leaves a five-minute bucket,
    // sends a corrected bar for every other minute of that bucket whose repaired volume changed
    // from what was sent before, then sends the event itself; every bar scaled by the two
    // factors. Corrections travel with the catch-up flag set, the event with `catch_up`.
    // True as soon as the subscriber is gone. The StreamVolumes must outlive the task.
    rt::Task<bool> send(std::shared_ptr<HistoryService> hub, AdapterPtr adapter, Subscriber subscriber,
                        kx_model::InternalMarketEvent event, double price_factor, double volume_factor,
                        bool catch_up);

    // The newest bucket an event has been seen in.
    std::optional<std::int64_t> latest_bucket() const noexcept { return latest_bucket_; }
    // Minute time -> the repaired volume sent for it, for minutes whose repaired volume differs
    // from the stored one.
    const std::map<std::int64_t, double>& corrections() const noexcept { return corrections_; }

private:
    std::optional<std::int64_t> latest_bucket_;
    std::map<std::int64_t, double> corrections_;
};

} // namespace kx_datahub
