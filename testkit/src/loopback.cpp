/*
 * Opens the listening socket of the test servers, runs their io_context on a background thread and
 * locates the test certificates. The socket already listens when the constructor returns, so the
 * port is known and early clients can queue before run() starts the thread.
 */
#include "loopback.hpp"

#include "testkit/certs.hpp"
#include "testkit/paths.hpp"

namespace testkit::detail {

Loop::Loop(bool ipv6) : Loop(std::string(ipv6 ? "::1" : "127.0.0.1")) {}

Loop::Loop(const std::string& address) {
    // Port 0 lets the system pick a free one, which is read back after the bind.
    tcp::endpoint ep(asio::ip::make_address(address), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port_ = acceptor.local_endpoint().port();
}

void Loop::run() {
    thread_ = std::thread([this] { ctx.run(); });
}

void Loop::stop() {
    // Must come before the join: a pending accept would keep run() busy for ever. The joinable
    // check lets stop() be called repeatedly.
    ctx.stop();
    if (thread_.joinable())
        thread_.join();
}

asio::ssl::context server_tls_context() {
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain_file(server_cert_file());
    tls.use_private_key_file(server_key_file(), asio::ssl::context::pem);
    return tls;
}

} // namespace testkit::detail

namespace testkit {

std::string test_ca_file() {
    return nuvor_testing::source_path("testkit/certs/test-ca.pem");
}
std::string server_cert_file() {
    return nuvor_testing::source_path("testkit/certs/server.pem");
}
std::string server_key_file() {
    return nuvor_testing::source_path("testkit/certs/server.key");
}

} // namespace testkit
