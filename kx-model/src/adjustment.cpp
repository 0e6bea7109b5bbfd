#include "kx_model/adjustment.hpp"

#include <array>
#include <cstddef>

namespace kx_model {
namespace {

constexpr std::array<std::string_view, 3> kModeNames{"NONE", "QFQ", "HFQ"};
constexpr std::array<std::string_view, 3> kModeDebugNames{"None", "Qfq", "Hfq"};
constexpr std::array<std::string_view, 3> kScaleNames{"LINEAR", "LOG", "PERCENTAGE"};
constexpr std::array<std::string_view, 3> kScaleDebugNames{"Linear", "Log", "Percentage"};

template <typename E, std::size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view name) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) {
            return static_cast<E>(i);
        }
    }
    return std::nullopt;
}

} // namespace

std::string_view as_str(AdjustmentMode mode) noexcept {
    return kModeNames[static_cast<std::size_t>(mode)];
}

std::string_view debug_name(AdjustmentMode mode) noexcept {
    return kModeDebugNames[static_cast<std::size_t>(mode)];
}

std::optional<AdjustmentMode> adjustment_mode_from_name(std::string_view name) noexcept {
    return find_name<AdjustmentMode>(kModeNames, name);
}

std::string_view as_str(PriceScaleMode mode) noexcept {
    return kScaleNames[static_cast<std::size_t>(mode)];
}

std::string_view debug_name(PriceScaleMode mode) noexcept {
    return kScaleDebugNames[static_cast<std::size_t>(mode)];
}

std::optional<PriceScaleMode> price_scale_mode_from_name(std::string_view name) noexcept {
    return find_name<PriceScaleMode>(kScaleNames, name);
}

} // namespace kx_model
