#pragma once

#include <string_view>

namespace kx_model {

// The text without leading and trailing characters of the Unicode White_Space property.
// Invalid UTF-8 at an end is not white space and stops the trimming there.
std::string_view trim_unicode_space(std::string_view text) noexcept;

} // namespace kx_model
