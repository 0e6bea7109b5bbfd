#include "kx_model/adjustment.hpp"

#include <array>
#include <cstddef>

#include "session_enum_names.hpp"

namespace kx_model {
namespace {

constexpr std::array<std::string_view, 3> kModeDebugNames{"None", "Qfq", "Hfq"};
constexpr std::array<std::string_view, 3> kScaleDebugNames{"Linear", "Log", "Percentage"};

} // namespace

std::string_view as_str(AdjustmentMode mode) noexcept {
    return detail::name_in(adjustment_mode_names, mode);
}

std::string_view debug_name(AdjustmentMode mode) noexcept {
    return kModeDebugNames[static_cast<std::size_t>(mode)];
}

std::optional<AdjustmentMode> adjustment_mode_from_name(std::string_view name) noexcept {
    return detail::value_named(adjustment_mode_names, name);
}

std::string_view as_str(PriceScaleMode mode) noexcept {
    return detail::name_in(price_scale_mode_names, mode);
}

std::string_view debug_name(PriceScaleMode mode) noexcept {
    return kScaleDebugNames[static_cast<std::size_t>(mode)];
}

std::optional<PriceScaleMode> price_scale_mode_from_name(std::string_view name) noexcept {
    return detail::value_named(price_scale_mode_names, name);
}

} // namespace kx_model
