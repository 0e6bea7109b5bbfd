/*
 * Turns UTF-8 text into code points tagged with byte offsets and back again, and sorts characters
 * into the classes the tokenizer asks about. ASCII is settled by plain range checks, and ICU
 * properties are consulted only from 0x80 up.
 */
#include "text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "kx_model/text.hpp"

namespace kx_math::formula::detail {

std::vector<Char> decode_utf8(std::string_view text) {
    std::vector<Char> out;
    // Each character takes at least one byte, so with the closing entry the pushes never
    // reallocate.
    out.reserve(text.size() + 1);
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < n) {
        const std::int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        // U8_NEXT has already moved i past the character, hence the saved start; c is negative for
        // an ill-formed sequence.
        out.push_back({c < 0 ? U'\uFFFD' : static_cast<char32_t>(c), static_cast<std::uint32_t>(at)});
    }
    out.push_back({0, static_cast<std::uint32_t>(n)});
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    char buf[U8_MAX_LENGTH];
    std::int32_t i = 0;
    // The macro checks nothing, so cp must be a valid code point.
    U8_APPEND_UNSAFE(buf, i, static_cast<UChar32>(cp));
    out.append(buf, static_cast<std::size_t>(i));
}

std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        ++i;
        // Bytes of the form 10xxxxxx continue a character. With n = 1, the two bytes C3 A9 are
        // taken together.
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
            ++i;
        }
    }
    return text.substr(0, i);
}

namespace {
bool is_alpha(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    return c != 0xFFFD && u_isUAlphabetic(static_cast<UChar32>(c));
}
bool is_numeric(char32_t c) {
    if (c < 0x80) {
        return c >= '0' && c <= '9';
    }
    const auto t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
} // namespace

bool is_ident_start(char32_t c) {
    return c == '_' || is_alpha(c);
}

bool is_ident_continue(char32_t c) {
    return c == '_' || is_alpha(c) || is_numeric(c);
}

bool is_hex(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        // Only ASCII letters are folded; bytes of longer characters must match exactly.
        if (x >= 'a' && x <= 'z') {
            x = static_cast<char>(x - 'a' + 'A');
        }
        if (y >= 'a' && y <= 'z') {
            y = static_cast<char>(y - 'a' + 'A');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

std::string_view trim(std::string_view text) {
    return kx_model::trim_unicode_space(text);
}

} // namespace kx_math::formula::detail
