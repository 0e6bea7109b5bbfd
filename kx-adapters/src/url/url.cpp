#include "kx_adapters/url.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <unicode/uidna.h>

#include "kx_model/text.hpp"

namespace kx_adapters::url {
namespace {

using kx_model::hex_digit_value;

constexpr int kEof = -1;

bool is_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_hex(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Percent-encode sets, as predicates over one byte.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E)
        return true;
    switch (set) {
    case EncodeSet::C0:
        return false;
    case EncodeSet::Fragment:
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
               c == '}';
    case EncodeSet::Userinfo:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
               c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
               (c >= '[' && c <= '^') || c == '|';
    }
    return false;
}

void escape_into(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
}

void encode_into(std::string& out, unsigned char c, EncodeSet set) {
    if (in_set(c, set))
        escape_into(out, c);
    else
        out += static_cast<char>(c);
}

std::string encode(std::string_view s, EncodeSet set) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        encode_into(out, static_cast<unsigned char>(c), set);
    return out;
}

bool forbidden_host(unsigned char c) {
    switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

bool forbidden_domain(unsigned char c) {
    return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 -------------------------------------------------------------------

// One part of an IPv4 address: decimal, octal with a leading 0, or hex with 0x.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty())
        return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    if (s.empty())
        return 0;
    std::uint64_t v = 0;
    for (char ch : s) {
        int d;
        if (radix == 16 && is_hex(ch))
            d = hex_digit_value(ch);
        else if (radix == 10 && is_digit(ch))
            d = ch - '0';
        else if (radix == 8 && ch >= '0' && ch <= '7')
            d = ch - '0';
        else
            return std::nullopt;
        v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        if (v > (std::uint64_t{1} << 40))
            v = std::uint64_t{1} << 40; // saturate: anything this large is invalid anyway
    }
    return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_number(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); }))
        return true;
    return parse_ipv4_number(last).has_value();
}

tl::expected<std::string, std::string> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return tl::make_unexpected(std::string("invalid IPv4 address"));
    std::vector<std::uint64_t> nums;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n)
            return tl::make_unexpected(std::string("invalid IPv4 address"));
        nums.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255)
            return tl::make_unexpected(std::string("invalid IPv4 address"));
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - nums.size()));
    if (nums.back() >= limit)
        return tl::make_unexpected(std::string("invalid IPv4 address"));
    std::uint64_t v = nums.back();
    for (std::size_t i = 0; i + 1 < nums.size(); ++i)
        v += nums[i] << (8 * (3 - i));
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((v >> (8 * i)) & 0xFF);
        if (i)
            out += '.';
    }
    return out;
}

// ---- IPv6 -------------------------------------------------------------------

tl::expected<std::string, std::string> parse_ipv6(std::string_view in) {
    auto fail = [] { return tl::make_unexpected(std::string("invalid IPv6 address")); };
    std::array<std::uint16_t, 8> a{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return fail();
        p += 2;
        compress = ++piece;
    }
    while (at(p) != kEof) {
        if (piece == 8)
            return fail();
        if (at(p) == ':') {
            if (compress != -1)
                return fail();
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_digit_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0)
                return fail();
            p -= static_cast<std::size_t>(length);
            if (piece > 6)
                return fail();
            int seen = 0;
            while (at(p) != kEof) {
                int ipv4 = -1;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4)
                        ++p;
                    else
                        return fail();
                }
                if (!is_digit(at(p)))
                    return fail();
                while (is_digit(at(p))) {
                    int n = at(p) - '0';
                    if (ipv4 == -1)
                        ipv4 = n;
                    else if (ipv4 == 0)
                        return fail();
                    else
                        ipv4 = ipv4 * 10 + n;
                    if (ipv4 > 255)
                        return fail();
                    ++p;
                }
                a[static_cast<std::size_t>(piece)] =
                    static_cast<std::uint16_t>(a[static_cast<std::size_t>(piece)] * 0x100 + ipv4);
                ++seen;
                if (seen == 2 || seen == 4)
                    ++piece;
            }
            if (seen != 4)
                return fail();
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == kEof)
                return fail();
        } else if (at(p) != kEof) {
            return fail();
        }
        a[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[static_cast<std::size_t>(piece)], a[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail();
    }
    // Serialise: compress the first longest run of two or more zero pieces.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[static_cast<std::size_t>(j)] == 0)
            ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[static_cast<std::size_t>(i)] == 0)
            continue;
        ignore0 = false;
        if (best == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::uint16_t v = a[static_cast<std::size_t>(i)];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            int d = (v >> shift) & 15;
            if (d || started || shift == 0) {
                out += kHex[d];
                started = true;
            }
        }
        if (i != 7)
            out += ':';
    }
    out += ']';
    return out;
}

// ---- Hosts ------------------------------------------------------------------

tl::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = std::all_of(domain.begin(), domain.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string lowered;
    lowered.reserve(domain.size());
    for (char c : domain)
        lowered += lower(c);
    bool punycode = lowered.rfind("xn--", 0) == 0 || lowered.find(".xn--") != std::string::npos;
    if (ascii && !punycode)
        return lowered;
    UErrorCode status = U_ZERO_ERROR;
    const std::uint32_t options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII;
    UIDNA* idna = uidna_openUTS46(options, &status);
    if (U_FAILURE(status))
        return tl::make_unexpected(std::string("international domain name could not be processed"));
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                         static_cast<int32_t>(out.size()), &info, &status);
    uidna_close(idna);
    // Hyphen placement and DNS lengths are not checked by the URL rules.
    const std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0)
        return tl::make_unexpected(std::string("invalid international domain name"));
    out.resize(static_cast<std::size_t>(len));
    if (out.empty())
        return tl::make_unexpected(std::string("empty host"));
    return out;
}

tl::expected<std::string, std::string> parse_host(std::string_view input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2)
            return tl::make_unexpected(std::string("invalid IPv6 address"));
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (opaque) {
        for (char c : input)
            if (forbidden_host(static_cast<unsigned char>(c)))
                return tl::make_unexpected(std::string("invalid host character"));
        return encode(input, EncodeSet::C0);
    }
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii)
        return ascii;
    if (ascii->empty())
        return tl::make_unexpected(std::string("empty host"));
    for (char c : *ascii)
        if (forbidden_domain(static_cast<unsigned char>(c)))
            return tl::make_unexpected(std::string("invalid domain character"));
    if (ends_in_number(*ascii))
        return parse_ipv4(*ascii);
    return ascii;
}

bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}

bool is_double_dot(std::string_view s) {
    if (s == "..")
        return true;
    if (s.size() != 4 && s.size() != 6)
        return false;
    std::string l;
    for (char c : s)
        l += lower(c);
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

} // namespace

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view s) {
    if (s == "http" || s == "ws")
        return 80;
    if (s == "https" || s == "wss")
        return 443;
    if (s == "ftp")
        return 21;
    return std::nullopt;
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() + 0 && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out += static_cast<char>(hex_digit_value(in[i + 1]) * 16 + hex_digit_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

std::string percent_encode_unreserved(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += ch;
        else
            escape_into(out, c);
    }
    return out;
}

bool Url::is_special() const {
    return is_special_scheme(scheme);
}

std::optional<std::uint16_t> Url::port_or_default() const {
    return port ? port : default_port(scheme);
}

std::string Url::hostname() const {
    if (!host)
        return {};
    if (host->size() >= 2 && host->front() == '[')
        return host->substr(1, host->size() - 2);
    return *host;
}

std::string Url::pathname() const {
    if (opaque_path)
        return opaque;
    std::string out;
    for (const auto& s : segments) {
        out += '/';
        out += s;
    }
    return out;
}

std::string Url::search() const {
    return query && !query->empty() ? "?" + *query : std::string();
}

std::string Url::hash() const {
    return fragment && !fragment->empty() ? "#" + *fragment : std::string();
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty())
                out += ":" + password;
            out += '@';
        }
        out += *host;
        if (port)
            out += ":" + std::to_string(*port);
    } else if (!opaque_path && segments.size() > 1 && segments[0].empty()) {
        out += "/.";
    }
    out += pathname();
    if (query)
        out += "?" + *query;
    if (fragment)
        out += "#" + *fragment;
    return out;
}

tl::expected<Url, std::string> parse(std::string_view raw, const Url* base) {
    auto fail = [](const char* why) { return tl::make_unexpected(std::string(why)); };

    // Strip leading and trailing C0 controls and spaces, and every tab and newline.
    std::size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20)
        ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20)
        --e;
    std::string in;
    in.reserve(e - b);
    for (std::size_t i = b; i < e; ++i)
        if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r')
            in += raw[i];

    if (base && base->scheme == "file")
        return fail("unsupported scheme");

    Url url;
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const auto n = static_cast<std::ptrdiff_t>(in.size());
    auto remaining_starts_with = [&](std::ptrdiff_t p, char c) {
        return p + 1 < n && in[static_cast<size_t>(p + 1)] == c;
    };

    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = p < n ? static_cast<unsigned char>(in[static_cast<std::size_t>(p)]) : kEof;
        const bool special = url.is_special();
        switch (state) {
        case State::SchemeStart:
            if (is_alpha(c)) {
                buffer += lower(static_cast<char>(c));
                state = State::Scheme;
            } else {
                state = State::NoScheme;
                --p;
            }
            break;
        case State::Scheme:
            if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer += lower(static_cast<char>(c));
            } else if (c == ':') {
                url.scheme = buffer;
                buffer.clear();
                if (url.scheme == "file")
                    return fail("unsupported scheme");
                if (url.is_special() && base && base->scheme == url.scheme) {
                    state = State::SpecialRelativeOrAuthority;
                } else if (url.is_special()) {
                    state = State::SpecialAuthoritySlashes;
                } else if (remaining_starts_with(p, '/')) {
                    state = State::PathOrAuthority;
                    ++p;
                } else {
                    url.opaque_path = true;
                    state = State::OpaquePath;
                }
            } else {
                buffer.clear();
                state = State::NoScheme;
                p = -1;
            }
            break;
        case State::NoScheme:
            if (!base || (base->opaque_path && c != '#'))
                return fail("relative URL without a base");
            if (base->opaque_path && c == '#') {
                url.scheme = base->scheme;
                url.opaque_path = true;
                url.opaque = base->opaque;
                url.query = base->query;
                url.fragment = "";
                state = State::Fragment;
            } else {
                state = State::Relative;
                --p;
            }
            break;
        case State::SpecialRelativeOrAuthority:
            if (c == '/' && remaining_starts_with(p, '/')) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++p;
            } else {
                state = State::Relative;
                --p;
            }
            break;
        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --p;
            }
            break;
        case State::Relative:
            url.scheme = base->scheme;
            if (c == '/' || (url.is_special() && c == '\\')) {
                state = State::RelativeSlash;
            } else {
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.port = base->port;
                url.segments = base->segments;
                url.query = base->query;
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    url.query.reset();
                    if (!url.segments.empty())
                        url.segments.pop_back();
                    state = State::Path;
                    --p;
                }
            }
            break;
        case State::RelativeSlash:
            if (special && (c == '/' || c == '\\')) {
                state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                state = State::Authority;
            } else {
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.port = base->port;
                state = State::Path;
                --p;
            }
            break;
        case State::SpecialAuthoritySlashes:
            state = State::SpecialAuthorityIgnoreSlashes;
            if (c == '/' && remaining_starts_with(p, '/'))
                ++p;
            else
                --p;
            break;
        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --p;
            }
            break;
        case State::Authority:
            if (c == '@') {
                if (at_sign_seen)
                    buffer.insert(0, "%40");
                at_sign_seen = true;
                for (char ch : buffer) {
                    if (ch == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    encode_into(password_token_seen ? url.password : url.username,
                                static_cast<unsigned char>(ch), EncodeSet::Userinfo);
                }
                buffer.clear();
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                if (at_sign_seen && buffer.empty())
                    return fail("missing host");
                p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::Host;
            } else {
                buffer += static_cast<char>(c);
            }
            break;
        case State::Host:
            if (c == ':' && !inside_brackets) {
                if (buffer.empty())
                    return fail("empty host");
                auto h = parse_host(buffer, !special);
                if (!h)
                    return tl::make_unexpected(h.error());
                url.host = std::move(*h);
                buffer.clear();
                state = State::Port;
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                --p;
                if (special && buffer.empty())
                    return fail("empty host");
                auto h = parse_host(buffer, !special);
                if (!h)
                    return tl::make_unexpected(h.error());
                url.host = std::move(*h);
                buffer.clear();
                state = State::PathStart;
            } else {
                if (c == '[')
                    inside_brackets = true;
                if (c == ']')
                    inside_brackets = false;
                buffer += static_cast<char>(c);
            }
            break;
        case State::Port:
            if (is_digit(c)) {
                buffer += static_cast<char>(c);
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (char d : buffer) {
                        port = port * 10 + static_cast<std::uint32_t>(d - '0');
                        if (port > 65535)
                            return fail("invalid port number");
                    }
                    if (default_port(url.scheme) == port)
                        url.port.reset();
                    else
                        url.port = static_cast<std::uint16_t>(port);
                    buffer.clear();
                }
                state = State::PathStart;
                --p;
            } else {
                return fail("invalid port number");
            }
            break;
        case State::PathStart:
            if (special) {
                state = State::Path;
                if (c != '/' && c != '\\')
                    --p;
            } else if (c == '?') {
                url.query = "";
                state = State::Query;
            } else if (c == '#') {
                url.fragment = "";
                state = State::Fragment;
            } else if (c != kEof) {
                state = State::Path;
                if (c != '/')
                    --p;
            }
            break;
        case State::Path:
            if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                const bool slash = c == '/' || (special && c == '\\');
                if (is_double_dot(buffer)) {
                    if (!url.segments.empty())
                        url.segments.pop_back();
                    if (!slash)
                        url.segments.emplace_back();
                } else if (is_single_dot(buffer) && !slash) {
                    url.segments.emplace_back();
                } else if (!is_single_dot(buffer)) {
                    url.segments.push_back(buffer);
                }
                buffer.clear();
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                }
            } else {
                encode_into(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
            }
            break;
        case State::OpaquePath:
            if (c == '?') {
                url.query = "";
                state = State::Query;
            } else if (c == '#') {
                url.fragment = "";
                state = State::Fragment;
            } else if (c != kEof) {
                encode_into(url.opaque, static_cast<unsigned char>(c), EncodeSet::C0);
            }
            break;
        case State::Query:
            if (c == '#' || c == kEof) {
                *url.query += encode(buffer, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
                buffer.clear();
                if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;
        case State::Fragment:
            if (c != kEof)
                encode_into(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
            break;
        }
        if (c == kEof && p >= n)
            break;
    }
    return url;
}

} // namespace kx_adapters::url
