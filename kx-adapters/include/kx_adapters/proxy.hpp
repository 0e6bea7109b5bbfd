#pragma once
// The process-wide network proxy, the factory of proxy-aware HTTP clients and the
// loopback host test.

#include "kx_adapters/http.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kx_adapters::proxy {

// The example every proxy message shows.
inline constexpr std::string_view kExampleProxyUrl = "http://127.0.0.1:7890";

// Counts proxy changes: starts at 1 and grows by one on every successful set. A client
// built under an older value is stale.
inline std::atomic<std::uint64_t> PROXY_GENERATION{1};

// Trims the text and checks it; none means "no proxy". The normalised URL is the
// parser's serialisation without trailing "/".
tl::expected<std::optional<std::string>, std::string>
validate_and_normalize_proxy(const std::optional<std::string>& input);
// Validates and stores the proxy; on failure nothing changes. A proxy put in force here also
// lifts a refusal.
tl::expected<std::optional<std::string>, std::string>
set_network_proxy(const std::optional<std::string>& input);
std::optional<std::string> get_network_proxy();

// For a proxy the user chose that cannot be used: no proxy is in force, yet nothing may go
// out directly either. Every HTTP client built from now on fails each request with `reason`,
// every WebSocket connect fails with it, until set_network_proxy succeeds.
void refuse_network(std::string reason);
// The reason given to refuse_network while it holds.
std::optional<std::string> network_refusal();

// The URL with its password replaced by "***", for every text shown to a person.
std::string mask_password(std::string_view proxy_url);

// An HTTP client with the given total time-out and user agent that routes everything
// but the loopback names through the current proxy.
tl::expected<std::shared_ptr<const http::Client>, std::string>
build_http_client_with_ua(std::chrono::milliseconds timeout, std::string user_agent);

bool is_loopback_host(std::string_view host);

} // namespace kx_adapters::proxy
