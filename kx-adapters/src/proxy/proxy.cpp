#include "kx_adapters/proxy.hpp"

#include "kx_adapters/url.hpp"
#include "kx_model/text.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

namespace kx_adapters::proxy {
namespace {

struct ProxyCell {
    std::shared_mutex mu;
    std::optional<std::string> value;
    std::optional<std::string> refusal; // set: no proxy, and no direct connection either
};

// NETWORK_PROXY: created on first use, lives until the process ends.
ProxyCell& proxy_lock() {
    static ProxyCell* cell = new ProxyCell();
    return *cell;
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

tl::expected<std::optional<std::string>, std::string>
validate_and_normalize_proxy(const std::optional<std::string>& input) {
    if (!input)
        return std::optional<std::string>();
    auto text = kx_model::trim_unicode_space(*input);
    if (text.empty())
        return std::optional<std::string>();
    auto parsed = url::parse(text);
    if (!parsed)
        return tl::make_unexpected(fmt::format("Enter a valid HTTP proxy URL such as {}", kExampleProxyUrl));
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return tl::make_unexpected(fmt::format(
            "Use an http:// or https:// proxy URL (e.g. {}, the HTTP port of common local proxy tools).",
            kExampleProxyUrl));
    if (!parsed->host || parsed->query || parsed->fragment)
        return tl::make_unexpected(fmt::format(
            "Proxy URL must include a host without query or fragment (e.g. {}).", kExampleProxyUrl));
    std::string out = parsed->href();
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    return std::optional<std::string>(std::move(out));
}

tl::expected<std::optional<std::string>, std::string>
set_network_proxy(const std::optional<std::string>& input) {
    auto normalised = validate_and_normalize_proxy(input);
    if (!normalised)
        return normalised;
    auto& cell = proxy_lock();
    std::unique_lock lock(cell.mu);
    cell.value = *normalised;
    cell.refusal.reset();
    PROXY_GENERATION.fetch_add(1, std::memory_order_seq_cst);
    return normalised;
}

std::optional<std::string> get_network_proxy() {
    auto& cell = proxy_lock();
    std::shared_lock lock(cell.mu);
    return cell.value;
}

void refuse_network(std::string reason) {
    auto& cell = proxy_lock();
    std::unique_lock lock(cell.mu);
    cell.value.reset();
    cell.refusal = std::move(reason);
    // Clients built before now would still connect directly.
    PROXY_GENERATION.fetch_add(1, std::memory_order_seq_cst);
}

std::optional<std::string> network_refusal() {
    auto& cell = proxy_lock();
    std::shared_lock lock(cell.mu);
    return cell.refusal;
}

std::string mask_password(std::string_view proxy_url) {
    auto parsed = url::parse(proxy_url);
    if (!parsed)
        return "(unparsable proxy URL)";
    if (!parsed->password.empty())
        parsed->password = "***";
    std::string out = parsed->href();
    while (!out.empty() && out.back() == '/')
        out.pop_back();
    return out;
}

tl::expected<std::shared_ptr<const http::Client>, std::string>
build_http_client_with_ua(std::chrono::milliseconds timeout, std::string user_agent) {
    http::ClientConfig config;
    config.timeout = timeout;
    config.user_agent = std::move(user_agent);
    config.no_proxy = std::string(http::kNoProxyHosts);
    std::optional<std::string> refusal;
    {
        auto& cell = proxy_lock();
        std::shared_lock lock(cell.mu);
        config.proxy = cell.value;
        refusal = cell.refusal;
    }
    auto built = http::Client::build(std::move(config));
    if (!built || !refusal) {
        return built;
    }
    return std::make_shared<const http::Client>((*built)->config(), std::move(refusal));
}

bool is_loopback_host(std::string_view host) {
    while (!host.empty() && (host.front() == '[' || host.front() == ']'))
        host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']'))
        host.remove_suffix(1);
    std::string lowered(host);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lowered == "localhost" || lowered == "127.0.0.1" || lowered == "::1";
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (bytes.size() - i == 1) {
        unsigned v = at(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        unsigned v;
        if (ch == '\t' || ch == '\n' || ch == '\r' || ch == ' ' || ch == '=')
            continue;
        if (ch >= 'A' && ch <= 'Z')
            v = static_cast<unsigned>(ch - 'A');
        else if (ch >= 'a' && ch <= 'z')
            v = static_cast<unsigned>(ch - 'a' + 26);
        else if (ch >= '0' && ch <= '9')
            v = static_cast<unsigned>(ch - '0' + 52);
        else if (ch == '+' || ch == '-')
            v = 62;
        else if (ch == '/' || ch == '_')
            v = 63;
        else
            return std::nullopt;
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

} // namespace kx_adapters::proxy
