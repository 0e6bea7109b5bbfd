// The watchlist's two tasks, started together once per hub and holding it weakly: the poller,
// which polls the visible symbols while somebody listens on the quote bus, after a short settle,
// and rests between passes; and the reconciler of the ticker streams, which reconciles after
// each burst of viewport changes and at least every few seconds.

#include <boost/asio/execution/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>

#include "kx_datahub/hub/quote_service.hpp"

namespace kx_datahub {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Whether the calling thread runs the I/O context of `ex`, the runtime's workers' context.
bool on_runtime_thread(const rt::Executor& ex) {
    auto& context = boost::asio::query(ex.inner(), boost::asio::execution::context);
    return static_cast<boost::asio::io_context&>(context).get_executor().running_in_this_thread();
}

// Waits for the wake-up or `d` of the clock; true when the wake-up came first.
rt::Task<bool> woken_within(std::shared_ptr<rt::Notify> wake, std::shared_ptr<const Clock> clock,
                            std::chrono::nanoseconds d) {
    auto race = wake->notified() || clock->sleep_for(d);
    const auto done = co_await std::move(race);
    co_return done.index() == 0;
}

// Whether the poller should poll: something is visible and somebody listens.
std::optional<bool> poller_active(const std::weak_ptr<QuoteService>& weak) {
    const std::shared_ptr<QuoteService> self = weak.lock();
    if (!self)
        return std::nullopt;
    return !self->collect_visible_watchlist_symbols().empty() && self->quote_bus().receiver_count() > 0;
}

rt::Task<void> run_watchlist_poller(std::weak_ptr<QuoteService> weak, std::shared_ptr<rt::Notify> wake,
                                    std::shared_ptr<const Clock> clock, WatchlistTiming timing) {
    for (;;) {
        const std::optional<bool> active = poller_active(weak);
        if (!active)
            co_return;
        if (!*active) {
            auto idle = woken_within(wake, clock, timing.idle_wait);
            (void)co_await std::move(idle);
            continue;
        }
        for (;;) {
            auto settle = woken_within(wake, clock, timing.settle);
            if (!co_await std::move(settle))
                break;
        }
        {
            const std::shared_ptr<QuoteService> self = weak.lock();
            if (!self)
                co_return;
            auto pass = self->poll_quotes(self->collect_visible_watchlist_symbols());
            (void)co_await std::move(pass);
        }
        auto rest = woken_within(wake, clock, timing.rest);
        (void)co_await std::move(rest);
    }
}

rt::Task<void> run_watchlist_streams(std::weak_ptr<QuoteService> weak, rt::WatchReceiver<rt::Unit> changes,
                                     std::shared_ptr<const Clock> clock, WatchlistTiming timing) {
    for (;;) {
        // Settle: each sleep that saw a change is followed by another.
        for (;;) {
            auto settle = clock->sleep_for(timing.stream_settle);
            co_await std::move(settle);
            if (!changes.has_changed())
                break;
            (void)changes.borrow_and_update();
        }
        {
            const std::shared_ptr<QuoteService> self = weak.lock();
            if (!self)
                co_return;
            self->reconcile_quote_streams();
        }
        auto race = changes.changed() || clock->sleep_for(timing.reconcile_every);
        const auto done = co_await std::move(race);
        if (done.index() == 0 && !std::get<0>(done))
            co_return; // the hub's side of the channel is gone
    }
}

} // namespace

void QuoteService::ensure_watchlist_poller_running() {
    if (watchlist_started_.load() || !on_runtime_thread(ctx_.executor()))
        return;
    bool expected = false;
    if (!watchlist_started_.compare_exchange_strong(expected, true))
        return;
    const std::weak_ptr<QuoteService> weak = ctx_.share(*this);
    rt::spawn_detached(ctx_.executor(), run_watchlist_streams(weak, viewport_changes_.subscribe(),
                                                              ctx_.clock(), ctx_.timing().watchlist));
    rt::spawn_detached(ctx_.executor(),
                       run_watchlist_poller(weak, poller_wake_, ctx_.clock(), ctx_.timing().watchlist));
}

} // namespace kx_datahub
