#pragma once

// Decimal numbers as the providers write them in their texts (prices and volumes in JSON
// strings, comma-separated rows) and as users write them in indicator parameters.

#include <optional>
#include <string_view>

namespace kx_model {

// The whole text read as a 64-bit floating-point number: one optional sign ("+" or "-"),
// digits with an optional point (at least one digit), an optional exponent ("e" or "E",
// an optional sign, digits), or one of the words "inf", "infinity" and "nan" in any case.
// No blanks, no hexadecimal form. A number beyond the range of a double reads as infinity,
// one too small for it as zero, each with the text's sign: the value is what the text says,
// rounded, and never a reading error. None when the text is not such a number.
std::optional<double> read_decimal(std::string_view text) noexcept;

} // namespace kx_model
