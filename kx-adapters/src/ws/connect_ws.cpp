// Opening a provider's WebSocket: directly, or through a CONNECT tunnel of the proxy.
#include "stream.hpp"

#include "kx_adapters/proxy.hpp"
#include "kx_adapters/url.hpp"

#include "kx_datahub/rt/co_try.hpp"
#include "kx_datahub/rt/executor.hpp"

#include <fmt/format.h>

namespace kx_adapters {

namespace rt = kx_datahub::rt;
using proxy::WsError;
using proxy::WsResult;
using ws::fail;

namespace {

// TLS for wss, then the WebSocket handshake, over a connected stream (a direct TCP
// connection or a tunnel).
rt::Task<WsResult<proxy::WsConnected>> ws_over(ws::AnyStream next, const url::Url& u,
                                               const proxy::WsOptions& opts) {
    if (u.scheme == "wss") {
        KX_CO_TRY_ASSIGN(tls, co_await ws::tls_connect(std::move(next), u.hostname(), opts));
        next = std::move(tls);
    }
    co_return co_await ws::ws_handshake(std::move(next), u, opts);
}

WsError unsupported(const url::Url& u) {
    return fail(WsError::Kind::Other, fmt::format("unsupported URL scheme: {}", u.scheme));
}

rt::Task<WsResult<proxy::WsConnected>> connect_direct(const url::Url& u, const proxy::WsOptions& opts) {
    if (u.scheme != "ws" && u.scheme != "wss")
        co_return tl::make_unexpected(unsupported(u));
    KX_CO_TRY_ASSIGN(stream, co_await ws::tcp_connect(u.host.value_or(""), u.port_or_default().value_or(80)));
    co_return co_await ws_over(std::move(stream), u, opts);
}

rt::Task<WsResult<proxy::WsConnected>> connect_tunnel(const url::Url& u, const std::string& proxy_text,
                                                      const proxy::WsOptions& opts) {
    auto proxy_url = url::parse(proxy_text);
    if (!proxy_url)
        co_return tl::make_unexpected(
            fail(WsError::Kind::InvalidInput, "invalid proxy url: " + proxy_url.error()));
    if (!proxy_url->host || proxy_url->host->empty())
        co_return tl::make_unexpected(fail(WsError::Kind::InvalidInput, "proxy missing host"));
    KX_CO_TRY_ASSIGN(stream,
                     co_await ws::tcp_connect(*proxy_url->host, proxy_url->port_or_default().value_or(8080)));
    if (proxy_url->scheme == "https") {
        // A proxy declared as https is spoken to over TLS, so that its credentials never
        // cross the network in the clear.
        KX_CO_TRY_ASSIGN(tls, co_await ws::tls_connect(std::move(stream), proxy_url->hostname(), opts));
        stream = std::move(tls);
    }
    KX_CO_TRY(co_await ws::open_tunnel(stream, ws::connect_request(u, *proxy_url)));
    // A scheme the WebSocket client does not speak fails only once the tunnel stands.
    if (u.scheme != "ws" && u.scheme != "wss")
        co_return tl::make_unexpected(unsupported(u));
    co_return co_await ws_over(std::move(stream), u, opts);
}

} // namespace

namespace proxy {

rt::Task<WsResult<WsConnected>> connect_ws(std::string url_text, WsOptions options) {
    auto u = url::parse(url_text);
    if (!u)
        co_return tl::make_unexpected(
            fail(WsError::Kind::InvalidInput, "invalid websocket url: " + u.error()));
    if (auto refusal = network_refusal())
        co_return tl::make_unexpected(fail(WsError::Kind::Other, std::move(*refusal)));
    auto proxy = get_network_proxy();
    if (!proxy || is_loopback_host(u->host.value_or("")))
        co_return co_await connect_direct(*u, options);
    co_return co_await connect_tunnel(*u, *proxy, options);
}

} // namespace proxy

} // namespace kx_adapters
