#pragma once

#include <string>
#include <string_view>

namespace kx_datahub::detail {

// The text without leading and trailing characters of the Unicode White_Space property.
std::string_view trim_unicode_space(std::string_view text);
// Full Unicode upper case (root locale).
std::string unicode_upper(std::string_view text);

} // namespace kx_datahub::detail
