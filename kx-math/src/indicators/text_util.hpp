#pragma once

// Small text helpers shared by the indicator readers.

#include <string>
#include <string_view>

namespace kx_math::detail {

// Removes Unicode white space (the White_Space property) from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text) noexcept;
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

} // namespace kx_math::detail
