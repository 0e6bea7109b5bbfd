#pragma once
// The one reconnecting WebSocket loop under every streaming venue. A venue supplies what it
// sends after connecting (subscribe), what it makes of each message (decode) and its
// keep-alive (heartbeat); the loop connects through the proxy-aware connect, reads while
// racing the stop signal and its heartbeat ticks, drops a silent connection, and reconnects
// after a growing delay, subscribing again on every new connection.

#include "kx_adapters/ws.hpp"

#include "kx_datahub/clock.hpp"
#include "kx_datahub/feed.hpp"
#include "kx_datahub/rt/executor.hpp"
#include "kx_datahub/rt/oneshot.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kx_adapters::ws {

// The loop's pace. The defaults are the exchange streams' values; venues set their own.
struct StreamTiming {
    // One connection attempt: TCP, proxy tunnel, TLS and WebSocket handshake together. Every
    // write on the connection (a subscription, a heartbeat) has the same limit: one that takes
    // longer drops the connection and fails like a refused write.
    std::chrono::nanoseconds connect_limit = std::chrono::seconds(10);
    // Heartbeat ticks; the first comes one period after the subscription went out.
    std::chrono::nanoseconds heartbeat_period = std::chrono::seconds(20);
    // A tick that finds more whole seconds than this since the last frame drops the
    // connection.
    std::chrono::seconds silence_limit{54};
    // The reconnect delay at start and after every reset; it doubles after each wait, up to
    // the ceiling.
    std::chrono::nanoseconds first_delay = std::chrono::milliseconds(500);
    std::chrono::nanoseconds max_delay = std::chrono::seconds(30);
    // Each wait is lengthened by a random share of itself, up to this fraction. The venues
    // of this system wait their exact delays (0).
    double jitter = 0.0;
    // When the delay goes back to its first value: after a delivered message, or as soon
    // as a connection opens.
    enum class Reset { OnDelivery, OnConnect } reset = Reset::OnDelivery;
    // A failed subscription send reconnects at once, without waiting and without doubling
    // the delay (otherwise it waits like any other failure).
    bool resend_at_once = false;
};

// What a venue made of one message.
enum class Decoded {
    Ignored,   // nothing to deliver
    Delivered, // something reached the venue's consumer
    Reconnect, // drop the connection and reconnect after the delay
    End,       // the stream is over (the consumer is gone, or the venue refused it)
};

// The keep-alive a heartbeat tick sends while the connection is not silent.
struct KeepAlive {
    static KeepAlive ping_frame() { return {}; }
    static KeepAlive text(std::string t) { return KeepAlive{std::move(t)}; }
    // None: a Ping frame with an empty payload.
    std::optional<std::string> text_message;
};

struct StreamVenue {
    std::string url;
    proxy::WsOptions options;
    // The messages sent, in order, on every new connection; a venue resets what it keeps
    // per connection here.
    std::function<std::vector<std::string>()> subscribe;
    // One data message, in the order received. Delivery may wait for the consumer.
    std::function<kx_datahub::rt::Task<Decoded>(proxy::WsMessage)> decode;
    KeepAlive heartbeat;
    // Handshake statuses that refuse the stream for good (access denied): the stream ends
    // instead of reconnecting, and nothing is told to the consumer.
    std::vector<int> denied_statuses;
    // Told of every failed connection attempt: the HTTP status of a declined handshake (0
    // for any other failure, the time limit included) and whether it ends the stream.
    std::function<void(int status, bool ends)> connect_failed;
    // Called before every wait for a reconnect (a candle stream tells its consumer); false
    // ends the stream. Absent: nothing to tell.
    std::function<kx_datahub::rt::Task<bool>()> interrupted;
    // What becomes of the open connection when the stream ends (stopped, its consumer gone,
    // or refused): the closing handshake, bounded by the connection's close wait, or a drop
    // at once. A connection given up for a reconnect is always dropped.
    enum class Leave { Drop, Close } leave = Leave::Drop;
    // Tests: takes every connection as it opens and returns the one the loop uses (a wrapper
    // that fails a send on demand). Absent: the connection as opened.
    proxy::WsStreamWrap wrap;
};

// Runs a venue's stream until the stop signal fires (or its sender is dropped) or the venue
// ends it, then leaves the open connection as the venue says. Every frame, control frames
// included, stamps `activity` and the silence clock; a Close frame from the server
// reconnects like any other failure; Ping and Pong frames are not handed to the venue.
kx_datahub::rt::Task<void> run_stream(StreamVenue venue, StreamTiming timing,
                                      std::shared_ptr<const kx_datahub::Clock> clock,
                                      std::shared_ptr<kx_datahub::FeedActivity> activity,
                                      kx_datahub::rt::OneShotReceiver<kx_datahub::rt::Unit> stop);

// Starts run_stream on a strand of `executor` and returns the stream's handle; dropping the
// handle ends the stream.
kx_datahub::SubHandle start_stream(const kx_datahub::rt::Executor& executor, StreamVenue venue,
                                   StreamTiming timing, std::shared_ptr<const kx_datahub::Clock> clock);

} // namespace kx_adapters::ws
