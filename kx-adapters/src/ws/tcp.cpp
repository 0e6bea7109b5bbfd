// Plain TCP: name resolution, connect, and the socket behind the erased byte stream.
#include "stream.hpp"

#include "kx_datahub/rt/executor.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <vector>

namespace kx_adapters::ws {

namespace rt = kx_datahub::rt;
using tcp = asio::ip::tcp;

namespace {

class TcpStream final : public StreamOf<tcp::socket> {
public:
    using StreamOf::StreamOf;

    void shutdown(DoneHandler handler) override {
        error_code ec;
        s_.shutdown(tcp::socket::shutdown_both, ec);
        s_.close(ec);
        asio::post(s_.get_executor(), asio::append(std::move(handler), error_code()));
    }
    void close() override {
        error_code ec;
        s_.close(ec);
    }
};

} // namespace

rt::Task<WsResult<AnyStream>> tcp_connect(std::string host, std::uint16_t port) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    rt::Executor ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex.inner());
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), use);
    std::vector<tcp::endpoint> resolved;
    if (!rec)
        for (const auto& e : results)
            resolved.push_back(e.endpoint());
    if (resolved.empty())
        co_return tl::make_unexpected(fail(WsError::Kind::InvalidInput, "could not resolve to any address"));
    tcp::socket socket(ex.inner());
    auto [ec, ep] = co_await asio::async_connect(socket, resolved, use);
    if (ec)
        co_return tl::make_unexpected(from_code(ec));
    co_return AnyStream(std::make_unique<TcpStream>(std::move(socket)));
}

} // namespace kx_adapters::ws
