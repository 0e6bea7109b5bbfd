/*
 * Runs an HTTP proxy on loopback, with or without TLS towards the client, and records each request
 * head. The accept loop starts one coroutine per client; it reads the head, then opens a tunnel
 * for CONNECT, forwards a plain request, or sends a fixed answer. Tunnels and forwarded requests
 * end in two pipe coroutines, one per direction, which share ownership of both sockets. Test
 * threads change the reply and read the log under mu, while counters and flags that need no
 * grouping are atomics.
 */
#include "testkit/connect_proxy.hpp"

#include "loopback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cctype>

namespace testkit {

namespace asio = boost::asio;
using detail::tcp;
using detail::use;

namespace {

// Shutdown and socket options belong to the TCP layer, so these overloads let the templates treat
// plain and TLS clients alike.
tcp::socket& raw_socket(tcp::socket& s) {
    return s;
}
tcp::socket& raw_socket(asio::ssl::stream<tcp::socket>& s) {
    return s.next_layer();
}

// Copies one direction until a read or write fails. The shared pointers keep both streams alive
// until the second pipe is done as well.
template <class From, class To>
asio::awaitable<void> pipe(std::shared_ptr<From> from, std::shared_ptr<To> to) {
    std::array<char, 16384> buf;
    for (;;) {
        auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), use);
        if (ec)
            break;
        // The whole piece is written before the next read, so a slow receiver slows the sender and
        // buf is never overwritten while in use.
        auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), use);
        if (wec)
            break;
    }
    // Half-closing passes the end of this direction on while the opposite pipe can still deliver
    // its data. Errors are ignored because the peer may already be gone.
    boost::system::error_code ignored;
    raw_socket(*to).shutdown(tcp::socket::shutdown_send, ignored);
    raw_socket(*from).shutdown(tcp::socket::shutdown_receive, ignored);
}
} // namespace

struct ConnectProxy::Impl {
    explicit Impl(bool tls_on) : tls(tls_on) {}
    // The loop is stopped before the members are destroyed, because the coroutines reach them
    // through a plain this.
    ~Impl() { loop.stop(); }

    template <class Client>
    asio::awaitable<void> session(std::shared_ptr<Client> client) {
        std::string data;
        // The read may go past the blank line. The count n ends just after it, so whatever
        // follows, such as the first tunnel bytes sent in the same packet, is kept in rest.
        auto [ec, n] = co_await asio::async_read_until(*client, asio::dynamic_buffer(data), "\r\n\r\n", use);
        if (ec)
            co_return;
        const std::string head = data.substr(0, n);
        const std::string rest = data.substr(n);
        std::optional<std::string> reply;
        {
            // The log entry and the reply to use are taken in one step, and the lock is released
            // before the next co_await so that it is never held across a suspension.
            std::lock_guard lock(mu);
            log.push_back(head);
            reply = connect_reply;
        }
        cv.notify_all();
        const auto line_end = head.find("\r\n");
        const std::string line = head.substr(0, line_end);
        // The relay takes references to strings in this coroutine's frame, which is sound because
        // it is awaited here and not spawned.
        if (line.rfind("CONNECT ", 0) != 0 && relay_plain) {
            co_await relay(client, head, line, rest);
            co_return;
        }
        if (line.rfind("CONNECT ", 0) != 0) {
            const std::string body = "via proxy";
            const std::string res = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            co_await asio::async_write(*client, asio::buffer(res), use);
            co_return;
        }
        // Without a reply the client sees its connection close unanswered, as this coroutine holds
        // the last reference to it.
        if (!reply)
            co_return;
        // The stored reply lacks its closing blank line, which is added here. Extra header lines
        // can therefore be part of it, separated by CRLF.
        const std::string out = *reply + "\r\n\r\n";
        const bool ok = reply->rfind("HTTP/1.1 200", 0) == 0 || reply->rfind("HTTP/1.0 200", 0) == 0;
        if (!ok) {
            co_await asio::async_write(*client, asio::buffer(out), use);
            co_return;
        }
        // "CONNECT host:port HTTP/1.1": only the port is used; the target is always loopback.
        const std::string authority = line.substr(8, line.rfind(' ') - 8);
        const auto colon = authority.rfind(':');
        const auto port = static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)));
        auto upstream = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
        auto [cec] =
            co_await upstream->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use);
        // The connection is made before the success reply is sent, so a failed target shows as a
        // closed connection and not as a tunnel that opens and dies.
        if (cec)
            co_return;
        // Relayed pieces go out as they come, as a real proxy sends them.
        boost::system::error_code ignored;
        upstream->set_option(tcp::no_delay(true), ignored);
        raw_socket(*client).set_option(tcp::no_delay(true), ignored);
        // Counted before the reply goes out, so a client that has read the 200 is already included
        // in the count.
        ++tunnels;
        co_await asio::async_write(*client, asio::buffer(out), use);
        // The early bytes must reach the target before the pipes start, or later data could
        // overtake them.
        if (!rest.empty())
            co_await asio::async_write(*upstream, asio::buffer(rest), use);
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, pipe(client, upstream), asio::detached);
        asio::co_spawn(ex, pipe(upstream, client), asio::detached);
    }

    // "GET http://host:port/path HTTP/1.1" goes to host:port as "GET /path HTTP/1.1".
    template <class Client>
    asio::awaitable<void> relay(std::shared_ptr<Client> client, const std::string& head,
                                const std::string& line, const std::string& rest) {
        const auto first_space = line.find(' ');
        const auto last_space = line.rfind(' ');
        const std::string target = line.substr(first_space + 1, last_space - first_space - 1);
        if (target.rfind("http://", 0) != 0)
            co_return;
        const auto path_at = target.find('/', 7);
        const std::string authority = target.substr(7, path_at == std::string::npos ? path_at : path_at - 7);
        const std::string path = path_at == std::string::npos ? "/" : target.substr(path_at);
        const auto colon = authority.rfind(':');
        const std::string host = authority.substr(0, colon);
        const auto port = static_cast<std::uint16_t>(
            colon == std::string::npos ? 80 : std::stoi(authority.substr(colon + 1)));
        boost::system::error_code parse_error;
        auto address = asio::ip::make_address(host, parse_error);
        if (parse_error || !address.is_v4() || address.to_v4().to_bytes()[0] != 127)
            address = asio::ip::make_address("127.0.0.1");
        std::string out = line.substr(0, first_space) + " " + path + line.substr(last_space) + "\r\n";
        // The header lines but the connection ones, then the proxy's own.
        for (std::size_t at = line.size() + 2; at + 2 < head.size();) {
            // The scan starts after the request line and stops when just the final CRLF is left.
            // Names are lowercased for the comparison, while the field itself is forwarded as
            // received.
            const auto end = head.find("\r\n", at);
            const std::string field = head.substr(at, end - at);
            std::string name = field.substr(0, field.find(':'));
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name != "connection" && name != "proxy-connection")
                out += field + "\r\n";
            at = end + 2;
        }
        // Only this first request is rewritten, so the upstream is asked to close after its answer
        // instead of receiving further ones on the same connection.
        out += "Connection: close\r\n\r\n" + rest;
        auto upstream = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
        auto [cec] = co_await upstream->async_connect(tcp::endpoint(address, port), use);
        if (cec)
            co_return;
        co_await asio::async_write(*upstream, asio::buffer(out), use);
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, pipe(client, upstream), asio::detached);
        asio::co_spawn(ex, pipe(upstream, client), asio::detached);
    }

    // Needs tls_ctx to be set. A failed handshake drops the client without raising the count,
    // which makes tls_clients a count of completed handshakes.
    asio::awaitable<void> tls_session(tcp::socket sock) {
        auto s = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(sock), *tls_ctx);
        auto [ec] = co_await s->async_handshake(asio::ssl::stream_base::server, use);
        if (ec)
            co_return;
        ++tls_clients;
        co_await session(std::move(s));
    }

    // Each client gets its own coroutine, so a stalled one does not hold up the next. An accept
    // error ends the loop for good.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await loop.acceptor.async_accept(use);
            if (ec)
                co_return;
            if (tls)
                asio::co_spawn(loop.ctx, tls_session(std::move(sock)), asio::detached);
            else
                asio::co_spawn(loop.ctx, session(std::make_shared<tcp::socket>(std::move(sock))),
                               asio::detached);
        }
    }

    detail::Loop loop;
    bool tls;
    // Filled only in TLS mode, before the accept loop is spawned.
    std::optional<asio::ssl::context> tls_ctx;
    std::atomic<std::size_t> tls_clients{0};
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    // Guarded by mu. An empty optional means closing without an answer, and the text must not end
    // in CRLF.
    std::optional<std::string> connect_reply = std::string("HTTP/1.1 200 Connection established");
    std::vector<std::string> log;
    std::atomic<std::size_t> tunnels{0};
    std::atomic<bool> relay_plain{false};
};

// The order matters: the TLS context must exist before a client can be accepted, and the accept
// loop is queued before the event loop starts.
ConnectProxy::ConnectProxy(Tls tls) : impl_(std::make_shared<Impl>(tls == Tls::On)) {
    if (impl_->tls)
        impl_->tls_ctx.emplace(detail::server_tls_context());
    asio::co_spawn(impl_->loop.ctx, impl_->accept_loop(), asio::detached);
    impl_->loop.run();
}

ConnectProxy::~ConnectProxy() {
    impl_->loop.stop();
}

std::uint16_t ConnectProxy::port() const {
    return impl_->loop.port();
}

// The userinfo is inserted as given, so special characters must already be percent-encoded.
std::string ConnectProxy::url(const std::string& userinfo) const {
    return std::string(impl_->tls ? "https" : "http") + "://" +
           (userinfo.empty() ? std::string() : userinfo + "@") + "127.0.0.1:" + std::to_string(port());
}

// Takes effect for heads read after this call; a session that has already copied the old reply
// keeps it.
void ConnectProxy::set_connect_reply(std::optional<std::string> raw_head) {
    std::lock_guard lock(impl_->mu);
    impl_->connect_reply = std::move(raw_head);
}

void ConnectProxy::relay_plain_http(bool on) {
    impl_->relay_plain = on;
}

// Returns a copy with CONNECT and plain requests mixed, including those that got no answer.
std::vector<std::string> ConnectProxy::heads() const {
    std::lock_guard lock(impl_->mu);
    return impl_->log;
}

std::size_t ConnectProxy::tunnels_opened() const {
    return impl_->tunnels.load();
}

std::size_t ConnectProxy::tls_handshakes() const {
    return impl_->tls_clients.load();
}

// The number n is a total since construction, not a count of new heads, so an earlier request can
// satisfy the wait at once.
bool ConnectProxy::wait_for_heads(std::size_t n, std::chrono::milliseconds timeout) const {
    return detail::wait_until(impl_->mu, impl_->cv, timeout, [&] { return impl_->log.size() >= n; });
}

} // namespace testkit
