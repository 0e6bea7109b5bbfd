#pragma once

#include "kx_datahub/rt/park.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kx_datahub::rt {

// A value set once by the first task that asks for it. Tasks asking meanwhile wait; when
// the initialising task fails or is cancelled, one of the waiters takes over and runs
// its own initialiser.
template <class T>
class OnceCell {
public:
    OnceCell() : s_(std::make_shared<State>()) {}
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    std::optional<T> get() const {
        std::lock_guard lock(s_->mu);
        return s_->value;
    }

    // `init` is a callable returning Task<T>.
    template <class F>
    Task<T> get_or_init(F init) const {
        return run(s_, std::move(init));
    }

private:
    struct State {
        std::mutex mu;
        std::optional<T> value;
        bool running = false;
        std::vector<detail::WaiterPtr<Unit>> waiters;

        void wake_all(std::unique_lock<std::mutex>& lock) {
            std::vector<detail::WaiterPtr<Unit>> ws;
            ws.swap(waiters);
            lock.unlock();
            for (auto& w : ws) {
                w->complete({}, Unit{});
            }
        }
    };

    // Gives the turn back when the initialiser ends without a value.
    struct Turn {
        std::shared_ptr<State> s;
        bool done = false;
        ~Turn() {
            if (done) {
                return;
            }
            std::unique_lock lock(s->mu);
            s->running = false;
            s->wake_all(lock);
        }
    };

    template <class F>
    static Task<T> run(std::shared_ptr<State> s, F init) {
        for (;;) {
            bool mine = false;
            {
                std::lock_guard lock(s->mu);
                if (s->value) {
                    co_return *s->value;
                }
                if (!s->running) {
                    s->running = true;
                    mine = true;
                }
            }
            if (mine) {
                break;
            }
            auto op = detail::park<Unit>(
                s,
                [](State& st) -> std::optional<Unit> {
                    if (st.value || !st.running) {
                        return Unit{};
                    }
                    return std::nullopt;
                },
                [](State& st, detail::WaiterPtr<Unit> w) { st.waiters.push_back(std::move(w)); },
                [](State& st, const detail::Waiter<Unit>* w) { return detail::erase_waiter(st.waiters, w); });
            co_await std::move(op);
        }
        Turn turn{s};
        T v = co_await init();
        {
            std::unique_lock lock(s->mu);
            s->value = v;
            s->running = false;
            turn.done = true;
            s->wake_all(lock);
        }
        co_return v;
    }

    std::shared_ptr<State> s_;
};

} // namespace kx_datahub::rt
