#pragma once
// Case helpers of the Yahoo requests, also used by the Eastmoney US ones.

#include <string>
#include <string_view>

#include "kx_model/text.hpp"

namespace kx_adapters::yahoo {

using kx_model::unicode_upper;

// Upper-cases ASCII letters only.
std::string ascii_upper(std::string_view text);

} // namespace kx_adapters::yahoo
