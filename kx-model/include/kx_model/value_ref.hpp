#pragma once

// A reference to one value that trade-plan rules watch: the last price, a field of the
// bar under evaluation, one output of an indicator instance or one named price level of a
// drawing. It crosses every boundary as its text form.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "kx_model/json.hpp"
#include "kx_model/model_error.hpp"

namespace kx_model {

class ValueRef {
public:
    enum class Kind : std::uint8_t {
        PriceLast,
        BarOpen,
        BarHigh,
        BarLow,
        BarClose,
        BarVolume,
        Indicator,
        Drawing
    };

    // price:last
    ValueRef() = default;
    static ValueRef fixed(Kind kind) { return ValueRef(kind, {}, {}); }
    static ValueRef indicator(std::string spec_hash, std::string output_key) {
        return ValueRef(Kind::Indicator, std::move(spec_hash), std::move(output_key));
    }
    static ValueRef drawing(std::string drawing_id, std::string field) {
        return ValueRef(Kind::Drawing, std::move(drawing_id), std::move(field));
    }

    // Parses the text form; every rejected text gives InvalidValueRef carrying it unchanged.
    static tl::expected<ValueRef, ModelError> from_str(std::string_view text);
    static tl::expected<ValueRef, ModelError> try_from(std::string text) { return from_str(text); }

    Kind kind() const noexcept { return kind_; }
    bool is_indicator() const noexcept { return kind_ == Kind::Indicator; }
    // The spec hash of an indicator reference, the drawing id of a drawing reference.
    const std::string& spec_hash() const noexcept { return first_; }
    const std::string& drawing_id() const noexcept { return first_; }
    // The output key of an indicator reference, the field of a drawing reference.
    const std::string& output_key() const noexcept { return second_; }
    const std::string& field() const noexcept { return second_; }

    // "price:last", "bar:close", "indicator:{hash}:{key}", "drawing:{id}:{field}".
    std::string to_string() const;
    explicit operator std::string() && { return to_string(); }

    friend bool operator==(const ValueRef&, const ValueRef&) = default;

private:
    ValueRef(Kind kind, std::string first, std::string second)
        : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

    Kind kind_ = Kind::PriceLast;
    std::string first_;
    std::string second_;
};

inline std::string value_ref_text(const ValueRef& v) {
    return v.to_string();
}

// Read from a JSON string through the text parser, written as the text form.
template <>
struct json::Codec<ValueRef> : json::TextFormCodec<ValueRef, &ValueRef::from_str, &value_ref_text> {};

} // namespace kx_model

template <>
struct std::hash<kx_model::ValueRef> {
    std::size_t operator()(const kx_model::ValueRef& v) const noexcept {
        std::size_t h = std::hash<std::string_view>{}(v.spec_hash());
        h ^= std::hash<std::string_view>{}(v.output_key()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h ^ (static_cast<std::size_t>(v.kind()) * 0x100000001b3ULL);
    }
};

template <>
struct fmt::formatter<kx_model::ValueRef> : fmt::formatter<std::string_view> {
    auto format(const kx_model::ValueRef& v, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
    }
};
