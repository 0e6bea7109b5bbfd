#pragma once
// The pieces of a WebSocket connect, each compiled on its own: a byte stream with its
// type erased (a TCP socket, or TLS over another byte stream), so that the TLS layer and
// the WebSocket protocol are instantiated once whatever they run over.

#include "kx_adapters/ws.hpp"
#include "kx_datahub/rt/executor.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace kx_adapters::url {
struct Url;
}

namespace kx_adapters::ws {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using proxy::WsConnected;
using proxy::WsError;
using proxy::WsFrame;
using proxy::WsMessage;
using proxy::WsOptions;
using proxy::WsResult;
using proxy::WsStream;

// How the pieces await an operation: its error code comes back with its values, never thrown.
inline constexpr auto use = asio::as_tuple(kx_datahub::rt::use_task);

// At most this many buffers of a sequence go into one read or write; the rest wait for
// the next call, as a partial read or write allows.
inline constexpr std::size_t kMaxBuffers = 8;

template <class Buffer>
struct BufferList {
    std::array<Buffer, kMaxBuffers> items{};
    std::size_t count = 0;
    const Buffer* begin() const { return items.data(); }
    const Buffer* end() const { return items.data() + count; }
};
using MutableBuffers = BufferList<asio::mutable_buffer>;
using ConstBuffers = BufferList<asio::const_buffer>;

template <class Buffer, class Sequence>
BufferList<Buffer> first_buffers(const Sequence& seq) {
    BufferList<Buffer> out;
    for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it) {
        Buffer b(*it);
        if (b.size() == 0)
            continue;
        if (out.count == kMaxBuffers)
            break;
        out.items[out.count++] = b;
    }
    return out;
}

// A completion handler passed on with everything it is associated with except its allocator.
// The layers above a byte stream hand it type-erased handlers that hold type-erased handlers
// in turn (WebSocket over TLS over TCP); Asio 1.81 frees such a nested handler and then asks
// it for its allocator when an operation is destroyed without running (a read still pending
// when the runtime stops), which touches freed memory. With the default allocator the outer
// handler never asks the inner one.
template <class Handler>
struct DefaultAllocated {
    Handler handler;
    template <class... Args>
    void operator()(Args&&... args) {
        std::move(handler)(std::forward<Args>(args)...);
    }
};

template <class Handler>
DefaultAllocated<std::decay_t<Handler>> default_allocated(Handler&& h) {
    return {std::forward<Handler>(h)};
}

using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
using DoneHandler = asio::any_completion_handler<void(error_code)>;

// One connected byte stream.
class ByteStream {
public:
    virtual ~ByteStream() = default;
    virtual asio::any_io_executor executor() = 0;
    virtual void read_some(MutableBuffers buffers, IoHandler handler) = 0;
    virtual void write_some(ConstBuffers buffers, IoHandler handler) = 0;
    // The orderly end of the connection (TLS close_notify, TCP shutdown), then close.
    virtual void shutdown(DoneHandler handler) = 0;
    // Closes the socket at once.
    virtual void close() = 0;
};

// A ByteStream over an Asio stream `S` (a socket, a TLS stream).
template <class S>
class StreamOf : public ByteStream {
public:
    template <class... Args>
    explicit StreamOf(Args&&... args) : s_(std::forward<Args>(args)...) {}

    S& stream() { return s_; }
    asio::any_io_executor executor() override { return s_.get_executor(); }
    void read_some(MutableBuffers buffers, IoHandler handler) override {
        s_.async_read_some(buffers, std::move(handler));
    }
    void write_some(ConstBuffers buffers, IoHandler handler) override {
        s_.async_write_some(buffers, std::move(handler));
    }

protected:
    S s_;
};

// A movable stream over a ByteStream, usable wherever Asio and Beast take an
// asynchronous read and write stream.
class AnyStream {
public:
    using executor_type = asio::any_io_executor;
    using lowest_layer_type = AnyStream;

    AnyStream() = default;
    explicit AnyStream(std::unique_ptr<ByteStream> impl) : impl_(std::move(impl)) {}

    executor_type get_executor() { return impl_->executor(); }
    lowest_layer_type& lowest_layer() { return *this; }
    ByteStream& impl() { return *impl_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](auto handler, ByteStream* s, MutableBuffers b) {
                s->read_some(b, default_allocated(std::move(handler)));
            },
            token, impl_.get(), first_buffers<asio::mutable_buffer>(buffers));
    }

    // A short sequence of several pieces (an HTTP head, a frame header and its payload)
    // goes out as one piece: two small writes in a row would wait for the peer's delayed
    // acknowledgement of the first, and TLS would make a record of each.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        ConstBuffers list = first_buffers<asio::const_buffer>(buffers);
        const std::size_t total = asio::buffer_size(buffers);
        if (list.count > 1 && total <= kCoalesceMax) {
            scratch_.resize(total);
            asio::buffer_copy(asio::buffer(scratch_), buffers);
            list.items[0] = asio::buffer(scratch_);
            list.count = 1;
        }
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [](auto handler, ByteStream* s, ConstBuffers b) {
                s->write_some(b, default_allocated(std::move(handler)));
            },
            token, impl_.get(), list);
    }

private:
    static constexpr std::size_t kCoalesceMax = 16384;
    std::unique_ptr<ByteStream> impl_;
    std::string scratch_; // the coalesced pieces of the write in flight
};

// --- errors (errors.cpp) ------------------------------------------------------------------

WsError fail(WsError::Kind kind, std::string message);
// Errors of the socket, TLS and WebSocket layers, passed on with their own text.
WsError from_code(const error_code& ec);

// --- TCP (tcp.cpp) --------------------------------------------------------------------------

// Resolves the name (square brackets of an IPv6 address removed) and tries each address.
kx_datahub::rt::Task<WsResult<AnyStream>> tcp_connect(std::string host, std::uint16_t port);

// --- TLS (tls.cpp) --------------------------------------------------------------------------

// TLS client over `next`: server name and host-name check for `host`, peer verified
// against the system's roots or the options' CA file.
kx_datahub::rt::Task<WsResult<AnyStream>> tls_connect(AnyStream next, std::string host,
                                                      const WsOptions& opts);

// --- CONNECT tunnel (tunnel.cpp) ------------------------------------------------------------

inline constexpr std::size_t kReplyHeadMax = 8192;

// The CONNECT request for the WebSocket URL through the proxy URL.
std::string connect_request(const url::Url& target, const url::Url& proxy_url);
// The status line of a reply head: UTF-8 with bad sequences replaced, up to the first line
// feed, without the carriage return before it.
std::string status_line(std::string_view head);
// Writes the request and reads the reply head one byte at a time.
kx_datahub::rt::Task<WsResult<void>> open_tunnel(AnyStream& s, std::string request);

// --- WebSocket protocol (websocket.cpp) -----------------------------------------------------

// The opening handshake for the URL's host, path and query over a connected stream.
kx_datahub::rt::Task<WsResult<WsConnected>> ws_handshake(AnyStream next, const url::Url& u,
                                                         const WsOptions& opts);

} // namespace kx_adapters::ws

// The executor and the cancellation slot of a DefaultAllocated handler are its handler's.
template <class Handler, class Executor>
struct boost::asio::associated_executor<kx_adapters::ws::DefaultAllocated<Handler>, Executor> {
    using type = boost::asio::associated_executor_t<Handler, Executor>;
    static type get(const kx_adapters::ws::DefaultAllocated<Handler>& h,
                    const Executor& ex = Executor()) noexcept {
        return boost::asio::associated_executor<Handler, Executor>::get(h.handler, ex);
    }
};

template <class Handler, class Slot>
struct boost::asio::associated_cancellation_slot<kx_adapters::ws::DefaultAllocated<Handler>, Slot> {
    using type = boost::asio::associated_cancellation_slot_t<Handler, Slot>;
    static type get(const kx_adapters::ws::DefaultAllocated<Handler>& h, const Slot& slot = Slot()) noexcept {
        return boost::asio::associated_cancellation_slot<Handler, Slot>::get(h.handler, slot);
    }
};
