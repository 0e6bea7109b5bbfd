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

} // namespace kx_adapters::proxy
