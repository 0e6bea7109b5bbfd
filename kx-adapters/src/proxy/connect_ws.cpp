/*
 * Opens a WebSocket connection, straight to the server or through a CONNECT tunnel of the
 * configured proxy, and returns the stream with the handshake's status and headers. connect_ws()
 * picks the route; both routes end in ws_over(), which adds TLS for wss and then runs the
 * WebSocket handshake over the transport it was given. The stream is moved from step to step, and
 * the TLS contexts it depends on travel beside it in a Keep list. Failed network steps come back
 * as WsError values, so the first one ends the chain and the unfinished stream is destroyed with
 * its coroutine.
 */
#include "kx_adapters/proxy.hpp"
#include "kx_adapters/url.hpp"
#include "kx_adapters/ws.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <openssl/x509v3.h>

namespace kx_adapters::proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace rt = kx_datahub::rt;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// With as_tuple an operation yields its error code as the first element instead of throwing it,
// which is why the calls below unpack a tuple.
constexpr auto use = asio::as_tuple(rt::use_task);
// TLS contexts that must outlive the streams built on them.
using Keep = std::vector<std::shared_ptr<asio::ssl::context>>;
// Bounds what open_tunnel() collects while it looks for the end of the proxy's reply head.
constexpr std::size_t kReplyHeadMax = 8192;

WsError fail(WsError::Kind kind, std::string message) {
    return WsError{kind, std::move(message)};
}

// Errors of the socket, TLS and WebSocket layers, passed on with their own text.
WsError from_code(const error_code& ec) {
    using K = WsError::Kind;
    // closed and message_too_big belong to the WebSocket category too, so they must be tested
    // before the category test that turns the other WebSocket and HTTP errors into Handshake.
    // Codes that match nothing stay Io.
    K kind = K::Io;
    if (ec.category() == asio::error::get_ssl_category() ||
        ec.category() == asio::ssl::error::get_stream_category())
        kind = K::Tls;
    else if (ec == websocket::error::closed)
        kind = K::Closed;
    else if (ec == websocket::error::message_too_big || ec == beast::http::error::buffer_overflow)
        kind = K::TooLarge;
    else if (ec.category() == websocket::make_error_code(websocket::error::closed).category() ||
             ec.category() == beast::http::make_error_code(beast::http::error::end_of_stream).category())
        kind = K::Handshake;
    std::string text = ec.message();
    if (kind == K::Tls) {
        // OpenSSL's short reason replaces the general message; a null result keeps the message.
        if (auto reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value())))
            text = reason;
    }
    return WsError{kind, std::move(text)};
}

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view in) {
    std::string out;
    std::size_t i = 0;
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < in.size()) {
        unsigned char c = b(i);
        // The lead byte sets the length. C0, C1 and F5 upwards do not occur in valid UTF-8 and a
        // continuation byte cannot lead, so these get 0.
        std::size_t len = c < 0x80                   ? 1
                          : (c >= 0xC2 && c <= 0xDF) ? 2
                          : (c >= 0xE0 && c <= 0xEF) ? 3
                          : (c >= 0xF0 && c <= 0xF4) ? 4
                                                     : 0;
        bool ok = len > 0 && i + len <= in.size();
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (b(i + k) & 0xC0) == 0x80;
        // The second byte rules out overlong forms (after E0 and F0), surrogates (after ED) and
        // values above U+10FFFF (after F4).
        if (ok && len == 3) {
            ok = !(c == 0xE0 && b(i + 1) < 0xA0) && !(c == 0xED && b(i + 1) > 0x9F);
        } else if (ok && len == 4) {
            ok = !(c == 0xF0 && b(i + 1) < 0x90) && !(c == 0xF4 && b(i + 1) > 0x8F);
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // One replacement stands for the lead byte and the continuation bytes it claimed. For
            // E2 82 41 the length is 3: 82 is skipped, 41 is no continuation byte and is read next
            // as A. A stray 80 has length 0 and is replaced alone.
            ++i;
            while (i < in.size() && (b(i) & 0xC0) == 0x80 && len > 1) // skip the rest of a broken sequence
                ++i, --len;
        }
    }
    return out;
}

bool is_ip_literal(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// A ca_file is used in place of the system's trust store, not on top of it. verify_peer checks the
// certificate chain; the host name is added by prepare_tls().
std::shared_ptr<asio::ssl::context> client_tls(const WsOptions& opts) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    if (opts.ca_file)
        ctx->load_verify_file(*opts.ca_file);
    else
        ctx->set_default_verify_paths();
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
}

// Server name and host-name check for a TLS client stream.
template <class SslStream>
bool prepare_tls(SslStream& s, const std::string& host) {
    // Must run before the handshake, which sends the server name and checks the certificate. For
    // an IP address no server name is sent and the certificate must list that address; for a name
    // both settings are made. False means that OpenSSL refused the value.
    SSL* ssl = s.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (is_ip_literal(host))
        return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
           X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
}

// A name and port resolved, then tried address by address.
rt::Task<WsResult<beast::tcp_stream>> tcp_connect(std::string host, std::uint16_t port) {
    // The resolver wants an IPv6 address without its URL brackets: [::1] becomes ::1.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    rt::Executor ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex.inner());
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), use);
    std::vector<tcp::endpoint> resolved;
    // A failed lookup and an empty one both leave the list empty and give the same error.
    if (!rec)
        for (const auto& e : results)
            resolved.push_back(e.endpoint());
    if (resolved.empty())
        co_return tl::make_unexpected(fail(WsError::Kind::InvalidInput, "could not resolve to any address"));
    beast::tcp_stream stream(ex.inner());
    auto [ec, ep] = co_await stream.async_connect(resolved, use);
    if (ec)
        co_return tl::make_unexpected(from_code(ec));
    co_return std::move(stream);
}

// The TLS connection to an https proxy, as the transport of the tunnelled connection.
class TlsTransport {
public:
    using executor_type = beast::tcp_stream::executor_type;
    using lowest_layer_type = tcp::socket;

    // The class offers no next_layer(), so Beast treats it as the lowest layer and finds the close
    // and teardown functions below by argument-dependent lookup.
    explicit TlsTransport(beast::ssl_stream<beast::tcp_stream> s) : s_(std::move(s)) {}
    executor_type get_executor() { return s_.get_executor(); }
    lowest_layer_type& lowest_layer() { return beast::get_lowest_layer(s_).socket(); }
    beast::ssl_stream<beast::tcp_stream>& inner() { return s_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& b, Token&& token) {
        return s_.async_read_some(b, std::forward<Token>(token));
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& b, Token&& token) {
        return s_.async_write_some(b, std::forward<Token>(token));
    }

private:
    beast::ssl_stream<beast::tcp_stream> s_;
};

// Closing the connection to the proxy ends the tunnel.
void beast_close_socket(TlsTransport& s) {
    error_code ec;
    s.lowest_layer().close(ec);
}

[[maybe_unused]] void teardown(beast::role_type, TlsTransport& s, error_code& ec) {
    s.lowest_layer().close(ec);
}

template <class Handler>
void async_teardown(beast::role_type, TlsTransport& s, Handler&& handler) {
    error_code ec;
    s.lowest_layer().close(ec);
    // Posted, since an asynchronous operation must not call its handler from inside the call that
    // starts it.
    asio::post(s.get_executor(), [h = std::forward<Handler>(handler), ec]() mutable { std::move(h)(ec); });
}

// Next is the transport under the WebSocket: plain TCP, a TLS stream, or the connection to a TLS
// proxy. Beast allows one read and one write at the same time but not two of either, and callers
// have to keep to that.
template <class Next>
class WsImpl final : public WsStream {
public:
    template <class... Args>
    WsImpl(Keep keep, Args&&... args) : keep_(std::move(keep)), ws(std::forward<Args>(args)...) {}

    rt::Task<WsResult<WsMessage>> read() override {
        beast::flat_buffer buf;
        auto [ec, n] = co_await ws.async_read(buf, use);
        if (ec)
            co_return tl::make_unexpected(from_code(ec));
        co_return WsMessage{beast::buffers_to_string(buf.data()), ws.got_binary()};
    }

    rt::Task<WsResult<void>> write_text(std::string text) override {
        ws.text(true);
        // text lives in the coroutine frame, so the buffer stays valid until the write completes.
        auto [ec, n] = co_await ws.async_write(asio::buffer(text), use);
        if (ec)
            co_return tl::make_unexpected(from_code(ec));
        co_return WsResult<void>();
    }

    rt::Task<void> close() override {
        auto [ec] = co_await ws.async_close(websocket::close_code::normal, use);
        (void)ec;
    }

    // Declared before ws, because members are destroyed in reverse order.
    Keep keep_; // outlives the streams below
    websocket::stream<Next> ws;
};

// The WebSocket opening handshake over a connected transport.
template <class Next>
rt::Task<WsResult<WsConnected>> ws_handshake(Next next, const url::Url& u, const WsOptions& opts, Keep keep) {
    auto impl = std::make_unique<WsImpl<Next>>(std::move(keep), std::move(next));
    impl->ws.read_message_max(opts.max_message_bytes);
    std::string host = u.host.value_or("");
    // The port is named only when the URL gives one. With host h, port 9000, an empty path and the
    // query x=1, the Host header is h:9000 and the target /?x=1.
    if (u.port)
        host += ":" + std::to_string(*u.port);
    std::string target = u.pathname().empty() ? "/" : u.pathname();
    if (u.query)
        target += "?" + *u.query;
    websocket::response_type res;
    auto [ec] = co_await impl->ws.async_handshake(res, host, target, use);
    if (ec)
        co_return tl::make_unexpected(from_code(ec));
    WsConnected out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res)
        out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.stream = std::move(impl);
    co_return out;
}

// TLS for wss, then the WebSocket handshake, over a connected transport (a direct TCP
// connection or a tunnel).
template <class Next>
rt::Task<WsResult<WsConnected>> ws_over(Next next, const url::Url& u, const WsOptions& opts, Keep keep) {
    // connect_direct() makes this test before it connects; the tunnel route meets it here for the
    // first time.
    if (u.scheme != "ws" && u.scheme != "wss")
        co_return tl::make_unexpected(
            fail(WsError::Kind::Other, fmt::format("unsupported URL scheme: {}", u.scheme)));
    if (u.scheme == "ws")
        co_return co_await ws_handshake(std::move(next), u, opts, std::move(keep));
    auto ctx = client_tls(opts);
    // Stored before the stream is built, so that the context goes along into WsImpl and outlives
    // the stream there.
    keep.push_back(ctx);
    beast::ssl_stream<Next> tls(std::move(next), *ctx);
    if (!prepare_tls(tls, u.hostname()))
        co_return tl::make_unexpected(fail(WsError::Kind::Tls, "invalid server name"));
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use);
    if (ec)
        co_return tl::make_unexpected(from_code(ec));
    co_return co_await ws_handshake(std::move(tls), u, opts, std::move(keep));
}

std::string connect_request(const url::Url& target, const url::Url& proxy_url) {
    const std::string h = target.host.value_or("");
    // CONNECT needs a port even when the URL has none: wss with host h asks for h:443, and other
    // schemes get 80.
    const unsigned p = target.port ? *target.port : (target.scheme == "wss" ? 443u : 80u);
    std::string req = fmt::format("CONNECT {}:{} HTTP/1.1\r\nHost: {}:{}\r\n", h, p, h, p);
    // One of the two is enough; the colon is sent even if the other is empty.
    if (!proxy_url.username.empty() || !proxy_url.password.empty()) {
        // The URL keeps user name and password percent-encoded; the proxy wants them as typed.
        const std::string credentials =
            url::percent_decode(proxy_url.username) + ":" + url::percent_decode(proxy_url.password);
        req += "Proxy-Authorization: Basic " + base64_encode(credentials) + "\r\n";
    }
    req += "\r\n";
    return req;
}

// Writes the CONNECT request and reads the reply head one byte at a time, so that no byte
// after it leaves the socket; then judges the status line.
template <class Stream>
rt::Task<WsResult<void>> open_tunnel(Stream& s, const std::string& request) {
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(request), use);
    if (wec)
        co_return tl::make_unexpected(from_code(wec));
    std::string head;
    head.reserve(512);
    while (head.size() < kReplyHeadMax) {
        char byte = 0;
        auto [ec, n] = co_await s.async_read_some(asio::buffer(&byte, 1), use);
        if (ec == asio::error::eof || (!ec && n == 0))
            co_return tl::make_unexpected(
                fail(WsError::Kind::UnexpectedEof, "proxy closed connection before CONNECT response"));
        if (ec)
            co_return tl::make_unexpected(from_code(ec));
        head += byte;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0)
            break;
    }
    // The status line may end up in an error text, so invalid bytes are replaced first.
    std::string text = utf8_lossy(head);
    std::string line = text.substr(0, text.find('\n'));
    if (text.find('\n') != std::string::npos && !line.empty() && line.back() == '\r')
        line.pop_back();
    // Other replies fail, 2xx ones such as 204 included, and the error quotes the proxy's status
    // line.
    if (line.rfind("HTTP/1.1 200", 0) != 0 && line.rfind("HTTP/1.0 200", 0) != 0)
        co_return tl::make_unexpected(fail(WsError::Kind::Other, "proxy CONNECT failed: " + line));
    co_return WsResult<void>();
}

rt::Task<WsResult<WsConnected>> connect_direct(const url::Url& u, const WsOptions& opts) {
    if (u.scheme != "ws" && u.scheme != "wss")
        co_return tl::make_unexpected(
            fail(WsError::Kind::Other, fmt::format("unsupported URL scheme: {}", u.scheme)));
    auto port = u.port_or_default();
    auto stream = co_await tcp_connect(u.host.value_or(""), port.value_or(80));
    if (!stream)
        co_return tl::make_unexpected(stream.error());
    // The list starts empty; ws_over() adds a context only for wss.
    co_return co_await ws_over(std::move(*stream), u, opts, Keep());
}

rt::Task<WsResult<WsConnected>> connect_tunnel(const url::Url& u, const std::string& proxy_text,
                                               const WsOptions& opts) {
    auto proxy_url = url::parse(proxy_text);
    if (!proxy_url)
        co_return tl::make_unexpected(
            fail(WsError::Kind::InvalidInput, "invalid proxy url: " + proxy_url.error()));
    if (!proxy_url->host || proxy_url->host->empty())
        co_return tl::make_unexpected(fail(WsError::Kind::InvalidInput, "proxy missing host"));
    // 8080 applies only when port_or_default() yields nothing.
    const std::uint16_t proxy_port = proxy_url->port_or_default().value_or(8080);
    auto stream = co_await tcp_connect(*proxy_url->host, proxy_port);
    if (!stream)
        co_return tl::make_unexpected(stream.error());
    const std::string request = connect_request(u, *proxy_url);
    if (proxy_url->scheme != "https") {
        if (auto t = co_await open_tunnel(*stream, request); !t)
            co_return tl::make_unexpected(t.error());
        co_return co_await ws_over(std::move(*stream), u, opts, Keep());
    }
    // A proxy declared as https is spoken to over TLS, so that its credentials never
    // cross the network in the clear.
    auto ctx = client_tls(opts);
    // Declared after ctx, so on an early return the stream is destroyed before its context.
    beast::ssl_stream<beast::tcp_stream> tls(std::move(*stream), *ctx);
    if (!prepare_tls(tls, proxy_url->hostname()))
        co_return tl::make_unexpected(fail(WsError::Kind::Tls, "invalid proxy server name"));
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use);
    if (ec)
        co_return tl::make_unexpected(from_code(ec));
    if (auto t = co_await open_tunnel(tls, request); !t)
        co_return tl::make_unexpected(t.error());
    // The proxy's context starts the list. For wss, ws_over() adds a second one and runs the
    // server's TLS inside the proxy's.
    co_return co_await ws_over(TlsTransport(std::move(tls)), u, opts, Keep(1, ctx));
}

} // namespace

// The callees take the parsed URL and the options by reference. Both live in this coroutine's
// frame until the co_await is done, so those calls must be awaited here and not detached.
rt::Task<WsResult<WsConnected>> connect_ws(std::string url_text, WsOptions options) {
    auto u = url::parse(url_text);
    if (!u)
        co_return tl::make_unexpected(
            fail(WsError::Kind::InvalidInput, "invalid websocket url: " + u.error()));
    const std::string host = u->host.value_or("");
    auto proxy = get_network_proxy();
    // A loopback host is reached directly even when a proxy is set.
    if (!proxy || is_loopback_host(host))
        co_return co_await connect_direct(*u, options);
    co_return co_await connect_tunnel(*u, *proxy, options);
}

} // namespace kx_adapters::proxy
