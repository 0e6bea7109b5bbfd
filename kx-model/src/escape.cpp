#include "kx_model/escape.hpp"

#include <fmt/format.h>

#include "utf8_seq.hpp"

namespace kx_model {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool shown_escaped(char32_t cp) {
    return (cp >= 0x80 && cp < 0xA0) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

// The escape of an ASCII byte that needs one, or an empty view.
std::string_view ascii_escape(unsigned char c, QuoteStyle style) {
    switch (c) {
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    default:
        break;
    }
    if (style == QuoteStyle::Json) {
        if (c == '\b')
            return "\\b";
        if (c == '\f')
            return "\\f";
    } else if (c == 0) {
        return "\\0";
    }
    return {};
}

} // namespace

bool append_quoted(std::string& out, std::string_view text, QuoteStyle style) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    const auto* run = p; // bytes copied as they are, up to p
    const auto flush = [&] {
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    };
    bool well_formed = true;
    out.push_back('"');
    while (p < end) {
        const unsigned char c = *p;
        if (c >= 0x80) {
            const std::size_t n = utf8::sequence_length(p, end);
            if (n == 0) {
                flush();
                out += kReplacement;
                well_formed = false;
                run = ++p;
            } else if (style == QuoteStyle::Debug && shown_escaped(utf8::decode(p, n))) {
                flush();
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(utf8::decode(p, n)));
                run = p += n;
            } else {
                p += n;
            }
            continue;
        }
        const bool control = c < 0x20 || (style == QuoteStyle::Debug && c == 0x7F);
        if (!control && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        flush();
        const std::string_view escape = ascii_escape(c, style);
        if (!escape.empty()) {
            out += escape;
        } else if (style == QuoteStyle::Json) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out += fmt::format("\\u{{{:x}}}", c);
        }
        run = ++p;
    }
    flush();
    out.push_back('"');
    return well_formed;
}

} // namespace kx_model
