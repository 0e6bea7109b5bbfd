#pragma once

// Parking of a coroutine on one of the runtime's primitives. A primitive keeps its state
// behind a std::mutex; a waiter that cannot proceed is stored in the primitive and
// completed later, from any thread, by posting its completion to the waiter's own
// executor. Every wait honours the cancellation slot of its completion handler: a
// cancelled waiter is removed from the primitive and ends with operation_aborted.
//
// A parked waiter holds its task, and the primitive that stores the waiter is usually held by
// that same task: a wait that nobody completes is a cycle. Every waiter is therefore also
// listed in its I/O context's `ParkedWaits`, which drops the waiting handlers, and with them
// the suspended tasks, when the context shuts down.

#include "kx_datahub/rt/executor.hpp"
#include "kx_datahub/rt/worker_executor.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kx_datahub::rt {

using Unit = std::monostate;

namespace detail {

using error_code = boost::system::error_code;

class ParkedWaits;

// A waiter as the shutdown of its I/O context sees it.
class ParkedNode {
public:
    ParkedNode() = default;
    ParkedNode(const ParkedNode&) = delete;
    ParkedNode& operator=(const ParkedNode&) = delete;

protected:
    ~ParkedNode();
    // Called once from the context's shutdown, with no lock held: drops the waiting handler
    // unless its completion was already handed to the executor.
    virtual void abandon() noexcept = 0;
    // Keeps the waiter alive while it is abandoned; empty when it is already going away.
    virtual std::shared_ptr<const void> keep_alive() noexcept = 0;

private:
    friend class ParkedWaits;
    ParkedWaits* owner_ = nullptr;
    ParkedNode* prev_ = nullptr;
    ParkedNode* next_ = nullptr;
};

// The waiters parked on the primitives by the tasks of one I/O context. Every park and every
// waiter's end pass through here, from all the context's threads at once: the list is split in
// shards, each behind its own lock, and a node lives in the shard its address picks.
class ParkedWaits final : public boost::asio::execution_context::service {
public:
    using key_type = ParkedWaits;
    static inline boost::asio::execution_context::id id;

    explicit ParkedWaits(boost::asio::execution_context& ctx)
        : boost::asio::execution_context::service(ctx) {}
    ~ParkedWaits() override;

    // The context's ParkedWaits. Asio finds a service under a lock of the context that every
    // park on every thread would take: each thread keeps the last one it found, and drops it
    // once any ParkedWaits has gone, since a later context may be made where a gone one was.
    static ParkedWaits& of(boost::asio::execution_context& ctx);

    // Lists `node` until it is destroyed; after the shutdown, the node is not listed.
    void add(ParkedNode& node);
    void remove(ParkedNode& node) noexcept;
    // How many waiters are listed now: the tasks of the context that wait on a primitive.
    std::size_t size() const;

private:
    void shutdown() override;

    struct alignas(64) Shard {
        mutable std::mutex mu;
        ParkedNode* head = nullptr;
        bool closed = false;
    };
    static constexpr std::size_t shard_count = 16;
    Shard& shard_of(const ParkedNode& node) noexcept;

    std::array<Shard, shard_count> shards_;
};

inline ParkedNode::~ParkedNode() {
    if (owner_) {
        owner_->remove(*this);
    }
}

template <class T>
class Waiter;

template <class T>
using WaiterPtr = std::shared_ptr<Waiter<T>>;

// Takes over the wake-up of a claimed waiter when this thread is running a batch (WaiterBatch);
// false, and nothing taken, otherwise.
bool defer_wake(WaiterPtr<Unit> w);

// Wake-ups that are still to be claimed, a batch at a time, by whichever worker asks first: a
// sender with a thousand parked readers hands the claims over to the workers along with the
// resumptions, instead of making them all itself before the last reader can run.
class ClaimRound {
public:
    virtual ~ClaimRound() = default;
    // The next batch's claimed waiters, or none once every wake-up of the round is claimed.
    virtual std::vector<WaiterPtr<Unit>> take() = 0;
    // Called by each of the round's functions as it starts: hands one more of them to the workers
    // while batches are left. The functions so spread themselves, each woken worker waking the
    // next, and a sender held up after its first hand-over holds up none of the rest.
    virtual void spread(const std::shared_ptr<ClaimRound>& self) = 0;
};

// One wake-up for many claimed waiters, run by one function on a worker thread (wake_claimed).
// With a round, the function then claims and wakes its batches until none is left. The wake-ups
// that the resumed tasks hand out meanwhile are gathered (DeferredWakes).
template <class T>
struct WaiterBatch {
    std::vector<WaiterPtr<T>> waiters;
    std::shared_ptr<ClaimRound> round = nullptr;

    void operator()();
};

template <class T>
class Waiter {
public:
    virtual ~Waiter() = default;
    // Ends the wait. Called at most once, with no lock of the primitive held.
    virtual void complete(error_code ec, T value) = 0;
    // Takes back a completion that has not reached the task yet, because the task was
    // cancelled in between; true when taken back (the task then ends with
    // operation_aborted and the value is dropped).
    virtual bool withdraw() { return false; }

    // complete({}, T{}) in two steps, for wake_claimed. claim() takes the completion on, at most
    // once and instead of complete(); false when the waiter takes none (it was abandoned at
    // shutdown). A claimed completion can be withdrawn like a posted one.
    virtual bool claim() = 0;
    // Posts a claimed waiter its completion.
    virtual void deliver() = 0;
    // Gives a claimed waiter its completion on this thread when the thread runs the waiter's
    // executor (its task resumes before this returns), else queues it there.
    virtual void deliver_here() = 0;
    // Runs the batch on a thread of this waiter's executor; outside its task's strand, as the
    // batch only hands out completions.
    virtual void post_batch(WaiterBatch<T> batch) = 0;
    // Where post_batch runs a batch, for batches handed out later; none when this waiter has no
    // executor of its own.
    virtual std::optional<boost::asio::any_io_executor> batch_executor() const { return std::nullopt; }
};

template <class T, class Handler>
class HandlerWaiter final : public Waiter<T>,
                            public ParkedNode,
                            public std::enable_shared_from_this<HandlerWaiter<T, Handler>> {
public:
    explicit HandlerWaiter(Handler h) : h_(std::move(h)) {}

    void complete(error_code ec, T value) override {
        if (!claim()) {
            return; // abandoned at shutdown
        }
        if constexpr (std::is_same_v<T, Unit>) {
            if (!ec && defer_wake(this->shared_from_this())) {
                return;
            }
        }
        boost::asio::post(boost::asio::get_associated_executor(*h_), delivery(ec, std::move(value)));
    }

    bool withdraw() override {
        int expected = Posted;
        return stage_.compare_exchange_strong(expected, Withdrawn);
    }

    bool claim() override {
        int waiting = Waiting;
        return stage_.compare_exchange_strong(waiting, Posted);
    }

    void deliver() override {
        boost::asio::post(boost::asio::get_associated_executor(*h_), delivery(error_code{}, T{}));
    }

    void deliver_here() override {
        boost::asio::dispatch(boost::asio::get_associated_executor(*h_), delivery(error_code{}, T{}));
    }

    void post_batch(WaiterBatch<T> batch) override {
        if (auto ex = batch_executor()) {
            boost::asio::post(*ex, std::move(batch));
            return;
        }
        boost::asio::post(boost::asio::get_associated_executor(*h_), std::move(batch));
    }

    std::optional<boost::asio::any_io_executor> batch_executor() const override {
        auto ex = boost::asio::get_associated_executor(*h_);
        if constexpr (requires { ex.inner(); }) {
            using Strand = boost::asio::strand<WorkerExecutor>;
            if (const auto* strand = ex.inner().template target<Strand>()) {
                return boost::asio::any_io_executor(strand->get_inner_executor());
            }
            return ex.inner();
        }
        return std::nullopt;
    }

private:
    // The function that resumes the task: with the value, or with operation_aborted when the
    // completion was withdrawn on its way.
    auto delivery(error_code ec, T value) {
        return [self = this->shared_from_this(), ec, v = std::move(value)]() mutable {
            int expected = Posted;
            bool delivered = self->stage_.compare_exchange_strong(expected, Delivered);
            Handler h = std::move(*self->h_);
            self->h_.reset();
            boost::asio::get_associated_cancellation_slot(h).clear();
            if (delivered) {
                std::move(h)(ec, std::move(v));
            } else {
                std::move(h)(boost::asio::error::operation_aborted, T{});
            }
        };
    }

    void abandon() noexcept override {
        int waiting = Waiting;
        if (!stage_.compare_exchange_strong(waiting, Abandoned)) {
            return; // the posted completion owns the handler now
        }
        std::optional<Handler> h(std::move(*h_));
        h_.reset();
        boost::asio::get_associated_cancellation_slot(*h).clear();
        // `h` goes here, and with it the task that was waiting.
    }

    std::shared_ptr<const void> keep_alive() noexcept override { return this->weak_from_this().lock(); }

    enum : int { Waiting, Posted, Delivered, Withdrawn, Abandoned };
    std::optional<Handler> h_;
    std::atomic<int> stage_{Waiting};
};

template <class T, class State, class Dequeue>
struct CancelWaiter {
    std::weak_ptr<Waiter<T>> waiter;
    std::shared_ptr<State> state;
    Dequeue dequeue;

    void operator()(boost::asio::cancellation_type_t type) {
        using boost::asio::cancellation_type;
        if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) ==
            cancellation_type::none) {
            return;
        }
        auto w = waiter.lock();
        if (!w) {
            return;
        }
        bool removed = false;
        {
            std::lock_guard lock(state->mu);
            removed = dequeue(*state, w.get());
        }
        if (removed) {
            w->complete(boost::asio::error::operation_aborted, T{});
            if constexpr (requires(State & st) { st.after_cancel(); }) {
                state->after_cancel();
            }
        } else if (w->withdraw()) {
            if constexpr (requires(State & st) { st.after_withdraw(); }) {
                state->after_withdraw();
            }
        }
    }
};

// Waits on `state` (which has a member `std::mutex mu`). Under the lock, `ready(state)`
// returns std::optional<T>: a value ends the wait at once; otherwise
// `enqueue(state, WaiterPtr<T>)` stores the waiter, and on cancellation
// `dequeue(state, Waiter<T>*)` removes it, answering whether it was still stored; a state
// with a member `after_cancel()` has it called, unlocked, after a waiter was removed. A
// waiter cancelled after it was completed but before its task resumed has the completion
// withdrawn; a state with a member `after_withdraw()` has it called, unlocked, to hand
// on what the withdrawn completion carried.
template <class T, class State, class Ready, class Enqueue, class Dequeue>
auto park(std::shared_ptr<State> state, Ready ready, Enqueue enqueue, Dequeue dequeue) {
    return boost::asio::async_initiate<const use_task_t, void(error_code, T)>(
        [state = std::move(state), ready = std::move(ready), enqueue = std::move(enqueue),
         dequeue = std::move(dequeue)](auto handler) mutable {
            using Handler = decltype(handler);
            std::unique_lock lock(state->mu);
            if (std::optional<T> v = ready(*state)) {
                lock.unlock();
                std::move(handler)(error_code{}, std::move(*v));
                return;
            }
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            auto& ctx = boost::asio::query(boost::asio::get_associated_executor(handler),
                                           boost::asio::execution::context);
            auto w = std::make_shared<HandlerWaiter<T, Handler>>(std::move(handler));
            ParkedWaits::of(ctx).add(*w);
            if (slot.is_connected()) {
                slot.template emplace<CancelWaiter<T, State, Dequeue>>(
                    CancelWaiter<T, State, Dequeue>{w, state, std::move(dequeue)});
            }
            enqueue(*state, WaiterPtr<T>(std::move(w)));
        },
        use_task);
}

// Claims the completion of every waiter of `ws`, taken out of their primitive under its lock,
// and keeps those that take one. Done before the lock goes, a waiter cancelled afterwards
// finds its completion on its way and withdraws it.
template <class T>
void claim_waiters(std::vector<WaiterPtr<T>>& ws) {
    std::erase_if(ws, [](const WaiterPtr<T>& w) { return !w->claim(); });
}

// At most this many waiters share one batch.
inline constexpr std::size_t wake_batch_size = 64;

// Completes the claimed waiters with T{}, with no lock held, using one post per batch of up to
// wake_batch_size waiters instead of one per waiter: one function on the first one's executor
// gives each its completion on that worker thread, so the tasks resume there one after another
// (a task whose strand is busy on another thread gets its completion queued to it). Waking a
// parked task costs a post that may wake a thread, and every woken thread may land on the
// sender's processor and delay it; a sender with many parked readers wakes one thread per batch,
// and the batches of a large crowd spread over the workers.
template <class T>
void wake_claimed(std::vector<WaiterPtr<T>> ws) {
    // One batch, posted to the executor of its first waiter.
    const auto post = [](std::vector<WaiterPtr<T>> batch) {
        Waiter<T>& first = *batch.front();
        first.post_batch(WaiterBatch<T>{std::move(batch)});
    };
    if (ws.empty()) {
        return;
    }
    if (ws.size() == 1) {
        ws.front()->deliver();
        return;
    }
    if (ws.size() <= wake_batch_size) {
        post(std::move(ws));
        return;
    }
    for (std::size_t at = 0; at < ws.size(); at += wake_batch_size) {
        const auto from = ws.begin() + static_cast<std::ptrdiff_t>(at);
        const auto to = ws.begin() + static_cast<std::ptrdiff_t>(std::min(ws.size(), at + wake_batch_size));
        post(std::vector<WaiterPtr<T>>(std::make_move_iterator(from), std::make_move_iterator(to)));
    }
}

// The wake-ups that the tasks resumed by a batch hand out (a chart pump filling its subscriber's
// queue wakes the queue's reader), gathered on the batch's thread and passed on a few at a time
// with wake_claimed, instead of one post, and often one woken thread, each. A gathered wake-up
// leaves when the gathering reaches flush_at and when the batch ends, so it waits at most for
// the tasks the batch resumes meanwhile. Only wake-ups without a value or an error are gathered.
class DeferredWakes {
public:
    static constexpr std::size_t flush_at = 32;

    DeferredWakes() : outer_(current_) { current_ = this; }
    DeferredWakes(const DeferredWakes&) = delete;
    DeferredWakes& operator=(const DeferredWakes&) = delete;
    ~DeferredWakes() {
        current_ = outer_;
        flush();
    }

    // True when gathering on this thread, which then owns the claimed waiter's wake-up.
    static bool take(WaiterPtr<Unit> w) {
        DeferredWakes* d = current_;
        if (!d) {
            return false;
        }
        d->ws_.push_back(std::move(w));
        if (d->ws_.size() >= flush_at) {
            d->flush();
        }
        return true;
    }

private:
    void flush() {
        if (!ws_.empty()) {
            std::vector<WaiterPtr<Unit>> ws;
            ws.swap(ws_);
            wake_claimed(std::move(ws));
        }
    }

    static inline thread_local DeferredWakes* current_ = nullptr;
    DeferredWakes* outer_;
    std::vector<WaiterPtr<Unit>> ws_;
};

inline bool defer_wake(WaiterPtr<Unit> w) {
    return DeferredWakes::take(std::move(w));
}

template <class T>
void WaiterBatch<T>::operator()() {
    DeferredWakes gathered;
    if constexpr (std::is_same_v<T, Unit>) {
        if (round) {
            round->spread(round);
        }
    }
    // Each waiter is let go as soon as its task has its completion: a task resumed here parks
    // again at once, and the waiter it makes then can take the memory of the one it replaces
    // while that is still in this thread's cache of free blocks (a batch that held all of its
    // waiters to its end made one new block per waiter, and gave all the old ones back after).
    const auto deliver = [](std::vector<WaiterPtr<T>>& ws) {
        for (auto& w : ws) {
            w->deliver_here();
            w.reset();
        }
    };
    deliver(waiters);
    if constexpr (std::is_same_v<T, Unit>) {
        while (round) {
            std::vector<WaiterPtr<Unit>> claimed = round->take();
            if (claimed.empty()) {
                break;
            }
            deliver(claimed);
        }
    }
}

// Removes `w` from a sequence container of waiter pointers; true when it was there.
template <class Container, class W>
bool erase_waiter(Container& c, const W* w) {
    for (auto it = c.begin(); it != c.end(); ++it) {
        if (it->get() == w) {
            c.erase(it);
            return true;
        }
    }
    return false;
}

} // namespace detail
} // namespace kx_datahub::rt
