#pragma once

// Quoted text: the one place where strings are escaped, for JSON and for the debugging forms.

#include <cstdint>
#include <string>
#include <string_view>

namespace kx_model {

enum class QuoteStyle : std::uint8_t {
    // JSON: `"`, `\`, \n, \r, \t, \b and \f escaped, other control characters as \u00XX, the
    // rest as it is.
    Json,
    // The debugging forms ("string \"abc\"" in reader messages, InvalidTimeframe("5x")): `"`,
    // `\`, \n, \r, \t and \0 escaped, other control characters, DEL and invisible or
    // formatting code points (C1 controls, soft hyphen, zero-width and direction marks, BOM)
    // as \u{hex}.
    Debug,
};

// Appends `text` in double quotes, escaped in `style`. Each byte that starts no well-formed
// UTF-8 sequence is written as U+FFFD; the result says whether the text was well-formed.
bool append_quoted(std::string& out, std::string_view text, QuoteStyle style);

} // namespace kx_model
