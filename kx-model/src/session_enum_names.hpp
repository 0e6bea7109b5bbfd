#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace kx_model::detail {

// Lookups in a table of an enumeration's names, one entry per value in declared order.
template <typename E, std::size_t N>
constexpr std::string_view name_in(const std::pair<E, std::string_view> (&table)[N], E value) noexcept {
    return table[static_cast<std::size_t>(value)].second;
}

template <typename E, std::size_t N>
constexpr std::optional<E> value_named(const std::pair<E, std::string_view> (&table)[N],
                                       std::string_view name) noexcept {
    for (const auto& [value, n] : table) {
        if (n == name) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace kx_model::detail
