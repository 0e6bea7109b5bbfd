#pragma once

#include "kx_datahub/rt/park.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kx_datahub::rt {

namespace detail {
template <class T>
struct WatchState {
    explicit WatchState(T v) : value(std::move(v)) {}
    std::mutex mu;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::vector<WaiterPtr<Unit>> waiters;

    void wake_all(std::unique_lock<std::mutex>& lock) {
        std::vector<WaiterPtr<Unit>> ws;
        ws.swap(waiters);
        lock.unlock();
        for (auto& w : ws) {
            w->complete({}, Unit{});
        }
    }
};
} // namespace detail

template <class T>
class WatchReceiver;

// Holds the latest value; receivers see whether it changed since they last looked.
template <class T>
class WatchSender {
public:
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&&) noexcept = delete;
    ~WatchSender() {
        if (!s_) {
            return;
        }
        std::unique_lock lock(s_->mu);
        s_->closed = true;
        s_->wake_all(lock);
    }

    void send(T value) const {
        std::unique_lock lock(s_->mu);
        s_->value = std::move(value);
        ++s_->version;
        s_->wake_all(lock);
    }

    // Stores the value and wakes the receivers only when it differs from the held one; true
    // when it did.
    bool send_if_changed(T value) const {
        std::unique_lock lock(s_->mu);
        if (s_->value == value) {
            return false;
        }
        s_->value = std::move(value);
        ++s_->version;
        s_->wake_all(lock);
        return true;
    }

    T borrow() const {
        std::lock_guard lock(s_->mu);
        return s_->value;
    }

    WatchReceiver<T> subscribe() const;

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
class WatchReceiver {
public:
    T borrow() const {
        std::lock_guard lock(s_->mu);
        return s_->value;
    }
    T borrow_and_update() {
        std::lock_guard lock(s_->mu);
        seen_ = s_->version;
        return s_->value;
    }
    bool has_changed() const {
        std::lock_guard lock(s_->mu);
        return s_->version != seen_;
    }

    // True when a value newer than the last one seen is there (and marks it seen);
    // false once the sender is gone.
    Task<bool> changed() { return changed_impl(s_, &seen_); }

private:
    friend class WatchSender<T>;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
    using State = detail::WatchState<T>;
    WatchReceiver(std::shared_ptr<State> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}

    static Task<bool> changed_impl(std::shared_ptr<State> s, std::uint64_t* seen) {
        for (;;) {
            std::uint64_t mine = 0;
            {
                std::lock_guard lock(s->mu);
                if (s->version != *seen) {
                    *seen = s->version;
                    co_return true;
                }
                if (s->closed) {
                    co_return false;
                }
                mine = *seen;
            }
            auto op = detail::park<Unit>(
                s,
                [mine](State& st) -> std::optional<Unit> {
                    if (st.version != mine || st.closed) {
                        return Unit{};
                    }
                    return std::nullopt;
                },
                [](State& st, detail::WaiterPtr<Unit> w) { st.waiters.push_back(std::move(w)); },
                [](State& st, const detail::Waiter<Unit>* w) { return detail::erase_waiter(st.waiters, w); });
            co_await std::move(op);
        }
    }

    std::shared_ptr<State> s_;
    std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::lock_guard lock(s_->mu);
    return WatchReceiver<T>(s_, s_->version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

} // namespace kx_datahub::rt
