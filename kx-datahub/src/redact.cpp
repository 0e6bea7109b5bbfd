/*
 * Walks the text once, copying ordinary characters and, at each scheme, finding the end of the URL
 * and appending only the parts that may stay.
 */
#include "redact.hpp"

#include <array>

namespace kx_datahub::detail {
namespace {

bool ends_url(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == ')' || c == ']' || c == '`';
}

} // namespace

std::string redact_urls(std::string_view text) {
    static constexpr std::array<std::string_view, 4> schemes = {"https://", "http://", "wss://", "ws://"};
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t scheme_len = 0;
        for (std::string_view s : schemes) {
            if (text.size() - i >= s.size()) {
                bool same = true;
                for (std::size_t k = 0; k < s.size() && same; ++k)
                    same = (text[i + k] | 0x20) == s[k];
                if (same) {
                    scheme_len = s.size();
                    break;
                }
            }
        }
        if (scheme_len == 0) {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t end = i + scheme_len;
        while (end < text.size() && !ends_url(text[end]))
            ++end;
        std::string_view url = text.substr(i, end - i);
        std::string_view rest = url.substr(scheme_len);
        // The query goes first, so that an '@' or '/' inside it cannot be mistaken for part of the
        // host or path.
        const std::size_t cut = rest.find_first_of("?#");
        if (cut != std::string_view::npos)
            rest = rest.substr(0, cut);
        const std::size_t path = rest.find('/');
        // Only the part before the path is searched, and for its last '@': "u:p@x@host/a@b"
        // becomes "host/a@b".
        const std::size_t at = rest.substr(0, path).rfind('@');
        if (at != std::string_view::npos)
            rest = rest.substr(at + 1);
        out.append(url.substr(0, scheme_len));
        out.append(rest);
        i = end;
    }
    return out;
}

} // namespace kx_datahub::detail
