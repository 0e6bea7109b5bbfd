#pragma once
// A loopback HTTP proxy for tests. It records the exact bytes of every request head it
// reads. A CONNECT request is answered with the scripted head and, when that head is a
// 200, tunnelled to 127.0.0.1 at the requested port whatever host was named, so tests
// never leave the machine. A request in absolute form (plain HTTP through a proxy) is
// answered by the proxy itself with status 200 and the body "via proxy", or relayed as a
// forward proxy does (relay_plain_http). With TLS on, the clients speak to it over TLS with the
// test certificate (an https proxy).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

class ConnectProxy {
public:
    enum class Tls { Off, On };
    explicit ConnectProxy(Tls tls = Tls::Off);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" (https with TLS on), with "user:password@" when given.
    std::string url(const std::string& userinfo = "") const;

    // The head written back to a CONNECT (default "HTTP/1.1 200 Connection established").
    // Without a value the proxy closes the connection without answering.
    void set_connect_reply(std::optional<std::string> raw_head);
    // Requests in absolute form are relayed, one per connection, to the address they name when
    // it is a 127.x address (else to 127.0.0.1) at the port they name, in origin form with
    // "Connection: close"; the reply comes back unchanged.
    void relay_plain_http(bool on);

    std::vector<std::string> heads() const; // raw request heads, "\r\n\r\n" included
    std::size_t tunnels_opened() const;
    std::size_t tls_handshakes() const; // TLS clients accepted
    bool wait_for_heads(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace testkit
