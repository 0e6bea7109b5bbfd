#pragma once

// The program's one diagnostic sink: single lines on standard error, which tests can capture.
// Every component below the shell writes through it, so that nothing else touches standard error.

#include <functional>
#include <string_view>

namespace kx_model {

// Writes one diagnostic line, `prefix` then `line`, to standard error (or to the capture).
void diag_line(std::string_view prefix, std::string_view line);

// Writes one diagnostic line of the program, "[Nuvor] " then `line`.
void diag(std::string_view line);

// Routes diagnostic lines (with their prefix, without the newline) to `sink` instead of standard
// error; an empty function restores standard error. For tests.
void set_diag_capture(std::function<void(std::string_view)> sink);

} // namespace kx_model
