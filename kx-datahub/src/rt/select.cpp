#include "kx_datahub/rt/select.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kx_datahub::rt {

namespace {

// The wait of one first_ready pass: fired by the first source that completes its relay.
struct SelectState {
    std::mutex mu;
    bool fired = false;
    detail::WaiterPtr<Unit> waiter;

    void fire() {
        detail::WaiterPtr<Unit> w;
        {
            std::lock_guard lock(mu);
            fired = true;
            w = std::move(waiter);
        }
        if (w) {
            w->complete({}, Unit{});
        }
    }
};

// The waiter stored in every source of one pass. The first completion, from whichever source,
// fires the pass; later ones are refused at claim().
class Relay final : public detail::Waiter<Unit> {
public:
    explicit Relay(std::shared_ptr<SelectState> state) : state_(std::move(state)) {}

    void complete(detail::error_code, Unit) override {
        if (claim()) {
            state_->fire();
        }
    }
    bool claim() override { return !claimed_.exchange(true); }
    void deliver() override { state_->fire(); }
    void deliver_here() override { state_->fire(); }
    // A relay is never a task's own waiter: the batch's waiters each get their own delivery.
    void post_batch(detail::WaiterBatch<Unit> batch) override {
        for (auto& w : batch.waiters) {
            w->deliver();
        }
        if (batch.round) {
            detail::WaiterBatch<Unit>{{}, std::move(batch.round)}();
        }
    }

private:
    std::shared_ptr<SelectState> state_;
    std::atomic<bool> claimed_{false};
};

// Removes the relay from the sources it was stored in, also when the wait is cancelled or its
// task abandoned.
struct Armed {
    const std::vector<WaitSource>& sources;
    const detail::Waiter<Unit>* relay;
    std::size_t count = 0;
    ~Armed() {
        for (std::size_t i = 0; i < count; ++i) {
            sources[i].disarm(relay);
        }
    }
};

} // namespace

Task<std::size_t> first_ready(std::vector<WaitSource> sources) {
    const detail::WaiterPtr<Unit> none;
    for (;;) {
        for (std::size_t i = 0; i < sources.size(); ++i) {
            if (sources[i].arm(none)) {
                co_return i;
            }
        }
        auto state = std::make_shared<SelectState>();
        auto relay = std::make_shared<Relay>(state);
        Armed armed{sources, relay.get()};
        bool ready_now = false;
        for (std::size_t i = 0; i < sources.size(); ++i) {
            if (sources[i].arm(relay)) {
                ready_now = true;
                break;
            }
            armed.count = i + 1;
        }
        if (ready_now) {
            continue; // the poll above names the first ready source
        }
        auto op = detail::park<Unit>(
            state,
            [](SelectState& st) -> std::optional<Unit> {
                return st.fired ? std::optional<Unit>(Unit{}) : std::nullopt;
            },
            [](SelectState& st, detail::WaiterPtr<Unit> w) { st.waiter = std::move(w); },
            [](SelectState& st, const detail::Waiter<Unit>* w) {
                if (st.waiter.get() == w) {
                    st.waiter.reset();
                    return true;
                }
                return false;
            });
        co_await std::move(op);
    }
}

} // namespace kx_datahub::rt
