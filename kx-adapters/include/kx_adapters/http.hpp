#pragma once
// HTTP client on libcurl. One driver thread runs a curl multi handle for the whole
// process; a request is handed to it and completed on the caller's executor. A client
// is an immutable configuration shared by reference counting.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <tl/expected.hpp>

#include "kx_adapters/http/completion_gate.hpp"

namespace kx_adapters::http {

// The hosts that never go through a proxy.
inline constexpr std::string_view kNoProxyHosts = "localhost,127.0.0.1,::1";

struct ClientConfig {
    std::chrono::milliseconds timeout{12000}; // total time of one request
    std::string user_agent;
    // Proxy for every scheme, credentials included; none sends everything directly.
    std::optional<std::string> proxy;
    std::string no_proxy{kNoProxyHosts};
    // An extra CA bundle used instead of the system store (tests with their own CA).
    std::optional<std::string> ca_file;
    std::size_t max_body_bytes = 64u << 20;
};

class Client {
public:
    // Fails with a display text when the configuration cannot be used.
    static tl::expected<std::shared_ptr<const Client>, std::string> build(ClientConfig config);
    const ClientConfig& config() const { return config_; }
    // A client with another configuration that keeps this one's proxy refusal.
    std::shared_ptr<const Client> with_config(ClientConfig config) const {
        return std::make_shared<const Client>(std::move(config), proxy_error_);
    }
    // Set when the proxy URL was refused by libcurl: every request then fails with it
    // instead of going out without the proxy.
    const std::optional<std::string>& proxy_error() const { return proxy_error_; }

    explicit Client(ClientConfig c, std::optional<std::string> proxy_error)
        : config_(std::move(c)), proxy_error_(std::move(proxy_error)) {}

private:
    ClientConfig config_;
    std::optional<std::string> proxy_error_;
};

struct Header {
    std::string name;
    std::string value;
    bool sensitive = false; // kept out of every diagnostic text
};

struct Request {
    std::shared_ptr<const Client> client;
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::string body;
    std::optional<std::chrono::milliseconds> timeout; // replaces the client's time-out

    Request& header(std::string name, std::string value, bool sensitive = false);
    // Appends name=value to the query, both percent-encoded (form rules).
    Request& query(std::string_view name, std::string_view value);
};

struct Response {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // in arrival order
    std::string body;

    // The value of the first header of that name (ASCII case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
};

enum class ErrorKind { Timeout, Connect, Tls, Proxy, TooLarge, Cancelled, Other };

struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string message; // never holds the request URL
    // Whether the whole head of the final response had arrived when the request failed (a
    // failure while the body was read).
    bool head_received = false;
    bool is_timeout() const { return kind == ErrorKind::Timeout; }
};

using Result = tl::expected<Response, Error>;

// The canonical reason phrase of a status code, "<unknown status code>" without one.
std::string_view reason_phrase(int status);

namespace detail {
class Completion {
public:
    virtual ~Completion() = default;
    virtual void complete(Result r) = 0;
};
// A transfer is prepared first so that its cancellation can be wired before it starts.
std::shared_ptr<void> prepare(Request req);
// Hands the transfer to the driver thread.
void start(const std::shared_ptr<void>& transfer, std::unique_ptr<Completion> done);
// Removes the transfer; it completes with ErrorKind::Cancelled unless it already ended.
void cancel(const std::shared_ptr<void>& transfer);

template <class Handler>
class HandlerCompletion final : public Completion, public GatedCompletion {
public:
    // Every caller awaits on an io_context (the runtime's, or a test's own). A context that has
    // shut down runs no task that could ask, so the gate is open here.
    explicit HandlerCompletion(Handler h) : h_(std::in_place, std::move(h)) {
        const auto ex = boost::asio::get_associated_executor(*h_);
        auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
        ctx_ = &static_cast<boost::asio::io_context&>(ctx);
        gate_ = boost::asio::use_service<CompletionGates>(ctx).gate();
        gate_->add(*this);
    }
    HandlerCompletion(const HandlerCompletion&) = delete;
    HandlerCompletion& operator=(const HandlerCompletion&) = delete;
    ~HandlerCompletion() override { gate_->remove(*this); }

    // Runs on the driver thread. Once the answer is posted the caller may resume and end its
    // runtime at once, so nothing here may still hold a copy of the handler's executor (a strand
    // outliving its io_context is a use after free): the answer goes to the bare io_context
    // first, whose executor holds no counted state, and from there to the handler's executor.
    // The gate keeps the context from shutting down meanwhile; a context that already shut down
    // has dropped the handler, and the answer with it.
    void complete(Result r) override {
        gate_->take(*this, [&] {
            boost::asio::post(ctx_->get_executor(), [h = std::move(*h_), r = std::move(r)]() mutable {
                const auto ex = boost::asio::get_associated_executor(h);
                boost::asio::dispatch(ex, [h = std::move(h), r = std::move(r)]() mutable {
                    boost::asio::get_associated_cancellation_slot(h).clear();
                    std::move(h)(std::move(r));
                });
            });
            h_.reset();
        });
    }

private:
    std::shared_ptr<void> abandon() noexcept override {
        auto h = std::make_shared<Handler>(std::move(*h_));
        h_.reset();
        boost::asio::get_associated_cancellation_slot(*h).clear();
        return h;
    }

    std::optional<Handler> h_;
    boost::asio::io_context* ctx_ = nullptr;
    std::shared_ptr<CompletionGate> gate_;
};
} // namespace detail

// Sends the request and completes with the response or the transport error. A
// cancellation removes the transfer and completes with ErrorKind::Cancelled.
template <class Token>
auto async_send(Request req, Token&& token) {
    return boost::asio::async_initiate<Token, void(Result)>(
        [](auto handler, Request req) {
            auto slot = boost::asio::get_associated_cancellation_slot(handler);
            using H = decltype(handler);
            auto transfer = detail::prepare(std::move(req));
            if (slot.is_connected()) {
                slot.assign([transfer](boost::asio::cancellation_type_t) { detail::cancel(transfer); });
            }
            detail::start(transfer, std::make_unique<detail::HandlerCompletion<H>>(std::move(handler)));
        },
        token, std::move(req));
}

} // namespace kx_adapters::http
