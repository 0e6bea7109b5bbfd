// The reconnecting WebSocket loop: connect, subscribe, stream with heartbeats, wait, again.
#include "kx_adapters/ws/stream_loop.hpp"

#include "kx_datahub/rt/channel.hpp"
#include "kx_datahub/rt/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

namespace kx_adapters::ws {

namespace rt = kx_datahub::rt;
using kx_datahub::Clock;
using proxy::WsMessage;
using proxy::WsResult;
using proxy::WsStream;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// What follows the end of one connection.
enum class After { Wait, Again, End };

// When the last frame of the open connection arrived, on the monotonic clock. Written by
// the reader (control frames) and by the session (data frames).
struct LastFrame {
    std::atomic<std::int64_t> ns{0};
    void set(Clock::Instant t) { ns.store(t.time_since_epoch().count()); }
    Clock::Instant get() const { return Clock::Instant(Clock::Instant::duration(ns.load())); }
};

struct Loop {
    StreamVenue venue;
    StreamTiming timing;
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<kx_datahub::FeedActivity> activity;
    std::chrono::nanoseconds delay{};
    std::mt19937_64 random{std::random_device{}()};

    void frame_seen(LastFrame& last) const {
        last.set(clock->now_steady());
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

using Item = WsResult<WsMessage>;

// Reads messages in order into the channel until a read fails (that failure goes in too),
// then waits to be cancelled: the session decides when the connection ends, after it has
// handled what was read before the failure.
rt::Task<void> read_into(WsStream& ws, rt::Sender<Item> out) {
    for (;;) {
        auto read = ws.read();
        Item item = co_await std::move(read);
        const bool failed = !item;
        auto send = out.send(std::move(item));
        if (!co_await std::move(send) || failed)
            break;
    }
    auto [keep, never] = rt::oneshot<rt::Unit>();
    co_await never.recv();
}

rt::Task<WsResult<void>> send_heartbeat(const KeepAlive& keep_alive, WsStream& ws) {
    if (keep_alive.text_message) {
        auto write = ws.write_text(*keep_alive.text_message);
        co_return co_await std::move(write);
    }
    auto ping = ws.ping();
    co_return co_await std::move(ping);
}

// Streams over one subscribed connection until it fails, goes silent or the venue says
// otherwise.
rt::Task<After> stream_on(Loop& l, WsStream& ws, rt::Receiver<Item> in, std::shared_ptr<LastFrame> last) {
    const auto period = l.timing.heartbeat_period;
    auto next_tick = l.clock->now_steady() + period;
    for (;;) {
        const auto wait = std::max(next_tick - l.clock->now_steady(), Clock::Instant::duration::zero());
        auto race = in.recv() || l.clock->sleep_for(wait);
        auto got = co_await std::move(race);
        if (got.index() == 1) {
            next_tick += period;
            const auto silent =
                std::chrono::duration_cast<std::chrono::seconds>(l.clock->now_steady() - last->get());
            if (silent > l.timing.silence_limit)
                co_return After::Wait;
            auto beat = send_heartbeat(l.venue.heartbeat, ws);
            if (!co_await std::move(beat))
                co_return After::Wait;
            continue;
        }
        std::optional<Item> item = std::move(std::get<0>(got));
        if (!item || !*item)
            co_return After::Wait; // a read error, a Close frame, the end of the connection
        l.frame_seen(*last);
        auto decode = l.venue.decode(std::move(**item));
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
    if (attempt.index() == 1)
        co_return After::Wait;
    if (!std::get<0>(attempt)) {
        const auto& denied = l.venue.denied_statuses;
        const int status = std::get<0>(attempt).error().declined_status;
        co_return std::find(denied.begin(), denied.end(), status) != denied.end() ? After::End : After::Wait;
    }
    if (l.timing.reset == StreamTiming::Reset::OnConnect)
        l.delay = l.timing.first_delay;
    std::unique_ptr<WsStream> ws = std::move(std::get<0>(attempt)->stream);

    for (std::string& text : l.venue.subscribe()) {
        auto write = ws->write_text(std::move(text));
        if (!co_await std::move(write))
            co_return l.timing.resend_at_once ? After::Again : After::Wait;
    }
    auto last = std::make_shared<LastFrame>();
    last->set(l.clock->now_steady());
    ws->on_control_frame([&l, last] { l.frame_seen(*last); });

    auto [tx, rx] = rt::channel<Item>(1);
    auto streaming = read_into(*ws, std::move(tx)) || stream_on(l, *ws, std::move(rx), last);
    auto ended = co_await std::move(streaming);
    // The connection is dropped without a closing handshake.
    co_return std::get<1>(ended);
}

rt::Task<void> maintain(Loop& l) {
    l.delay = l.timing.first_delay;
    for (;;) {
        auto attempt = connection(l);
        const After after = co_await std::move(attempt);
        if (after == After::End)
            co_return;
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
