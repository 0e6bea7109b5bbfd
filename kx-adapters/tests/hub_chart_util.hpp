#pragma once
// A chart subscriber of the hub in the adapters' through-the-hub tests: its queue is read by a
// task of its own until the queue closes, and the test looks at what arrived.

#include "kx_datahub/rt/channel.hpp"
#include "kx_datahub/rt/executor.hpp"
#include "kx_model/market_event.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace adapters_test {

struct ChartEvents {
    std::mutex mu;
    std::vector<kx_model::InternalMarketEvent> events;
    bool ended = false;

    std::vector<kx_model::InternalMarketEvent> seen() {
        std::lock_guard lock(mu);
        return events;
    }
    bool has_ended() {
        std::lock_guard lock(mu);
        return ended;
    }
};

inline kx_datahub::rt::Task<void> read_chart(kx_datahub::rt::Receiver<kx_model::InternalMarketEvent> rx,
                                             std::shared_ptr<ChartEvents> out) {
    for (;;) {
        auto next = rx.recv();
        auto e = co_await std::move(next);
        std::lock_guard lock(out->mu);
        if (!e) {
            out->ended = true;
            co_return;
        }
        out->events.push_back(std::move(*e));
    }
}

} // namespace adapters_test
