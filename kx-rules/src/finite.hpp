#pragma once

// The number check the plan records' validity shares: a value that is there is finite.

#include <cmath>
#include <optional>

namespace kx_rules::detail {

inline bool finite_or_absent(const std::optional<double>& v) {
    return !v || std::isfinite(*v);
}

} // namespace kx_rules::detail
