#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kx_model/json.hpp"

namespace kx_model {

// How prices are adjusted for dividends and splits. The numeric values are the declared order.
enum class AdjustmentMode : std::uint8_t {
    None = 0, // raw prices
    Qfq = 1,  // forward: the newest bars keep their raw prices
    Hfq = 2,  // backward: the oldest bars keep their raw prices
};

inline constexpr std::pair<AdjustmentMode, std::string_view> adjustment_mode_names[] = {
    {AdjustmentMode::None, "NONE"}, {AdjustmentMode::Qfq, "QFQ"}, {AdjustmentMode::Hfq, "HFQ"}};

// "NONE", "QFQ" or "HFQ".
std::string_view as_str(AdjustmentMode mode) noexcept;
// The variant name: "None", "Qfq" or "Hfq" (also used where a mode is formatted into a key).
std::string_view debug_name(AdjustmentMode mode) noexcept;
// The mode whose JSON name is exactly `name` (case-sensitive); none otherwise.
std::optional<AdjustmentMode> adjustment_mode_from_name(std::string_view name) noexcept;

// The price-axis mode.
enum class PriceScaleMode : std::uint8_t { Linear = 0, Log = 1, Percentage = 2 };

inline constexpr std::pair<PriceScaleMode, std::string_view> price_scale_mode_names[] = {
    {PriceScaleMode::Linear, "LINEAR"},
    {PriceScaleMode::Log, "LOG"},
    {PriceScaleMode::Percentage, "PERCENTAGE"}};

// "LINEAR", "LOG" or "PERCENTAGE".
std::string_view as_str(PriceScaleMode mode) noexcept;
// The variant name: "Linear", "Log" or "Percentage".
std::string_view debug_name(PriceScaleMode mode) noexcept;
// The mode whose JSON name is exactly `name` (case-sensitive); none otherwise.
std::optional<PriceScaleMode> price_scale_mode_from_name(std::string_view name) noexcept;

// Per-bar adjustment factors, each list exactly as long as the bar list they were computed for:
// bar i's open, high, low and close are multiplied by price[i], its volume by volume[i].
struct AdjustmentFactors {
    std::vector<double> price;
    std::vector<double> volume;

    friend bool operator==(const AdjustmentFactors&, const AdjustmentFactors&) = default;
};

// JSON: both modes are their names, read also from {"NAME":null}.
template <>
struct json::Codec<AdjustmentMode> : json::EnumCodec<AdjustmentMode, adjustment_mode_names> {};
template <>
struct json::Codec<PriceScaleMode> : json::EnumCodec<PriceScaleMode, price_scale_mode_names> {};

} // namespace kx_model

template <>
struct fmt::formatter<kx_model::AdjustmentMode> : fmt::formatter<std::string_view> {
    auto format(kx_model::AdjustmentMode m, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(kx_model::as_str(m), ctx);
    }
};

template <>
struct fmt::formatter<kx_model::PriceScaleMode> : fmt::formatter<std::string_view> {
    auto format(kx_model::PriceScaleMode m, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(kx_model::as_str(m), ctx);
    }
};
