#pragma once

// A broadcast that also rings the wake-ups of its readers. A subscriber pump reads several
// inputs (its upstream, the hub's bus, its stop signal); instead of racing one wait per input
// for every event, it parks on a single wake-up that each input rings. The values, their order
// and the lag reports stay those of the broadcast underneath.

#include "kx_datahub/rt/broadcast.hpp"
#include "kx_datahub/rt/notify.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kx_datahub {

// A shared sending handle: copies send on the same channel, which closes for its receivers once
// every copy is gone.
template <class T>
class FanOut {
public:
    explicit FanOut(std::size_t capacity) : s_(std::make_shared<State>(capacity)) {}

    // Offers the value to every receiver, then rings every attached wake-up: the parked readers
    // are woken a batch at a time (detail::wake_claimed), not with one post each. The number of
    // receivers; 0 (the value dropped, nothing rung) when none is left.
    std::size_t send(T value) const {
        const std::size_t n = s_->sender->send(std::move(value));
        if (n != 0) {
            s_->ring();
        }
        return n;
    }

    rt::BroadcastReceiver<T> subscribe() const { return s_->sender->subscribe(); }
    std::size_t receiver_count() const { return s_->sender->receiver_count(); }

    // Rings `wake` after every later send, and once when the channel closes. Held weakly: a
    // wake-up nobody else holds any more is forgotten.
    void attach(const std::shared_ptr<rt::Notify>& wake) const {
        std::lock_guard lock(s_->mu);
        std::erase_if(s_->wakes, [](const std::weak_ptr<rt::Notify>& w) { return w.expired(); });
        s_->wakes.push_back(wake);
    }

private:
    struct State {
        explicit State(std::size_t capacity) : sender(rt::broadcast<T>(capacity).first) {}
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        ~State() {
            // Closed first, so that the readers woken below see the closure.
            sender.reset();
            ring();
        }

        // Claims the wake-ups in attach order and hands each full batch over as soon as it is
        // claimed: the workers resume the first readers while the rest are still being claimed,
        // instead of all of them waiting for the whole walk.
        void ring() {
            constexpr std::size_t batch = rt::detail::wake_batch_size;
            std::vector<rt::detail::WaiterPtr<rt::Unit>> woken;
            {
                std::lock_guard lock(mu);
                woken.reserve(std::min(batch, wakes.size()));
                for (const auto& weak : wakes) {
                    if (auto wake = weak.lock()) {
                        if (auto w = wake->claim_one()) {
                            woken.push_back(std::move(w));
                        }
                    }
                    if (woken.size() == batch) {
                        rt::detail::wake_claimed(std::exchange(woken, {}));
                        woken.reserve(batch);
                    }
                }
            }
            rt::detail::wake_claimed(std::move(woken));
        }

        std::optional<rt::BroadcastSender<T>> sender;
        std::mutex mu;
        std::vector<std::weak_ptr<rt::Notify>> wakes;
    };

    std::shared_ptr<State> s_;
};

} // namespace kx_datahub
