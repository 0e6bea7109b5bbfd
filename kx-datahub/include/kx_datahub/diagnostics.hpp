#pragma once

// The hub's diagnostic lines. The program routes them into its own diagnostics sink; until it
// does, they go to standard error with the program's prefix.

#include <functional>
#include <string_view>

namespace kx_datahub {

// Hands one diagnostic line (without prefix or newline) to the installed sink, or writes
// "[Nuvor] " and the line to standard error when none is installed.
void diag(std::string_view line);

// Routes the hub's diagnostic lines to `sink`; an empty function restores standard error.
void set_diag_sink(std::function<void(std::string_view)> sink);

} // namespace kx_datahub
