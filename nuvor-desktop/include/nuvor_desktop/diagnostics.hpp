#pragma once

#include <functional>
#include <string_view>

namespace nuvor_desktop {

// Writes one diagnostic line, "[Nuvor] " then `line`, to standard error (or to the capture). The
// shell's name for the one sink of kx_model/diagnostics.hpp.
void diag(std::string_view line);

// The same with another of the system's prefixes, such as "[kx-rs] ", written before `line`.
void diag_prefixed(std::string_view prefix, std::string_view line);

// Routes diagnostic lines (with their prefix, without the newline) to `sink` instead of standard
// error; an empty function restores standard error. For tests. Captures the lines of every
// component, the store's included.
void set_diag_capture(std::function<void(std::string_view)> sink);

} // namespace nuvor_desktop
