#pragma once

// The receiving end of one live subscription, and the scaling of live bars by a subscription's
// price and volume factors.

#include "kx_datahub/rt/channel.hpp"
#include "kx_datahub/rt/executor.hpp"
#include "kx_model/market_event.hpp"

#include <cstddef>
#include <cstdint>
#include <variant>

namespace kx_datahub {

// An element of the plan monitor's queue: a live event with its catch-up flag, or the news
// that the bars between two times were missed.
struct PlanMarketEvent {
    struct Event {
        kx_model::InternalMarketEvent event;
        bool catch_up = false;
        friend bool operator==(const Event&, const Event&) = default;
    };
    struct Gap {
        std::int64_t from = 0;
        std::int64_t to = 0;
        friend bool operator==(const Gap&, const Gap&) = default;
    };
    std::variant<Event, Gap> value;
    friend bool operator==(const PlanMarketEvent&, const PlanMarketEvent&) = default;
};

// The hub-side end of one live subscription: a chart's queue or the plan monitor's queue.
// Dropping it drops its sender; the receiver sees the queue end once every sender is gone.
class Subscriber {
public:
    using ChartQueue = rt::Sender<kx_model::InternalMarketEvent>;
    using PlanQueue = rt::Sender<PlanMarketEvent>;
    // The room of the queues, as their owners create them.
    static constexpr std::size_t chart_capacity = 256;
    static constexpr std::size_t plan_capacity = 512;

    explicit Subscriber(ChartQueue chart) : queue_(std::move(chart)) {}
    explicit Subscriber(PlanQueue plan) : queue_(std::move(plan)) {}

    // Waits for room and queues the event; the plan queue carries the catch-up flag with it.
    // True when the receiving side is gone and the event was dropped.
    rt::Task<bool> send(kx_model::InternalMarketEvent event, bool catch_up) const;
    // As send when the queue has room now; Full, and nothing sent, when it has none.
    rt::TrySend try_send(kx_model::InternalMarketEvent event, bool catch_up) const;
    // As try_send, but `event` is moved from only when it is queued.
    rt::TrySend try_send_from(kx_model::InternalMarketEvent& event, bool catch_up) const;
    // Waits for room and queues a gap notice (from, to) on the plan queue; a chart queue takes
    // none. True when the receiving side is gone.
    rt::Task<bool> send_gap(std::int64_t from, std::int64_t to) const;

private:
    std::variant<ChartQueue, PlanQueue> queue_;
};

namespace hub {

// Whether scale_event_if_needed changes an event's bar: false when both factors are within
// 1e-12 of 1.
bool scales(double price_factor, double volume_factor);

// The event with its bar's prices times `price_factor` and its volume times `volume_factor`;
// unchanged when both factors are within 1e-12 of 1 or the event carries no bar.
kx_model::InternalMarketEvent scale_event_if_needed(kx_model::InternalMarketEvent event, double price_factor,
                                                    double volume_factor);

} // namespace hub
} // namespace kx_datahub
