#include "kx_model/text.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace kx_model {

std::string_view trim_unicode_space(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto begin = std::int32_t{0};
    auto end = static_cast<std::int32_t>(text.size());
    while (begin < end) {
        if (s[begin] < 0x80) {
            if (!ascii_space(s[begin])) {
                break;
            }
            ++begin;
            continue;
        }
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, end, c);
        if (c < 0 || !u_isUWhiteSpace(c)) {
            break;
        }
        begin = next;
    }
    while (end > begin) {
        if (s[end - 1] < 0x80) {
            if (!ascii_space(s[end - 1])) {
                break;
            }
            --end;
            continue;
        }
        std::int32_t prev = end;
        UChar32 c;
        U8_PREV(s, begin, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) {
            break;
        }
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

namespace {

bool is_ascii(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

icu::UnicodeString unicode_of(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

// ASCII text with the letters from `first` to `last` moved to the case that starts at `to`.
std::string ascii_shifted(std::string_view text, char first, char last, char to) {
    std::string out(text);
    for (char& c : out) {
        if (c >= first && c <= last) {
            c = static_cast<char>(c - first + to);
        }
    }
    return out;
}

std::string utf8_of(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

} // namespace

std::string unicode_upper(std::string_view text) {
    if (is_ascii(text))
        return ascii_shifted(text, 'a', 'z', 'A');
    return utf8_of(unicode_of(text).toUpper(icu::Locale::getRoot()));
}

std::string unicode_lower(std::string_view text) {
    if (is_ascii(text))
        return ascii_shifted(text, 'A', 'Z', 'a');
    return utf8_of(unicode_of(text).toLower(icu::Locale::getRoot()));
}

} // namespace kx_model
