#pragma once

#include "kx_datahub/rt/park.hpp"
#include "kx_datahub/rt/select.hpp"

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
    std::size_t receivers = 0;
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

    // The receivers alive now.
    std::size_t receiver_count() const {
        std::lock_guard lock(s_->mu);
        return s_->receivers;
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
    WatchReceiver(const WatchReceiver& o) : s_(o.s_), seen_(o.seen_) { count(1); }
    WatchReceiver(WatchReceiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
    WatchReceiver& operator=(WatchReceiver o) noexcept {
        std::swap(s_, o.s_);
        std::swap(seen_, o.seen_);
        return *this;
    }
    ~WatchReceiver() { count(-1); }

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
    // True once the sender is gone.
    bool is_closed() const {
        std::lock_guard lock(s_->mu);
        return s_->closed;
    }

    // As a source of first_ready: ready when a value newer than the last one seen is there or
    // the sender is gone; nothing is marked seen. The receiver must stay in place meanwhile.
    WaitSource changes() {
        return detail::listed_source(s_,
                                     [this](const State& st) { return st.version != seen_ || st.closed; });
    }

    // True when a value newer than the last one seen is there (and marks it seen);
    // false once the sender is gone.
    Task<bool> changed() { return changed_impl(s_, &seen_); }

private:
    friend class WatchSender<T>;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);
    using State = detail::WatchState<T>;
    // Counts a new receiver; the caller holds no lock of the state.
    WatchReceiver(std::shared_ptr<State> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) { count(1); }
    struct Counted {};
    // A new receiver while the caller holds the state's lock.
    WatchReceiver(Counted, std::shared_ptr<State> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {
        ++s_->receivers;
    }

    void count(int delta) {
        if (!s_) {
            return;
        }
        std::lock_guard lock(s_->mu);
        if (delta > 0) {
            ++s_->receivers;
        } else {
            --s_->receivers;
        }
    }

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
    return WatchReceiver<T>(typename WatchReceiver<T>::Counted{}, s_, s_->version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

} // namespace kx_datahub::rt
