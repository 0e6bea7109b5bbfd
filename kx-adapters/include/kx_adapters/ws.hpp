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
        Ended,         // the peer ended the connection without a Close frame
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

// One frame as a reader sees it: a whole data message, or a control frame with its payload
// (the close reason for Close).
struct WsFrame {
    enum class Kind { Text, Binary, Ping, Pong, Close };
    Kind kind = Kind::Text;
    std::string data;

    bool is_data() const { return kind == Kind::Text || kind == Kind::Binary; }
};

// The largest payload of a control frame.
inline constexpr std::size_t kMaxControlPayload = 125;

// An open WebSocket connection; not safe for concurrent reads or concurrent writes.
class WsStream {
public:
    virtual ~WsStream() = default;
    // The next frame: data messages whole, and the Ping, Pong and Close frames met while
    // reading, in the order they arrived. A Ping is answered by the read that meets it.
    // Cancelling the wait leaves a read in progress running: its frame goes to the next
    // call, so a frame is never cut off halfway by a racing timer.
    virtual kx_datahub::rt::Task<WsResult<WsFrame>> next_frame() = 0;
    // The next data message; control frames are passed over (pings still answered).
    virtual kx_datahub::rt::Task<WsResult<WsMessage>> read() = 0;
    virtual kx_datahub::rt::Task<WsResult<void>> write_text(std::string text) = 0;
    // Sends a Ping frame with the payload (at most kMaxControlPayload bytes).
    virtual kx_datahub::rt::Task<WsResult<void>> ping(std::string payload = {}) = 0;
    // Called on every Ping and Pong frame that a read() meets, before it reads on.
    virtual void on_control_frame(std::function<void()> observer) = 0;
    // Sends a close frame and waits for the peer's, without failing.
    virtual kx_datahub::rt::Task<void> close() = 0;
    // Ends the connection at once, without a closing handshake: a read or a write in progress
    // ends with an error (a write that a peer which stops reading never lets finish).
    virtual void drop() = 0;
};

// Takes a connection as it opens and returns the one to use instead (tests: a wrapper that fails
// a send on demand).
using WsStreamWrap = std::function<std::unique_ptr<WsStream>(std::unique_ptr<WsStream>)>;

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
