#pragma once
// A URL parser and serialiser following the WHATWG URL Standard for the special
// schemes http, https, ws, wss and ftp, and for every other scheme as an opaque or
// hierarchical non-special URL. The "file" scheme is not supported and fails to parse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace kx_adapters::url {

struct Url {
    std::string scheme;   // lower case, without the ":"
    std::string username; // percent-encoded
    std::string password; // percent-encoded
    // Serialised host: a domain, an IPv4 address in dotted decimal, an IPv6 address in
    // square brackets or an opaque host. None when the URL has no host.
    std::optional<std::string> host;
    std::optional<std::uint16_t> port; // none when absent or equal to the scheme's default
    bool opaque_path = false;
    std::string opaque;                // the path when opaque_path
    std::vector<std::string> segments; // the path otherwise
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool is_special() const;
    // The port, else the default port of a special scheme.
    std::optional<std::uint16_t> port_or_default() const;
    // The host without the square brackets of an IPv6 address ("" when none).
    std::string hostname() const;
    std::string pathname() const;
    // "" when the query is absent or empty, else "?" and the query (the same for hash).
    std::string search() const;
    std::string hash() const;
    bool has_credentials() const { return !username.empty() || !password.empty(); }
    // The complete serialisation (the "href").
    std::string href() const;
};

// Default port of a special scheme, none otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

// Parses `input`, resolved against `base` when given. The error is a short text
// naming what is wrong ("invalid port number", "relative URL without a base", ...).
tl::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

// Percent-decoding of a component (bytes, no UTF-8 check).
std::string percent_decode(std::string_view in);
// Percent-encodes every byte but ASCII letters, digits and "-._~" (upper-case hex): a query
// component or path segment that reads back as the same bytes.
std::string percent_encode_unreserved(std::string_view text);

} // namespace kx_adapters::url
