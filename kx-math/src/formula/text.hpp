#pragma once

// Character-level helpers of the formula front end: UTF-8 decoding, identifier classes and
// the ASCII-only case rules of the language.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "indicators/text_util.hpp"

namespace kx_math::formula::detail {

struct Char {
    char32_t cp;
    std::uint32_t offset; // of its first byte
};

// The characters of UTF-8 text; each ill-formed sequence (its longest valid start) reads as
// U+FFFD. A final entry (U+0000) holds the offset of the end.
std::vector<Char> decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t cp);
// The first `n` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n);

bool is_ident_start(char32_t c);
bool is_ident_continue(char32_t c);
bool is_hex(char32_t c);

using kx_math::detail::ascii_lower;
using kx_math::detail::ascii_upper;
bool iequals(std::string_view a, std::string_view b);
// Unicode white space trimmed from both ends.
std::string_view trim(std::string_view text);

} // namespace kx_math::formula::detail
