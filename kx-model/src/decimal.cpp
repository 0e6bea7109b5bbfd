#include "kx_model/decimal.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

namespace kx_model {

namespace {

// Beyond every decimal exponent that a double can tell apart from infinity or zero.
constexpr std::int64_t kFar = std::int64_t{1} << 50;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Whether an unsigned decimal text (digits, an optional point, an optional exponent) whose
// value lies outside the range of a double lies above it rather than below. Such a value has
// a non-zero digit; it lies above exactly when its order of magnitude, the m with
// 10^(m-1) <= value < 10^m, is positive (hundreds of units away from 0 either way).
bool beyond_largest(std::string_view t) {
    const auto count = [](std::size_t n) {
        return static_cast<std::int64_t>(std::min<std::size_t>(n, kFar));
    };
    std::size_t i = 0;
    std::size_t first = std::string_view::npos;
    while (i < t.size() && is_digit(t[i])) {
        if (first == std::string_view::npos && t[i] != '0')
            first = i;
        ++i;
    }
    std::int64_t order = first == std::string_view::npos ? 0 : count(i - first);
    if (i < t.size() && t[i] == '.') {
        const std::size_t fraction = ++i;
        while (i < t.size() && is_digit(t[i])) {
            if (first == std::string_view::npos && t[i] != '0') {
                first = i;
                order = -count(i - fraction);
            }
            ++i;
        }
    }
    std::int64_t exponent = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        const bool negative = i < t.size() && t[i] == '-';
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            ++i;
        for (; i < t.size() && is_digit(t[i]); ++i)
            exponent = std::min(exponent * 10 + (t[i] - '0'), kFar);
        if (negative)
            exponent = -exponent;
    }
    return order + exponent > 0;
}

} // namespace

std::optional<double> read_decimal(std::string_view text) noexcept {
    std::string_view t = text;
    // The standard reader takes a leading "-" but no "+": one "+" goes before the digits.
    if (!t.empty() && t.front() == '+') {
        t.remove_prefix(1);
        if (!t.empty() && t.front() == '-')
            return std::nullopt;
    }
    // "nan(…)" is the C library's form, not a decimal.
    if (t.empty() || t.find('(') != std::string_view::npos)
        return std::nullopt;
    double value = 0.0;
    const char* end = t.data() + t.size();
    const auto [ptr, ec] = std::from_chars(t.data(), end, value, std::chars_format::general);
    if (ptr != end)
        return std::nullopt;
    if (ec == std::errc())
        return value;
    if (ec != std::errc::result_out_of_range)
        return std::nullopt;
    // Out of range is still a number, rounded to infinity or to zero.
    const bool negative = t.front() == '-';
    const double magnitude =
        beyond_largest(negative ? t.substr(1) : t) ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

} // namespace kx_model
