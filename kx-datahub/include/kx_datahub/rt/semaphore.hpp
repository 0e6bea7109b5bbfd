#pragma once

#include "kx_datahub/rt/park.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kx_datahub::rt {

// A counting semaphore with first-come, first-served waiters. Permits come back when the
// Permit that holds them is destroyed. A waiter cancelled before it got its permits takes
// none; one cancelled after the grant gives them back through the dropped Permit.
// Closing wakes every waiter with an empty Permit and makes later acquisitions answer one.
class Semaphore {
    struct State;

public:
    class Permit {
    public:
        Permit() = default;
        Permit(Permit&& o) noexcept : s_(std::move(o.s_)), n_(std::exchange(o.n_, 0)) {}
        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                release();
                s_ = std::move(o.s_);
                n_ = std::exchange(o.n_, 0);
            }
            return *this;
        }
        ~Permit() { release(); }

        explicit operator bool() const noexcept { return n_ > 0; }
        std::size_t count() const noexcept { return n_; }
        // Keeps the permits out of the semaphore for good.
        void forget() noexcept {
            s_.reset();
            n_ = 0;
        }

    private:
        friend class Semaphore;
        Permit(std::shared_ptr<State> s, std::size_t n) : s_(std::move(s)), n_(n) {}
        void release() {
            if (s_ && n_ > 0) {
                add(s_, n_);
            }
            s_.reset();
            n_ = 0;
        }
        std::shared_ptr<State> s_;
        std::size_t n_ = 0;
    };

    explicit Semaphore(std::size_t permits) : s_(std::make_shared<State>()) { s_->permits = permits; }
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Completes with `n` permits (n >= 1), or with an empty Permit once closed.
    Task<Permit> acquire(std::size_t n = 1) const { return acquire_impl(s_, n == 0 ? 1 : n); }

    std::optional<Permit> try_acquire(std::size_t n = 1) const {
        std::lock_guard lock(s_->mu);
        if (!s_->closed && s_->waiters.empty() && s_->permits >= n) {
            s_->permits -= n;
            return Permit(s_, n);
        }
        return std::nullopt;
    }

    void add_permits(std::size_t n) const { add(s_, n); }

    std::size_t available() const {
        std::lock_guard lock(s_->mu);
        return s_->permits;
    }

    std::size_t waiter_count() const {
        std::lock_guard lock(s_->mu);
        return s_->waiters.size();
    }

    void close() const {
        std::deque<Entry> ws;
        {
            std::lock_guard lock(s_->mu);
            s_->closed = true;
            ws.swap(s_->waiters);
        }
        for (auto& e : ws) {
            e.waiter->complete({}, Permit());
        }
    }

private:
    struct Entry {
        std::size_t n;
        detail::WaiterPtr<Permit> waiter;
    };
    struct State : std::enable_shared_from_this<State> {
        std::mutex mu;
        std::size_t permits = 0;
        bool closed = false;
        std::deque<Entry> waiters;
        // A removed head may have blocked waiters behind it that can now go.
        void after_cancel() { Semaphore::add(shared_from_this(), 0); }
    };

    static void add(const std::shared_ptr<State>& s, std::size_t n) {
        std::vector<Entry> grants;
        {
            std::lock_guard lock(s->mu);
            s->permits += n;
            while (!s->waiters.empty() && s->waiters.front().n <= s->permits) {
                s->permits -= s->waiters.front().n;
                grants.push_back(std::move(s->waiters.front()));
                s->waiters.pop_front();
            }
        }
        for (auto& g : grants) {
            g.waiter->complete({}, Permit(s, g.n));
        }
    }

    static Task<Permit> acquire_impl(std::shared_ptr<State> s, std::size_t n) {
        {
            std::lock_guard lock(s->mu);
            if (s->closed) {
                co_return Permit();
            }
            if (s->waiters.empty() && s->permits >= n) {
                s->permits -= n;
                co_return Permit(s, n);
            }
        }
        std::weak_ptr<State> weak = s;
        auto op = detail::park<Permit>(
            s,
            [n, weak](State& st) -> std::optional<Permit> {
                if (st.closed) {
                    return Permit();
                }
                if (st.waiters.empty() && st.permits >= n) {
                    st.permits -= n;
                    return Permit(weak.lock(), n);
                }
                return std::nullopt;
            },
            [n](State& st, detail::WaiterPtr<Permit> w) {
                st.waiters.push_back(Entry{n, std::move(w)});
            },
            [](State& st, const detail::Waiter<Permit>* w) {
                for (auto it = st.waiters.begin(); it != st.waiters.end(); ++it) {
                    if (it->waiter.get() == w) {
                        st.waiters.erase(it);
                        return true;
                    }
                }
                return false;
            });
        co_return co_await std::move(op);
    }

    std::shared_ptr<State> s_;
};

// Mutual exclusion between tasks; the guard may be held across co_await.
class AsyncMutex {
public:
    using Guard = Semaphore::Permit;

    AsyncMutex() : sem_(1) {}
    Task<Guard> lock() const { return sem_.acquire(1); }
    std::optional<Guard> try_lock() const { return sem_.try_acquire(1); }

private:
    Semaphore sem_;
};

} // namespace kx_datahub::rt
