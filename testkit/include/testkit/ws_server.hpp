#pragma once
// A loopback WebSocket server for tests: plain or TLS (test certificate), with scripted
// frames after the opening handshake, timed pushes, replies to each received message, then
// an orderly close, a reset or an open connection; it can decline handshakes and records
// handshakes, received messages and the control frames it read.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

// One thing the server does on an open connection, after waiting `after` (real time).
struct WsPush {
    // Fragments: one text message sent as `count` frames of `data` each, the last one final.
    enum class Kind { Text, Binary, Ping, Close, Reset, Fragments };
    Kind kind = Kind::Text;
    std::string data; // the message, or the Ping payload, or one fragment
    std::chrono::milliseconds after{0};
    std::size_t count = 1;

    static WsPush text(std::string t, std::chrono::milliseconds after = {}) {
        return {Kind::Text, std::move(t), after};
    }
    static WsPush of(Kind kind, std::string data = {}, std::chrono::milliseconds after = {}) {
        return {kind, std::move(data), after};
    }
    static WsPush fragments(std::string piece, std::size_t count) {
        return {Kind::Fragments, std::move(piece), {}, count};
    }
};

struct WsControlFrame {
    enum class Kind { Ping, Pong, Close };
    Kind kind = Kind::Ping;
    std::string payload;
};

struct WsScript {
    std::optional<int> decline_status; // answer the upgrade with this status instead
    std::vector<std::string> frames;   // text frames sent right after the handshake
    // Stay: read and answer as a peer does; Close: close after the frames; Reset: drop the
    // connection; Silent: keep it open and answer nothing (no Pong, no Close), only record
    // what the client sends; Flood: a hostile peer that sends Ping frames without end and
    // never reads what the client sends (its Pongs included).
    enum class Then { Stay, Close, Reset, Silent, Flood } then = Then::Stay;
    bool echo = false; // send every received message back
    // With Stay: done in order after the frames, each after its own wait from the one
    // before (a Close or Reset push ends the connection).
    std::vector<WsPush> pushes;
    // With Stay: answers every received message (a subscription) with pushes, in order.
    std::function<std::vector<WsPush>(const std::string&)> reply;
};

struct WsHandshake {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
};

class WsServer {
public:
    enum class Tls { Off, On };
    // Listens on 127.0.0.1 (or ::1) on a free port; TLS uses the test certificate.
    explicit WsServer(Tls tls = Tls::Off, bool ipv6 = false);
    ~WsServer();
    WsServer(const WsServer&) = delete;
    WsServer& operator=(const WsServer&) = delete;

    std::uint16_t port() const;
    // "ws://<host>:<port><path>" or wss for TLS; host defaults to 127.0.0.1.
    std::string url(const std::string& path = "/", const std::string& host = "127.0.0.1") const;

    void set_script(WsScript script); // applies to connections accepted afterwards
    // Sends a text frame to every open connection.
    void broadcast(const std::string& text);
    // Does the push on every open connection (its wait is ignored).
    void push(WsPush push);
    std::size_t open_connections() const;
    // Sends a binary frame to every open connection.
    void broadcast_binary(const std::string& bytes);
    // Payload bytes of Fragments pushes written so far, on all connections.
    std::size_t fragment_bytes_sent() const;

    std::vector<WsHandshake> handshakes() const;
    std::vector<std::string> received() const;
    // Waits until n handshakes (or n messages) arrived; false on time-out.
    bool wait_for_handshakes(std::size_t n,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool wait_for_messages(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Ping, Pong and Close frames read from clients, in order.
    std::vector<WsControlFrame> control_frames() const;
    bool wait_for_control_frames(std::size_t n,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    // Close frames received from clients so far, and a wait for n of them.
    std::size_t closes_received() const;
    bool wait_for_closes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace testkit
