#pragma once

#include "kx_datahub/rt/park.hpp"
#include "kx_datahub/rt/select.hpp"
#include "kx_datahub/rt/semaphore.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kx_datahub::rt {

namespace detail {
template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : slots(cap) {}
    std::mutex mu;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
    WaiterPtr<Unit> recv_waiter;
    Semaphore slots; // one permit per free place in the queue

    void wake_receiver(std::unique_lock<std::mutex>& lock) {
        auto w = std::move(recv_waiter);
        lock.unlock();
        if (w) {
            w->complete({}, Unit{});
        }
    }
};
} // namespace detail

enum class TrySend { Sent, Full, Closed };

template <class T>
class Receiver;

// The sending side of a bounded many-to-one channel. Copies are further senders; the
// channel closes for the receiver when the last sender goes.
template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : s_(o.s_) {
        if (s_) {
            std::lock_guard lock(s_->mu);
            ++s_->senders;
        }
    }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { drop(); }

    // Waits for room; false when the receiver is gone (the value is dropped). A send
    // cancelled while it waits for room leaves the channel as it was.
    Task<bool> send(T value) const { return send_impl(s_, std::move(value)); }

    TrySend try_send(T value) const { return try_send_from(value); }

    // As try_send, but `value` is moved from only when it is queued: when Full or Closed it is
    // left as it was, for the caller to send another way.
    TrySend try_send_from(T& value) const {
        if (!s_) {
            return TrySend::Closed;
        }
        // One hold of the lock for the check, the place and the push: the receiver's close takes
        // the same lock before it closes the places, so none is taken for a closed queue.
        std::unique_lock lock(s_->mu);
        if (!s_->receiver_alive) {
            return TrySend::Closed;
        }
        auto permit = s_->slots.try_acquire(1);
        if (!permit) {
            return TrySend::Full;
        }
        queue(*s_, lock, std::move(value), *permit);
        return TrySend::Sent;
    }

    bool is_closed() const {
        if (!s_) {
            return true;
        }
        std::lock_guard lock(s_->mu);
        return !s_->receiver_alive;
    }

private:
    using State = detail::ChannelState<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}

    // Queues `value` in the place `permit` holds, under the held lock of `s`, and wakes the
    // receiver.
    static void queue(State& s, std::unique_lock<std::mutex>& lock, T&& value, Semaphore::Permit& permit) {
        s.queue.push_back(std::move(value));
        permit.forget();
        s.wake_receiver(lock);
    }

    static bool push(const std::shared_ptr<State>& s, T&& value, Semaphore::Permit permit) {
        std::unique_lock lock(s->mu);
        if (!s->receiver_alive) {
            return false;
        }
        queue(*s, lock, std::move(value), permit);
        return true;
    }

    static Task<bool> send_impl(std::shared_ptr<State> s, T value) {
        if (!s) {
            co_return false;
        }
        Semaphore::Permit permit = co_await s->slots.acquire(1);
        if (!permit) {
            co_return false;
        }
        co_return push(s, std::move(value), std::move(permit));
    }

    void drop() {
        auto s = std::move(s_);
        if (!s) {
            return;
        }
        std::unique_lock lock(s->mu);
        if (--s->senders == 0) {
            s->wake_receiver(lock);
        }
    }

    std::shared_ptr<State> s_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            drop();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Receiver() { drop(); }

    // The next value; none once every sender is gone and the queue is empty. A cancelled
    // wait takes nothing out of the queue.
    Task<std::optional<T>> recv() const { return recv_impl(s_); }

    std::optional<T> try_recv() const {
        if (!s_) {
            return std::nullopt;
        }
        return take(s_);
    }

    // As a source of first_ready: ready when a value is queued or every sender is gone (try_recv
    // then tells which); takes nothing. Only one wait of the receiver at a time.
    WaitSource arrivals() const {
        return WaitSource{[s = s_](const detail::WaiterPtr<Unit>& w) {
                              std::lock_guard lock(s->mu);
                              if (!s->queue.empty() || s->senders == 0) {
                                  return true;
                              }
                              if (w) {
                                  s->recv_waiter = w;
                              }
                              return false;
                          },
                          [s = s_](const detail::Waiter<Unit>* w) {
                              std::lock_guard lock(s->mu);
                              if (s->recv_waiter.get() == w) {
                                  s->recv_waiter.reset();
                              }
                          }};
    }

    // Refuses further sends; values already queued can still be received.
    void close() const {
        if (!s_) {
            return;
        }
        {
            std::lock_guard lock(s_->mu);
            s_->receiver_alive = false;
        }
        s_->slots.close();
    }

private:
    using State = detail::ChannelState<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}

    // The next value, or none when the queue is empty; `ended` tells, in the same hold of the
    // lock, whether every sender is gone.
    static std::optional<T> take(const std::shared_ptr<State>& s, bool* ended = nullptr) {
        std::optional<T> v;
        {
            std::lock_guard lock(s->mu);
            if (s->queue.empty()) {
                if (ended) {
                    *ended = s->senders == 0;
                }
                return std::nullopt;
            }
            v.emplace(std::move(s->queue.front()));
            s->queue.pop_front();
        }
        s->slots.add_permits(1);
        return v;
    }

    static Task<std::optional<T>> recv_impl(std::shared_ptr<State> s) {
        if (!s) {
            co_return std::nullopt;
        }
        for (;;) {
            bool ended = false;
            if (auto v = take(s, &ended)) {
                co_return v;
            }
            if (ended) {
                co_return std::nullopt;
            }
            auto op = detail::park<Unit>(
                s,
                [](State& st) -> std::optional<Unit> {
                    if (!st.queue.empty() || st.senders == 0) {
                        return Unit{};
                    }
                    return std::nullopt;
                },
                [](State& st, detail::WaiterPtr<Unit> w) { st.recv_waiter = std::move(w); },
                [](State& st, const detail::Waiter<Unit>* w) {
                    if (st.recv_waiter.get() == w) {
                        st.recv_waiter.reset();
                        return true;
                    }
                    return false;
                });
            co_await std::move(op);
        }
    }

    void drop() {
        if (!s_) {
            return;
        }
        close();
        {
            std::lock_guard lock(s_->mu);
            s_->queue.clear();
        }
        s_.reset();
    }

    std::shared_ptr<State> s_;
};

// A bounded channel holding at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto s = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(s), Receiver<T>(s)};
}

} // namespace kx_datahub::rt
