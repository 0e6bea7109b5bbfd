#pragma once

// The async runtime: an I/O context run by at least two worker threads, and a separate
// pool for blocking calls. Tasks are coroutines on rt::Executor.

#include "kx_datahub/rt/executor.hpp"
#include "kx_datahub/rt/park.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <tl/expected.hpp>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kx_datahub::rt {

struct RuntimeOptions {
    unsigned workers = 0;          // 0: the hardware's thread count; never fewer than 2
    unsigned blocking_threads = 0; // 0: 4
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // An executor of the worker threads, at the default priority.
    Executor executor() const;
    unsigned worker_count() const;
    // Stops the workers and the blocking pool and waits for their threads. Idempotent.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

namespace detail {
// The blocking pool of the runtime that owns `ex`'s I/O context.
boost::asio::any_io_executor blocking_executor(const Executor& ex);
// An executor for a new task on `ex`'s workers: its own strand, so that the task's
// completions and its cancellation never run at the same time, at the default priority.
Executor new_task_executor(const Executor& ex);

template <class T>
struct JoinState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, Unit, T>> value;
    std::vector<std::shared_ptr<Waiter<Unit>>> waiters;
    boost::asio::cancellation_signal signal;
    Executor ex;

    void finish(std::exception_ptr e) {
        std::vector<std::shared_ptr<Waiter<Unit>>> ws;
        {
            std::lock_guard lock(mu);
            error = std::move(e);
            done = true;
            ws.swap(waiters);
        }
        cv.notify_all();
        for (auto& w : ws) {
            w->complete({}, Unit{});
        }
    }
};
} // namespace detail

// The handle of a spawned task. Dropping it leaves the task running.
template <class T>
class JoinHandle {
public:
    using State = detail::JoinState<T>;
    explicit JoinHandle(std::shared_ptr<State> s) : s_(std::move(s)) {}

    // The task's result; rethrows what the task threw (operation_aborted after abort()).
    Task<T> join() const { return join_impl(s_); }

    // Blocks the calling thread (never a worker) until the task ends.
    T wait() const {
        std::unique_lock lock(s_->mu);
        s_->cv.wait(lock, [&] { return s_->done; });
        return result(*s_);
    }

    bool is_finished() const {
        std::lock_guard lock(s_->mu);
        return s_->done;
    }

    // Cancels the task at its next wait.
    void abort() const {
        auto s = s_;
        boost::asio::post(s->ex.inner(), [s] { s->signal.emit(boost::asio::cancellation_type::terminal); });
    }

private:
    static T result(State& st) {
        if (st.error) {
            std::rethrow_exception(st.error);
        }
        if constexpr (!std::is_void_v<T>) {
            if constexpr (std::is_copy_constructible_v<T>) {
                return *st.value;
            } else {
                return std::move(*st.value);
            }
        }
    }

    static Task<T> join_impl(std::shared_ptr<State> s) {
        auto op = detail::park<Unit>(
            s,
            [](State& st) -> std::optional<Unit> {
                return st.done ? std::optional<Unit>(Unit{}) : std::nullopt;
            },
            [](State& st, detail::WaiterPtr<Unit> w) { st.waiters.push_back(std::move(w)); },
            [](State& st, const detail::Waiter<Unit>* w) { return detail::erase_waiter(st.waiters, w); });
        co_await std::move(op);
        std::lock_guard lock(s->mu);
        co_return result(*s);
    }

    std::shared_ptr<State> s_;
};

// Starts `task` on the worker threads at the default priority (a new task never inherits
// the priority of the task that spawned it).
template <class T>
JoinHandle<T> spawn(const Executor& ex, Task<T> task) {
    auto s = std::make_shared<detail::JoinState<T>>();
    s->ex = detail::new_task_executor(ex);
    auto slot = s->signal.slot();
    // The task stores its own value, so the completion carries only the exception.
    auto body = [](std::shared_ptr<detail::JoinState<T>> st, Task<T> t) -> Task<void> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            st->value.emplace();
        } else {
            st->value.emplace(co_await std::move(t));
        }
    };
    boost::asio::co_spawn(
        s->ex, body(s, std::move(task)),
        boost::asio::bind_cancellation_slot(slot, [s](std::exception_ptr e) { s->finish(std::move(e)); }));
    return JoinHandle<T>(std::move(s));
}

template <class T>
JoinHandle<T> spawn(const Runtime& rt, Task<T> task) {
    return spawn(rt.executor(), std::move(task));
}

// Starts `task` with nobody waiting for it, at the default priority. What it throws is
// dropped.
void spawn_detached(const Executor& ex, Task<void> task);
inline void spawn_detached(const Runtime& rt, Task<void> task) {
    spawn_detached(rt.executor(), std::move(task));
}

// Runs `task` inside a priority scope: everything it awaits sees `p` as its priority.
template <class T>
Task<T> with_priority(RequestPriority p, Task<T> task) {
    Executor outer = co_await boost::asio::this_coro::executor;
    // Most temporaries inside a co_await operand are fine with GCC 12.2: checked under ASan,
    // they are destroyed exactly once when the awaited task completes, throws, or is abandoned
    // with its frame. What GCC 12.2 does destroy twice are the temporaries (or the object result)
    // of a co_await inside a conditional operator, of two identical co_await expressions that
    // are the unbraced arms of one if/else, and a lambda with captures written inside the operand
    // (`co_await spawn_blocking([store] {...})` releases the captured pointer twice). So: never
    // co_await inside `?:`, brace the arms of an if/else that co_await, and make a task from a
    // capturing lambda first, then co_await it.
    // Already in a scope of that priority (a budgeted call inside a background pass): awaited
    // in place, without the two hops onto and back from another executor.
    if (outer.priority() == p) {
        co_return co_await std::move(task);
    }
    Executor inner = outer.with_priority(p);
    if constexpr (std::is_void_v<T>) {
        auto op = boost::asio::co_spawn(inner, std::move(task), use_task);
        co_await std::move(op);
    } else {
        std::optional<T> out;
        auto body = [](std::optional<T>* o, Task<T> t) -> Task<void> { o->emplace(co_await std::move(t)); };
        auto op = boost::asio::co_spawn(inner, body(&out, std::move(task)), use_task);
        co_await std::move(op);
        co_return std::move(*out);
    }
}

// Blocks the calling thread (never a worker) until `task` ends; for main() and tests.
template <class T>
T block_on(const Runtime& rt, Task<T> task) {
    return spawn(rt, std::move(task)).wait();
}

template <class R>
using BlockingResult = tl::expected<R, std::string>;

namespace detail {
std::string exception_text(std::exception_ptr e);

template <class R, class Handler>
struct BlockingCompletion {
    std::mutex mu;
    std::optional<Handler> handler;

    void complete(boost::system::error_code ec, BlockingResult<R> r) {
        std::optional<Handler> h;
        {
            std::lock_guard lock(mu);
            if (handler) {
                h.emplace(std::move(*handler));
                handler.reset();
            }
        }
        if (!h) {
            return;
        }
        auto ex = boost::asio::get_associated_executor(*h);
        boost::asio::post(ex, [h = std::move(*h), ec, r = std::move(r)]() mutable {
            boost::asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(ec, std::move(r));
        });
    }
};
} // namespace detail

// Runs `f` on the blocking pool and resumes on the caller's executor with its result, or
// with the text of what it threw. Cancelling the wait abandons the result; `f` itself
// runs to its end. `f` sees the caller's priority.
template <class F, class R = std::invoke_result_t<F&>>
Task<BlockingResult<R>> spawn_blocking(F f) {
    Executor ex = co_await boost::asio::this_coro::executor;
    auto pool = detail::blocking_executor(ex);
    RequestPriority p = http_priority();
    auto op =
        boost::asio::async_initiate<const use_task_t, void(boost::system::error_code, BlockingResult<R>)>(
            [pool, p, &f](auto handler) mutable {
                using Handler = decltype(handler);
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                auto c = std::make_shared<detail::BlockingCompletion<R, Handler>>();
                c->handler.emplace(std::move(handler));
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr(c)](boost::asio::cancellation_type_t) {
                        if (auto c = weak.lock()) {
                            c->complete(boost::asio::error::operation_aborted,
                                        BlockingResult<R>(tl::unexpect, std::string()));
                        }
                    });
                }
                boost::asio::post(pool, [c, p, fn = std::move(f)]() mutable {
                    detail::PriorityScope scope(p);
                    BlockingResult<R> r(tl::unexpect, std::string());
                    try {
                        if constexpr (std::is_void_v<R>) {
                            fn();
                            r = BlockingResult<R>();
                        } else {
                            r = BlockingResult<R>(fn());
                        }
                    } catch (...) {
                        r = BlockingResult<R>(tl::unexpect, detail::exception_text(std::current_exception()));
                    }
                    c->complete({}, std::move(r));
                });
            },
            use_task);
    co_return co_await std::move(op);
}

} // namespace kx_datahub::rt
