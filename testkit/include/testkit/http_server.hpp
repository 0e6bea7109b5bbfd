#pragma once
// A loopback HTTP/1.1 server for tests: serves scripted replies (status, headers, body,
// a delay, a hang or raw bytes) with keep-alive and records every request it reads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

struct HttpReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds delay{0}; // wait before answering
    bool hang = false;              // never answer (or, with `raw`, never more); the connection stays open
    bool close = false;             // close the connection after answering
    std::optional<std::string> raw; // bytes written instead of a built reply

    static HttpReply json(std::string body, int status = 200);
};

struct RecordedRequest {
    std::string method;
    std::string target; // as sent: origin form, or absolute form through a proxy
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

class HttpServer {
public:
    enum class Tls { Off, On };
    // Listens on 127.0.0.1 (or ::1) on a free port; TLS uses the test certificate.
    explicit HttpServer(Tls tls = Tls::Off, bool ipv6 = false);
    // Listens on another loopback address, such as 127.0.0.2: a host that a client's proxy
    // exemptions (localhost, 127.0.0.1, ::1) do not cover.
    explicit HttpServer(const std::string& address, Tls tls = Tls::Off);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" (https, [::1] or the given address as configured).
    std::string base_url() const;

    // Replies are taken from the script in order; when it is empty, from the handler;
    // without a handler, the default reply (200 with an empty JSON object).
    void push(HttpReply reply);
    void set_handler(std::function<HttpReply(const RecordedRequest&)> handler);
    void set_default(HttpReply reply);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Waits until at least n requests arrived; false on time-out.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    std::size_t connections_accepted() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace testkit
