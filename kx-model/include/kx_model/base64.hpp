#pragma once

// Base64 of RFC 4648, the one implementation of the program.

#include <optional>
#include <string>
#include <string_view>

namespace kx_model {

// The standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// Lenient: skips blanks, line breaks and "=", takes both alphabets, drops a trailing
// partial group; none for any other byte.
std::optional<std::string> base64_decode(std::string_view text);
// The same into `out`, whose room is reused; false (and `out` unspecified) where decoding fails.
bool base64_decode_into(std::string_view text, std::string& out);

} // namespace kx_model
