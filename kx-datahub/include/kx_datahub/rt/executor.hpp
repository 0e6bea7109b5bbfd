#pragma once

// The executor every task of the hub runs on. It wraps the runtime's I/O executor and
// carries the task's request priority: every function it runs sees that priority through
// http_priority(), whichever worker thread it lands on.

#include "kx_datahub/request_priority.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace kx_datahub::rt {

namespace detail {
// Sets the calling thread's current priority for the lifetime of the scope.
class PriorityScope {
public:
    explicit PriorityScope(RequestPriority p) noexcept;
    ~PriorityScope();
    PriorityScope(const PriorityScope&) = delete;
    PriorityScope& operator=(const PriorityScope&) = delete;

private:
    RequestPriority saved_;
    bool saved_set_;
};
} // namespace detail

class Executor {
public:
    using inner_executor_type = boost::asio::any_io_executor;

    Executor() = default;
    // Takes exactly an any_io_executor: a converting constructor from arbitrary executors
    // would make the executor concept checks of Executor itself recursive.
    template <class E>
    requires std::is_same_v<std::remove_cvref_t<E>, inner_executor_type>
    explicit Executor(E&& inner, RequestPriority priority = RequestPriority::Foreground)
        : inner_(std::forward<E>(inner)), priority_(priority) {}

    const inner_executor_type& inner() const noexcept { return inner_; }
    RequestPriority priority() const noexcept { return priority_; }
    Executor with_priority(RequestPriority p) const { return Executor(inner_, p); }

    template <class F>
    void execute(F&& f) const {
        inner_.execute([p = priority_, fn = std::forward<F>(f)]() mutable {
            detail::PriorityScope scope(p);
            std::move(fn)();
        });
    }

    template <class P>
    requires boost::asio::can_query<const inner_executor_type&, const P&>::value decltype(auto)
    query(const P& p) const {
        return boost::asio::query(inner_, p);
    }

    template <class P>
    requires boost::asio::can_require<const inner_executor_type&, const P&>::value Executor
    require(const P& p)
    const { return Executor(boost::asio::require(inner_, p), priority_); }

    template <class P>
    requires boost::asio::can_prefer<const inner_executor_type&, const P&>::value Executor prefer(const P& p)
    const { return Executor(boost::asio::prefer(inner_, p), priority_); }

    friend bool operator==(const Executor& a, const Executor& b) noexcept {
        return a.inner_ == b.inner_ && a.priority_ == b.priority_;
    }
    friend bool operator!=(const Executor& a, const Executor& b) noexcept { return !(a == b); }

private:
    inner_executor_type inner_;
    RequestPriority priority_ = RequestPriority::Foreground;
};

// A task of the hub: a coroutine that runs on an Executor.
template <class T>
using Task = boost::asio::awaitable<T, Executor>;

using use_task_t = boost::asio::use_awaitable_t<Executor>;
inline constexpr use_task_t use_task{};

} // namespace kx_datahub::rt
