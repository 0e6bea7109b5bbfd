#pragma once

// A broadcast that also rings the wake-ups of its readers. A subscriber pump reads several
// inputs (its upstream, the hub's bus, its stop signal); instead of racing one wait per input
// for every event, it parks on a single wake-up that each input rings. The values, their order
// and the lag reports stay those of the broadcast underneath.

#include "kx_datahub/rt/broadcast.hpp"
#include "kx_datahub/rt/notify.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <iterator>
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
        auto wakes = std::make_shared<Wakes>();
        if (s_->wakes) {
            wakes->reserve(s_->wakes->size() + 1);
            std::copy_if(s_->wakes->begin(), s_->wakes->end(), std::back_inserter(*wakes),
                         [](const std::weak_ptr<rt::Notify>& w) { return !w.expired(); });
        }
        wakes->push_back(wake);
        s_->wakes = std::move(wakes);
    }

private:
    using Wakes = std::vector<std::weak_ptr<rt::Notify>>;

    // One ring's wake-ups, in attach order, claimed a batch at a time by whoever asks next.
    class Claims final : public rt::detail::ClaimRound {
    public:
        explicit Claims(std::shared_ptr<const Wakes> wakes) : wakes_(std::move(wakes)) {}

        std::vector<rt::detail::WaiterPtr<rt::Unit>> take() override {
            constexpr std::size_t batch = rt::detail::wake_batch_size;
            std::vector<rt::detail::WaiterPtr<rt::Unit>> claimed;
            claimed.reserve(batch);
            while (claimed.empty()) {
                const std::size_t from = next_.fetch_add(batch, std::memory_order_relaxed);
                if (from >= wakes_->size()) {
                    break;
                }
                const std::size_t to = std::min(wakes_->size(), from + batch);
                for (std::size_t i = from; i < to; ++i) {
                    if (auto wake = (*wakes_)[i].lock()) {
                        if (auto w = wake->claim_one()) {
                            claimed.push_back(std::move(w));
                        }
                    }
                }
            }
            return claimed;
        }

        // Where the round's functions go; without it (a waiter with no executor of its own), spread
        // does nothing and the sender's two functions claim every batch between them.
        void hand_out_on(boost::asio::any_io_executor ex) { ex_ = std::move(ex); }

        void spread(const std::shared_ptr<rt::detail::ClaimRound>& self) override {
            if (ex_ && batches_left() > 0) {
                boost::asio::post(*ex_, rt::detail::WaiterBatch<rt::Unit>{{}, self});
            }
        }

        // How many batches are still to be claimed.
        std::size_t batches_left() const {
            const std::size_t from = next_.load(std::memory_order_relaxed);
            const std::size_t n = wakes_->size();
            constexpr std::size_t batch = rt::detail::wake_batch_size;
            return from >= n ? 0 : (n - from + batch - 1) / batch;
        }

    private:
        std::shared_ptr<const Wakes> wakes_;
        std::atomic<std::size_t> next_{0};
        std::optional<boost::asio::any_io_executor> ex_;
    };

    struct State {
        explicit State(std::size_t capacity) : sender(rt::broadcast<T>(capacity).first) {}
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        ~State() {
            // Closed first, so that the readers woken below see the closure.
            sender.reset();
            ring();
        }

        // Claims the first batch of wake-ups here and hands it over, with the claims of the other
        // batches: each worker that picks up one of the round's functions claims and wakes batches
        // until none is left, and each function hands out the next one as it starts. The walk over
        // a thousand wake-ups (a weak handle and a lock each) is then spread over the workers,
        // instead of holding up the last readers, and the sender hands out two functions, not one
        // per batch: a sender whose thread is held up after waking a worker (the woken thread may
        // take its processor) holds up no batch.
        void ring() {
            std::shared_ptr<const Wakes> all;
            {
                std::lock_guard lock(mu);
                all = wakes;
            }
            if (!all) {
                return;
            }
            auto claims = std::make_shared<Claims>(std::move(all));
            std::vector<rt::detail::WaiterPtr<rt::Unit>> first = claims->take();
            if (first.empty() || claims->batches_left() == 0) {
                rt::detail::wake_claimed(std::move(first));
                return;
            }
            // The first waiter is claimed, not yet handed over: its executor is there until its own
            // batch leaves, last.
            rt::detail::Waiter<rt::Unit>& anchor = *first.front();
            if (auto ex = anchor.batch_executor()) {
                claims->hand_out_on(std::move(*ex));
            }
            anchor.post_batch(rt::detail::WaiterBatch<rt::Unit>{{}, claims});
            anchor.post_batch(rt::detail::WaiterBatch<rt::Unit>{std::move(first), claims});
        }

        std::optional<rt::BroadcastSender<T>> sender;
        std::mutex mu;
        // Replaced, never changed, by attach: a ring claims from the list it found.
        std::shared_ptr<const Wakes> wakes;
    };

    std::shared_ptr<State> s_;
};

} // namespace kx_datahub
