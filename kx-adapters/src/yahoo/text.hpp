#pragma once
// Case helpers of the Yahoo requests.

#include <string>
#include <string_view>

namespace kx_adapters::yahoo {

// Full Unicode upper case (root locale); ASCII text takes a plain loop.
std::string unicode_upper(std::string_view text);
// Upper-cases ASCII letters only.
std::string ascii_upper(std::string_view text);

} // namespace kx_adapters::yahoo
