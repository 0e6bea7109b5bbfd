/*
 * Runs a scriptable WebSocket server on a loopback thread. A connection passes from accept_loop
 * through session, which adds TLS, to serve, which records the handshake and declines or upgrades
 * it, and on to run_ws, which sends the opening frames and then closes, resets, goes silent,
 * floods or converses. While conversing, a reader records messages and queues answers in the
 * connection's Outbox, and a writer sends them. Outboxes belong to the server thread, so tests
 * reach them by posting work to it; scripts and records are shared under mu, with cv waking the
 * waiting tests.
 */
#include "testkit/ws_server.hpp"
#include <algorithm>

#include "loopback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <atomic>
#include <deque>
#include <future>
#include <list>

namespace testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using detail::tcp;
using detail::use;

namespace {

// One open connection, driven on the server thread only.
struct Outbox {
    std::deque<WsPush> queue;
    // Points at a timer inside the frame of run_ws; null once that has ended.
    asio::steady_timer* wake = nullptr;
    bool closed = false;
    void send(WsPush push) {
        queue.push_back(std::move(push));
        // Cancelling ends the writer's sleep. If the writer is busy this does nothing, and it
        // finds the push when it looks at the queue again before sleeping.
        if (wake)
            wake->cancel();
    }
    void send(std::string text) { send(WsPush::text(std::move(text))); }
};

WsControlFrame::Kind control_kind(websocket::frame_type kind) {
    switch (kind) {
    case websocket::frame_type::ping:
        return WsControlFrame::Kind::Ping;
    case websocket::frame_type::pong:
        return WsControlFrame::Kind::Pong;
    case websocket::frame_type::close:
        break;
    }
    return WsControlFrame::Kind::Close;
}
} // namespace

struct WsServer::Impl {
    Impl(bool tls_on, bool ipv6) : loop(ipv6), tls(tls_on) {}
    // The thread must be gone before the members it uses are destroyed.
    ~Impl() { loop.stop(); }

    // Carries one upgraded connection to its end. raw is the TCP socket at the bottom, needed for
    // resets, which have to bypass the closing steps of WebSocket and TLS.
    template <class Ws>
    asio::awaitable<void> run_ws(Ws& ws, tcp::socket& raw, const WsScript& script) {
        // Zero lifts Beast's limit on the size of incoming messages.
        ws.read_message_max(0);
        auto box = std::make_shared<Outbox>();
        asio::steady_timer wake(co_await asio::this_coro::executor);
        box->wake = &wake;
        // Registered before the opening frames go out, so a push made meanwhile is queued and sent
        // once the writer starts. Silent and flooding connections never start one, so their pushes
        // stay queued.
        outboxes.push_back(box);
        // However the connection ends, it counts as closed and takes no more pushes (its
        // timer goes with this frame).
        struct Finished {
            // Declared after the timer and therefore destroyed before it, so the pointer is
            // cleared while its target still exists.
            Outbox& box;
            ~Finished() {
                box.wake = nullptr;
                box.closed = true;
            }
        } finished{*box};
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
            // Zero linger makes the close send a TCP reset instead of an orderly end.
            raw.set_option(asio::socket_base::linger(true, 0), ec);
            raw.close(ec);
            co_return;
        }
        if (script.then == WsScript::Then::Silent) {
            // Works on the layer below WebSocket, which with TLS is still the decrypted stream.
            co_await read_silently(ws.next_layer());
            co_return;
        }
        if (script.then == WsScript::Then::Flood) {
            co_await flood_pings(ws.next_layer());
            co_return;
        }
        // Beast calls this from within a read, so control frames are recorded only while the
        // reader runs. Beast answers Pings by itself.
        ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            {
                std::lock_guard lock(mu);
                control.push_back({control_kind(kind), std::string(payload)});
            }
            cv.notify_all();
        });
        // The timed pushes, each after the one before.
        if (!script.pushes.empty()) {
            // Takes its arguments by value because it can outlive this frame. Delays add up:
            // pushes with 10 and 20 ms go out after 10 and 30 ms. The closed check is needed
            // because the server's list can keep an Outbox alive after its connection ended.
            auto timed = [](std::vector<WsPush> pushes, std::weak_ptr<Outbox> weak) -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor);
                for (auto& p : pushes) {
                    timer.expires_after(p.after);
                    co_await timer.async_wait(use);
                    auto box = weak.lock();
                    if (!box || box->closed)
                        co_return;
                    box->send(std::move(p));
                }
            };
            asio::co_spawn(co_await asio::this_coro::executor, timed(script.pushes, box), asio::detached);
        }
        // Reader and writer share the connection; both run on the one server thread.
        bool reader_finished = false;
        // The captures live in this lambda object, not in the coroutine, so it must stay a named
        // local for as long as the reader runs.
        auto reader = [&, box]() -> asio::awaitable<void> {
            for (;;) {
                beast::flat_buffer buf;
                auto [ec, n] = co_await ws.async_read(buf, use);
                if (ec)
                    break;
                std::string msg = beast::buffers_to_string(buf.data());
                {
                    // Recorded before any answer is queued, so a client that has the answer is
                    // sure to find its message in received().
                    std::lock_guard lock(mu);
                    messages.push_back(msg);
                }
                cv.notify_all();
                if (script.echo)
                    box->send(msg);
                // Runs on the server thread without mu held, so it may read the records; until it
                // returns, all connections wait.
                if (script.reply)
                    for (auto& p : script.reply(msg))
                        box->send(std::move(p));
            }
            reader_finished = true;
            // Wakes the writer so that it notices the end of the reader.
            wake.cancel();
        };
        asio::co_spawn(co_await asio::this_coro::executor, reader(), asio::detached);
        // The writer ends only after the reader, which refers to this frame.
        while (!reader_finished) {
            while (!box->queue.empty()) {
                // Moved into this frame because the write suspends: its buffer must last until it
                // completes, while new pushes may change the queue.
                WsPush p = std::move(box->queue.front());
                box->queue.pop_front();
                boost::system::error_code ec;
                switch (p.kind) {
                case WsPush::Kind::Text:
                case WsPush::Kind::Binary: {
                    ws.binary(p.kind == WsPush::Kind::Binary);
                    auto [wec, n] = co_await ws.async_write(asio::buffer(p.data), use);
                    ec = wec;
                    break;
                }
                case WsPush::Kind::Fragments:
                    ws.text(true);
                    // Sends the same data count times as pieces of one message, with only the last
                    // marked final: a count of 3 gives false, false, true. Bytes are added after
                    // each piece, so a test can see how far it got when the client breaks off.
                    for (std::size_t i = 0; i < p.count && !ec; ++i) {
                        auto [fec, n] =
                            co_await ws.async_write_some(i + 1 == p.count, asio::buffer(p.data), use);
                        ec = fec;
                        if (!fec)
                            fragment_bytes += n;
                    }
                    break;
                case WsPush::Kind::Ping: {
                    auto [pec] =
                        co_await ws.async_ping(websocket::ping_data(p.data.data(), p.data.size()), use);
                    ec = pec;
                    break;
                }
                case WsPush::Kind::Close: {
                    // The reader sees the peer's answer and ends the connection.
                    auto [cec] = co_await ws.async_close(websocket::close_code::going_away, use);
                    ec = cec;
                    break;
                }
                case WsPush::Kind::Reset:
                    raw.set_option(asio::socket_base::linger(true, 0), ec);
                    // Set on purpose, so that the failure branch below closes the socket; with
                    // zero linger that is the reset.
                    ec = asio::error::connection_reset;
                    break;
                }
                // Closing the socket makes the pending read fail, which ends the reader and then
                // this loop. Whatever was still queued is dropped.
                if (ec) {
                    boost::system::error_code ignored;
                    raw.close(ignored);
                    box->queue.clear();
                }
            }
            // The reader may have finished during a write, when its cancel found nobody asleep.
            // Without this check the writer would then sleep for ever.
            if (reader_finished)
                break;
            wake.expires_at(asio::steady_timer::time_point::max());
            co_await wake.async_wait(use);
        }
    }

    // Reads the client's frames below the WebSocket layer, so that nothing is ever answered,
    // and records its text messages and control frames until the client goes away.
    template <class Stream>
    asio::awaitable<void> read_silently(Stream& stream) {
        std::string pending;
        std::array<char, 4096> chunk{};
        for (;;) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), use);
            if (ec)
                co_return;
            pending.append(chunk.data(), n);
            // One read may bring several frames or only part of one; the incomplete rest stays in
            // pending for the next read.
            while (auto frame = take_frame(pending)) {
                std::lock_guard lock(mu);
                // The opcodes are 1 for text, 8 for Close, 9 for Ping and 10 for Pong. Other
                // frames, binary ones for example, are taken off the buffer but not recorded.
                if (frame->first == 0x1)
                    messages.push_back(std::move(frame->second));
                else if (frame->first == 0x9)
                    control.push_back({WsControlFrame::Kind::Ping, std::move(frame->second)});
                else if (frame->first == 0xA)
                    control.push_back({WsControlFrame::Kind::Pong, std::move(frame->second)});
                else if (frame->first == 0x8)
                    control.push_back({WsControlFrame::Kind::Close, {}});
                cv.notify_all();
            }
        }
    }

    // Writes Ping frames below the WebSocket layer, as fast as the connection takes them, until
    // the client goes away; nothing is read, so the client's Pongs pile up unread.
    template <class Stream>
    asio::awaitable<void> flood_pings(Stream& stream) {
        std::string pings;
        // Each frame takes 2 + 125 = 127 bytes, so the block ends up as 517 whole frames, 65659
        // bytes; it can be sent again and again without cutting a frame.
        while (pings.size() < 65536)
            pings += "\x89\x7d" + std::string(125, 'p'); // FIN Ping, 125 payload bytes, unmasked
        for (;;) {
            auto [ec, n] = co_await asio::async_write(stream, asio::buffer(pings), use);
            if (ec)
                co_return;
        }
    }

    // One whole client frame off the front of `buf`: its opcode and unmasked payload.
    static std::optional<std::pair<int, std::string>> take_frame(std::string& buf) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buf[i]); };
        // An empty result means that more bytes are needed. The buffer is left untouched, so the
        // next call parses the header from the start.
        if (buf.size() < 2)
            return std::nullopt;
        std::size_t at = 2;
        std::uint64_t len = byte(1) & 0x7F;
        // Lengths up to 125 fit in the second byte; 126 says that two more bytes hold the length
        // and 127 that eight do, highest byte first. The bytes 1 and 0 after a 126 mean 256.
        const std::size_t ext = len == 126 ? 2 : len == 127 ? 8 : 0;
        if (buf.size() < at + ext + 4)
            return std::nullopt;
        if (ext) {
            len = 0;
            for (std::size_t i = 0; i < ext; ++i)
                len = len << 8 | byte(at + i);
            at += ext;
        }
        const std::size_t mask_at = at;
        at += (byte(1) & 0x80) ? 4 : 0;
        if (buf.size() < at + len)
            return std::nullopt;
        std::string payload = buf.substr(at, len);
        // The four mask bytes repeat over the payload, so the fifth byte uses the first mask byte
        // again.
        if (byte(1) & 0x80)
            for (std::size_t i = 0; i < payload.size(); ++i)
                payload[i] = static_cast<char>(payload[i] ^ buf[mask_at + i % 4]);
        // Read before the erase, after which byte(0) would belong to the next frame.
        const int opcode = byte(0) & 0x0F;
        buf.erase(0, at + len);
        return std::make_pair(opcode, std::move(payload));
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream& stream, tcp::socket& raw) {
        WsScript script;
        {
            std::lock_guard lock(mu);
            // Each connection works on its own copy, so set_script affects only connections served
            // later and never changes a script in use.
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
            // Recorded before the decision, so declined attempts appear in handshakes() too.
            handshakes.push_back(std::move(hs));
        }
        cv.notify_all();
        // A configured status declines even a proper upgrade; without one, a plain HTTP request
        // gets 400.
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
        // The request was already read above to record it, so it is passed in rather than read
        // from the stream.
        auto [aec] = co_await ws.async_accept(req, use);
        if (aec)
            co_return;
        co_await run_ws(ws, raw, script);
    }

    asio::awaitable<void> session(tcp::socket sock) {
        sock.set_option(tcp::no_delay(true));
        if (!tls) {
            // Without TLS the stream and the raw socket are the same object.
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
    std::vector<WsControlFrame> control;
    std::list<std::shared_ptr<Outbox>> outboxes; // server thread only
    std::atomic<std::size_t> fragment_bytes{0};
};

WsServer::WsServer(Tls tls, bool ipv6) : impl_(std::make_shared<Impl>(tls == Tls::On, ipv6)) {
    // The context and the accept loop have to be ready before run() starts the thread that uses
    // them.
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

// The host is inserted as given, so an IPv6 address must come with its brackets.
std::string WsServer::url(const std::string& path, const std::string& host) const {
    return std::string(impl_->tls ? "wss" : "ws") + "://" + host + ":" + std::to_string(port()) + path;
}

void WsServer::set_script(WsScript script) {
    std::lock_guard lock(impl_->mu);
    impl_->script = std::move(script);
}

void WsServer::broadcast(const std::string& text) {
    push(WsPush::text(text));
}

void WsServer::push(WsPush p) {
    // Returns before anything is sent; the push reaches the connections open when the posted work
    // runs. The plain pointer holds because the destructor joins the thread before letting go of
    // impl_.
    asio::post(impl_->loop.ctx, [impl = impl_.get(), p = std::move(p)] {
        for (auto it = impl->outboxes.begin(); it != impl->outboxes.end();) {
            if ((*it)->closed) {
                // Ended connections are only marked closed by run_ws; their entries leave the list
                // here.
                it = impl->outboxes.erase(it);
                continue;
            }
            (*it)->send(p);
            ++it;
        }
    });
}

// Blocks until the server thread has counted, which keeps the captured promise alive. Calling it
// on that thread, from a script's reply function for instance, would wait for itself for ever.
std::size_t WsServer::open_connections() const {
    std::promise<std::size_t> count;
    asio::post(impl_->loop.ctx, [impl = impl_.get(), &count] {
        std::size_t n = 0;
        for (const auto& box : impl->outboxes)
            n += box->closed ? 0 : 1;
        count.set_value(n);
    });
    return count.get_future().get();
}

std::size_t WsServer::fragment_bytes_sent() const {
    return impl_->fragment_bytes.load();
}

std::vector<WsControlFrame> WsServer::control_frames() const {
    std::lock_guard lock(impl_->mu);
    return impl_->control;
}

void WsServer::broadcast_binary(const std::string& bytes) {
    push(WsPush::of(WsPush::Kind::Binary, bytes));
}

namespace {
std::size_t count_closes(const std::vector<WsControlFrame>& frames) {
    return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [](const WsControlFrame& f) {
        return f.kind == WsControlFrame::Kind::Close;
    }));
}
} // namespace

// Counts Close frames from clients, including a client's answer to a Close sent by the server.
std::size_t WsServer::closes_received() const {
    std::lock_guard lock(impl_->mu);
    return count_closes(impl_->control);
}

bool WsServer::wait_for_closes(std::size_t n, std::chrono::milliseconds timeout) const {
    // The condition runs with mu held, so it counts directly; calling closes_received() here would
    // lock mu twice.
    return detail::wait_until(impl_->mu, impl_->cv, timeout,
                              [&] { return count_closes(impl_->control) >= n; });
}

bool WsServer::wait_for_control_frames(std::size_t n, std::chrono::milliseconds timeout) const {
    return detail::wait_until(impl_->mu, impl_->cv, timeout, [&] { return impl_->control.size() >= n; });
}

std::vector<WsHandshake> WsServer::handshakes() const {
    std::lock_guard lock(impl_->mu);
    return impl_->handshakes;
}

std::vector<std::string> WsServer::received() const {
    std::lock_guard lock(impl_->mu);
    return impl_->messages;
}

// As in the other waits, n is a total since the server started, so handshakes already recorded
// count.
bool WsServer::wait_for_handshakes(std::size_t n, std::chrono::milliseconds timeout) const {
    return detail::wait_until(impl_->mu, impl_->cv, timeout, [&] { return impl_->handshakes.size() >= n; });
}

bool WsServer::wait_for_messages(std::size_t n, std::chrono::milliseconds timeout) const {
    return detail::wait_until(impl_->mu, impl_->cv, timeout, [&] { return impl_->messages.size() >= n; });
}

} // namespace testkit
