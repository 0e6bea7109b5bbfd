#include "stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <openssl/err.h>

namespace kx_adapters::ws {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

WsError fail(WsError::Kind kind, std::string message) {
    return WsError{kind, std::move(message), 0};
}

WsError from_code(const error_code& ec) {
    using K = WsError::Kind;
    K kind = K::Io;
    if (ec.category() == asio::error::get_ssl_category() ||
        ec.category() == asio::ssl::error::get_stream_category())
        kind = K::Tls;
    else if (ec == websocket::error::closed)
        kind = K::Closed;
    else if (ec == asio::error::eof)
        kind = K::Ended;
    else if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow ||
             ec == beast::http::error::buffer_overflow)
        kind = K::TooLarge;
    else if (ec == websocket::condition::protocol_violation)
        kind = K::Other;
    else if (ec.category() == websocket::make_error_code(websocket::error::closed).category() ||
             ec.category() == beast::http::make_error_code(beast::http::error::end_of_stream).category())
        kind = K::Handshake;
    std::string text = ec.message();
    if (ec.category() == asio::error::get_ssl_category()) {
        if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value())))
            text = reason;
    }
    return WsError{kind, std::move(text), 0};
}

} // namespace kx_adapters::ws
