#pragma once

// The one error of the formula language: a message at a 1-based line and column.

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace kx_math::formula {

struct FormulaError {
    std::string message;
    std::uint64_t line = 1;
    std::uint64_t column = 1;

    FormulaError() = default;
    // A position of 0 is reported as 1.
    FormulaError(std::string msg, std::uint64_t at_line, std::uint64_t at_column)
        : message(std::move(msg)), line(at_line == 0 ? 1 : at_line), column(at_column == 0 ? 1 : at_column) {}

    // "Line {line}:{column}: {message}".
    std::string to_string() const;

    friend bool operator==(const FormulaError&, const FormulaError&) = default;
};

template <class T>
using FormulaResult = tl::expected<T, FormulaError>;

} // namespace kx_math::formula

template <>
struct fmt::formatter<kx_math::formula::FormulaError> : fmt::formatter<std::string_view> {
    auto format(const kx_math::formula::FormulaError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
