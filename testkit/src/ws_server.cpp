#include "testkit/ws_server.hpp"

#include "loopback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <list>

namespace testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using detail::tcp;

namespace {
constexpr auto use = asio::as_tuple(asio::use_awaitable);

// One open connection, driven on the server thread only.
struct Outbox {
    std::deque<std::pair<std::string, bool>> queue; // message, binary
    asio::steady_timer* wake = nullptr;
    bool closed = false;
    void send(std::string text, bool binary = false) {
        queue.emplace_back(std::move(text), binary);
        if (wake)
            wake->cancel();
    }
};
} // namespace

struct WsServer::Impl {
    Impl(bool tls_on, bool ipv6) : loop(ipv6), tls(tls_on) {}
    ~Impl() { loop.stop(); }

    template <class Ws>
    asio::awaitable<void> run_ws(Ws& ws, tcp::socket& raw, const WsScript& script) {
        ws.read_message_max(0);
        auto box = std::make_shared<Outbox>();
        asio::steady_timer wake(co_await asio::this_coro::executor);
        box->wake = &wake;
        outboxes.push_back(box);
        for (const auto& f : script.frames) {
            ws.text(true);
            auto [ec, n] = co_await ws.async_write(asio::buffer(f), use);
            if (ec)
                co_return;
        }
        if (script.then == WsScript::Then::Close) {
            co_await ws.async_close(websocket::close_code::normal, use);
            co_return;
        }
        if (script.then == WsScript::Then::Reset) {
            boost::system::error_code ec;
            raw.set_option(asio::socket_base::linger(true, 0), ec);
            raw.close(ec);
            co_return;
        }
        if (script.then == WsScript::Then::Silent) {
            asio::steady_timer idle(co_await asio::this_coro::executor,
                                    asio::steady_timer::time_point::max());
            co_await idle.async_wait(use);
            co_return;
        }
        // Reader and writer share the connection; both run on the one server thread.
        bool reader_finished = false;
        auto reader = [&, box]() -> asio::awaitable<void> {
            for (;;) {
                beast::flat_buffer buf;
                auto [ec, n] = co_await ws.async_read(buf, use);
                if (ec == websocket::error::closed) {
                    {
                        std::lock_guard lock(mu);
                        ++closes;
                    }
                    cv.notify_all();
                }
                if (ec)
                    break;
                std::string msg = beast::buffers_to_string(buf.data());
                {
                    std::lock_guard lock(mu);
                    messages.push_back(msg);
                }
                cv.notify_all();
                if (script.echo)
                    box->send(msg);
            }
            reader_finished = true;
            wake.cancel();
        };
        asio::co_spawn(co_await asio::this_coro::executor, reader(), asio::detached);
        // The writer ends only after the reader, which refers to this frame.
        while (!reader_finished) {
            while (!box->queue.empty()) {
                auto [msg, binary] = std::move(box->queue.front());
                box->queue.pop_front();
                ws.binary(binary);
                auto [ec, n] = co_await ws.async_write(asio::buffer(msg), use);
                if (ec) {
                    boost::system::error_code ignored;
                    raw.close(ignored);
                    box->queue.clear();
                }
            }
            if (reader_finished)
                break;
            wake.expires_at(asio::steady_timer::time_point::max());
            co_await wake.async_wait(use);
        }
        box->wake = nullptr;
        box->closed = true;
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream& stream, tcp::socket& raw) {
        WsScript script;
        {
            std::lock_guard lock(mu);
            script = this->script;
        }
        beast::flat_buffer buf;
        bhttp::request<bhttp::string_body> req;
        auto [ec, n] = co_await bhttp::async_read(stream, buf, req, use);
        if (ec)
            co_return;
        WsHandshake hs;
        hs.target = std::string(req.target());
        for (const auto& f : req)
            hs.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        {
            std::lock_guard lock(mu);
            handshakes.push_back(std::move(hs));
        }
        cv.notify_all();
        if (script.decline_status || !websocket::is_upgrade(req)) {
            bhttp::response<bhttp::string_body> res;
            res.version(11);
            res.result(static_cast<unsigned>(script.decline_status.value_or(400)));
            res.body() = "declined";
            res.keep_alive(false);
            res.prepare_payload();
            co_await bhttp::async_write(stream, res, use);
            co_return;
        }
        websocket::stream<Stream&> ws(stream);
        auto [aec] = co_await ws.async_accept(req, use);
        if (aec)
            co_return;
        co_await run_ws(ws, raw, script);
    }

    asio::awaitable<void> session(tcp::socket sock) {
        sock.set_option(tcp::no_delay(true));
        if (!tls) {
            co_await serve(sock, sock);
            co_return;
        }
        asio::ssl::stream<tcp::socket> s(std::move(sock), *tls_ctx);
        auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, use);
        if (ec)
            co_return;
        co_await serve(s, s.next_layer());
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await loop.acceptor.async_accept(use);
            if (ec)
                co_return;
            asio::co_spawn(loop.ctx, session(std::move(sock)), asio::detached);
        }
    }

    detail::Loop loop;
    bool tls;
    std::optional<asio::ssl::context> tls_ctx;
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    WsScript script;
    std::vector<WsHandshake> handshakes;
    std::vector<std::string> messages;
    std::size_t closes = 0;
    std::list<std::shared_ptr<Outbox>> outboxes; // server thread only
};

WsServer::WsServer(Tls tls, bool ipv6) : impl_(std::make_shared<Impl>(tls == Tls::On, ipv6)) {
    if (impl_->tls)
        impl_->tls_ctx.emplace(detail::server_tls_context());
    asio::co_spawn(impl_->loop.ctx, impl_->accept_loop(), asio::detached);
    impl_->loop.run();
}

WsServer::~WsServer() {
    impl_->loop.stop();
}

std::uint16_t WsServer::port() const {
    return impl_->loop.port();
}

std::string WsServer::url(const std::string& path, const std::string& host) const {
    return std::string(impl_->tls ? "wss" : "ws") + "://" + host + ":" + std::to_string(port()) + path;
}

void WsServer::set_script(WsScript script) {
    std::lock_guard lock(impl_->mu);
    impl_->script = std::move(script);
}

void WsServer::broadcast(const std::string& text) {
    send_all(text, false);
}

void WsServer::broadcast_binary(const std::string& bytes) {
    send_all(bytes, true);
}

void WsServer::send_all(const std::string& text, bool binary) {
    asio::post(impl_->loop.ctx, [impl = impl_.get(), text, binary] {
        for (auto it = impl->outboxes.begin(); it != impl->outboxes.end();) {
            if ((*it)->closed) {
                it = impl->outboxes.erase(it);
                continue;
            }
            (*it)->send(text, binary);
            ++it;
        }
    });
}

std::vector<WsHandshake> WsServer::handshakes() const {
    std::lock_guard lock(impl_->mu);
    return impl_->handshakes;
}

std::vector<std::string> WsServer::received() const {
    std::lock_guard lock(impl_->mu);
    return impl_->messages;
}

bool WsServer::wait_for_handshakes(std::size_t n, std::chrono::milliseconds timeout) const {
    return detail::wait_until(impl_->mu, impl_->cv, timeout, [&] { return impl_->handshakes.size() >= n; });
}

std::size_t WsServer::closes_received() const {
    std::lock_guard lock(impl_->mu);
    return impl_->closes;
}

bool WsServer::wait_for_closes(std::size_t n, std::chrono::milliseconds timeout) const {
    return detail::wait_until(impl_->mu, impl_->cv, timeout, [&] { return impl_->closes >= n; });
}

bool WsServer::wait_for_messages(std::size_t n, std::chrono::milliseconds timeout) const {
    return detail::wait_until(impl_->mu, impl_->cv, timeout, [&] { return impl_->messages.size() >= n; });
}

} // namespace testkit
