#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "kx_model/json.hpp"
#include "kx_model/model_error.hpp"

namespace kx_model {

// The unit of a custom timeframe.
enum class CustomTimeframeUnit : std::uint8_t { Second, Minute, Hour, Day, Week, Month };

// The letter written for a unit: "s", "m", "h", "d", "w" or "M".
std::string_view as_str(CustomTimeframeUnit unit) noexcept;
// The variant name, e.g. "Minute".
std::string_view debug_name(CustomTimeframeUnit unit) noexcept;
// The length of one unit in ms (a month counts as 30 days).
std::int64_t unit_ms(CustomTimeframeUnit unit) noexcept;

// The length of one bar: twelve fixed lengths and custom counts of a unit.
class Timeframe {
public:
    enum class Kind : std::uint8_t { S1, M1, M3, M5, M15, M30, H1, H2, H4, D1, W1, Mo1, Custom };

    static const Timeframe S1;
    static const Timeframe M1;
    static const Timeframe M3;
    static const Timeframe M5;
    static const Timeframe M15;
    static const Timeframe M30;
    static const Timeframe H1;
    static const Timeframe H2;
    static const Timeframe H4;
    static const Timeframe D1;
    static const Timeframe W1;
    static const Timeframe Mo1;

    // M1 by default.
    constexpr Timeframe() noexcept = default;
    // A fixed variant. `Kind::Custom` here gives a custom value of count 1 second; use custom().
    constexpr explicit Timeframe(Kind kind) noexcept : kind_(kind) {
        if (kind == Kind::Custom) {
            count_ = 1;
        }
    }
    // A custom value exactly as given, without normalisation or bounds checks.
    static constexpr Timeframe custom(std::uint32_t count, CustomTimeframeUnit unit) noexcept {
        Timeframe tf(Kind::Custom);
        tf.count_ = count;
        tf.unit_ = unit;
        return tf;
    }

    // Normalises a count and unit: none when the count is outside 1 to 999.
    static std::optional<Timeframe> from_parts(std::uint32_t count, CustomTimeframeUnit unit) noexcept;
    // Parses texts such as "5m", " 1h ", "1mo", "180m"; fails with InvalidTimeframe.
    static tl::expected<Timeframe, ModelError> from_str(std::string_view text);

    constexpr Kind kind() const noexcept { return kind_; }
    constexpr bool is_custom() const noexcept { return kind_ == Kind::Custom; }
    // Count and unit of a custom value (0 and Second for the fixed variants).
    constexpr std::uint32_t count() const noexcept { return count_; }
    constexpr CustomTimeframeUnit unit() const noexcept { return unit_; }

    // "1s" ... "1M" for the fixed variants, count and unit letter for custom ones.
    std::string as_str() const;
    // The text of a fixed variant without allocating; empty for custom values.
    std::string_view fixed_str() const noexcept;
    // Bar length in ms; saturates at the largest signed 64-bit value.
    std::int64_t duration_ms() const noexcept;
    // The variant name; custom values read e.g. "Custom(7, Minute)".
    std::string debug() const;

    friend constexpr bool operator==(Timeframe, Timeframe) noexcept = default;

private:
    Kind kind_ = Kind::M1;
    CustomTimeframeUnit unit_ = CustomTimeframeUnit::Second;
    std::uint32_t count_ = 0;
};

inline constexpr Timeframe Timeframe::S1{Timeframe::Kind::S1};
inline constexpr Timeframe Timeframe::M1{Timeframe::Kind::M1};
inline constexpr Timeframe Timeframe::M3{Timeframe::Kind::M3};
inline constexpr Timeframe Timeframe::M5{Timeframe::Kind::M5};
inline constexpr Timeframe Timeframe::M15{Timeframe::Kind::M15};
inline constexpr Timeframe Timeframe::M30{Timeframe::Kind::M30};
inline constexpr Timeframe Timeframe::H1{Timeframe::Kind::H1};
inline constexpr Timeframe Timeframe::H2{Timeframe::Kind::H2};
inline constexpr Timeframe Timeframe::H4{Timeframe::Kind::H4};
inline constexpr Timeframe Timeframe::D1{Timeframe::Kind::D1};
inline constexpr Timeframe Timeframe::W1{Timeframe::Kind::W1};
inline constexpr Timeframe Timeframe::Mo1{Timeframe::Kind::Mo1};

std::string to_string(Timeframe tf);

// Text forms for streams: the unit letter and the timeframe text.
std::ostream& operator<<(std::ostream& os, CustomTimeframeUnit unit);
std::ostream& operator<<(std::ostream& os, Timeframe tf);

// JSON: a Timeframe is the string of Timeframe::as_str, read through Timeframe::from_str (a
// parse failure gives the ModelError display text).
template <>
struct json::Codec<Timeframe> : json::TextFormCodec<Timeframe, &Timeframe::from_str,
                                                    static_cast<std::string (*)(Timeframe)>(&to_string)> {
    static void write(json::Writer& w, Timeframe tf) {
        if (tf.is_custom()) {
            w.string(tf.as_str());
        } else {
            w.string(tf.fixed_str());
        }
    }
};

} // namespace kx_model

template <>
struct std::hash<kx_model::Timeframe> {
    std::size_t operator()(kx_model::Timeframe tf) const noexcept {
        return (static_cast<std::size_t>(tf.kind()) << 40) ^ (static_cast<std::size_t>(tf.unit()) << 32) ^
               tf.count();
    }
};

template <>
struct fmt::formatter<kx_model::CustomTimeframeUnit> : fmt::formatter<std::string_view> {
    auto format(kx_model::CustomTimeframeUnit u, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(kx_model::as_str(u), ctx);
    }
};

template <>
struct fmt::formatter<kx_model::Timeframe> : fmt::formatter<std::string_view> {
    auto format(kx_model::Timeframe tf, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(tf.as_str(), ctx);
    }
};
