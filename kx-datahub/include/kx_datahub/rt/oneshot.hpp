/*
 * Passes a single value between two handles that share one mutex-guarded state through a
 * shared_ptr. Sending stores the value and marks the sender gone in one locked step, then wakes
 * the parked receive after unlocking; dropping an unsent sender does the same without a value. The
 * wake-up carries no data: a woken receive locks again and takes whatever the state holds, so an
 * empty slot with the sender gone means closed. Dropping the receiver discards an unread value and
 * makes a later send fail.
 */
#pragma once

#include "kx_datahub/rt/park.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kx_datahub::rt {

namespace detail {
template <class T>
struct OneShotState {
    std::mutex mu;
    std::optional<T> value;
    // Whether `value` holds one, written under the lock with every change of `value`: a receiver
    // that polls before the value came finds nothing without taking the lock.
    std::atomic<bool> has_value{false};
    bool sender_alive = true;
    bool receiver_alive = true;
    // Room for one parked receive: a second one waiting at the same time would replace the first.
    WaiterPtr<Unit> waiter;

    static void wake(WaiterPtr<Unit> w) {
        if (w) {
            w->complete({}, Unit{});
        }
    }
};
} // namespace detail

template <class T>
class OneShotReceiver;

// Sends one value to one receiver. Dropping the sender without sending closes the channel.
template <class T>
class OneShotSender {
public:
    OneShotSender() = default;
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& o) noexcept {
        if (this != &o) {
            // Ends the old channel first, so its receiver is woken instead of waiting on. The self
            // check matters because drop() empties `s_`.
            drop();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~OneShotSender() { drop(); }

    // Delivers the value; false (and the value is dropped) when the receiver is gone.
    bool send(T value) {
        // Emptying `s_` makes a second send return false and the destructor's drop() a no-op.
        // Declared before the lock, `s` also keeps the mutex alive until it is unlocked.
        auto s = std::move(s_);
        if (!s) {
            return false;
        }
        detail::WaiterPtr<Unit> w;
        {
            std::lock_guard lock(s->mu);
            s->sender_alive = false;
            if (!s->receiver_alive) {
                return false;
            }
            s->value.emplace(std::move(value));
            s->has_value.store(true, std::memory_order_release);
            w = std::move(s->waiter);
        }
        // Runs unlocked, as Waiter::complete requires.
        detail::OneShotState<T>::wake(std::move(w));
        return true;
    }

    // The receiver is gone (or this sender already sent).
    bool is_closed() const {
        if (!s_) {
            return true;
        }
        std::lock_guard lock(s_->mu);
        return !s_->receiver_alive;
    }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}

    void drop() {
        auto s = std::move(s_);
        if (!s) {
            return;
        }
        detail::WaiterPtr<Unit> w;
        {
            std::lock_guard lock(s->mu);
            s->sender_alive = false;
            w = std::move(s->waiter);
        }
        detail::OneShotState<T>::wake(std::move(w));
    }

    std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
public:
    OneShotReceiver() = default;
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
        if (this != &o) {
            drop();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~OneShotReceiver() { drop(); }

    // The value, or none once the sender is gone without sending. A cancelled wait leaves
    // a value that arrives later in place for the next call.
    Task<std::optional<T>> recv() const { return recv_impl(s_); }

    std::optional<T> try_recv() const {
        // None here means either not sent yet or closed; the two are not told apart.
        if (!s_ || !s_->has_value.load(std::memory_order_acquire)) {
            return std::nullopt;
        }
        std::lock_guard lock(s_->mu);
        return take(*s_);
    }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
    using State = detail::OneShotState<T>;

    static std::optional<T> take(State& st) {
        std::optional<T> v = std::move(st.value);
        // A moved-from optional still counts as holding a value, so without the reset the next
        // receive would return the emptied one.
        st.value.reset();
        st.has_value.store(false, std::memory_order_relaxed);
        return v;
    }

    static Task<std::optional<T>> recv_impl(std::shared_ptr<State> s) {
        if (!s) {
            co_return std::nullopt;
        }
        // At most two passes: a wake-up comes only after `sender_alive` is cleared. After send(7)
        // the second pass returns 7, or none if try_recv took it first.
        for (;;) {
            {
                std::lock_guard lock(s->mu);
                if (s->value || !s->sender_alive) {
                    co_return take(*s);
                }
            }
            auto op = detail::park<Unit>(
                s,
                [](State& st) -> std::optional<Unit> {
                    // Checked again under park's lock, since a send may have come after the check
                    // above released it; that send found no waiter to wake.
                    if (st.value || !st.sender_alive) {
                        return Unit{};
                    }
                    return std::nullopt;
                },
                [](State& st, detail::WaiterPtr<Unit> w) { st.waiter = std::move(w); },
                [](State& st, const detail::Waiter<Unit>* w) {
                    if (st.waiter.get() == w) {
                        st.waiter.reset();
                        return true;
                    }
                    // The sender already took the waiter, so the cancellation tries to withdraw
                    // the wake-up instead; the value stays in the state.
                    return false;
                });
            co_await std::move(op);
        }
    }

    void drop() {
        auto s = std::move(s_);
        if (!s) {
            return;
        }
        std::lock_guard lock(s->mu);
        s->receiver_alive = false;
        s->value.reset();
        s->has_value.store(false, std::memory_order_relaxed);
    }

    std::shared_ptr<State> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
    auto s = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

} // namespace kx_datahub::rt
