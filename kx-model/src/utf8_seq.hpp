#pragma once

// UTF-8 sequences, shared by the JSON reader, the JSON writer and the quoted text forms.

#include <cstddef>

namespace kx_model::utf8 {

// Length of the well-formed UTF-8 sequence at p (p < end, *p >= 0x80), or 0 when the bytes
// there start none (overlong forms, surrogates and values above U+10FFFF included).
inline std::size_t sequence_length(const unsigned char* p, const unsigned char* end) noexcept {
    const unsigned char c = p[0];
    const auto cont = [&](std::size_t k) { return p + k < end && (p[k] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF)
        return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2))
            return 0;
        if (c == 0xE0 && p[1] < 0xA0)
            return 0;
        if (c == 0xED && p[1] > 0x9F)
            return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3))
            return 0;
        if (c == 0xF0 && p[1] < 0x90)
            return 0;
        if (c == 0xF4 && p[1] > 0x8F)
            return 0;
        return 4;
    }
    return 0;
}

// The code point of a well-formed sequence of `length` bytes at p.
inline char32_t decode(const unsigned char* p, std::size_t length) noexcept {
    if (length == 1)
        return p[0];
    char32_t v = p[0] & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
        v = (v << 6) | (p[k] & 0x3F);
    return v;
}

} // namespace kx_model::utf8
