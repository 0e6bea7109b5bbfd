#pragma once
// A loopback Yahoo price streamer for tests, on WsServer: it records the subscription
// frames it receives and pushes pricing messages as Base64 text frames, built by a small
// protobuf encoder of the streamer's field table. On demand it goes silent, closes, resets,
// declines the handshake, or sends junk text, binary or oversized frames.

#include "testkit/ws_server.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// The fields of one pricing message; absent fields are left out of the encoding.
struct PricingMessage {
    std::optional<std::string> id;             // field 1, length-delimited
    std::optional<float> price;                // field 2, 32-bit
    std::optional<std::int64_t> time;          // field 3, zigzag varint
    std::optional<std::uint64_t> time_raw;     // field 3 as this raw varint instead
    std::optional<std::uint32_t> market_hours; // field 7, varint
    std::optional<float> change_percent;       // field 8, 32-bit
    std::optional<std::int64_t> day_volume;    // field 9, zigzag varint (even raw when >= 0)
    std::optional<float> change;               // field 12, 32-bit
    std::string trailer;                       // raw bytes appended after the fields

    // The protobuf bytes.
    std::string encode() const;
    // The text frame the streamer sends: the bytes in standard Base64.
    std::string frame() const;
};

namespace pb {
std::string varint(std::uint64_t v);
std::string key(std::uint32_t field, std::uint32_t wire);
std::uint64_t zigzag(std::int64_t v);
std::string f32(float v);
std::string base64(std::string_view bytes);
} // namespace pb

class YahooStreamer {
public:
    enum class Tls { Off, On };
    explicit YahooStreamer(Tls tls = Tls::Off);

    // "ws://127.0.0.1:<port>/?version=2" (wss with TLS).
    std::string url() const;

    // Connections accepted afterwards: declined with this status, or closed, reset or left
    // silent (nothing read, no Close answered) right after the handshake.
    void decline(int status);
    void close_after_handshake();
    void reset_after_handshake();
    // Reset once the first message (the subscription) has arrived: unlike a reset right after
    // the handshake, the client's subscribe send never meets the reset.
    void reset_after_subscribe();
    void go_silent();
    // Connections accepted afterwards stay open and are read (the default).
    void stay();

    // Pushes to every open connection.
    void push(const PricingMessage& m);
    void push_text(const std::string& text);
    void push_binary(const std::string& bytes);
    void push_oversized(std::size_t bytes);

    // The subscription frames received, in order.
    std::vector<std::string> subscriptions() const;
    bool wait_for_subscriptions(std::size_t n,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    std::size_t connections() const;
    bool wait_for_connections(std::size_t n,
                              std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool wait_for_closes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    WsServer& server() { return server_; }

private:
    WsServer server_;
};

} // namespace testkit
