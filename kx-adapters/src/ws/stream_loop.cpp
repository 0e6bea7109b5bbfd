// The reconnecting WebSocket loop: connect, subscribe, stream with heartbeats, wait, again.

#include "kx_adapters/ws/stream_loop.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include <algorithm>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

namespace kx_adapters::ws {

namespace rt = kx_datahub::rt;
using kx_datahub::Clock;
using proxy::WsFrame;
using proxy::WsMessage;
using proxy::WsResult;
using proxy::WsStream;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// What follows the end of one connection.
enum class After { Wait, Again, End };

struct Loop {
    StreamVenue venue;
    StreamTiming timing;
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<kx_datahub::FeedActivity> activity;
    std::chrono::nanoseconds delay{};
    std::mt19937_64 random{std::random_device{}()};
    // The open connection. The loop owns it rather than the coroutine that streams on it,
    // so that a stop, which cancels that coroutine, still finds it to close.
    std::unique_ptr<WsStream> ws;

    void frame_seen(Clock::Instant& last) const {
        last = clock->now_steady();
        if (activity)
            activity->transport_received();
    }

    std::chrono::nanoseconds jittered(std::chrono::nanoseconds d) {
        if (timing.jitter <= 0.0)
            return d;
        std::uniform_real_distribution<double> share(0.0, timing.jitter);
        return d + std::chrono::nanoseconds(
                       static_cast<std::int64_t>(static_cast<double>(d.count()) * share(random)));
    }
};

// Drops the connection once its limit has passed: a write in progress, which a peer that stops
// reading never lets finish, then ends with an error.
rt::Task<void> drop_after_limit(const Loop& l, WsStream& ws) {
    co_await l.clock->sleep_for(l.timing.connect_limit);
    ws.drop();
}

// A write on the connection, given up with the connection when it has not finished within
// the connection's limit.
rt::Task<WsResult<void>> bounded(const Loop& l, WsStream& ws, rt::Task<WsResult<void>> write) {
    auto race = std::move(write) || drop_after_limit(l, ws);
    auto done = co_await std::move(race);
    if (done.index() == 1)
        co_return tl::make_unexpected(proxy::WsError{proxy::WsError::Kind::Io, "write timed out", 0});
    co_return std::move(std::get<0>(done));
}

rt::Task<WsResult<void>> send_heartbeat(const Loop& l, WsStream& ws) {
    const KeepAlive& keep_alive = l.venue.heartbeat;
    auto beat = bounded(l, ws, keep_alive.text_message ? ws.write_text(*keep_alive.text_message) : ws.ping());
    co_return co_await std::move(beat);
}

// Streams over one subscribed connection until it fails, goes silent or the venue says
// otherwise. A heartbeat tick that wins the race against a frame only stops the wait: the
// read in progress keeps going and hands its frame to the next wait.
rt::Task<After> stream_on(Loop& l, WsStream& ws) {
    const auto period = l.timing.heartbeat_period;
    auto last = l.clock->now_steady();
    auto next_tick = last + period;
    for (;;) {
        const auto wait = std::max(next_tick - l.clock->now_steady(), Clock::Instant::duration::zero());
        auto race = ws.next_frame() || l.clock->sleep_for(wait);
        auto got = co_await std::move(race);
        if (got.index() == 1) {
            next_tick += period;
            const auto silent =
                std::chrono::duration_cast<std::chrono::seconds>(l.clock->now_steady() - last);
            if (silent > l.timing.silence_limit)
                co_return After::Wait;
            auto beat = send_heartbeat(l, ws);
            if (!co_await std::move(beat))
                co_return After::Wait;
            continue;
        }
        WsResult<WsFrame> frame = std::move(std::get<0>(got));
        if (!frame)
            co_return After::Wait; // a read error or the end of the connection
        l.frame_seen(last);
        switch (frame->kind) {
        case WsFrame::Kind::Close:
            co_return After::Wait;
        case WsFrame::Kind::Ping: // answered by the read that met it
        case WsFrame::Kind::Pong:
            continue;
        case WsFrame::Kind::Text:
        case WsFrame::Kind::Binary:
            break;
        }
        auto decode = l.venue.decode(WsMessage{std::move(frame->data), frame->kind == WsFrame::Kind::Binary});
        switch (co_await std::move(decode)) {
        case Decoded::Ignored:
            break;
        case Decoded::Delivered:
            if (l.timing.reset == StreamTiming::Reset::OnDelivery)
                l.delay = l.timing.first_delay;
            break;
        case Decoded::Reconnect:
            co_return After::Wait;
        case Decoded::End:
            co_return After::End;
        }
    }
}

// One connection from connect to its end.
rt::Task<After> connection(Loop& l) {
    auto race = proxy::connect_ws(l.venue.url, l.venue.options) || l.clock->sleep_for(l.timing.connect_limit);
    auto attempt = co_await std::move(race);
    if (attempt.index() == 1 || !std::get<0>(attempt)) {
        const int status = attempt.index() == 1 ? 0 : std::get<0>(attempt).error().declined_status;
        const auto& denied = l.venue.denied_statuses;
        const bool ends = status != 0 && std::find(denied.begin(), denied.end(), status) != denied.end();
        if (l.venue.connect_failed)
            l.venue.connect_failed(status, ends);
        co_return ends ? After::End : After::Wait;
    }
    if (l.timing.reset == StreamTiming::Reset::OnConnect)
        l.delay = l.timing.first_delay;
    l.ws = std::move(std::get<0>(attempt)->stream);
    if (l.venue.wrap)
        l.ws = l.venue.wrap(std::move(l.ws));

    for (std::string& text : l.venue.subscribe()) {
        auto write = bounded(l, *l.ws, l.ws->write_text(std::move(text)));
        if (!co_await std::move(write))
            co_return l.timing.resend_at_once ? After::Again : After::Wait;
    }
    auto streaming = stream_on(l, *l.ws);
    co_return co_await std::move(streaming);
}

rt::Task<void> maintain(Loop& l) {
    l.delay = l.timing.first_delay;
    for (;;) {
        auto attempt = connection(l);
        const After after = co_await std::move(attempt);
        if (after == After::End)
            co_return; // the connection, if any, is left to the end of the stream
        l.ws.reset();  // given up without a closing handshake
        if (after == After::Again)
            continue;
        if (l.venue.interrupted) {
            auto told = l.venue.interrupted();
            if (!co_await std::move(told))
                co_return;
        }
        auto wait = l.clock->sleep_for(l.jittered(l.delay));
        co_await std::move(wait);
        l.delay = std::min(l.delay * 2, l.timing.max_delay);
    }
}

} // namespace

rt::Task<void> run_stream(StreamVenue venue, StreamTiming timing, std::shared_ptr<const Clock> clock,
                          std::shared_ptr<kx_datahub::FeedActivity> activity,
                          rt::OneShotReceiver<rt::Unit> stop) {
    Loop l{std::move(venue), timing, std::move(clock), std::move(activity)};
    // The first to finish ends the stream; the other is cancelled where it waits.
    auto race = stop.recv() || maintain(l);
    co_await std::move(race);
    if (l.ws && l.venue.leave == StreamVenue::Leave::Close) {
        // A read cut short by the stop is still running on the connection; the close lets
        // it finish with the peer's Close, and gives up after its own bounded wait.
        auto close = l.ws->close();
        co_await std::move(close);
    }
}

kx_datahub::SubHandle start_stream(const rt::Executor& executor, StreamVenue venue, StreamTiming timing,
                                   std::shared_ptr<const Clock> clock) {
    auto [stop_tx, stop_rx] = rt::oneshot<rt::Unit>();
    kx_datahub::SubHandle handle(std::move(stop_tx), clock);
    // The reader and the heartbeat share one connection: a strand keeps them apart.
    rt::Executor strand(boost::asio::any_io_executor(boost::asio::make_strand(executor.inner())),
                        executor.priority());
    rt::spawn_detached(strand, run_stream(std::move(venue), timing, std::move(clock), handle.activity(),
                                          std::move(stop_rx)));
    return handle;
}

} // namespace kx_adapters::ws
