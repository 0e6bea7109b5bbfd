// The WebSocket protocol over an erased byte stream: the opening handshake, messages and
// the closing handshake. Beast's WebSocket templates are instantiated here only.
#include "stream.hpp"

#include "kx_adapters/url.hpp"

#include "kx_datahub/rt/executor.hpp"
#include "kx_datahub/rt/notify.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace kx_adapters::ws {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace rt = kx_datahub::rt;

// How Beast ends the connection under a WebSocket stream (found by argument-dependent
// lookup on AnyStream).
void beast_close_socket(AnyStream& s) {
    s.impl().close();
}

void teardown(beast::role_type, AnyStream& s, error_code& ec) {
    s.impl().close();
    ec = {};
}

template <class Handler>
void async_teardown(beast::role_type, AnyStream& s, Handler&& handler) {
    s.impl().shutdown(DoneHandler(std::forward<Handler>(handler)));
}

namespace {

// How long a close waits for the peer's Close frame once its own is sent.
constexpr std::chrono::seconds kCloseReplyWait{1};

// The reading side of a connection, shared with the read in progress: a read runs to its
// end even when nobody waits for it any more, and leaves its frame here for the next call.
struct ReadState {
    std::mutex mu;
    std::deque<WsResult<WsFrame>> ready;
    bool reading = false;
    beast::flat_buffer buffer;
    std::function<void()> control_observer;
    rt::Notify arrived;

    void put(WsResult<WsFrame> frame) {
        {
            std::lock_guard lock(mu);
            ready.push_back(std::move(frame));
        }
        arrived.notify_one();
    }
};

WsFrame::Kind control_kind(websocket::frame_type kind) {
    switch (kind) {
    case websocket::frame_type::ping:
        return WsFrame::Kind::Ping;
    case websocket::frame_type::pong:
        return WsFrame::Kind::Pong;
    case websocket::frame_type::close:
        break;
    }
    return WsFrame::Kind::Close;
}

using Ws = websocket::stream<AnyStream>;

class WsImpl final : public WsStream {
public:
    explicit WsImpl(AnyStream next)
        : owner(std::make_shared<Ws>(std::move(next))), ws(*owner), state(std::make_shared<ReadState>()) {
        ws.control_callback([st = state](websocket::frame_type kind, beast::string_view payload) {
            std::function<void()> observer;
            {
                std::lock_guard lock(st->mu);
                st->ready.push_back(WsFrame{control_kind(kind), std::string(payload)});
                if (kind != websocket::frame_type::close)
                    observer = st->control_observer;
            }
            st->arrived.notify_one();
            if (observer)
                observer();
        });
    }
    // A read still running holds the connection (the TLS layer reads into it to the end), so
    // the socket is closed to end that read now; the connection goes with the read.
    ~WsImpl() override {
        std::lock_guard lock(state->mu);
        if (state->reading)
            ws.next_layer().impl().close();
    }

    rt::Task<WsResult<WsFrame>> next_frame() override {
        for (;;) {
            {
                std::lock_guard lock(state->mu);
                if (!state->ready.empty()) {
                    WsResult<WsFrame> frame = std::move(state->ready.front());
                    state->ready.pop_front();
                    co_return frame;
                }
                if (!state->reading)
                    start_read();
            }
            co_await state->arrived.notified();
        }
    }

    rt::Task<WsResult<WsMessage>> read() override {
        for (;;) {
            auto frame = co_await next_frame();
            if (!frame)
                co_return tl::make_unexpected(std::move(frame.error()));
            if (frame->is_data())
                co_return WsMessage{std::move(frame->data), frame->kind == WsFrame::Kind::Binary};
        }
    }

    rt::Task<WsResult<void>> write_text(std::string text) override {
        ws.text(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(text), use);
        if (ec)
            co_return tl::make_unexpected(from_code(ec));
        co_return WsResult<void>();
    }

    rt::Task<WsResult<void>> ping(std::string payload) override {
        if (payload.size() > proxy::kMaxControlPayload)
            co_return tl::make_unexpected(fail(WsError::Kind::InvalidInput, "ping payload too long"));
        auto [ec] = co_await ws.async_ping(websocket::ping_data(payload.data(), payload.size()), use);
        if (ec)
            co_return tl::make_unexpected(from_code(ec));
        co_return WsResult<void>();
    }

    void on_control_frame(std::function<void()> observer) override {
        std::lock_guard lock(state->mu);
        state->control_observer = std::move(observer);
    }

    // Sends the Close frame and gives the peer a moment to answer with its own; a peer that
    // never answers has the connection dropped after that moment instead of holding the
    // caller. Errors while closing are ignored.
    rt::Task<void> close() override {
        websocket::stream_base::timeout bound{};
        bound.handshake_timeout = kCloseReplyWait;
        bound.idle_timeout = websocket::stream_base::none();
        bound.keep_alive_pings = false;
        ws.set_option(bound);
        auto [ec] = co_await ws.async_close(websocket::close_code::normal, use);
        (void)ec;
    }

    void drop() override { ws.next_layer().impl().close(); }

    std::shared_ptr<Ws> owner;
    Ws& ws;
    std::shared_ptr<ReadState> state;

private:
    // Called under the state's lock. The completion holds the state and the connection, so
    // that it may outlive both the caller's wait and this object.
    void start_read() {
        state->reading = true;
        state->buffer.clear();
        ws.async_read(state->buffer, [st = state, keep = owner](error_code ec, std::size_t) {
            WsResult<WsFrame> frame;
            {
                std::lock_guard lock(st->mu);
                st->reading = false;
                if (ec)
                    frame = tl::make_unexpected(from_code(ec));
                else
                    frame = WsFrame{keep->got_binary() ? WsFrame::Kind::Binary : WsFrame::Kind::Text,
                                    beast::buffers_to_string(st->buffer.data())};
            }
            st->put(std::move(frame));
        });
    }
};

} // namespace

rt::Task<WsResult<WsConnected>> ws_handshake(AnyStream next, const url::Url& u, const WsOptions& opts) {
    auto impl = std::make_unique<WsImpl>(std::move(next));
    impl->ws.read_message_max(opts.max_message_bytes);
    // The fragments of a message are counted against the limit as they arrive, and the buffer
    // that gathers them never grows past it: left to itself it doubles, to twice the limit,
    // before the fragment that passes the limit is refused. One byte more lets a message of
    // exactly the limit end with an empty final fragment.
    if (opts.max_message_bytes != 0 && opts.max_message_bytes < std::numeric_limits<std::size_t>::max())
        impl->state->buffer.max_size(opts.max_message_bytes + 1);
    std::string host = u.host.value_or("");
    if (u.port)
        host += ":" + std::to_string(*u.port);
    std::string target = u.pathname().empty() ? "/" : u.pathname();
    if (u.query)
        target += "?" + *u.query;
    websocket::response_type res;
    auto [ec] = co_await impl->ws.async_handshake(res, host, target, use);
    if (ec) {
        WsError e = from_code(ec);
        if (ec == websocket::error::upgrade_declined)
            e.declined_status = static_cast<int>(res.result_int());
        co_return tl::make_unexpected(std::move(e));
    }
    WsConnected out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res)
        out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.stream = std::move(impl);
    co_return out;
}

} // namespace kx_adapters::ws
