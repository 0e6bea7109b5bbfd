/*
 * Turns a configured bridge address into something a request can use, and refuses one that does
 * not point at this machine. The text is first cleaned of outer space and trailing slashes, then
 * parsed and checked for scheme, credentials and host in one shared helper. Validation hands back
 * the cleaned text, while building a request URL runs the same checks again before adding the
 * path, so an endpoint that was stored earlier is not taken on its word.
 */
#include "kx_adapters/bridge/endpoint.hpp"

#include "kx_model/text.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace kx_adapters::bridge {

using kx_datahub::DataHubError;
using kx_datahub::HubResult;

namespace {

// Only A to Z are folded, independent of the locale; bytes outside ASCII must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// Four dotted decimal parts of 0 to 255, as the parser serialises an IPv4 host; the first part.
std::optional<unsigned> ipv4_first_octet(std::string_view host) {
    std::array<unsigned, 4> parts{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            if (at >= host.size() || host[at] != '.')
                return std::nullopt;
            ++at;
        }
        const char* begin = host.data() + at;
        const char* end = host.data() + host.size();
        // The end test comes first because *begin may not be read when the text stops after a dot,
        // as in "127.0.".
        if (begin == end || *begin < '0' || *begin > '9')
            return std::nullopt;
        const auto [next, ec] = std::from_chars(begin, end, parts[i]);
        // "256" parses but is over the range, and a number too big for unsigned sets ec; both mean
        // this is not an IPv4 host.
        if (ec != std::errc{} || parts[i] > 255)
            return std::nullopt;
        at = static_cast<std::size_t>(next - host.data());
    }
    // Text left over after the fourth part refuses the host: "127.0.0.1.5" stops at 9 of 11
    // characters.
    if (at != host.size())
        return std::nullopt;
    return parts[0];
}

std::string_view strip_brackets(std::string_view host) {
    while (!host.empty() && host.front() == '[')
        host.remove_prefix(1);
    while (!host.empty() && host.back() == ']')
        host.remove_suffix(1);
    return host;
}

// The result is a view into the caller's text, so it lives no longer than that text.
std::string_view cleaned(std::string_view text) {
    text = kx_model::trim_unicode_space(text);
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return text;
}

// The checks of the loopback rule, in order, on the cleaned text; its parsed URL.
HubResult<url::Url> checked_url(std::string_view text) {
    const auto fail = [](std::string message) {
        return kx_datahub::hub_error(DataHubError::invalid_config(std::move(message)));
    };
    auto parsed = url::parse(text);
    if (!parsed)
        return fail(fmt::format("invalid bridge URL '{}': {}", text, parsed.error()));
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return fail(fmt::format("bridge URL must use http or https, got '{}'", parsed->scheme));
    if (parsed->has_credentials())
        return fail("bridge URL must not embed credentials");
    if (!parsed->host || parsed->host->empty())
        return fail("bridge URL missing host");
    if (!is_loopback_host(*parsed->host))
        return fail(fmt::format(
            "Localhost Bridge only permits loopback hosts (127.0.0.1 / localhost / ::1), rejected '{}'",
            *parsed->host));
    return std::move(*parsed);
}

} // namespace

// Accepts "localhost" in any case, every IPv4 address whose first part is 127, and "::1", with or
// without brackets. The IPv6 form is compared as text, so it has to come in its shortest spelling.
bool is_loopback_host(std::string_view host) {
    host = strip_brackets(host);
    if (ascii_iequals(host, "localhost"))
        return true;
    if (const auto first = ipv4_first_octet(host))
        return *first == 127;
    return host == "::1";
}

HubResult<std::string> validate_loopback_endpoint(std::string_view text) {
    const std::string_view endpoint = cleaned(text);
    auto checked = checked_url(endpoint);
    if (!checked)
        return kx_datahub::hub_error(std::move(checked.error()));
    return std::string(endpoint);
}

HubResult<url::Url> loopback_request_url(std::string_view endpoint, std::string_view path) {
    auto u = checked_url(cleaned(endpoint));
    if (!u)
        return u;
    // "http://127.0.0.1:8787" has the path "/" (one empty segment); a path typed after the host
    // keeps its segments.
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    // Without this the new segments would follow the empty one, and "/bars" would be requested as
    // "//bars".
    if (!path.empty() && u->segments.size() == 1 && u->segments.front().empty())
        u->segments.clear();
    // Splits the path at its slashes: "v1/bars" adds "v1" (at becomes 3), then "bars" (at becomes
    // 8, past the size of 7, which ends the loop). A trailing slash adds a last empty segment.
    for (std::size_t at = 0; !path.empty() && at <= path.size();) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        u->segments.emplace_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    // A query or fragment typed into the endpoint is dropped, so the request carries only the
    // parameters its operation adds.
    u->query.reset();
    u->fragment.reset();
    return u;
}

} // namespace kx_adapters::bridge
