#pragma once

#include "kx_datahub/rt/park.hpp"

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace kx_datahub::rt {

// Wakes tasks. notify_one wakes the longest waiting task, or stores one permit for the
// next waiter when nobody waits; notify_waiters wakes every current waiter and stores
// nothing.
class Notify {
public:
    Notify() : s_(std::make_shared<State>()) {}
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    Task<void> notified() const { return wait(s_); }

    void notify_one() { s_->wake_one(); }

    // notify_one for a caller that wakes many tasks at once: the longest waiting task's wake-up,
    // claimed, for the caller to hand over with detail::wake_claimed; none when nobody waits,
    // and the permit is then stored.
    detail::WaiterPtr<Unit> claim_one() {
        std::lock_guard lock(s_->mu);
        while (!s_->waiters.empty()) {
            detail::WaiterPtr<Unit> w = std::move(s_->waiters.front());
            s_->waiters.pop_front();
            if (w->claim()) {
                return w;
            }
        }
        s_->permit = true;
        return nullptr;
    }

    void notify_waiters() {
        std::deque<detail::WaiterPtr<Unit>> ws;
        {
            std::lock_guard lock(s_->mu);
            ws.swap(s_->waiters);
        }
        for (auto& w : ws) {
            w->complete({}, Unit{});
        }
    }

    std::size_t waiter_count() const {
        std::lock_guard lock(s_->mu);
        return s_->waiters.size();
    }

private:
    struct State {
        std::mutex mu;
        bool permit = false;
        std::deque<detail::WaiterPtr<Unit>> waiters;

        void wake_one() {
            detail::WaiterPtr<Unit> w;
            {
                std::lock_guard lock(mu);
                if (waiters.empty()) {
                    permit = true;
                    return;
                }
                w = std::move(waiters.front());
                waiters.pop_front();
            }
            w->complete({}, Unit{});
        }
        // A woken waiter was cancelled before it saw the wake: the wake goes to the next
        // waiter, or stays as the permit.
        void after_withdraw() { wake_one(); }
    };

    static Task<void> wait(std::shared_ptr<State> s) {
        auto op = detail::park<Unit>(
            s,
            [](State& st) -> std::optional<Unit> {
                if (st.permit) {
                    st.permit = false;
                    return Unit{};
                }
                return std::nullopt;
            },
            [](State& st, detail::WaiterPtr<Unit> w) { st.waiters.push_back(std::move(w)); },
            [](State& st, const detail::Waiter<Unit>* w) { return detail::erase_waiter(st.waiters, w); });
        co_await std::move(op);
    }

    std::shared_ptr<State> s_;
};

} // namespace kx_datahub::rt
