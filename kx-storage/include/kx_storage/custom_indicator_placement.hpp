#pragma once

#include <string_view>

namespace kx_storage {

// Whether a custom indicator's placement names the sub-pane: exactly "SUB_PANE" in any ASCII
// case, nothing around it. Any other placement is the main pane.
bool is_sub_pane_placement(std::string_view placement) noexcept;

} // namespace kx_storage
