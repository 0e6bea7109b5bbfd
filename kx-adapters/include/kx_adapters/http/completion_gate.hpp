#pragma once
// The answers the HTTP driver thread still owes to the tasks of one execution context. The
// driver may finish a transfer after the context that asked for it has shut down (a runtime
// that ends with a request in flight); the gate outlives the context, and the context's
// shutdown closes it and drops every handler still waiting, with the task behind it, while the
// context's services still exist. Once closed, a late answer goes nowhere.

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/execution_context.hpp>

namespace kx_adapters::http::detail {

class CompletionGate;

// A handler waiting for the driver, as its context's shutdown sees it.
class GatedCompletion {
public:
    GatedCompletion() = default;
    GatedCompletion(const GatedCompletion&) = delete;
    GatedCompletion& operator=(const GatedCompletion&) = delete;

protected:
    ~GatedCompletion() = default;

private:
    friend class CompletionGate;
    // Called under the gate's lock at the context's shutdown: gives up the handler, which the
    // shutdown destroys once the lock is released.
    virtual std::shared_ptr<void> abandon() noexcept = 0;
};

class CompletionGate {
public:
    // Lists `c` until it is taken, removed or dropped by the context's shutdown.
    void add(GatedCompletion& c);
    void remove(GatedCompletion& c) noexcept;
    // Runs `deliver` under the gate's lock, so that the context cannot shut down while it runs,
    // and only when `c` is still listed (it is taken off the list first); false otherwise.
    template <class F>
    bool take(GatedCompletion& c, F&& deliver) {
        std::lock_guard lock(mu_);
        if (!unlist(c))
            return false;
        deliver();
        return true;
    }
    // Closes the gate and drops every listed handler.
    void close();

private:
    bool unlist(GatedCompletion& c) noexcept;

    std::mutex mu_;
    bool closed_ = false;
    std::vector<GatedCompletion*> pending_;
};

// The gate of one execution context, closed by the context's shutdown.
class CompletionGates final : public boost::asio::execution_context::service {
public:
    using key_type = CompletionGates;
    static inline boost::asio::execution_context::id id;

    explicit CompletionGates(boost::asio::execution_context& ctx)
        : boost::asio::execution_context::service(ctx), gate_(std::make_shared<CompletionGate>()) {}

    const std::shared_ptr<CompletionGate>& gate() const { return gate_; }

private:
    void shutdown() override { gate_->close(); }

    std::shared_ptr<CompletionGate> gate_;
};

} // namespace kx_adapters::http::detail
