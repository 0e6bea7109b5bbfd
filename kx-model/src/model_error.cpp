#include "kx_model/model_error.hpp"

#include "kx_model/escape.hpp"

#include <ostream>

#include <unicode/utf8.h>

namespace kx_model {

std::string_view variant_name(ModelError::Kind kind) noexcept {
    switch (kind) {
    case ModelError::Kind::InvalidSymbolId:
        return "InvalidSymbolId";
    case ModelError::Kind::UnsupportedMarket:
        return "UnsupportedMarket";
    case ModelError::Kind::InvalidTimeframe:
        return "InvalidTimeframe";
    case ModelError::Kind::InvalidValueRef:
        return "InvalidValueRef";
    case ModelError::Kind::PacketTooLarge:
        return "PacketTooLarge";
    }
    return "";
}

std::string ModelError::message() const {
    switch (kind_) {
    case Kind::InvalidSymbolId:
        return fmt::format("invalid canonical SymbolId '{}', expected MARKET:EXCHANGE:CODE", text_);
    case Kind::UnsupportedMarket:
        return fmt::format("unsupported market '{}'", text_);
    case Kind::InvalidTimeframe:
        return fmt::format("invalid timeframe '{}'", text_);
    case Kind::InvalidValueRef:
        return fmt::format("invalid ValueRef '{}'", text_);
    case Kind::PacketTooLarge:
        return fmt::format("packet too large: {}", text_);
    }
    return text_;
}

std::string ModelError::debug() const {
    std::string out(variant_name(kind_));
    out += '(';
    out += debug_quote(text_);
    out += ')';
    return out;
}

std::ostream& operator<<(std::ostream& os, const ModelError& error) {
    return os << error.message();
}

bool is_valid_utf8(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        return false;
    }
    std::int32_t i = 0;
    while (i < length) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            return false;
        }
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    if (is_valid_utf8(text)) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size() + 8);
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return out;
}

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted(out, text, QuoteStyle::Debug);
    return out;
}

} // namespace kx_model
