// The venues' constant rules: the interval of each timeframe, the history page sizes, the
// reading of catalog rows per venue family and the entries they make.

#include "kx_adapters/crypto/exchange_rest/adapter.hpp"
#include "kx_adapters/crypto/exchange_rest/venue.hpp"

#include "kx_model/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace venue_rules_test {
namespace {

namespace er = kx_adapters::exchange_rest;
namespace json = kx_model::json;
using er::Venue;
using kx_model::CustomTimeframeUnit;
using kx_model::Timeframe;

Timeframe custom(std::uint32_t n, CustomTimeframeUnit u) {
    return Timeframe::custom(n, u);
}

// interval answers with two things: the timeframe to request from the venue and the venue's text
// for it. The base equals the wanted timeframe where the venue serves it directly and is smaller
// where bars have to be combined, as with two hours on Bitget, which come from one-hour bars. The
// text depends on the family too: the same hour is "1h" on Bitget spot and "1H" on Bitget futures.
TEST(VenueIntervals, EveryFamilyMapsTheTimeframesToItsOwnNamesAndBases) {
    constexpr auto H = CustomTimeframeUnit::Hour;
    // In the custom rows the base must divide the timeframe without remainder: 45 minutes take 15m
    // (45 / 15 = 3), and 10 hours on Binance take 2h because 4 does not divide 10. OKX has a name
    // for two hours, yet its custom 6 and 10 hours are expected from 1H. Where Binance serves the
    // length itself, as with 6h, 12h and 3d, the base is the custom timeframe unchanged.
    const struct {
        Venue venue;
        Timeframe tf;
        std::optional<Timeframe> base; // none: unsupported
        std::string_view text;
    } cases[] = {
        {Venue::OkxSpot, Timeframe::S1, Timeframe::S1, "1s"},
        {Venue::OkxSwap, Timeframe::H1, Timeframe::H1, "1H"},
        {Venue::OkxSpot, Timeframe::H2, Timeframe::H2, "2H"},
        {Venue::OkxFutures, Timeframe::D1, Timeframe::D1, "1Dutc"},
        {Venue::OkxSpot, Timeframe::Mo1, Timeframe::Mo1, "1Mutc"},
        {Venue::BitgetSpot, Timeframe::S1, std::nullopt, ""},
        {Venue::BitgetSpot, Timeframe::M1, Timeframe::M1, "1min"},
        {Venue::BitgetSpot, Timeframe::H2, Timeframe::H1, "1h"},
        {Venue::BitgetUsdtFutures, Timeframe::H2, Timeframe::H1, "1H"},
        {Venue::BitgetCoinFutures, Timeframe::W1, Timeframe::W1, "1Wutc"},
        {Venue::BinanceUsdm, Timeframe::S1, std::nullopt, ""},
        {Venue::BinanceUsdm, Timeframe::H2, Timeframe::H2, "2h"},
        {Venue::BinanceCoinm, Timeframe::Mo1, Timeframe::Mo1, "1M"},
        // Custom timeframes from the largest named base that divides them.
        {Venue::OkxSpot, custom(5, CustomTimeframeUnit::Second), Timeframe::S1, "1s"},
        {Venue::BitgetSpot, custom(5, CustomTimeframeUnit::Second), std::nullopt, ""},
        {Venue::OkxSpot, custom(45, CustomTimeframeUnit::Minute), Timeframe::M15, "15m"},
        {Venue::BitgetSpot, custom(10, CustomTimeframeUnit::Minute), Timeframe::M5, "5min"},
        {Venue::BinanceUsdm, custom(7, CustomTimeframeUnit::Minute), Timeframe::M1, "1m"},
        {Venue::OkxSpot, custom(6, H), Timeframe::H1, "1H"},
        {Venue::BitgetSpot, custom(6, H), Timeframe::H1, "1h"},
        {Venue::BinanceUsdm, custom(6, H), custom(6, H), "6h"},
        {Venue::BinanceCoinm, custom(12, H), custom(12, H), "12h"},
        {Venue::BinanceUsdm, custom(10, H), Timeframe::H2, "2h"},
        {Venue::OkxSpot, custom(10, H), Timeframe::H1, "1H"},
        {Venue::OkxSpot, custom(16, H), Timeframe::H4, "4H"},
        {Venue::BitgetUsdcFutures, custom(16, H), Timeframe::H4, "4H"},
        {Venue::BinanceUsdm, custom(16, H), Timeframe::H4, "4h"},
        {Venue::BinanceUsdm, custom(3, CustomTimeframeUnit::Day), custom(3, CustomTimeframeUnit::Day), "3d"},
        {Venue::OkxSpot, custom(3, CustomTimeframeUnit::Day), Timeframe::D1, "1Dutc"},
        {Venue::BinanceCoinm, custom(2, CustomTimeframeUnit::Day), Timeframe::D1, "1d"},
        {Venue::BitgetSpot, custom(2, CustomTimeframeUnit::Week), Timeframe::W1, "1Wutc"},
        {Venue::BinanceUsdm, custom(3, CustomTimeframeUnit::Month), Timeframe::Mo1, "1M"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(er::spec(c.venue).id) + " " + kx_model::to_string(c.tf));
        const auto got = er::interval(c.venue, c.tf);
        if (!c.base) {
            ASSERT_FALSE(got);
            // The message names the timeframe that was asked for, not a base that was tried, so
            // the caller can recognise its own request.
            EXPECT_EQ(got.error().message(), "provider '" + std::string(er::spec(c.venue).id) +
                                                 "' does not support timeframe " + kx_model::to_string(c.tf));
            continue;
        }
        ASSERT_TRUE(got) << got.error().message();
        // Base and text are checked apart, since a right text with a wrong base would have the
        // bars combined by a wrong ratio.
        EXPECT_EQ(got->base, *c.base);
        EXPECT_EQ(got->text, c.text);
    }
}

TEST(VenueIntervals, PageSizesCountRequestedBarsAndAreNeverZero) {
    const struct {
        Venue venue;
        Timeframe tf;
        // Counted in bars of the requested timeframe, not in the venue's smaller base bars. OKX
        // gives 300 for 1H, but six hours are built from 1H bars, so a page covers at most 300 / 6
        // = 50 of them, and the expected size is one less, 49. For 1000 seconds from 1s bars a
        // full page does not fill even one bar, and the size stays at 1 instead of dropping to 0.
        std::uint32_t size;
    } cases[] = {
        {Venue::OkxSpot, Timeframe::H1, 300},
        {Venue::BitgetSpot, Timeframe::H2, 99},
        {Venue::BinanceUsdm, custom(10, CustomTimeframeUnit::Minute), 99},
        {Venue::BinanceCoinm, Timeframe::D1, 200},
        {Venue::BinanceUsdm, custom(6, CustomTimeframeUnit::Hour), 200}, // native
        {Venue::OkxSwap, custom(6, CustomTimeframeUnit::Hour), 49},
        {Venue::OkxSpot, custom(1000, CustomTimeframeUnit::Second), 1}, // ratio above 300
        {Venue::BitgetSpot, Timeframe::S1, 1},                          // unsupported
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(er::spec(c.venue).id) + " " + kx_model::to_string(c.tf));
        // Unlike interval, this returns a plain number for an unsupported timeframe as well, so a
        // size of 1 does not tell that the venue serves it.
        EXPECT_EQ(er::history_page_size(c.venue, c.tf), c.size);
    }
}

// The result is unwrapped without a check, so the texts in the table have to be valid JSON.
json::Value row(std::string_view text) {
    return json::parse(text).value();
}

// Precision and tick come from different fields in each family. OKX and Binance give the tick as
// text, and its trailing zeros do not count: "0.10" has precision 1. Bitget spot gives only the
// decimals, so "+2" becomes a tick of 0.01. Bitget futures give decimals and a step: place 1 and
// step 5 make 5 × 0.1 = 0.5. A tick of 10 is valid and has precision 0.
TEST(VenueCatalogRows, EachFamilyAcceptsOnlyTradingRowsWithUsableTicks) {
    const struct {
        const char* what;
        Venue venue;
        std::string row;
        // When this is empty the row must be refused, and the columns after it are not looked at.
        // Near misses stand beside accepted rows: a missing instType on OKX passes while a wrong
        // one does not, and a Binance tick given as a number is refused where the same tick as
        // text is taken.
        std::optional<std::string> id; // none: rejected
        std::string name;
        // Eight bits wide, so a precision of 256 cannot be represented, and the table expects such
        // a row to be refused, not wrapped round to 0.
        std::uint8_t precision = 0;
        double tick = 0;
    } cases[] = {
        {"okx spot", Venue::OkxSpot,
         R"({"instType":"SPOT","instId":"BTC-USDT","baseCcy":"BTC","quoteCcy":"USDT","tickSz":"0.10","state":"live"})",
         "CRYPTO:OKX:BTC-USDT", "BTC / USDT", 1, 0.1},
        {"okx without instType", Venue::OkxSpot,
         R"({"instId":"ETH-USDT","baseCcy":"ETH","quoteCcy":"USDT","tickSz":"0.01","state":"live"})",
         "CRYPTO:OKX:ETH-USDT", "ETH / USDT", 2, 0.01},
        {"okx wrong instType", Venue::OkxSpot,
         R"({"instType":"SWAP","instId":"BTC-USDT","baseCcy":"BTC","quoteCcy":"USDT","tickSz":"0.1","state":"live"})",
         std::nullopt},
        {"okx suspended", Venue::OkxSpot,
         R"({"instId":"BTC-USDT","baseCcy":"BTC","quoteCcy":"USDT","tickSz":"0.1","state":"suspend"})",
         std::nullopt},
        {"okx swap from uly", Venue::OkxSwap,
         R"({"instType":"SWAP","instId":"BTC-USDT-SWAP","uly":"BTC-USDT","tickSz":"0.1","state":"live"})",
         "CRYPTO:OKX-SWAP:BTC-USDT-SWAP", "BTC / USDT · SWAP", 1, 0.1},
        {"okx uly without dash", Venue::OkxFutures,
         R"({"instId":"BTC-USD-250627","uly":"BTCUSD","tickSz":"0.1","state":"live"})", std::nullopt},
        {"tick with 20 decimals", Venue::OkxSpot,
         R"({"instId":"A-B","baseCcy":"A","quoteCcy":"B","tickSz":"0.00000000000000000001","state":"live"})",
         std::nullopt},
        {"tick 0", Venue::OkxSpot,
         R"({"instId":"A-B","baseCcy":"A","quoteCcy":"B","tickSz":"0","state":"live"})", std::nullopt},
        {"tick 10", Venue::OkxSpot,
         R"({"instId":"A-B","baseCcy":"A","quoteCcy":"B","tickSz":"10","state":"live"})", "CRYPTO:OKX:A-B",
         "A / B", 0, 10},
        {"bitget spot", Venue::BitgetSpot,
         R"({"symbol":"BTCUSDT","baseCoin":"BTC","quoteCoin":"USDT","pricePrecision":"+2","status":"online"})",
         "CRYPTO:BITGET:BTCUSDT", "BTC / USDT", 2, 0.01},
        {"bitget spot precision -2", Venue::BitgetSpot,
         R"({"symbol":"BTCUSDT","baseCoin":"BTC","quoteCoin":"USDT","pricePrecision":"-2","status":"online"})",
         std::nullopt},
        {"bitget spot precision 256", Venue::BitgetSpot,
         R"({"symbol":"BTCUSDT","baseCoin":"BTC","quoteCoin":"USDT","pricePrecision":"256","status":"online"})",
         std::nullopt},
        {"bitget spot offline", Venue::BitgetSpot,
         R"({"symbol":"BTCUSDT","baseCoin":"BTC","quoteCoin":"USDT","pricePrecision":"2","status":"halt"})",
         std::nullopt},
        {"bitget futures", Venue::BitgetUsdtFutures,
         R"({"symbol":"BTCUSDT","baseCoin":"BTC","quoteCoin":"USDT","pricePlace":"1","priceEndStep":"5",)"
         R"("symbolType":"perpetual","symbolStatus":"normal"})",
         "CRYPTO:BITGET-USDT-FUTURES:BTCUSDT", "BTC / USDT · perpetual", 1, 0.5},
        {"bitget futures without symbolType", Venue::BitgetUsdtFutures,
         R"({"symbol":"BTCUSDT","baseCoin":"BTC","quoteCoin":"USDT","pricePlace":"1","priceEndStep":"5",)"
         R"("symbolStatus":"normal"})",
         std::nullopt},
        {"binance futures", Venue::BinanceUsdm,
         R"({"symbol":"BTCUSDT","status":"TRADING","contractType":"PERPETUAL","baseAsset":"BTC","quoteAsset":"USDT",)"
         R"("filters":[{"filterType":"LOT_SIZE"},{"filterType":"PRICE_FILTER","tickSize":"0.10"}]})",
         "CRYPTO:BINANCE-USDM:BTCUSDT", "BTC / USDT · PERPETUAL", 1, 0.1},
        {"binance contractStatus", Venue::BinanceCoinm,
         R"({"symbol":"BTCUSD_PERP","status":"","contractStatus":"TRADING","contractType":"PERPETUAL",)"
         R"("baseAsset":"BTC","quoteAsset":"USD","filters":[{"filterType":"PRICE_FILTER","tickSize":"0.1"}]})",
         "CRYPTO:BINANCE-COINM:BTCUSD_PERP", "BTC / USD · PERPETUAL", 1, 0.1},
        {"binance numeric tick", Venue::BinanceUsdm,
         R"({"symbol":"BTCUSDT","status":"TRADING","contractType":"PERPETUAL","baseAsset":"BTC","quoteAsset":"USDT",)"
         R"("filters":[{"filterType":"PRICE_FILTER","tickSize":0.1}]})",
         std::nullopt},
        {"binance without price filter", Venue::BinanceUsdm,
         R"({"symbol":"BTCUSDT","status":"TRADING","contractType":"PERPETUAL","baseAsset":"BTC","quoteAsset":"USDT",)"
         R"("filters":[{"filterType":"LOT_SIZE"}]})",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // For Binance the tick has to be found by filterType, not by position: the accepted USDM
        // row lists LOT_SIZE first. The COINM row leaves status empty and carries TRADING in
        // contractStatus, which must be enough.
        const auto got = er::instrument(c.venue, row(c.row));
        if (!c.id) {
            EXPECT_FALSE(got);
            continue;
        }
        ASSERT_TRUE(got);
        // The id's text form joins the asset class, the venue id in capitals and the venue's own
        // symbol. The symbol is kept as sent, so "BTC-USDT-SWAP" keeps its suffix.
        EXPECT_EQ(kx_model::to_string(got->id), *c.id);
        // Derivatives add their contract type after the pair, which keeps them apart from the spot
        // entry. OKX swaps have no coin fields in these rows, so the pair is split from uly at the
        // dash, and a uly without one makes the row unusable.
        EXPECT_EQ(got->display_name, c.name);
        EXPECT_EQ(got->meta.price_precision, c.precision);
        // Compared with googletest's tolerance of a few units in the last place, because a tick
        // worked out from decimals need not be bit-equal to the literal.
        EXPECT_DOUBLE_EQ(got->meta.tick_size, c.tick);
        EXPECT_EQ(got->meta.timezone, "UTC");
    }
}

TEST(VenueAdapter, OnlyTheUnkeyedOfficialBaseIsOfficial) {
    er::VenueOptions options;
    // The slash at the end is deliberate: official_base, the connection group and the cache id
    // below are all expected without it.
    options.streams.endpoints.okx_rest = "https://okx.example.test/";
    auto made = er::ExchangeRest::make(Venue::OkxSwap, options);
    ASSERT_TRUE(made) << made.error().message();
    // A reference into the adapter that made holds, so made has to outlive every use of it.
    const auto& a = **made;
    EXPECT_TRUE(a.official_endpoint());
    EXPECT_EQ(a.official_base(), "https://okx.example.test");
    EXPECT_TRUE(a.capabilities().supports_websocket);
    EXPECT_EQ(a.connection_group(), "https://okx.example.test");
    // Venue id and base address together, so adapters of one venue with different bases get
    // different cache ids.
    EXPECT_EQ(a.cache_id(), "okx-swap@https://okx.example.test");
    EXPECT_EQ(a.capabilities().max_bars_per_request, 300u);

    // Either change alone is enough to lose the official status: a key with the address left out,
    // or another address without a key. The second address only adds "/v5" to the official one, so
    // a matching host does not suffice.
    const struct {
        std::optional<std::string> key;
        std::optional<std::string> endpoint;
    } others[] = {{"key", std::nullopt}, {std::nullopt, "https://okx.example.test/v5"}};
    for (const auto& o : others) {
        auto copy = a.with_config(o.key, o.endpoint);
        ASSERT_TRUE(copy) << copy.error().message();
        EXPECT_FALSE((*copy)->capabilities().supports_websocket);
        // A copy that is not official is grouped under the plain venue id, while the official
        // adapter is grouped by its base address.
        EXPECT_EQ((*copy)->connection_group(), "okx-swap");
        // Both sides must be the same limiter, so that a block met through one copy also holds
        // back requests made through the others.
        EXPECT_EQ((*copy)->rate_limiter(), a.rate_limiter()) << "copies share the venue's budget";
    }
    // No endpoint given is the official one.
    auto again = a.with_config(std::nullopt, std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_TRUE((*again)->capabilities().supports_websocket);

    // The key ends up in the authorization header, where a line break would start a new header
    // line. It is therefore refused when the copy is configured, before a request is built from
    // it.
    EXPECT_EQ(a.with_config("line\r\nX-Evil: 1", std::nullopt).error().kind(),
              kx_datahub::DataHubError::Kind::InvalidConfig);
    // An address that parses but has a scheme other than HTTP gets the same error kind as a bad
    // key.
    EXPECT_EQ(a.with_config(std::nullopt, "ftp://x").error().kind(),
              kx_datahub::DataHubError::Kind::InvalidConfig);

    // make checks the official base as well, so a bad address in the options fails at construction
    // and not at the first read. OKX spot is used here and OKX swap above, and both take their
    // base from okx_rest.
    options.streams.endpoints.okx_rest = "not a url";
    EXPECT_FALSE(er::ExchangeRest::make(Venue::OkxSpot, options));
}

TEST(VenueAdapter, TraitsSayWhichCatalogsMayBeEmpty) {
    // The loop runs over every listed venue, so a newly added one is held to these traits without
    // a change here.
    for (const Venue v : er::kAllVenues) {
        auto a = er::ExchangeRest::make(v).value();
        SCOPED_TRACE(std::string(a->id()));
        const auto t = a->traits();
        // Only the two spot venues must treat an empty list as a failure. For a futures venue an
        // empty catalog is a valid answer.
        EXPECT_EQ(t.accepts_empty_catalog, v != Venue::OkxSpot && v != Venue::BitgetSpot);
        EXPECT_EQ(t.catalog_mode, kx_datahub::CatalogMode::FullList);
        // Teapot is HTTP status 418. The read tests show the effect: a 418 from Binance futures
        // comes back as a rate limit and blocks the venue's budget.
        EXPECT_TRUE(t.teapot_is_rate_limit);
        EXPECT_EQ(t.symbol_search_timeout, std::chrono::seconds(46));
        // With default options there is no key and no changed address, so each venue starts out
        // official.
        EXPECT_TRUE(a->official_endpoint());
        EXPECT_EQ(a->capabilities().display_name, er::spec(v).display_name);
    }
}

} // namespace
} // namespace venue_rules_test
