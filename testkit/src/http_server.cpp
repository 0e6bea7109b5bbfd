/*
 * Runs a scriptable HTTP server on a loopback address, plain or over TLS. The accept loop and a
 * coroutine per connection share the single thread of the Loop, while tests call the public
 * methods from their own threads; mu guards the replies, the handler and the log that both sides
 * use. Each request is logged and announced on cv, then answered from the queued replies, else by
 * the handler, else with the fallback. The reply itself decides whether the connection is delayed,
 * left hanging, fed raw bytes or kept open for another request.
 */
#include "testkit/http_server.hpp"

#include "loopback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <deque>
#include <functional>

namespace testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using detail::tcp;

namespace {
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    // The casts matter: tolower is undefined for a negative char, which a header byte above 127
    // can be.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
} // namespace

HttpReply HttpReply::json(std::string body, int status) {
    HttpReply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    return r;
}

// Ignores case, as HTTP header names do. When a name is repeated the first one received wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name))
            return v;
    return std::nullopt;
}

struct HttpServer::Impl {
    Impl(bool tls_on, const std::string& address) : loop(address), tls(tls_on) {}
    // Stops the thread before any member goes: members are destroyed in reverse order, so the log,
    // handler and mutex would otherwise vanish while the loop still used them.
    ~Impl() { loop.stop(); }

    // Queued replies are used up one by one; the handler and the fallback serve any number of
    // requests.
    HttpReply next_reply(const RecordedRequest& req) {
        std::function<HttpReply(const RecordedRequest&)> h;
        {
            std::lock_guard lock(mu);
            if (!script.empty()) {
                auto r = std::move(script.front());
                script.pop_front();
                return r;
            }
            if (!handler)
                return fallback;
            // Copied so that it can run after the lock is released. A handler may then call push()
            // or requests() on this server, which would deadlock if mu were still held.
            h = handler;
        }
        return h(req);
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream& stream) {
        // Kept across requests, because one read may already bring in the start of the next
        // request on the same connection.
        beast::flat_buffer buf;
        for (;;) {
            bhttp::request<bhttp::string_body> req;
            auto [ec, n] = co_await bhttp::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
            // Also the normal end of a kept-alive connection, when the client closes it.
            if (ec)
                co_return;
            RecordedRequest rec;
            rec.method = std::string(req.method_string());
            rec.target = std::string(req.target());
            for (const auto& f : req)
                rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            rec.body = req.body();
            HttpReply reply;
            {
                // Logged before a reply is chosen, so a client that has its answer is sure to find
                // the request in requests().
                std::lock_guard lock(mu);
                log.push_back(rec);
            }
            cv.notify_all();
            reply = next_reply(rec);
            asio::steady_timer timer(co_await asio::this_coro::executor);
            if (reply.hang && reply.raw) {
                // The bytes, then silence with the connection open.
                co_await asio::async_write(stream, asio::buffer(*reply.raw),
                                           asio::as_tuple(asio::use_awaitable));
            }
            if (reply.hang) {
                // This time never comes, so the session stays suspended with its socket open until
                // the server is torn down. A hanging reply ignores its delay.
                timer.expires_at(asio::steady_timer::time_point::max());
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                co_return;
            }
            if (reply.delay.count() > 0) {
                // Suspends only this session; the others go on using the same thread.
                timer.expires_after(reply.delay);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            if (reply.raw) {
                // Raw bytes go out exactly as given, without the status or headers of the reply,
                // and the connection ends after them.
                co_await asio::async_write(stream, asio::buffer(*reply.raw),
                                           asio::as_tuple(asio::use_awaitable));
                co_return;
            }
            bhttp::response<bhttp::string_body> res;
            res.version(11);
            res.result(static_cast<unsigned>(reply.status));
            // insert keeps earlier fields of the same name, so a reply can carry a header twice.
            for (const auto& [k, v] : reply.headers)
                res.insert(k, v);
            res.body() = reply.body;
            res.keep_alive(req.keep_alive() && !reply.close);
            // Sets Content-Length from the body, so it has to follow the body's assignment.
            res.prepare_payload();
            auto [wec, wn] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
            if (wec || !res.keep_alive())
                co_return;
        }
    }

    asio::awaitable<void> session(tcp::socket sock) {
        sock.set_option(tcp::no_delay(true));
        if (!tls) {
            co_await serve(sock);
            // Takes an error code because the client may already be gone, which would otherwise
            // throw.
            boost::system::error_code ec;
            sock.shutdown(tcp::socket::shutdown_both, ec);
            co_return;
        }
        asio::ssl::stream<tcp::socket> s(std::move(sock), *tls_ctx);
        auto [ec] =
            co_await s.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        co_await serve(s);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await loop.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
            // Counted before any TLS handshake, so a client that rejects the certificate shows up
            // here but not in the log.
            ++accepted;
            // Detached, so the next client is accepted without waiting for this session to end.
            asio::co_spawn(loop.ctx, session(std::move(sock)), asio::detached);
        }
    }

    detail::Loop loop;
    bool tls;
    std::optional<asio::ssl::context> tls_ctx;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::deque<HttpReply> script;
    std::function<HttpReply(const RecordedRequest&)> handler;
    HttpReply fallback = HttpReply::json("{}");
    std::vector<RecordedRequest> log;
    std::atomic<std::size_t> accepted{0};
};

HttpServer::HttpServer(Tls tls, bool ipv6) : HttpServer(std::string(ipv6 ? "::1" : "127.0.0.1"), tls) {}

HttpServer::HttpServer(const std::string& address, Tls tls)
    : impl_(std::make_shared<Impl>(tls == Tls::On, address)) {
    // The TLS context and the accept loop have to be in place before run() starts the thread,
    // which reads the context without a lock.
    if (impl_->tls)
        impl_->tls_ctx.emplace(detail::server_tls_context());
    asio::co_spawn(impl_->loop.ctx, impl_->accept_loop(), asio::detached);
    impl_->loop.run();
}

HttpServer::~HttpServer() {
    impl_->loop.stop();
}

std::uint16_t HttpServer::port() const {
    return impl_->loop.port();
}

std::string HttpServer::base_url() const {
    const auto address = impl_->loop.acceptor.local_endpoint().address();
    return std::string(impl_->tls ? "https" : "http") + "://" +
           (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
           std::to_string(port());
}

void HttpServer::push(HttpReply reply) {
    std::lock_guard lock(impl_->mu);
    impl_->script.push_back(std::move(reply));
}

void HttpServer::set_handler(std::function<HttpReply(const RecordedRequest&)> handler) {
    std::lock_guard lock(impl_->mu);
    impl_->handler = std::move(handler);
}

void HttpServer::set_default(HttpReply reply) {
    std::lock_guard lock(impl_->mu);
    impl_->fallback = std::move(reply);
}

std::vector<RecordedRequest> HttpServer::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->log;
}

std::size_t HttpServer::request_count() const {
    std::lock_guard lock(impl_->mu);
    return impl_->log.size();
}

// n is a total since the server started, not a number of new requests; if the log already holds
// that many it returns true at once.
bool HttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    return detail::wait_until(impl_->mu, impl_->cv, timeout, [&] { return impl_->log.size() >= n; });
}

std::size_t HttpServer::connections_accepted() const {
    return impl_->accepted.load();
}

} // namespace testkit
