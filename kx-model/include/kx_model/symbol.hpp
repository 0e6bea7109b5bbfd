#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "kx_model/json.hpp"
#include "kx_model/model_error.hpp"

namespace kx_model {

// The market an instrument trades in.
enum class Market : std::uint8_t { Cn, Us, Crypto };

// "CN", "US" or "CRYPTO".
std::string_view as_str(Market market) noexcept;
// The variant name: "Cn", "Us" or "Crypto".
std::string_view debug_name(Market market) noexcept;
// Exactly "CN", "US" or "CRYPTO", case-sensitive and untrimmed; else UnsupportedMarket.
tl::expected<Market, ModelError> market_from_str(std::string_view text);

// The identity of one instrument. Exchange and code are non-empty, upper case, hold no ':'
// and carry no white space at either end.
class SymbolId {
public:
    // An empty placeholder (market CN, empty exchange and code). It is not a valid id and
    // exists only so that records holding one can be default-constructed before reading.
    SymbolId() = default;

    // Trims Unicode white space from both ends of exchange and code and upper-cases them
    // with the full Unicode case mapping. Fails with InvalidSymbolId when either is empty,
    // holds ':' or is not valid UTF-8.
    static tl::expected<SymbolId, ModelError> make(Market market, std::string_view exchange,
                                                   std::string_view code);
    // Parses "MARKET:EXCHANGE:CODE".
    static tl::expected<SymbolId, ModelError> from_str(std::string_view text);

    Market market() const noexcept { return market_; }
    const std::string& exchange() const noexcept { return exchange_; }
    const std::string& code() const noexcept { return code_; }

    // "MARKET:EXCHANGE:CODE".
    std::string canonical() const;

    friend bool operator==(const SymbolId&, const SymbolId&) = default;

private:
    SymbolId(Market market, std::string exchange, std::string code)
        : market_(market), exchange_(std::move(exchange)), code_(std::move(code)) {}

    Market market_ = Market::Cn;
    std::string exchange_;
    std::string code_;
};

std::string to_string(const SymbolId& id);

// Text forms for streams: the market text and the canonical text.
std::ostream& operator<<(std::ostream& os, Market market);
std::ostream& operator<<(std::ostream& os, const SymbolId& id);

// JSON: a Market is the string "CN", "US" or "CRYPTO"; a SymbolId is its canonical text, read
// through SymbolId::from_str (a parse failure gives the ModelError display text). A SymbolId
// also keys maps written as JSON objects.
inline constexpr std::pair<Market, std::string_view> market_json_names[] = {
    {Market::Cn, "CN"}, {Market::Us, "US"}, {Market::Crypto, "CRYPTO"}};

template <>
struct json::Codec<Market> : json::EnumCodec<Market, market_json_names> {};

template <>
struct json::Codec<SymbolId>
    : json::TextFormCodec<SymbolId, &SymbolId::from_str,
                          static_cast<std::string (*)(const SymbolId&)>(&to_string)> {};

} // namespace kx_model

template <>
struct std::hash<kx_model::SymbolId> {
    std::size_t operator()(const kx_model::SymbolId& id) const noexcept {
        std::size_t h = std::hash<std::string_view>{}(id.exchange());
        h ^= std::hash<std::string_view>{}(id.code()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h ^ (static_cast<std::size_t>(id.market()) * 0x100000001b3ULL);
    }
};

template <>
struct fmt::formatter<kx_model::Market> : fmt::formatter<std::string_view> {
    auto format(kx_model::Market m, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(kx_model::as_str(m), ctx);
    }
};

template <>
struct fmt::formatter<kx_model::SymbolId> : fmt::formatter<std::string_view> {
    auto format(const kx_model::SymbolId& id, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(id.canonical(), ctx);
    }
};
