#pragma once

#include <string>
#include <string_view>

#include "kx_model/text.hpp"

namespace kx_datahub::detail {

using kx_model::trim_unicode_space;
using kx_model::unicode_upper;

} // namespace kx_datahub::detail
