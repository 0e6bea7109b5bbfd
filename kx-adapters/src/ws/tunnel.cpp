// The HTTP/1.1 CONNECT tunnel through the user's proxy.
#include "stream.hpp"

#include "kx_adapters/url.hpp"
#include "kx_model/base64.hpp"

#include "kx_datahub/rt/executor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace kx_adapters::ws {

namespace rt = kx_datahub::rt;

namespace {

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view in) {
    std::string out;
    std::size_t i = 0;
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
    while (i < in.size()) {
        const unsigned char c = b(i);
        std::size_t len = c < 0x80                   ? 1
                          : (c >= 0xC2 && c <= 0xDF) ? 2
                          : (c >= 0xE0 && c <= 0xEF) ? 3
                          : (c >= 0xF0 && c <= 0xF4) ? 4
                                                     : 0;
        // The longest valid prefix of the sequence, so that a broken one is replaced once.
        std::size_t valid = len > 0 ? 1 : 0;
        while (valid > 0 && valid < len && i + valid < in.size()) {
            const unsigned char n = b(i + valid);
            unsigned char lo = 0x80, hi = 0xBF;
            if (valid == 1) {
                if (c == 0xE0)
                    lo = 0xA0;
                else if (c == 0xED)
                    hi = 0x9F;
                else if (c == 0xF0)
                    lo = 0x90;
                else if (c == 0xF4)
                    hi = 0x8F;
            }
            if (n < lo || n > hi)
                break;
            ++valid;
        }
        if (len > 0 && valid == len) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += valid > 0 ? valid : 1;
        }
    }
    return out;
}

} // namespace

std::string connect_request(const url::Url& target, const url::Url& proxy_url) {
    const std::string h = target.host.value_or("");
    const unsigned p = target.port ? *target.port : (target.scheme == "wss" ? 443u : 80u);
    std::string req = fmt::format("CONNECT {}:{} HTTP/1.1\r\nHost: {}:{}\r\n", h, p, h, p);
    if (proxy_url.has_credentials()) {
        // The URL keeps user name and password percent-encoded; the proxy wants them as typed.
        const std::string credentials =
            url::percent_decode(proxy_url.username) + ":" + url::percent_decode(proxy_url.password);
        req += "Proxy-Authorization: Basic " + kx_model::base64_encode(credentials) + "\r\n";
    }
    req += "\r\n";
    return req;
}

std::string status_line(std::string_view head) {
    std::string text = utf8_lossy(head);
    const auto lf = text.find('\n');
    if (lf == std::string::npos)
        return text;
    text.resize(lf);
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    return text;
}

rt::Task<WsResult<void>> open_tunnel(AnyStream& s, std::string request) {
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(request), use);
    if (wec)
        co_return tl::make_unexpected(from_code(wec));
    // One byte per read, so that nothing after the head leaves the socket before the
    // handshakes that follow.
    std::string head;
    head.reserve(512);
    while (head.size() < kReplyHeadMax) {
        char byte = 0;
        auto [ec, n] = co_await s.async_read_some(asio::buffer(&byte, 1), use);
        // An https proxy that closes without ending TLS reports a truncated stream.
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || (!ec && n == 0))
            co_return tl::make_unexpected(
                fail(WsError::Kind::UnexpectedEof, "proxy closed connection before CONNECT response"));
        if (ec)
            co_return tl::make_unexpected(from_code(ec));
        head += byte;
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0)
            break;
    }
    const std::string line = status_line(head);
    if (line.rfind("HTTP/1.1 200", 0) != 0 && line.rfind("HTTP/1.0 200", 0) != 0)
        co_return tl::make_unexpected(fail(WsError::Kind::Other, "proxy CONNECT failed: " + line));
    co_return WsResult<void>();
}

} // namespace kx_adapters::ws
