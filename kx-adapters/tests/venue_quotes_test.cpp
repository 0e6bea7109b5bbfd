// Venue quotes against the loopback venue fake: the one ticker list of the OKX and Bitget
// venues with its row conversion and decoding failures, and the per-symbol 24-hour tickers of
// the Binance futures venues.

#include "kx_adapters/crypto/exchange_rest/adapter.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include "testkit/venue_fake.hpp"

#include "venue_test_util.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace venue_quotes_test {
namespace {

namespace er = kx_adapters::exchange_rest;
namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using er::Venue;
using kx_model::QuoteSnapshot;
using kx_model::SymbolId;
using testkit::VenueFake;
using Kind = dh::DataHubError::Kind;
using namespace std::chrono_literals;

constexpr std::int64_t kDay = 86'400'000;
// Noon UTC: the remainder is 0 here, so the day starts at 1,700,006,400,000 and half a day more
// gives 1,700,049,600,000. Being away from midnight lets the tests tell a row's own time from the
// start of its day.
constexpr std::int64_t kMidDay = 1'700'006'400'000 - 1'700'006'400'000 % kDay + kDay / 2;

// Takes the exchange name from the venue's own spec, so the symbol belongs to the adapter under
// test. The code must be valid, since value() is called without a check.
SymbolId id(Venue v, std::string_view code) {
    return SymbolId::make(kx_model::Market::Crypto, er::spec(v).exchange, code).value();
}

class VenueQuotes : public ::testing::Test {
protected:
    std::shared_ptr<er::ExchangeRest> venue(Venue v) {
        return er::ExchangeRest::make(v, venue_test::options_at(server.base_url())).value();
    }
    dh::HubResult<std::vector<QuoteSnapshot>> quotes(er::ExchangeRest& a, std::vector<SymbolId> symbols) {
        return rt::block_on(runtime, a.fetch_quote_snapshots(std::move(symbols)));
    }
    // The same reply for every path, so tests that care where a request went look at its target
    // afterwards.
    void answer(std::string body, int status = 200) {
        server.set_handler([body, status](const testkit::RecordedRequest&) {
            return testkit::HttpReply::json(body, status);
        });
    }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    testkit::HttpServer server;
};

// Last 150 over an open of 100 gives a change of (150 - 100) / 100 = 50 %. The extra members are
// pasted in right after "ts", so they must begin with a comma.
std::string okx_row(std::string_view inst, std::string_view extra = "") {
    return fmt::format(R"({{"instId":"{}","last":"150","open24h":"100","ts":"{}"{}}})", inst, kMidDay, extra);
}

TEST_F(VenueQuotes, AnOkxListOfSevenHundredRowsGivesTheRequestedSnapshotsInListOrder) {
    std::string rows = "[";
    for (int i = 0; i < 700; ++i) {
        // ETH-USDT sits at row 100 and BTC-USDT at row 600, while the call below asks for BTC
        // first. The result must follow the list, so ETH comes out first.
        const std::string inst = i == 100 ? "ETH-USDT" : i == 600 ? "BTC-USDT" : fmt::format("C{}-USDT", i);
        rows += (i ? "," : "") + okx_row(inst);
    }
    rows += "]";
    answer(VenueFake::envelope("0", "", rows));
    auto a = venue(Venue::OkxSpot);
    const auto got = quotes(*a, {id(Venue::OkxSpot, "BTC-USDT"), id(Venue::OkxSpot, "ETH-USDT")});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].symbol.code(), "ETH-USDT");
    EXPECT_EQ((*got)[1].symbol.code(), "BTC-USDT");
    EXPECT_EQ((*got)[1].change_pct, 50.0);
    // Two symbols cost one request, because the whole list is fetched and then filtered.
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests().front().target, "/api/v5/market/tickers?instType=SPOT");

    // Nothing asked, nothing sent.
    const auto none = quotes(*a, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(VenueQuotes, ListRowsConvertOrAreSkippedOneByOne) {
    // The fields after the row are the expected outcome. A row that decodes but has an unusable
    // price is skipped, while a bad volume or time only empties that one fact. An absent optional
    // means the snapshot must not carry the value.
    const struct {
        const char* what;
        Venue venue;
        std::string row;
        bool skipped = false;
        std::optional<double> base, quote, contracts;
        // Noon unless a case says otherwise; the two cases with an unusable time override it with
        // no value.
        std::optional<std::int64_t> ts = kMidDay;
        std::optional<double> day_base;
    } cases[] = {
        {"last empty", Venue::OkxSpot, R"({"instId":"X-Y","last":"","open24h":"100","ts":"1"})", true},
        {"last abc", Venue::OkxSpot, R"({"instId":"X-Y","last":"abc","open24h":"100","ts":"1"})", true},
        {"open 0", Venue::OkxSpot, R"({"instId":"X-Y","last":"1","open24h":"0","ts":"1"})", true},
        {"last -1", Venue::BitgetSpot, R"({"symbol":"X-Y","lastPr":"-1","open":"1","ts":"1"})", true},
        {"okx spot volumes", Venue::OkxSpot, okx_row("X-Y", R"(,"vol24h":"1200","volCcy24h":"12.5")"), false,
         1200, 12.5, std::nullopt},
        {"okx swap volumes", Venue::OkxSwap, okx_row("X-Y", R"(,"vol24h":"1200","volCcy24h":"12.5")"), false,
         12.5, std::nullopt, 1200},
        {"bitget negative volume", Venue::BitgetUsdtFutures,
         fmt::format(
             R"({{"symbol":"X-Y","lastPr":"150","open":"100","ts":"{}","baseVolume":"-3","quoteVolume":"0"}})",
             kMidDay),
         false, std::nullopt, 0.0, std::nullopt},
        {"day base", Venue::BitgetSpot,
         fmt::format(R"({{"symbol":"X-Y","lastPr":"150","open":"100","ts":"{}","openUtc":"95"}})", kMidDay),
         false, std::nullopt, std::nullopt, std::nullopt, kMidDay, 95.0},
        {"ts abc", Venue::OkxSpot,
         R"({"instId":"X-Y","last":"150","open24h":"100","ts":"abc","sodUtc0":"95"})", false, std::nullopt,
         std::nullopt, std::nullopt, std::nullopt},
        {"ts 0", Venue::OkxSpot, R"({"instId":"X-Y","last":"150","open24h":"100","ts":"0"})", false,
         std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"other instrument", Venue::OkxSpot, okx_row("Z-Y"), true},
    };
    // The volume members change meaning with the product: vol24h of 1200 is the base volume on OKX
    // spot but the contract count on swaps, where volCcy24h of 12.5 is the base volume instead of
    // the quote volume. For Bitget, a volume of -3 is dropped while a volume of 0 is kept.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The Bitget rows are wrapped with the code "0" as well, and those lists must still be
        // accepted.
        answer(VenueFake::envelope("0", "", "[" + c.row + "]"));
        auto a = venue(c.venue);
        const auto got = quotes(*a, {id(c.venue, "X-Y")});
        ASSERT_TRUE(got) << got.error().message();
        // A skipped row leaves a successful, empty result; it is not an error.
        if (c.skipped) {
            EXPECT_TRUE(got->empty());
            continue;
        }
        ASSERT_EQ(got->size(), 1u);
        const QuoteSnapshot& q = got->front();
        EXPECT_EQ(q.last, 150);
        EXPECT_EQ(q.change_pct, 50);
        EXPECT_EQ(q.ts, c.ts);
        EXPECT_EQ(q.facts.volume24h, (kx_model::Volume24h{c.base, c.quote, c.contracts}));
        // The plain volume is always the base volume. For the swap case that means 12.5, not the
        // 1200 contracts.
        EXPECT_EQ(q.volume, c.base);
        ASSERT_TRUE(q.facts.rolling_base);
        EXPECT_EQ(q.facts.rolling_base->price, 100);
        // The rolling base is the 24-hour open price; its time stays empty even when the row has a
        // timestamp.
        EXPECT_EQ(q.facts.rolling_base->time, std::nullopt);
        if (c.day_base) {
            ASSERT_TRUE(q.facts.day_base);
            EXPECT_EQ(q.facts.day_base->price, *c.day_base);
            // The day's opening price is dated to midnight UTC of the row's day, 12 hours before
            // noon. Without a usable row time there is no day to date it to, so the "ts abc" case
            // has no day base although its row gives a price of 95.
            EXPECT_EQ(q.facts.day_base->time, kMidDay - kDay / 2);
        } else {
            EXPECT_FALSE(q.facts.day_base);
        }
    }
}

TEST_F(VenueQuotes, ARowThatDoesNotDecodeFailsTheWholeList) {
    // In turn: no "ts", a "ts" that is a number instead of a string, two names for the open price,
    // and two names for the instrument. A pair of names counts as the same member given twice,
    // even when the values agree.
    const std::string bad[] = {
        R"({"instId":"X-Y","last":"150","open24h":"100"})",
        R"({"instId":"X-Y","last":"150","open24h":"100","ts":1700000000000})",
        R"({"instId":"X-Y","last":"150","open":"100","open24h":"100","ts":"1"})",
        R"({"symbol":"X-Y","instId":"X-Y","last":"150","open24h":"100","ts":"1"})",
    };
    for (const auto& row : bad) {
        SCOPED_TRACE(row);
        // The bad row is for X-Y, which nobody asked for, and the requested A-B row is fine. The
        // call still fails, because the whole list is decoded before it is filtered.
        answer(VenueFake::envelope("0", "", "[" + okx_row("A-B") + "," + row + "]"));
        auto a = venue(Venue::OkxSpot);
        const auto got = quotes(*a, {id(Venue::OkxSpot, "A-B")});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), Kind::Parse);
    }
}

TEST_F(VenueQuotes, BitgetListsSendTheirProductType) {
    // An empty list is a valid answer, so both calls succeed and only the targets matter.
    answer(VenueFake::envelope("00000", "success", "[]"));
    ASSERT_TRUE(quotes(*venue(Venue::BitgetSpot), {id(Venue::BitgetSpot, "BTCUSDT")}));
    ASSERT_TRUE(quotes(*venue(Venue::BitgetCoinFutures), {id(Venue::BitgetCoinFutures, "BTCUSD")}));
    const auto r = server.requests();
    ASSERT_EQ(r.size(), 2u);
    // Spot has a path of its own and no query, while the futures venues share one path and are
    // told apart by productType. The requested symbol appears in neither target.
    EXPECT_EQ(r[0].target, "/api/v2/spot/market/tickers");
    EXPECT_EQ(r[1].target, "/api/v2/mix/market/tickers?productType=COIN-FUTURES");
}

// closeTime is a bare integer here, unlike the quoted "ts" of the list rows. As above, the extra
// members must begin with a comma.
std::string futures_ticker(std::string_view symbol, std::string_view extra = "") {
    return fmt::format(
        R"({{"symbol":"{}","lastPrice":"65000.5","priceChangePercent":"-1.25","closeTime":{}{}}})", symbol,
        kMidDay, extra);
}

TEST_F(VenueQuotes, BinanceFuturesAskOneTickerPerSymbol) {
    // On the USDT-margined venue "volume" is the base volume. On the coin-margined one it counts
    // contracts and "baseVolume" holds the base volume, so 500 and 1.7 land in different fields.
    // That venue's ticker is also read from an array.
    const struct {
        const char* what;
        Venue venue;
        std::string body;
        std::optional<kx_model::Volume24h> volumes; // none: the call fails
        // Only the body with an openPrice gives a rolling base; the change in percent is not used
        // to work one out.
        bool rolling = false;
    } cases[] = {
        {"usdm", Venue::BinanceUsdm, futures_ticker("BTCUSDT", R"(,"volume":"10","quoteVolume":"650000")"),
         kx_model::Volume24h{10, 650000, std::nullopt}},
        {"coinm array", Venue::BinanceCoinm,
         "[" + futures_ticker("BTCUSDT", R"(,"volume":"500","baseVolume":"1.7","openPrice":"64000")") + "]",
         kx_model::Volume24h{1.7, std::nullopt, 500}, true},
        {"empty array", Venue::BinanceCoinm, "[]", std::nullopt},
        {"other symbol", Venue::BinanceUsdm, futures_ticker("ETHUSDT"), std::nullopt},
        {"last 0", Venue::BinanceUsdm,
         R"({"symbol":"BTCUSDT","lastPrice":"0","priceChangePercent":"1","closeTime":1})", std::nullopt},
        {"float close time", Venue::BinanceUsdm,
         R"({"symbol":"BTCUSDT","lastPrice":"1","priceChangePercent":"1","closeTime":1.5})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer(c.body);
        auto a = venue(c.venue);
        const auto got = quotes(*a, {id(c.venue, "BTCUSDT")});
        const auto sent = server.requests().back().target;
        // The spec's product is the path prefix that differs between the two venues. The target is
        // checked before the outcome, so the failing cases prove their request as well.
        EXPECT_EQ(sent, std::string(er::spec(c.venue).product) + "/ticker/24hr?symbol=BTCUSDT");
        // An empty array, another symbol's ticker, a last price of 0 and a fractional close time
        // all end in the same error. With one ticker per symbol a bad one fails the call, where a
        // list would skip a row with an unusable price.
        if (!c.volumes) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), "upstream parse error: Invalid Binance futures ticker");
            continue;
        }
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_EQ(got->size(), 1u);
        const auto& q = got->front();
        EXPECT_EQ(q.last, 65000.5);
        EXPECT_EQ(q.change_pct, -1.25);
        EXPECT_EQ(q.ts, kMidDay);
        EXPECT_EQ(q.facts.volume24h, c.volumes);
        EXPECT_EQ(q.facts.rolling_base.has_value(), c.rolling);
    }
}

TEST_F(VenueQuotes, TheFirstFailingSymbolInRequestOrderFailsTheCallOnceAllHaveAnswered) {
    // A gets a good ticker, B a ticker for the wrong symbol after 200 ms, and C an immediate 503.
    // C fails first in time, B first in request order.
    server.set_handler([](const testkit::RecordedRequest& r) {
        const auto symbol = VenueFake::query_pairs(r.target).front().second;
        if (symbol == "B") {
            auto reply = testkit::HttpReply::json(futures_ticker("WRONG"));
            reply.delay = 200ms; // answers after C has failed
            return reply;
        }
        if (symbol == "C")
            return testkit::HttpReply::json("", 503);
        return testkit::HttpReply::json(futures_ticker(symbol));
    });
    auto a = venue(Venue::BinanceUsdm);
    const auto got =
        quotes(*a, {id(Venue::BinanceUsdm, "A"), id(Venue::BinanceUsdm, "B"), id(Venue::BinanceUsdm, "C")});
    ASSERT_FALSE(got);
    // B's parse error is returned and not C's HTTP failure, so the result does not depend on which
    // answer arrives first.
    EXPECT_EQ(got.error().message(), "upstream parse error: Invalid Binance futures ticker");
    // All three were asked: C's early failure did not keep any request from being sent.
    EXPECT_EQ(server.request_count(), 3u);

    // The same symbol twice is asked twice.
    answer(futures_ticker("A"));
    // Symbols are not merged: two equal entries give two snapshots and two requests, which takes
    // the count from 3 to 5.
    const auto twice = quotes(*a, {id(Venue::BinanceUsdm, "A"), id(Venue::BinanceUsdm, "A")});
    ASSERT_TRUE(twice) << twice.error().message();
    EXPECT_EQ(twice->size(), 2u);
    EXPECT_EQ(server.request_count(), 5u);
}

TEST_F(VenueQuotes, OffTheOfficialEndpointThereIsNoTickerStream) {
    auto official = venue(Venue::OkxSpot);
    EXPECT_TRUE(official->traits().provides_tickers);
    // Only the endpoint changes and no key is set, so the endpoint alone is what turns the ticker
    // stream off.
    auto other = official->with_config(std::nullopt, "http://127.0.0.1:9").value();
    auto [tx, rx] = rt::channel<QuoteSnapshot>(4);
    EXPECT_FALSE(other->subscribe_tickers({id(Venue::OkxSpot, "BTC-USDT")}, std::move(tx)));
    // The receive returns at once with nothing because no sender is left. A caller thus sees a
    // closed channel instead of waiting for quotes that cannot come.
    EXPECT_FALSE(rt::block_on(runtime, rx.recv())) << "the sender was dropped";
}

} // namespace
} // namespace venue_quotes_test
