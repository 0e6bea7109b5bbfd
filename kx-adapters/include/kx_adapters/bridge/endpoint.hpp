#pragma once
// Where a local bridge may be reached: only ever on loopback. The endpoint is stored as the user
// typed it (trimmed, trailing "/" removed); every request is built from its parsed URL, which is
// the one the loopback check looked at, so a text that another parser would read differently
// cannot send a request (or its token) anywhere else.

#include "kx_adapters/url.hpp"

#include "kx_datahub/error.hpp"

#include <string>
#include <string_view>

namespace kx_adapters::bridge {

// Plain HTTP to the IPv4 loopback address, port 8787, no path.
inline constexpr std::string_view kDefaultEndpoint = "http://127.0.0.1:8787";

// A host as the URL parser serialises it (IPv6 in brackets): localhost in any ASCII case, an
// IPv4 address of the 127 block, or ::1. An IPv4-mapped IPv6 address is not loopback here.
bool is_loopback_host(std::string_view host);

// The endpoint text trimmed of white space and of every trailing "/", when it is an http or
// https URL without credentials whose host is loopback; else InvalidConfig with the message of
// the first check that failed.
kx_datahub::HubResult<std::string> validate_loopback_endpoint(std::string_view text);

// The URL a request to `path` ("/bars") of the endpoint goes to: the endpoint's parsed URL, its
// path followed by `path`, no query or fragment (the request sets its own query). Fails as
// `validate_loopback_endpoint` does.
kx_datahub::HubResult<url::Url> loopback_request_url(std::string_view endpoint, std::string_view path);

} // namespace kx_adapters::bridge
