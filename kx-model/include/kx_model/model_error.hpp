#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kx_model {

// The error of the model's text parsers and packet writers. Each variant carries one text
// and has one display message.
class ModelError {
public:
    enum class Kind : std::uint8_t {
        InvalidSymbolId,
        UnsupportedMarket,
        InvalidTimeframe,
        InvalidValueRef,
        // A packet field that holds a length or count would not fit its 32-bit header field.
        PacketTooLarge,
    };

    ModelError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    static ModelError invalid_symbol_id(std::string text) { return {Kind::InvalidSymbolId, std::move(text)}; }
    static ModelError unsupported_market(std::string text) {
        return {Kind::UnsupportedMarket, std::move(text)};
    }
    static ModelError invalid_timeframe(std::string text) {
        return {Kind::InvalidTimeframe, std::move(text)};
    }
    static ModelError invalid_value_ref(std::string text) { return {Kind::InvalidValueRef, std::move(text)}; }
    static ModelError packet_too_large(std::string text) { return {Kind::PacketTooLarge, std::move(text)}; }

    Kind kind() const noexcept { return kind_; }
    // The carried text. Always valid UTF-8: bytes of the input that are not are shown as U+FFFD.
    const std::string& text() const noexcept { return text_; }

    // The display text, e.g. "invalid timeframe '5x'".
    std::string message() const;
    // The debugging form: the variant name and the quoted text, e.g. InvalidTimeframe("5x").
    std::string debug() const;

    friend bool operator==(const ModelError&, const ModelError&) = default;

private:
    Kind kind_;
    std::string text_;
};

std::string_view variant_name(ModelError::Kind kind) noexcept;

// The display text.
std::ostream& operator<<(std::ostream& os, const ModelError& error);

// Text with every invalid UTF-8 sequence replaced by U+FFFD (unchanged when valid).
std::string utf8_lossy(std::string_view text);
// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;
// A text quoted the way the debugging forms show it: in double quotes, with backslash,
// quote and control characters escaped.
std::string debug_quote(std::string_view text);

} // namespace kx_model

template <>
struct fmt::formatter<kx_model::ModelError> : fmt::formatter<std::string_view> {
    auto format(const kx_model::ModelError& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
