#pragma once

#include <string>
#include <string_view>

namespace kx_model {

// An ASCII white-space byte: space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool ascii_space(unsigned char c) noexcept {
    return c == ' ' || (c >= 0x09 && c <= 0x0d);
}

// `text` without the ASCII white space at its ends.
constexpr std::string_view trim_ascii_space(std::string_view text) noexcept {
    while (!text.empty() && ascii_space(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && ascii_space(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// The value of a hexadecimal digit (0-9, a-f, A-F), or -1 for any other character.
constexpr int hex_digit_value(int c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The text without leading and trailing characters of the Unicode White_Space property.
// Invalid UTF-8 at an end is not white space and stops the trimming there.
std::string_view trim_unicode_space(std::string_view text) noexcept;

// Full Unicode upper case (the root locale's mapping, "ß" to "SS"); ASCII text takes a plain loop.
// The text must be valid UTF-8.
std::string unicode_upper(std::string_view text);
// Full Unicode lower case (the root locale's mapping); ASCII text takes a plain loop.
std::string unicode_lower(std::string_view text);

} // namespace kx_model
