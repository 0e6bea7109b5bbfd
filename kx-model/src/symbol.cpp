#include "kx_model/symbol.hpp"

#include <ostream>

#include "kx_model/text.hpp"

namespace kx_model {

std::string_view as_str(Market market) noexcept {
    switch (market) {
    case Market::Cn:
        return "CN";
    case Market::Us:
        return "US";
    case Market::Crypto:
        return "CRYPTO";
    }
    return "";
}

std::string_view debug_name(Market market) noexcept {
    switch (market) {
    case Market::Cn:
        return "Cn";
    case Market::Us:
        return "Us";
    case Market::Crypto:
        return "Crypto";
    }
    return "";
}

tl::expected<Market, ModelError> market_from_str(std::string_view text) {
    if (text == "CN") {
        return Market::Cn;
    }
    if (text == "US") {
        return Market::Us;
    }
    if (text == "CRYPTO") {
        return Market::Crypto;
    }
    return tl::unexpected(ModelError::unsupported_market(utf8_lossy(text)));
}

namespace {

// Trims and upper-cases one part of a symbol. The input must be valid UTF-8.
std::string normalise_part(std::string_view text) {
    return unicode_upper(trim_unicode_space(text));
}

bool part_ok(const std::string& part) noexcept {
    return !part.empty() && part.find(':') == std::string::npos;
}

} // namespace

tl::expected<SymbolId, ModelError> SymbolId::make(Market market, std::string_view exchange,
                                                  std::string_view code) {
    if (!is_valid_utf8(exchange) || !is_valid_utf8(code)) {
        // Never repaired: the id is refused, and the message shows the bad bytes as U+FFFD.
        return tl::unexpected(ModelError::invalid_symbol_id(
            fmt::format("{}:{}:{}", as_str(market), utf8_lossy(exchange), utf8_lossy(code))));
    }
    std::string ex = normalise_part(exchange);
    std::string co = normalise_part(code);
    if (!part_ok(ex) || !part_ok(co)) {
        return tl::unexpected(ModelError::invalid_symbol_id(fmt::format("{}:{}:{}", as_str(market), ex, co)));
    }
    return SymbolId(market, std::move(ex), std::move(co));
}

tl::expected<SymbolId, ModelError> SymbolId::from_str(std::string_view text) {
    const auto first = text.find(':');
    const auto second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos || text.find(':', second + 1) != std::string_view::npos) {
        return tl::unexpected(ModelError::invalid_symbol_id(utf8_lossy(text)));
    }
    auto market = market_from_str(text.substr(0, first));
    if (!market) {
        return tl::unexpected(std::move(market.error()));
    }
    return make(*market, text.substr(first + 1, second - first - 1), text.substr(second + 1));
}

std::string SymbolId::canonical() const {
    const std::string_view m = as_str(market_);
    std::string out;
    out.reserve(m.size() + exchange_.size() + code_.size() + 2);
    out += m;
    out += ':';
    out += exchange_;
    out += ':';
    out += code_;
    return out;
}

std::ostream& operator<<(std::ostream& os, Market market) {
    return os << as_str(market);
}

std::ostream& operator<<(std::ostream& os, const SymbolId& id) {
    return os << id.canonical();
}

std::string to_string(const SymbolId& id) {
    return id.canonical();
}

} // namespace kx_model
