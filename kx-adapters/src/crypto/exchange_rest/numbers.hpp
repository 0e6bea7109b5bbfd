#pragma once
// The venues' integer texts: a decimal integer with an optional sign that fits 64 bits.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kx_adapters::exchange_rest {

inline std::optional<std::int64_t> signed_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.front() == '+')
        return std::nullopt;
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return v;
}

} // namespace kx_adapters::exchange_rest
