#pragma once

// How long a test waits for state that a background task brings about. Only a fault lets such a
// wait run out, so the bound is sized for a loaded two-core machine rather than for the usual
// case: a passing test never waits for it.

#include <chrono>

namespace testkit {

inline constexpr std::chrono::seconds kPatience{60};

} // namespace testkit
