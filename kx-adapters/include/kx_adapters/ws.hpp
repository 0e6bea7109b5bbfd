#pragma once
// WebSocket connections of the providers: directly, or through an HTTP CONNECT tunnel of
// the process-wide proxy. The stream is type-erased so that callers do not include Beast.

#include "kx_datahub/rt/executor.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace kx_adapters::proxy {

struct WsError {
    enum class Kind {
        InvalidInput,  // bad URL, proxy without host, a name without addresses
        UnexpectedEof, // the proxy closed before its reply head was complete
        Other,         // the proxy refused the tunnel, an unsupported scheme
        Io,            // connect, read or write failure of the socket
        Tls,           // TLS handshake or certificate check failure
        Handshake,     // the WebSocket opening handshake failed
        Closed,        // the connection has been closed
        TooLarge,      // a message above the maximum size
    };
    Kind kind = Kind::Other;
    std::string message;
    // The HTTP status with which the server declined the opening handshake, else 0.
    int declined_status = 0;

    const std::string& to_string() const { return message; }
};

template <class T>
using WsResult = tl::expected<T, WsError>;

struct WsOptions {
    // Trust this CA bundle instead of the system's store (tests with their own CA).
    std::optional<std::string> ca_file;
    std::size_t max_message_bytes = 16u << 20;
};

struct WsMessage {
    std::string data;
    bool binary = false;
};

// An open WebSocket connection; not safe for concurrent reads or concurrent writes.
class WsStream {
public:
    virtual ~WsStream() = default;
    // The next data message; pings are answered inside.
    virtual kx_datahub::rt::Task<WsResult<WsMessage>> read() = 0;
    virtual kx_datahub::rt::Task<WsResult<void>> write_text(std::string text) = 0;
    // Sends a Ping frame with an empty payload.
    virtual kx_datahub::rt::Task<WsResult<void>> ping() = 0;
    // Called on every Ping and Pong frame that a read() meets, before it reads on.
    virtual void on_control_frame(std::function<void()> observer) = 0;
    // Sends a close frame and waits for the peer's, without failing.
    virtual kx_datahub::rt::Task<void> close() = 0;
};

struct WsConnected {
    std::unique_ptr<WsStream> stream;
    int status = 0; // of the handshake response (101)
    std::vector<std::pair<std::string, std::string>> headers;
};

// Opens a connection to a ws:// or wss:// URL. With a proxy set and a host that is not a
// loopback name, the connection runs through a CONNECT tunnel (over TLS to an https
// proxy). No time-out of its own.
kx_datahub::rt::Task<WsResult<WsConnected>> connect_ws(std::string url, WsOptions options = {});

} // namespace kx_adapters::proxy
