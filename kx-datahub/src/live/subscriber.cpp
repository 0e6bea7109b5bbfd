// Live subscribers' queues and the scaling of live bars.

#include "kx_datahub/hub/subscriber.hpp"

#include <cmath>
#include <utility>

namespace kx_datahub {
namespace {

using kx_model::InternalMarketEvent;

// Puts market events into one subscriber's queue and scales live bars by a price and a volume
// factor. A chart queue takes the bare event, while a plan queue takes it wrapped with its
// catch-up flag and can also take gaps. The awaitable sends pass through one helper that flips the
// queue's answer, so their result is true when the event was not taken. The try variants return
// the queue's own status instead.
rt::Task<bool> gone_unless_sent(rt::Task<bool> send) {
    const bool sent = co_await std::move(send);
    co_return !sent;
}

// Stands in for a queue send that succeeded; once flipped by gone_unless_sent it reads as false,
// so a gap skipped for a chart does not look like a lost subscriber.
rt::Task<bool> no_send() {
    co_return true;
}

} // namespace

rt::Task<bool> Subscriber::send(InternalMarketEvent event, bool catch_up) const {
    if (const auto* chart = std::get_if<ChartQueue>(&queue_)) {
        return gone_unless_sent(chart->send(std::move(event)));
    }
    return gone_unless_sent(std::get<PlanQueue>(queue_).send(
        PlanMarketEvent{PlanMarketEvent::Event{std::move(event), catch_up}}));
}

rt::TrySend Subscriber::try_send(InternalMarketEvent event, bool catch_up) const {
    return try_send_from(event, catch_up);
}

// Takes the event by reference so that the caller still holds it after a failed try and can offer
// it again.
rt::TrySend Subscriber::try_send_from(InternalMarketEvent& event, bool catch_up) const {
    if (const auto* chart = std::get_if<ChartQueue>(&queue_)) {
        return chart->try_send_from(event);
    }
    PlanMarketEvent wrapped{PlanMarketEvent::Event{std::move(event), catch_up}};
    const rt::TrySend sent = std::get<PlanQueue>(queue_).try_send_from(wrapped);
    // Wrapping moved the event out of the caller's variable, so anything but Sent has to move it
    // back.
    if (sent != rt::TrySend::Sent) {
        event = std::move(std::get<PlanMarketEvent::Event>(wrapped.value).event);
    }
    return sent;
}

rt::Task<bool> Subscriber::send_gap(std::int64_t from, std::int64_t to) const {
    if (const auto* plan = std::get_if<PlanQueue>(&queue_)) {
        return gone_unless_sent(plan->send(PlanMarketEvent{PlanMarketEvent::Gap{from, to}}));
    }
    return gone_unless_sent(no_send());
}

bool hub::scales(double price_factor, double volume_factor) {
    // A NaN factor fails both tests, so it scales.
    return !(std::abs(price_factor - 1.0) < 1e-12 && std::abs(volume_factor - 1.0) < 1e-12);
}

InternalMarketEvent hub::scale_event_if_needed(InternalMarketEvent event, double price_factor,
                                               double volume_factor) {
    if (!scales(price_factor, volume_factor)) {
        return event;
    }
    // With factors 2.0 and 0.5, a bar closing at 10 on volume 100 becomes 20 on volume 50.
    const auto scale = [&](kx_model::Bar& bar) {
        bar.open *= price_factor;
        bar.high *= price_factor;
        bar.low *= price_factor;
        bar.close *= price_factor;
        bar.volume *= volume_factor;
    };
    if (auto* updated = std::get_if<InternalMarketEvent::BarUpdated>(&event.value)) {
        scale(updated->bar);
    } else if (auto* closed = std::get_if<InternalMarketEvent::BarClosed>(&event.value)) {
        scale(closed->bar);
    }
    return event;
}

} // namespace kx_datahub
