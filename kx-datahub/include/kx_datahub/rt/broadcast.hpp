#pragma once

#include "kx_datahub/rt/park.hpp"
#include "kx_datahub/rt/select.hpp"

#include <tl/expected.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace kx_datahub::rt {

struct BroadcastError {
    enum class Kind { Lagged, Closed };
    Kind kind = Kind::Closed;
    std::uint64_t skipped = 0; // values this receiver missed (Lagged)

    friend bool operator==(const BroadcastError&, const BroadcastError&) = default;
};

namespace detail {
template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : ring(cap) {}
    // Held shared by a receiver taking a value (which only reads the ring), so that the many
    // receivers of one value do not queue behind each other; held alone by everything else.
    std::shared_mutex mu;
    std::vector<std::optional<T>> ring;
    std::uint64_t head = 0; // sequence number of the next value
    std::size_t senders = 1;
    std::size_t receivers = 0;
    std::vector<WaiterPtr<Unit>> waiters;
    // Copies of `head` and of `senders == 0`, written under the lock with each change, so that a
    // receiver with nothing new to take finds that out without the lock that every sender and
    // every other receiver takes.
    std::atomic<std::uint64_t> published_head{0};
    std::atomic<bool> closed{false};

    // True when a receiver whose next value is `next` would find nothing: no value, lag or
    // closure. A lag needs a value past `next`, so a receiver that has seen everything sent
    // cannot have one.
    bool nothing_new(std::uint64_t next) const {
        return next >= published_head.load(std::memory_order_acquire) &&
               !closed.load(std::memory_order_acquire);
    }

    std::uint64_t oldest() const { return head > ring.size() ? head - ring.size() : 0; }
    // Wakes every parked receiver with one post, so that a send to many parked receivers costs
    // the sender about what a send to one does. A receiver that is not parked takes the value
    // when it next asks, without any wake-up.
    void wake_all(std::unique_lock<std::shared_mutex>& lock) {
        if (waiters.empty()) {
            return;
        }
        std::vector<WaiterPtr<Unit>> ws;
        ws.swap(waiters);
        claim_waiters(ws);
        lock.unlock();
        wake_claimed(std::move(ws));
    }
};
} // namespace detail

template <class T>
class BroadcastReceiver;

// Many-to-many channel: every receiver sees every value sent after it subscribed, unless
// it falls more than `capacity` values behind, when it learns how many it missed.
template <class T>
class BroadcastSender {
public:
    BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
        std::lock_guard lock(s_->mu);
        ++s_->senders;
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(const BroadcastSender&) = delete;
    ~BroadcastSender() {
        if (!s_) {
            return;
        }
        std::unique_lock lock(s_->mu);
        if (--s_->senders == 0) {
            s_->closed.store(true, std::memory_order_release);
            s_->wake_all(lock);
        }
    }

    // The number of receivers the value was offered to; 0 (the value dropped) when none.
    std::size_t send(T value) const {
        std::unique_lock lock(s_->mu);
        if (s_->receivers == 0) {
            return 0;
        }
        s_->ring[s_->head % s_->ring.size()].emplace(std::move(value));
        ++s_->head;
        s_->published_head.store(s_->head, std::memory_order_release);
        std::size_t n = s_->receivers;
        s_->wake_all(lock);
        return n;
    }

    BroadcastReceiver<T> subscribe() const;

    std::size_t receiver_count() const {
        std::lock_guard lock(s_->mu);
        return s_->receivers;
    }

private:
    template <class U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::BroadcastState<T>> s_;
};

template <class T>
class BroadcastReceiver {
public:
    using Result = tl::expected<T, BroadcastError>;

    BroadcastReceiver(const BroadcastReceiver& o) : s_(o.s_), next_(o.next_) {
        std::lock_guard lock(s_->mu);
        ++s_->receivers;
    }
    BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() {
        if (!s_) {
            return;
        }
        std::lock_guard lock(s_->mu);
        --s_->receivers;
    }

    // The next value, Lagged(n) after missing n values (the receiver then continues with
    // the oldest one kept), or Closed once every sender is gone and all values were seen.
    // The receiver must stay in place while a recv is pending.
    Task<Result> recv() { return recv_impl(s_, &next_); }

    // Completes once recv would not wait (a value, a lag or the closure is there); takes
    // nothing, so it may be raced and cancelled without losing a value.
    Task<void> ready() { return ready_impl(s_, next_); }

    // As a source of first_ready: ready when recv would not wait; takes nothing. The receiver
    // must stay in place meanwhile.
    WaitSource arrivals() {
        return detail::listed_source(s_,
                                     [this](const State& st) { return next_ < st.head || st.senders == 0; });
    }

    // As recv, but none instead of waiting.
    std::optional<Result> try_recv() {
        if (s_->nothing_new(next_)) {
            return std::nullopt;
        }
        std::shared_lock lock(s_->mu);
        return take(*s_, next_);
    }

private:
    friend class BroadcastSender<T>;
    template <class U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t capacity);
    using State = detail::BroadcastState<T>;
    BroadcastReceiver(std::shared_ptr<State> s, std::uint64_t next) : s_(std::move(s)), next_(next) {}

    static std::optional<Result> take(const State& st, std::uint64_t& next) {
        std::uint64_t oldest = st.oldest();
        if (next < oldest) {
            std::uint64_t skipped = oldest - next;
            next = oldest;
            return Result(tl::unexpect, BroadcastError{BroadcastError::Kind::Lagged, skipped});
        }
        if (next < st.head) {
            Result r(*st.ring[next % st.ring.size()]);
            ++next;
            return r;
        }
        if (st.senders == 0) {
            return Result(tl::unexpect, BroadcastError{BroadcastError::Kind::Closed, 0});
        }
        return std::nullopt;
    }

    static Task<Result> recv_impl(std::shared_ptr<State> s, std::uint64_t* next) {
        for (;;) {
            std::uint64_t mine = 0;
            {
                std::shared_lock lock(s->mu);
                if (auto r = take(*s, *next)) {
                    co_return std::move(*r);
                }
                mine = *next;
            }
            auto op = detail::park<Unit>(
                s,
                [mine](State& st) -> std::optional<Unit> {
                    if (mine < st.head || st.senders == 0) {
                        return Unit{};
                    }
                    return std::nullopt;
                },
                [](State& st, detail::WaiterPtr<Unit> w) { st.waiters.push_back(std::move(w)); },
                [](State& st, const detail::Waiter<Unit>* w) { return detail::erase_waiter(st.waiters, w); });
            co_await std::move(op);
        }
    }

    static Task<void> ready_impl(std::shared_ptr<State> s, std::uint64_t mine) {
        {
            std::lock_guard lock(s->mu);
            if (mine < s->head || s->senders == 0) {
                co_return;
            }
        }
        auto op = detail::park<Unit>(
            s,
            [mine](State& st) -> std::optional<Unit> {
                if (mine < st.head || st.senders == 0) {
                    return Unit{};
                }
                return std::nullopt;
            },
            [](State& st, detail::WaiterPtr<Unit> w) { st.waiters.push_back(std::move(w)); },
            [](State& st, const detail::Waiter<Unit>* w) { return detail::erase_waiter(st.waiters, w); });
        co_await std::move(op);
    }

    std::shared_ptr<State> s_;
    std::uint64_t next_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
    std::lock_guard lock(s_->mu);
    ++s_->receivers;
    return BroadcastReceiver<T>(s_, s_->head);
}

// A broadcast channel keeping the last `capacity` values (at least 1).
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
    auto s = std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity);
    s->receivers = 1;
    return {BroadcastSender<T>(s), BroadcastReceiver<T>(s, 0)};
}

} // namespace kx_datahub::rt
