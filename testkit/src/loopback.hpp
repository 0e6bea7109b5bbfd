#pragma once
// What the loopback servers share: one io_context on its own thread with a listening
// socket on a free loopback port, the test TLS context and waiting on recorded events.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace testkit::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// How the servers await an operation: its error code comes back with its values, never thrown.
inline constexpr auto use = asio::as_tuple(asio::use_awaitable);

class Loop {
public:
    explicit Loop(bool ipv6 = false);
    // Listens on this loopback address instead ("127.0.0.2", say).
    explicit Loop(const std::string& address);
    ~Loop() { stop(); }
    // Starts the thread; call once the accept loop is spawned.
    void run();
    void stop();
    std::uint16_t port() const { return port_; }

    asio::io_context ctx{1};
    tcp::acceptor acceptor{ctx};

private:
    std::thread thread_;
    std::uint16_t port_ = 0;
};

// Server side of the test certificate.
asio::ssl::context server_tls_context();

// Waits on cv until pred() holds or the time-out passes; pred runs under the lock.
template <class Pred>
bool wait_until(std::mutex& mu, std::condition_variable& cv, std::chrono::milliseconds timeout, Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, pred);
}

} // namespace testkit::detail
