#pragma once

#include <string>
#include <string_view>

#include "kx_model/text.hpp"

namespace kx_datahub::detail {

using kx_model::trim_unicode_space;

// Full Unicode upper case (root locale).
std::string unicode_upper(std::string_view text);

} // namespace kx_datahub::detail
