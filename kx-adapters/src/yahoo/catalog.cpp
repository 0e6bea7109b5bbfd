/*
 * Builds a fixed list of US symbols from a table compiled into the program. The builder walks the
 * table in order and turns each row into a SymbolInfo for the US market, quoted in USD, with one
 * session meta value taken from us_meta() before the loop. Nothing is requested or kept between
 * calls, so each caller gets a vector of its own.
 */
#include "kx_adapters/yahoo/catalog.hpp"

#include "kx_adapters/yahoo/sessions.hpp"

#include <array>
#include <string_view>

namespace kx_adapters::yahoo {

namespace {

// The views point at string literals, which live as long as the program, so a row owns no text.
struct SeedRow {
    std::string_view exchange;
    std::string_view code;
    std::string_view name;
};

// The row count is part of the type. Extra rows fail to compile, but a missing row would leave a
// trailing entry with empty views, so change the number together with the table.
constexpr std::array<SeedRow, 36> kUsSeeds{{
    {"NASDAQ", "NVDA", "NVIDIA Corp."},
    {"NASDAQ", "AAPL", "Apple Inc."},
    {"NASDAQ", "MSFT", "Microsoft Corp."},
    {"NASDAQ", "TSLA", "Tesla Inc."},
    {"NASDAQ", "AMZN", "Amazon.com Inc."},
    {"NASDAQ", "META", "Meta Platforms Inc."},
    {"NASDAQ", "GOOGL", "Alphabet Inc."},
    {"NASDAQ", "AMD", "Advanced Micro Devices"},
    {"NASDAQ", "AVGO", "Broadcom Inc."},
    {"NASDAQ", "NFLX", "Netflix Inc."},
    {"NASDAQ", "PLTR", "Palantir Technologies"},
    {"NASDAQ", "COIN", "Coinbase Global"},
    {"NASDAQ", "MSTR", "MicroStrategy Inc."},
    {"ARCA", "SPY", "SPDR S&P 500 ETF"},
    {"NASDAQ", "QQQ", "Invesco QQQ Trust"},
    {"ARCA", "IWM", "iShares Russell 2000 ETF"},
    {"ARCA", "DIA", "SPDR Dow Jones ETF"},
    {"ARCA", "GLD", "SPDR Gold Shares"},
    {"NASDAQ", "TLT", "iShares 20+ Year Treasury ETF"},
    {"NYSE", "TSM", "Taiwan Semiconductor ADR"},
    {"NASDAQ", "ASML", "ASML Holding N.V."},
    {"NASDAQ", "ARM", "Arm Holdings plc"},
    {"NASDAQ", "MU", "Micron Technology"},
    {"NASDAQ", "INTC", "Intel Corp."},
    {"NYSE", "BABA", "Alibaba Group ADR"},
    {"NASDAQ", "PDD", "PDD Holdings Inc."},
    {"NASDAQ", "JD", "JD.com Inc."},
    {"NYSE", "ORCL", "Oracle Corp."},
    {"NYSE", "CRM", "Salesforce Inc."},
    {"NYSE", "JPM", "JPMorgan Chase & Co."},
    {"NYSE", "V", "Visa Inc."},
    {"NYSE", "MA", "Mastercard Inc."},
    {"NYSE", "UNH", "UnitedHealth Group"},
    {"NYSE", "XOM", "Exxon Mobil Corp."},
    {"NYSE", "BRK-B", "Berkshire Hathaway B"},
    {"NASDAQ", "COST", "Costco Wholesale Corp."},
}};

} // namespace

std::vector<kx_model::SymbolInfo> default_us_catalog() {
    std::vector<kx_model::SymbolInfo> out;
    out.reserve(kUsSeeds.size());
    const auto meta = us_meta();
    for (const auto& row : kUsSeeds) {
        // The result of make() is unwrapped on the spot, so a new row must carry an exchange and
        // code that make() accepts.
        out.push_back(kx_model::SymbolInfo{
            kx_model::SymbolId::make(kx_model::Market::Us, row.exchange, row.code).value(),
            std::string(row.name), std::string(row.code), "USD", meta});
    }
    return out;
}

} // namespace kx_adapters::yahoo
