#include "kx_adapters/polled_bars.hpp"

#include "kx_datahub/live_aggregator.hpp"
#include "kx_datahub/rt/oneshot.hpp"
#include "kx_datahub/rt/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace kx_adapters {

namespace rt = kx_datahub::rt;
using kx_datahub::FeedActivity;
using kx_model::InternalMarketEvent;

namespace {

struct Poll {
    std::shared_ptr<kx_datahub::ProviderAdapter> adapter;
    SeriesKey key;
    std::chrono::nanoseconds interval;
    kx_datahub::EventSender sender;
    std::shared_ptr<FeedActivity> activity;
    std::shared_ptr<const kx_datahub::Clock> clock;
};

// True once the stop has won the race: whatever a request or send that ignored the
// cancellation still brings back is dropped.
rt::Task<bool> stopped() {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// Sends one event; false when the queue is closed or the task is stopping.
rt::Task<bool> send(const Poll& p, InternalMarketEvent e) {
    if (co_await stopped())
        co_return false;
    auto op = p.sender.send(std::move(e));
    co_return co_await std::move(op);
}

// The events of one reply with bars; the tail carries over from poll to poll.
std::vector<InternalMarketEvent> events_of(const Poll& p, kx_datahub::ObservedHistory& reply,
                                           kx_datahub::CandleTail& tail) {
    const auto& flags = reply.complete_flags;
    const std::int64_t newest = reply.bars.back().time;
    std::vector<kx_model::Bar> kept;
    kept.reserve(reply.bars.size());
    for (auto& b : reply.bars) {
        auto f = flags.find(b.time);
        if (b.time != newest && f != flags.end() && !f->second)
            continue; // an older bar the provider still reports as forming
        kept.push_back(b);
    }
    bool closed = false;
    if (auto f = flags.find(newest); f != flags.end()) {
        closed = f->second;
    } else {
        auto close = p.adapter->candle_close_time(p.key.symbol, p.key.timeframe, newest);
        closed = close && reply.observed_through && *reply.observed_through >= *close;
    }
    auto events = tail.observe(p.key.symbol, p.key.timeframe, kept, closed);
    if (events.empty()) {
        // Nothing new: the newest bar again, as this poll's closed test sees it.
        const kx_model::Bar& bar = kept.back();
        if (closed)
            events.emplace_back(InternalMarketEvent::BarClosed{p.key.symbol, p.key.timeframe, bar});
        else
            events.emplace_back(InternalMarketEvent::BarUpdated{p.key.symbol, p.key.timeframe, bar});
    }
    return events;
}

rt::Task<void> poll_loop(const Poll& p) {
    kx_datahub::CandleTail tail;
    for (;;) {
        auto nap = p.clock->sleep_for(p.interval);
        co_await std::move(nap);
        const std::int64_t now = p.clock->now_utc_ms();
        if (!p.adapter->basis_current())
            co_return;
        kx_datahub::BarRequest request{
            .symbol = p.key.symbol, .timeframe = p.key.timeframe, .limit = 3, .from_ms = {}, .to_ms = now};
        auto op = p.adapter->history_observation(std::move(request));
        auto reply = co_await std::move(op);
        if (co_await stopped())
            co_return;
        if (!reply || reply->bars.empty()) {
            if (!co_await send(p, InternalMarketEvent::StreamInterrupted{}))
                co_return;
            continue;
        }
        p.activity->transport_received();
        for (auto& e : events_of(p, *reply, tail)) {
            if (!co_await send(p, std::move(e)))
                co_return;
        }
    }
}

rt::Task<void> run(Poll p, rt::OneShotReceiver<rt::Unit> stop) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The first to finish ends the task; the other is cancelled.
    auto race = stop.recv() || poll_loop(p);
    co_await std::move(race);
}

} // namespace

kx_datahub::HubResult<kx_datahub::SubHandle>
subscribe_polled_bars(const rt::Executor& ex, std::shared_ptr<kx_datahub::ProviderAdapter> adapter,
                      SeriesKey key, kx_datahub::EventSender sender, std::chrono::nanoseconds interval,
                      std::shared_ptr<const kx_datahub::Clock> clock) {
    if (auto ok = adapter->validate_timeframe(key.timeframe); !ok)
        return kx_datahub::hub_error(std::move(ok.error()));
    auto [stop_tx, stop_rx] = rt::oneshot<rt::Unit>();
    kx_datahub::SubHandle handle(std::move(stop_tx), clock);
    Poll p{std::move(adapter), std::move(key),    interval,
           std::move(sender),  handle.activity(), std::move(clock)};
    rt::spawn_detached(ex, run(std::move(p), std::move(stop_rx)));
    return handle;
}

} // namespace kx_adapters
