// The Binance spot adapter without a live stream: the interval plan, configured copies, the
// code rule, kline rows, the exchange information and the symbol search, against the loopback
// Binance fake.

#include "kx_adapters/crypto/binance_adapter.hpp"
#include "kx_adapters/crypto/binance_catalog.hpp"
#include "kx_adapters/crypto/binance_records.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include "testkit/binance_fake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace b = kx_adapters::binance;
namespace dh = kx_datahub;
namespace mj = kx_model::json;
namespace rt = kx_datahub::rt;
using kx_model::CustomTimeframeUnit;
using kx_model::Timeframe;
using Kind = dh::DataHubError::Kind;

// Points both the REST and the stream base at the loopback fake. The adapter gets nothing but
// addresses, so the fake has to stay alive while requests are made.
std::shared_ptr<b::BinanceAdapter> on(const testkit::BinanceFake& fake) {
    b::BinanceOptions o;
    o.streams.endpoints.binance_spot_rest = fake.rest_url();
    o.streams.endpoints.binance_spot_stream = fake.stream_url();
    return b::BinanceAdapter::make(std::move(o));
}

// Reduces entries to their canonical ids in the given order, so that one comparison checks the
// count, the order and the ids together.
std::vector<std::string> codes(const std::vector<kx_model::SymbolInfo>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.id.canonical());
    return out;
}

// A plan holds the interval to request, its length in milliseconds and whether several of its bars
// are combined into one target bar. A combined page is the 1000-row limit divided by the factor,
// rounded down, less one: 90 minutes from 30m has factor 3, so 1000 / 3 = 333 and the page is 332.
// The bar held back leaves room for one extra target bar, since (332 + 1) * 3 = 999 rows still fit
// in one request.
TEST(BinancePlan, NativeAndCombinedIntervals) {
    // The source interval has to divide the target evenly: 90 minutes uses 30m because 1h does not
    // fit a whole number of times, and 7 minutes falls back to 1m. A month counts as 30 days here,
    // 30 * 86400000 = 2592000000.
    const struct {
        Timeframe tf;
        b::IntervalPlan plan;
        std::uint32_t page;
    } cases[] = {
        {Timeframe::S1, {"1s", 1000, false}, 1000},
        {Timeframe::M1, {"1m", 60000, false}, 1000},
        {Timeframe::H4, {"4h", 14400000, false}, 1000},
        {Timeframe::Mo1, {"1M", 2592000000, false}, 1000},
        {Timeframe::custom(6, CustomTimeframeUnit::Hour), {"6h", 21600000, false}, 1000},
        {Timeframe::custom(12, CustomTimeframeUnit::Hour), {"12h", 43200000, false}, 1000},
        {Timeframe::custom(3, CustomTimeframeUnit::Day), {"3d", 259200000, false}, 1000},
        {Timeframe::custom(10, CustomTimeframeUnit::Second), {"1s", 1000, true}, 99},
        {Timeframe::custom(90, CustomTimeframeUnit::Minute), {"30m", 1800000, true}, 332},
        {Timeframe::custom(45, CustomTimeframeUnit::Minute), {"15m", 900000, true}, 332},
        {Timeframe::custom(10, CustomTimeframeUnit::Minute), {"5m", 300000, true}, 499},
        {Timeframe::custom(9, CustomTimeframeUnit::Minute), {"3m", 180000, true}, 332},
        {Timeframe::custom(7, CustomTimeframeUnit::Minute), {"1m", 60000, true}, 141},
        {Timeframe::custom(16, CustomTimeframeUnit::Hour), {"4h", 14400000, true}, 249},
        {Timeframe::custom(10, CustomTimeframeUnit::Hour), {"2h", 7200000, true}, 199},
        {Timeframe::custom(5, CustomTimeframeUnit::Hour), {"1h", 3600000, true}, 199},
        {Timeframe::custom(2, CustomTimeframeUnit::Day), {"1d", 86400000, true}, 499},
        {Timeframe::custom(2, CustomTimeframeUnit::Week), {"1w", 604800000, true}, 499},
        {Timeframe::custom(3, CustomTimeframeUnit::Month), {"1M", 2592000000, true}, 332},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tf.as_str());
        // Both functions are static, so the plan and the page size depend on the timeframe alone
        // and need no adapter or server.
        EXPECT_EQ(b::BinanceAdapter::binance_interval_plan(c.tf), c.plan);
        EXPECT_EQ(b::BinanceAdapter::history_page_size_for(c.tf), c.page);
    }
}

// A copy counts as official when it has no key and its endpoint is the default base after
// normalising. That one property also decides the cache id and the websocket support, so the loop
// checks the three together.
TEST(BinanceConfig, OfficialOnlyOnTheDefaultBaseWithoutAKey) {
    auto base = b::BinanceAdapter::make();
    const std::string preset(kx_adapters::crypto::kBinanceSpotRest);
    // The scheme takes 8 characters and the host 23, which gives 31. The upper-case row below
    // spells the host out, so a changed constant fails there as well.
    EXPECT_EQ(preset.size(), 31u);
    EXPECT_EQ(preset.rfind("https://", 0), 0u);
    EXPECT_TRUE(base->official_endpoint());
    EXPECT_EQ(base->cache_id(), "binance");
    EXPECT_TRUE(base->capabilities().supports_websocket);
    EXPECT_EQ(base->capabilities().preset_endpoint, preset);

    // A trailing slash or upper-case letters still name the default base. A key makes the copy
    // unofficial even on that base, and its cache id then carries the base after an "@", which
    // keeps its cached data apart from that of the official adapter.
    const struct {
        std::optional<std::string> key, endpoint;
        bool official;
        std::string cache_id;
    } cases[] = {
        {std::nullopt, std::nullopt, true, "binance"},
        {std::nullopt, preset + "/", true, "binance"},
        {std::nullopt, "HTTPS://DATA-API.BINANCE.VISION", true, "binance"},
        {"k3y", std::nullopt, false, "binance@" + preset},
        {std::nullopt, "https://proxy.example.com/binance", false,
         "binance@https://proxy.example.com/binance"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint.value_or("<none>"));
        auto copy = base->with_config(c.key, c.endpoint);
        ASSERT_TRUE(copy) << copy.error().message();
        // The concrete type is needed for official_endpoint(). The raw pointer is borrowed from
        // the copy, which stays in scope for the rest of the loop body, and the assertion below
        // stops the test before a null pointer is used.
        auto* a = dynamic_cast<b::BinanceAdapter*>(copy->get());
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->official_endpoint(), c.official);
        EXPECT_EQ(a->cache_id(), c.cache_id);
        // Streaming goes with the official endpoint: a copy with a key or a proxy base reports no
        // websocket support.
        EXPECT_EQ(a->capabilities().supports_websocket, c.official);
        // The seed list does not depend on the configuration, so an unofficial copy offers the
        // same number of symbols.
        EXPECT_EQ(a->seed_symbols().size(), 20u);
    }
    // Only a missing endpoint falls back to the default; blanks and bad addresses are refused,
    // and so is a key that could break the request header.
    for (const auto& [key, endpoint] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {std::nullopt, ""},
             {std::nullopt, "  "},
             {std::nullopt, "http://example.com"},
             {std::nullopt, "https://u:p@example.com"},
             {std::string("a\r\nX-Evil: 1"), preset}}) {
        SCOPED_TRACE(endpoint);
        // The last row pairs the valid preset with a key that contains a line break, so there the
        // refusal can come from the key alone.
        auto refused = base->with_config(key, endpoint);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), Kind::InvalidConfig);
        // The message must not repeat the refused key, as error texts may end up in logs or on
        // screen.
        EXPECT_EQ(refused.error().message().find("X-Evil"), std::string::npos);
    }
}

// The rule works on decoded characters, not on bytes: Chinese letters and an accented E pass,
// while separators and spaces fail.
TEST(BinanceCodes, LettersAndNumbersOfAnyScript) {
    for (const char* ok : {"BTCUSDT", "1000SATSUSDT", "\u5E01\u5B89\u4EBA\u751FUSDT", "\u00C9TH"})
        EXPECT_TRUE(b::valid_spot_code(ok)) << ok;
    // A leading space is refused here, so callers have to trim before they check. The byte FF
    // never occurs in valid UTF-8, which makes the last code malformed text and not a foreign
    // letter.
    for (const char* bad : {"", "BTC-USDT", "BTC/USDT", "BTC USDT", " BTCUSDT", "BTC\xFF"})
        EXPECT_FALSE(b::valid_spot_code(bad)) << bad;
}

// Covers what a kline row may hold and the exact error text for each kind of bad row.
TEST(BinanceKlines, RowsAndTheirFaults) {
    // Decodes the text into rows of untyped JSON values, so the number and kind of the cells are
    // left for parse_klines to check.
    const auto rows = [](std::string_view text) {
        return mj::from_text<std::vector<std::vector<mj::Value>>>(text).value();
    };
    // A leading "+" reads as the number; a volume too small for a double is a volume of 0.
    auto good = b::parse_klines(rows(
        R"([[1000,"1.5","2","1","1.75","10",1999],[2000,"+1.75","2","1.5","2","0"],[3000,"1","1","1","1","1e-400"]])"));
    ASSERT_TRUE(good);
    ASSERT_EQ(good->size(), 3u);
    // The first row has a seventh cell, 1999, which is ignored: a bar is built from the first six
    // cells, and further ones do no harm.
    EXPECT_EQ((*good)[0], (kx_model::Bar{1000, 1.5, 2, 1, 1.75, 10}));
    EXPECT_EQ((*good)[1].open, 1.75);
    EXPECT_EQ((*good)[2], (kx_model::Bar{3000, 1, 1, 1, 1, 0}));
    // No rows is a valid answer with no bars, not an error. Paging relies on this when a window
    // lies before the first listed bar.
    EXPECT_TRUE(b::parse_klines({})->empty());

    // Field numbers count from 0 at the open time, so field 4 is the close and field 5 the volume.
    // The open time must be a JSON integer that fits a signed 64-bit value: 1000.0, a quoted 1000
    // and 2^64 - 1 all fail alike. Prices and the volume must be strings. A value of 1e400
    // overflows to infinity and is refused, unlike 1e-400 above, which becomes 0.
    const struct {
        const char* body;
        const char* text;
    } cases[] = {
        {R"([[1000,"1","2","1","1"]])", "incomplete Binance kline"},
        {R"([[1000.0,"1","2","1","1","1"]])", "missing kline open time"},
        {R"([["1000","1","2","1","1","1"]])", "missing kline open time"},
        {R"([[18446744073709551615,"1","2","1","1","1"]])", "missing kline open time"},
        {R"([[1000,1,"2","1","1","1"]])", "kline field 1 not string"},
        {R"([[1000,"1","2","1","1","NaN"]])", "non-finite kline field 5"},
        {R"([[1000,"1","2","1","inf","1"]])", "non-finite kline field 4"},
        {R"([[1000,"1","2","1","1","1e400"]])", "non-finite kline field 5"},
        {R"([[1000,"1","2","1","1","x"]])", "invalid float literal"},
        {R"([[1000,"1","2","1","1","+-1"]])", "invalid float literal"},
        {R"([[1000,"1","2","1.5","1","1"]])", "invalid Binance OHLCV at 1000"},
        {R"([[1000,"1","2","1","1","1"],[2000,"1","2","1","1"]])", "incomplete Binance kline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A single bad row fails the whole parse, as the last case shows with a good row before
        // the short one. Callers never get a partial list.
        auto r = b::parse_klines(rows(c.body));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Kind::Parse);
        EXPECT_EQ(r.error().text(), c.text);
    }
}

// The precision is read from the text of the tick size and the tick from its numeric value, so the
// two can differ for odd input.
TEST(BinanceCatalog, PriceFilters) {
    using F = b::BinanceSymbolFilter;
    // Without a usable PRICE_FILTER the result is 4 digits and a tick of 0.0001. Trailing zeros do
    // not count, so "0.01000000" gives 2 digits. The precision stops at 8 while the tick keeps its
    // value, as "0.000000001" shows. A zero tick is passed over and a later filter can still
    // supply 0.5. Text that is no number yields a tick of 0.01, with the characters after its dot
    // still counted: 0 for "abc", 2 for "a.bc".
    const struct {
        std::vector<F> filters;
        std::uint8_t precision;
        double tick;
    } cases[] = {
        {{}, 4, 0.0001},
        {{{"LOT_SIZE", "0.1"}}, 4, 0.0001},
        {{{"PRICE_FILTER", "0.01000000"}}, 2, 0.01},
        {{{"PRICE_FILTER", "1.00000000"}}, 0, 1},
        {{{"PRICE_FILTER", "0.00000001"}}, 8, 0.00000001},
        {{{"PRICE_FILTER", "0.000000001"}}, 8, 0.000000001},
        {{{"PRICE_FILTER", "10"}}, 0, 10},
        {{{"PRICE_FILTER", "0.00000000"}}, 4, 0.0001},
        {{{"PRICE_FILTER", "0.00000000"}, {"PRICE_FILTER", "0.5"}}, 1, 0.5},
        {{{"PRICE_FILTER", std::nullopt}}, 4, 0.0001},
        {{{"PRICE_FILTER", "abc"}}, 0, 0.01},
        {{{"PRICE_FILTER", "a.bc"}}, 2, 0.01},
    };
    for (const auto& c : cases) {
        const auto [precision, tick] = b::extract_binance_precision(c.filters);
        EXPECT_EQ(precision, c.precision);
        EXPECT_DOUBLE_EQ(tick, c.tick);
    }
}

// Fixture for the symbol directory. Member order matters: the adapter is built from the addresses
// of the fake, so the fake comes first, and destruction in reverse order drops the adapter before
// the server and the runtime.
class BinanceDirectory : public ::testing::Test {
protected:
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    testkit::BinanceFake fake;
    std::shared_ptr<b::BinanceAdapter> adapter = on(fake);

    // Blocks the test thread until the download has finished on the runtime, so that tests can
    // read the result like that of a plain call.
    dh::HubResult<std::vector<kx_model::SymbolInfo>> download() {
        return rt::block_on(runtime, adapter->download_catalog());
    }
    // Passing no market leaves the search unrestricted; a market limits it to symbols of that
    // market.
    dh::HubResult<std::vector<kx_model::SymbolInfo>> search(std::string q,
                                                            std::optional<kx_model::Market> m) {
        return rt::block_on(runtime, adapter->search_symbols(std::move(q), m));
    }
};

// Builds one exchange information entry. The base and quote assets stay ETH and BTC whatever the
// symbol is. The extra text is inserted as it stands after the last field, so it has to bring its
// own leading comma. Doubled braces are how fmt writes a literal brace.
std::string info_pair(std::string_view symbol, std::string_view status, std::string_view extra = {}) {
    return fmt::format(R"({{"symbol":"{}","status":"{}","baseAsset":"ETH","quoteAsset":"BTC"{}}})", symbol,
                       status, extra);
}

// Pairs that are not trading are skipped, but a malformed entry fails the whole download. If no
// pair is left, that is an error too, so a successful catalog is never empty.
TEST_F(BinanceDirectory, ExchangeInformationCases) {
    // A row with no ids expects a failure, and one that also leaves the text blank checks just the
    // error kind. In the trimming case " ethbtc " becomes ETHBTC, and the code with a colon adds
    // no entry of its own.
    const struct {
        std::string name;
        std::string body;
        std::vector<std::string> ids; // empty: the download fails
        Kind error = Kind::Parse;
        std::string text;
    } cases[] = {
        {"status",
         "{\"symbols\":[" + info_pair("ETHBTC", "BREAK") + "," + info_pair("LTCBTC", "TRADING") + "]}",
         {"CRYPTO:BINANCE:LTCBTC"}},
        {"none trading",
         "{\"symbols\":[" + info_pair("ETHBTC", "BREAK") + "]}",
         {},
         Kind::Parse,
         "Binance spot directory is empty"},
        {"empty list", R"({"symbols":[]})", {}, Kind::Parse, "Binance spot directory is empty"},
        {"no list", R"({"timezone":"UTC"})", {}, Kind::Parse, "Binance spot directory is empty"},
        {"codes trimmed, colon dropped",
         "{\"symbols\":[" + info_pair(" ethbtc ", "TRADING") + "," + info_pair("ETH:BTC", "TRADING") + "]}",
         {"CRYPTO:BINANCE:ETHBTC"}},
        {"tick as number",
         "{\"symbols\":[" +
             info_pair("ETHBTC", "TRADING", R"(,"filters":[{"filterType":"PRICE_FILTER","tickSize":0.01}])") +
             "]}",
         {}},
        {"duplicate key",
         R"({"symbols":[{"symbol":"A","symbol":"B","status":"TRADING","baseAsset":"A","quoteAsset":"B"}]})",
         {}},
        {"missing baseAsset",
         R"({"symbols":[{"symbol":"ETHBTC","status":"TRADING","quoteAsset":"BTC"}]})",
         {}},
        {"not json", "<html>", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same adapter serves every case, so each download has to ask the fake again instead
        // of reusing the previous catalog.
        fake.set_exchange_info(c.body);
        auto got = download();
        if (c.ids.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind(), c.error);
            if (!c.text.empty()) {
                EXPECT_EQ(got.error().text(), c.text);
            }
        } else {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(codes(*got), c.ids);
        }
    }
    // The last case failed while its body was decoded, yet its request was sent and recorded, so
    // the query can be checked here.
    const auto last = fake.requests().back();
    EXPECT_EQ(last.target, "/api/v3/exchangeInfo?permissions=SPOT&showPermissionSets=false");
}

// The id is built from the trimmed, upper-cased code, while the asset names and the display name
// keep the letter case of the body.
TEST_F(BinanceDirectory, EntriesKeepTheBodyTexts) {
    fake.set_exchange_info(
        R"({"symbols":[{"symbol":"btcusdt","status":"TRADING","baseAsset":"btc","quoteAsset":"USDT","permissions":["SPOT"],)"
        R"("filters":[{"filterType":"LOT_SIZE","stepSize":"0.1"},{"filterType":"PRICE_FILTER","tickSize":"0.01000000"}]},)"
        R"({"symbol":"EURUSDT","status":"TRADING","baseAsset":"EUR","quoteAsset":"USDT"}]})");
    auto got = download();
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 2u);
    const auto& btc = (*got)[0];
    EXPECT_EQ(btc.id.canonical(), "CRYPTO:BINANCE:BTCUSDT");
    EXPECT_EQ(btc.display_name, "btc / USDT");
    EXPECT_EQ(btc.base_asset, "btc");
    // The LOT_SIZE filter comes first in the list and must not be taken for the price step; 2
    // digits come from "0.01000000".
    EXPECT_EQ(btc.meta.price_precision, 2);
    EXPECT_DOUBLE_EQ(btc.meta.tick_size, 0.01);
    EXPECT_EQ(btc.meta.timezone, "UTC");
    // This entry has no filters at all, which is accepted and gives the default precision.
    EXPECT_EQ((*got)[1].meta.price_precision, 4);
}

// Unlike the kline requests, which report 429 and 418 as RateLimited, the catalog download reports
// these statuses as Network errors.
TEST_F(BinanceDirectory, RateLimitsAndStatusesAreNetworkErrors) {
    for (int status : {418, 429, 500}) {
        SCOPED_TRACE(status);
        adapter = on(fake); // a bucket of its own, not held back by the last case
        fake.set_override([status](const testkit::RecordedRequest&) {
            testkit::HttpReply r = testkit::HttpReply::json("{}", status);
            r.headers.emplace_back("Retry-After", "0");
            return r;
        });
        auto got = download();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), Kind::Network);
        EXPECT_NE(got.error().text().find(std::to_string(status)), std::string::npos);
        // The text names the status but must not reveal the address of the server that was asked.
        EXPECT_EQ(got.error().text().find("127.0.0.1"), std::string::npos);
    }
}

// A search looks through the built-in seed list first and downloads the catalog only when the seed
// has no match in the wanted market.
TEST_F(BinanceDirectory, SearchAnswersFromTheSeedBeforeDownloading) {
    EXPECT_EQ(codes(search("btc", std::nullopt).value()), std::vector<std::string>{"CRYPTO:BINANCE:BTCUSDT"});
    const auto all = codes(search("", std::nullopt).value());
    ASSERT_EQ(all.size(), 20u);
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 5),
              (std::vector<std::string>{"CRYPTO:BINANCE:BTCUSDT", "CRYPTO:BINANCE:ETHUSDT",
                                        "CRYPTO:BINANCE:SOLUSDT", "CRYPTO:BINANCE:ADAUSDT",
                                        "CRYPTO:BINANCE:ARBUSDT"}));
    EXPECT_EQ(all.back(), "CRYPTO:BINANCE:XRPUSDT");
    // The query matches anywhere in the id, here inside the exchange name BINANCE, so the whole
    // seed list comes back.
    EXPECT_EQ(search("NANCE", std::nullopt).value().size(), 20u);
    EXPECT_TRUE(search("btc", kx_model::Market::Us).value().empty());
    EXPECT_TRUE(search("btc", kx_model::Market::Cn).value().empty());
    // Nothing so far has reached the server, not even the searches in other markets that found
    // nothing.
    EXPECT_EQ(fake.http().request_count(), 0u);

    // ETHBTC is not in the seed list, so this search has to download and finds the pair in the
    // body set here.
    fake.set_exchange_info("{\"symbols\":[" + info_pair("ETHBTC", "TRADING") + "]}");
    EXPECT_EQ(codes(search("ETHBTC", kx_model::Market::Crypto).value()),
              std::vector<std::string>{"CRYPTO:BINANCE:ETHBTC"});
    EXPECT_EQ(fake.http().request_count(), 1u);
    // A download that fails fails the search the same way.
    fake.set_exchange_info("{}");
    // The same query fails now although it succeeded a moment ago: the earlier catalog is not
    // reused for a second search.
    auto failed = search("ETHBTC", std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "Binance spot directory is empty");
}

} // namespace
