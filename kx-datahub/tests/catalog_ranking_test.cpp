/*
 * Runs the catalog filter on small lists built in memory and checks which entries come back and in
 * what order. The lists are arranged so that catalog order alone would give a wrong answer, which
 * makes the ranking visible. The cases cover the clean-up of the query, the ranking of matches,
 * the list shown for an empty query, matches on the exchange's name with their limit, and
 * upper-casing beyond ASCII.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx_datahub/catalog.hpp"

namespace {

using kx_model::SymbolInfo;

// The exchange and code must be acceptable to SymbolId::make, whose result is dereferenced without
// a check. Base and quote left out stay absent, which the ranking treats differently from a known
// asset.
SymbolInfo pair(const std::string& exchange, const std::string& code, std::optional<std::string> base = {},
                std::optional<std::string> quote = {}) {
    SymbolInfo info;
    info.id = *kx_model::SymbolId::make(kx_model::Market::Crypto, exchange, code);
    info.display_name = code;
    info.base_asset = std::move(base);
    info.quote_asset = std::move(quote);
    info.meta.market = kx_model::Market::Crypto;
    info.meta.timezone = "UTC";
    return info;
}

// Drops the exchange, so tests with the same code on two exchanges compare canonical ids instead.
std::vector<std::string> codes(const std::vector<SymbolInfo>& list) {
    std::vector<std::string> out;
    for (const auto& e : list)
        out.push_back(e.id.code());
    return out;
}

TEST(CatalogRanking, SearchKeyDropsSpacesDashesAndSlashes) {
    const std::vector<SymbolInfo> catalog = {pair("BINANCE", "BTCUSDT", "BTC", "USDT"),
                                             pair("BINANCE", "BTCUSDC", "BTC", "USDC"),
                                             pair("BINANCE", "ETHBTC", "ETH", "BTC")};
    // The spellings reduce to the same key, BTCUSDT. The last one starts with an ideographic
    // space, so trimming has to know Unicode spaces as well as ASCII ones.
    for (const char* query : {"  btc-usdt ", "BTC/USDT", "btc usdt", "\u3000btcusdt\t"}) {
        EXPECT_EQ(codes(kx_datahub::catalog::filter_spot_catalog(catalog, query)),
                  std::vector<std::string>{"BTCUSDT"})
            << query;
    }
    // Codes are matched with their dashes removed, as stored.
    const std::vector<SymbolInfo> dashed = {pair("OKX", "BTC-USDT-SWAP", "BTC", "USDT")};
    EXPECT_EQ(codes(kx_datahub::catalog::filter_spot_catalog(dashed, "btcusdtswap")),
              std::vector<std::string>{"BTC-USDT-SWAP"});
    EXPECT_TRUE(kx_datahub::catalog::filter_spot_catalog(dashed, "doge").empty());
}

TEST(CatalogRanking, ExactThenUsdtThenPrefixThenBaseThenCode) {
    const std::vector<SymbolInfo> catalog = {pair("BINANCE", "ETHBTC", "ETH", "BTC"),
                                             pair("BINANCE", "BTCEUR", "BTC", "EUR"),
                                             pair("BINANCE", "BTCUSDT", "BTC", "USDT")};
    // BTCUSDT and BTCEUR both have the base BTC, and the USDT quote puts the first ahead. ETHBTC
    // merely contains the text and comes last, although it is first in the catalog.
    EXPECT_EQ(codes(kx_datahub::catalog::filter_spot_catalog(catalog, "btc")),
              (std::vector<std::string>{"BTCUSDT", "BTCEUR", "ETHBTC"}));

    // Exact code beats an exact base; prefix beats a mere substring; equal keys keep catalog order.
    const std::vector<SymbolInfo> more = {pair("X", "AXSOL", "AX", "SOL"), pair("X", "SOLX", "SOLX", "EUR"),
                                          pair("X", "SOL", {}, {}), pair("X", "SOLEUR", "SOL", "EUR"),
                                          pair("Y", "SOLEUR", "SOL", "EUR")};
    const auto ranked = kx_datahub::catalog::filter_spot_catalog(more, "sol");
    ASSERT_EQ(ranked.size(), 5u);
    EXPECT_EQ(ranked[0].id.canonical(), "CRYPTO:X:SOLEUR"); // exact base, rank of SOL beats absent
    // Both SOLEUR entries have equal keys, so X stays before Y as in the catalog; the sort has to
    // be stable.
    EXPECT_EQ(ranked[1].id.canonical(), "CRYPTO:Y:SOLEUR");
    EXPECT_EQ(ranked[2].id.canonical(), "CRYPTO:X:SOL");
    EXPECT_EQ(ranked[3].id.canonical(), "CRYPTO:X:SOLX");
    // SOLX starts with the query and AXSOL just contains it, which reverses their catalog order.
    EXPECT_EQ(ranked[4].id.canonical(), "CRYPTO:X:AXSOL");
}

TEST(CatalogRanking, EmptyQueryBrowsesTwentyFourMajorsFirst) {
    std::vector<SymbolInfo> catalog;
    for (int i = 0; i < 97; ++i)
        catalog.push_back(
            pair("BINANCE", "A" + std::to_string(100 + i) + "USDT", "A" + std::to_string(100 + i), "USDT"));
    // The majors are appended last and in reverse of the expected order, so their place at the top
    // can't come from the catalog.
    catalog.push_back(pair("BINANCE", "SOLUSDT", "SOL", "USDT"));
    catalog.push_back(pair("BINANCE", "ETHUSDT", "ETH", "USDT"));
    catalog.push_back(pair("BINANCE", "BTCUSDT", "BTC", "USDT"));
    const auto list = kx_datahub::catalog::filter_spot_catalog(catalog, "   ");
    ASSERT_EQ(list.size(), 24u);
    EXPECT_EQ(list[0].id.code(), "BTCUSDT");
    EXPECT_EQ(list[1].id.code(), "ETHUSDT");
    EXPECT_EQ(list[2].id.code(), "SOLUSDT");
    EXPECT_EQ(list[3].id.code(), "A100USDT");
    // Three majors leave 21 of the 24 places, filled in catalog order from A100 to A120.
    EXPECT_EQ(list[23].id.code(), "A120USDT");
}

TEST(CatalogRanking, ExchangeTextMatchesEveryEntryUpToSixty) {
    std::vector<SymbolInfo> catalog;
    for (int i = 0; i < 80; ++i)
        catalog.push_back(
            pair("BINANCE", "C" + std::to_string(100 + i), "C" + std::to_string(100 + i), "USDT"));
    catalog.push_back(pair("OKX", "BINUSDT", "BIN", "USDT"));
    // The text is part of BINANCE, so all 80 of its entries match. BINUSDT stands last in the
    // catalog and still leads, so the limit of 60 must be applied after ranking. It leaves 59
    // places, C100 to C158.
    const auto list = kx_datahub::catalog::filter_spot_catalog(catalog, "bin");
    ASSERT_EQ(list.size(), 60u);
    EXPECT_EQ(list[0].id.code(), "BINUSDT"); // exact base
    EXPECT_EQ(list[1].id.code(), "C100");
    EXPECT_EQ(list[59].id.code(), "C158");
    // The returned entries are whole copies.
    EXPECT_EQ(list[0], catalog.back());
}

TEST(CatalogRanking, UnicodeQueriesAreUpperCasedFully) {
    const std::vector<SymbolInfo> catalog = {pair("X", "STRASSE", "STRASSE", "USDT"),
                                             pair("X", "ÄPFEL", {}, {})};
    // The upper case of ß is the two letters SS, so a conversion one character at a time could not
    // find this entry.
    EXPECT_EQ(codes(kx_datahub::catalog::filter_spot_catalog(catalog, "straße")),
              std::vector<std::string>{"STRASSE"});
    EXPECT_EQ(codes(kx_datahub::catalog::filter_spot_catalog(catalog, "äp")),
              std::vector<std::string>{"ÄPFEL"});
}

} // namespace
