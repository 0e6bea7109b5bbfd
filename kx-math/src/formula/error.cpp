/*
 * Formats a formula error as one text line, position first.
 */
#include "kx_math/formula/error.hpp"

namespace kx_math::formula {

std::string FormulaError::to_string() const {
    return fmt::format("Line {}:{}: {}", line, column, message);
}

} // namespace kx_math::formula
