// TLS client over any byte stream: to a wss server, and to an https proxy.
#include "stream.hpp"

#include "kx_datahub/rt/executor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace kx_adapters::ws {

namespace rt = kx_datahub::rt;
namespace ssl = asio::ssl;

namespace {

// The TLS context must outlive the stream, so it sits in the first base.
struct ContextHolder {
    std::unique_ptr<ssl::context> ctx;
};

class TlsStream final : private ContextHolder, public StreamOf<ssl::stream<AnyStream>> {
public:
    TlsStream(AnyStream next, std::unique_ptr<ssl::context> c)
        : ContextHolder{std::move(c)}, StreamOf(std::move(next), *ctx) {}

    void shutdown(DoneHandler handler) override {
        s_.async_shutdown([this, h = std::move(handler)](error_code) mutable {
            s_.next_layer().impl().shutdown(std::move(h));
        });
    }
    void close() override { s_.next_layer().impl().close(); }
};

std::unique_ptr<ssl::context> client_context(const WsOptions& opts, error_code& ec) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    if (opts.ca_file)
        ctx->load_verify_file(*opts.ca_file, ec);
    else
        ctx->set_default_verify_paths(ec);
    if (!ec)
        ctx->set_verify_mode(ssl::verify_peer, ec);
    return ctx;
}

// Server name for SNI and the name or address the certificate must carry.
bool expect_peer(SSL* ssl, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    error_code ec;
    asio::ip::make_address(host, ec);
    if (!ec)
        return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
           X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
}

} // namespace

rt::Task<WsResult<AnyStream>> tls_connect(AnyStream next, std::string host, const WsOptions& opts) {
    error_code cec;
    auto ctx = client_context(opts, cec);
    if (cec)
        co_return tl::make_unexpected(from_code(cec));
    auto tls = std::make_unique<TlsStream>(std::move(next), std::move(ctx));
    if (host.empty() || !expect_peer(tls->stream().native_handle(), host))
        co_return tl::make_unexpected(fail(WsError::Kind::Tls, "invalid server name"));
    auto [ec] = co_await tls->stream().async_handshake(ssl::stream_base::client, use);
    if (ec)
        co_return tl::make_unexpected(from_code(ec));
    co_return AnyStream(std::move(tls));
}

} // namespace kx_adapters::ws
