/*
 * Holds the built-in Binance symbols that a search tries before downloading the directory, the
 * market details given to every Binance symbol, and a test for the characters of a spot code.
 * Built-in rows and downloaded listings both get their details from crypto_meta, so they differ
 * only in precision and tick size.
 */
#include "kx_adapters/crypto/binance_catalog.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <string>
#include <string_view>

namespace kx_adapters::binance {

namespace {

// precision is the number of decimals in tick, so the two must be changed together: 4 goes with
// 0.0001.
struct SeedRow {
    std::string_view code;
    std::string_view name;
    std::string_view base;
    std::uint8_t precision;
    double tick;
};

// The catalog writes "USDT" as the quote of every row, so a pair with another quote does not fit
// this table. The array size has to follow the row count: too few rows still compile and leave
// empty entries.
constexpr std::array<SeedRow, 20> kSeeds{{
    {"BTCUSDT", "BTC / USDT", "BTC", 2, 0.01},          {"ETHUSDT", "ETH / USDT", "ETH", 2, 0.01},
    {"SOLUSDT", "SOL / USDT", "SOL", 2, 0.01},          {"BNBUSDT", "BNB / USDT", "BNB", 2, 0.01},
    {"XRPUSDT", "XRP / USDT", "XRP", 4, 0.0001},        {"DOGEUSDT", "DOGE / USDT", "DOGE", 5, 0.00001},
    {"PEPEUSDT", "PEPE / USDT", "PEPE", 8, 0.00000001}, {"SHIBUSDT", "SHIB / USDT", "SHIB", 8, 0.00000001},
    {"SUIUSDT", "SUI / USDT", "SUI", 4, 0.0001},        {"AVAXUSDT", "AVAX / USDT", "AVAX", 2, 0.01},
    {"ADAUSDT", "ADA / USDT", "ADA", 4, 0.0001},        {"LINKUSDT", "LINK / USDT", "LINK", 3, 0.001},
    {"TONUSDT", "TON / USDT", "TON", 3, 0.001},         {"ARBUSDT", "ARB / USDT", "ARB", 4, 0.0001},
    {"OPUSDT", "OP / USDT", "OP", 4, 0.0001},           {"NEARUSDT", "NEAR / USDT", "NEAR", 3, 0.001},
    {"DOTUSDT", "DOT / USDT", "DOT", 3, 0.001},         {"LTCUSDT", "LTC / USDT", "LTC", 2, 0.01},
    {"UNIUSDT", "UNI / USDT", "UNI", 3, 0.001},         {"WIFUSDT", "WIF / USDT", "WIF", 4, 0.0001},
}};

} // namespace

kx_model::MarketMeta crypto_meta(std::uint8_t price_precision, double tick_size) {
    // The single session runs from minute 0 to 1440, the whole day.
    return kx_model::MarketMeta{.market = kx_model::Market::Crypto,
                                .timezone = "UTC",
                                .price_precision = price_precision,
                                .tick_size = tick_size,
                                .sessions = {{kx_model::SessionKind::Continuous, 0, 1440}},
                                .supports_adjustment = false};
}

std::vector<kx_model::SymbolInfo> default_binance_catalog() {
    std::vector<kx_model::SymbolInfo> out;
    out.reserve(kSeeds.size());
    for (const auto& row : kSeeds) {
        // value() relies on every built-in code being accepted; unlike in catalog_from_info, a
        // refused one is not skipped.
        out.push_back(kx_model::SymbolInfo{
            kx_model::SymbolId::make(kx_model::Market::Crypto, "BINANCE", row.code).value(),
            std::string(row.name), std::string(row.base), "USDT", crypto_meta(row.precision, row.tick)});
    }
    return out;
}

// Letters and numbers of any script pass, while a separator fails, as in "BTC-USDT"; empty text
// fails too.
bool valid_spot_code(std::string_view code) {
    if (code.empty())
        return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(code.data());
    const auto length = static_cast<std::int32_t>(code.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        // Moves i past the whole character, however many bytes it has, and makes c negative on
        // malformed bytes.
        U8_NEXT(bytes, i, length, c);
        if (c < 0)
            return false; // not UTF-8
        const auto type = static_cast<UCharCategory>(u_charType(c));
        // Covers more than plain digits: a character such as "½" is in the other-number category
        // and passes.
        const bool numeric =
            type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
        if (!numeric && !u_isUAlphabetic(c))
            return false;
    }
    return true;
}

} // namespace kx_adapters::binance
