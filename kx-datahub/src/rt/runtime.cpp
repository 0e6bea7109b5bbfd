#include "kx_datahub/rt/runtime.hpp"
#include "kx_datahub/rt/worker_executor.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kx_datahub::rt {
namespace asio = boost::asio;

namespace {
// Lives in the workers' I/O context, so that any task can find the blocking pool of its
// runtime through its executor.
class BlockingPoolService : public asio::execution_context::service {
public:
    using key_type = BlockingPoolService;
    static inline asio::execution_context::id id;

    explicit BlockingPoolService(asio::execution_context& ctx, unsigned threads = 4,
                                 asio::io_context* io = nullptr)
        : asio::execution_context::service(ctx), pool_(std::in_place, threads), io_(io) {}

    // The runtime's I/O context, when the service belongs to one.
    asio::io_context* io() const { return io_; }

    asio::any_io_executor executor() { return pool_->get_executor(); }
    void stop() {
        pool_->stop();
        pool_->join();
    }

private:
    // Calls still queued are dropped here, while the strands that their waiting tasks resume
    // on still exist.
    void shutdown() override {
        stop();
        pool_.reset();
    }
    std::optional<asio::thread_pool> pool_;
    asio::io_context* io_;
};
} // namespace

struct Runtime::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> threads;
    BlockingPoolService* pool = nullptr;
    std::once_flag stopped;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>()) {
    unsigned n = options.workers ? options.workers : std::thread::hardware_concurrency();
    n = std::max(n, 2u);
    unsigned blocking = options.blocking_threads ? options.blocking_threads : 4u;
    // Services shut down in the reverse order of their creation: parked waits are dropped
    // first, then the blocking pool's queued calls, then what the strands hold. The strand
    // service exists from here on.
    (void)asio::make_strand(impl_->io);
    impl_->pool = &asio::make_service<BlockingPoolService>(impl_->io, blocking, &impl_->io);
    (void)asio::use_service<detail::ParkedWaits>(impl_->io);
    impl_->threads.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        impl_->threads.emplace_back([this] { impl_->io.run(); });
    }
}

Runtime::~Runtime() {
    shutdown();
}

Executor Runtime::executor() const {
    return Executor(asio::any_io_executor(impl_->io.get_executor()));
}

unsigned Runtime::worker_count() const {
    return static_cast<unsigned>(impl_->threads.size());
}

void Runtime::shutdown() {
    std::call_once(impl_->stopped, [this] {
        impl_->guard.reset();
        impl_->io.stop();
        for (auto& t : impl_->threads) {
            if (t.joinable()) {
                t.join();
            }
        }
        impl_->pool->stop();
    });
}

void spawn_detached(const Executor& ex, Task<void> task) {
    asio::co_spawn(detail::new_task_executor(ex), std::move(task), asio::detached);
}

namespace detail {
asio::any_io_executor blocking_executor(const Executor& ex) {
    asio::execution_context& ctx = asio::query(ex.inner(), asio::execution::context);
    return asio::use_service<BlockingPoolService>(ctx).executor();
}

Executor new_task_executor(const Executor& ex) {
    asio::execution_context& ctx = asio::query(ex.inner(), asio::execution::context);
    if (asio::has_service<BlockingPoolService>(ctx)) {
        asio::io_context* io = asio::use_service<BlockingPoolService>(ctx).io();
        if (io) {
            return Executor(asio::any_io_executor(asio::make_strand(WorkerExecutor(io->get_executor()))));
        }
    }
    return Executor(asio::any_io_executor(asio::make_strand(ex.inner())));
}

std::string exception_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}
} // namespace detail
} // namespace kx_datahub::rt
