#pragma once

// The fakes' numbers: a query parameter read (a missing or unreadable one gives the fallback),
// a value written as the shortest text that reads back the same.

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace testkit::detail {

inline std::int64_t to_int(const std::optional<std::string>& text, std::int64_t fallback) {
    if (!text)
        return fallback;
    try {
        return std::stoll(*text);
    } catch (...) {
        return fallback;
    }
}

inline std::string num(double v) {
    return fmt::format("{}", v);
}

} // namespace testkit::detail
