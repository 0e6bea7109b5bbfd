// The WebSocket protocol over an erased byte stream: the opening handshake, messages and
// the closing handshake. Beast's WebSocket templates are instantiated here only.
#include "stream.hpp"

#include "kx_adapters/url.hpp"

#include "kx_datahub/rt/executor.hpp"

#include <chrono>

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

constexpr auto use = asio::as_tuple(rt::use_task);

// How long a close waits for the peer's Close frame once its own is sent.
constexpr std::chrono::seconds kCloseReplyWait{1};

class WsImpl final : public WsStream {
public:
    explicit WsImpl(AnyStream next) : ws(std::move(next)) {}

    rt::Task<WsResult<WsMessage>> read() override {
        beast::flat_buffer buf;
        auto [ec, n] = co_await ws.async_read(buf, use);
        if (ec)
            co_return tl::make_unexpected(from_code(ec));
        co_return WsMessage{beast::buffers_to_string(buf.data()), ws.got_binary()};
    }

    rt::Task<WsResult<void>> write_text(std::string text) override {
        ws.text(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(text), use);
        if (ec)
            co_return tl::make_unexpected(from_code(ec));
        co_return WsResult<void>();
    }

    rt::Task<WsResult<void>> ping() override {
        auto [ec] = co_await ws.async_ping({}, use);
        if (ec)
            co_return tl::make_unexpected(from_code(ec));
        co_return WsResult<void>();
    }

    void on_control_frame(std::function<void()> observer) override {
        if (!observer) {
            ws.control_callback();
            return;
        }
        ws.control_callback([seen = std::move(observer)](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::close)
                seen();
        });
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

    websocket::stream<AnyStream> ws;
};

} // namespace

rt::Task<WsResult<WsConnected>> ws_handshake(AnyStream next, const url::Url& u, const WsOptions& opts) {
    auto impl = std::make_unique<WsImpl>(std::move(next));
    impl->ws.read_message_max(opts.max_message_bytes);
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
