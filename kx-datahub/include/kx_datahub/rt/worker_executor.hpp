#pragma once

// The executor that a task's strand runs on: the workers' I/O executor without its count of
// outstanding work. A strand counts every function it runs as outstanding work of its executor's
// context, which on the plain I/O executor is one counter of the whole context, raised and
// lowered around every task the strand resumes; a thousand tasks woken at once pass that one
// cache line from worker to worker twice each. The runtime's own work guard keeps the workers
// running until its shutdown, so the count is not needed here: this executor has no
// outstanding-work property, and a strand's preference for it leaves the executor as it is.
// Everything else (the context, blocking, the relationship) is the I/O executor's.

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>

#include <type_traits>
#include <utility>

namespace kx_datahub::rt::detail {

// The properties that WorkerExecutor requires of the I/O executor as they are.
template <class P>
concept WorkerProperty = std::is_same_v<P, boost::asio::execution::blocking_t::possibly_t> ||
    std::is_same_v<P, boost::asio::execution::blocking_t::never_t> ||
    std::is_same_v<P, boost::asio::execution::relationship_t::fork_t> ||
    std::is_same_v<P, boost::asio::execution::relationship_t::continuation_t>;

class WorkerExecutor {
public:
    using inner_type = boost::asio::io_context::executor_type;

    explicit WorkerExecutor(inner_type inner) noexcept : inner_(std::move(inner)) {}

    boost::asio::io_context& query(boost::asio::execution::context_t) const noexcept {
        return boost::asio::query(inner_, boost::asio::execution::context);
    }
    boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
        return boost::asio::query(inner_, boost::asio::execution::blocking);
    }
    boost::asio::execution::relationship_t query(boost::asio::execution::relationship_t) const noexcept {
        return boost::asio::query(inner_, boost::asio::execution::relationship);
    }

    // Blocking and relationship are required of the I/O executor itself; outstanding work and an
    // allocator, which would change its type, are not supported.
    template <WorkerProperty P>
    WorkerExecutor require(P p) const {
        return WorkerExecutor(boost::asio::require(inner_, p));
    }

    template <class F>
    void execute(F&& f) const {
        inner_.execute(std::forward<F>(f));
    }

    friend bool operator==(const WorkerExecutor& a, const WorkerExecutor& b) noexcept {
        return a.inner_ == b.inner_;
    }
    friend bool operator!=(const WorkerExecutor& a, const WorkerExecutor& b) noexcept { return !(a == b); }

private:
    inner_type inner_;
};

} // namespace kx_datahub::rt::detail
