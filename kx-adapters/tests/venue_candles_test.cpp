// Venue candle history against the loopback venue fake: the page requests of each family, the
// backward walk with its cursors, the OKX closed flags of native and aggregated bars, and the
// rows that fail a page.

#include "kx_adapters/crypto/exchange_rest/adapter.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include "testkit/fake_clock.hpp"
#include "testkit/venue_fake.hpp"

#include "venue_test_util.hpp"

#include <gtest/gtest.h>

#include <string>

namespace venue_candles_test {
namespace {

namespace er = kx_adapters::exchange_rest;
namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using er::Venue;
using kx_model::Bar;
using kx_model::Timeframe;
using testkit::VenueFake;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Times here are in milliseconds.
constexpr std::int64_t kHour = 3'600'000;
// 2023-11-14 22:00 UTC plus 30 minutes: inside the 20:00 4-hour bucket.
constexpr std::int64_t kNow = 1'700'000'000'000 - 1'700'000'000'000 % kHour + 30 * 60'000;

// `count` bars of `step` ending with the one that opens at `last`.
std::vector<Bar> history(std::int64_t last, std::int64_t step, std::size_t count) {
    // Oldest bar first. `history(300, 100, 3)` opens at 100, 200 and 300, since bar i lies `count
    // - 1 - i` steps before `last`.
    std::vector<Bar> out;
    for (std::size_t i = 0; i < count; ++i) {
        const auto t = last - static_cast<std::int64_t>(count - 1 - i) * step;
        // The prices repeat every 50 bars and keep low below open and close and high above them,
        // so generated bars do not trip the candle checks that the bad-row test is about.
        const double p = 100 + static_cast<double>(i % 50);
        out.push_back({t, p, p + 2, p - 1, p + 1, 1});
    }
    return out;
}

class VenueCandles : public ::testing::Test {
protected:
    // Has to run before `observe` or `page`, which use the adapter. The fake is made first because
    // the adapter needs its address. A second call in the same test starts over with an empty
    // request log.
    void use(Venue v) {
        fake = std::make_unique<VenueFake>(venue_test::dialect_of(v));
        adapter = er::ExchangeRest::make(v, venue_test::options_at(fake->rest_url(), clock)).value();
    }
    // Goes through the whole history call: the code becomes a crypto symbol on the exchange of the
    // current venue, and the adapter decides on base interval, page sizes and cursors. `to` is the
    // optional end time.
    dh::HubResult<dh::ObservedHistory> observe(std::string code, Timeframe tf, std::uint32_t limit,
                                               std::optional<std::int64_t> to = {}) {
        dh::BarRequest r{
            kx_model::SymbolId::make(kx_model::Market::Crypto, er::spec(adapter->venue()).exchange, code)
                .value(),
            tf, limit, std::nullopt, to};
        return rt::block_on(runtime, adapter->history_observation(std::move(r)));
    }
    // Asks for a single page with the venue's own interval text, without the walk around it.
    dh::HubResult<er::CandlePage> page(std::optional<std::int64_t> cursor, std::string code,
                                       std::string_view interval, std::uint32_t limit) {
        return rt::block_on(runtime, adapter->candles(cursor, std::move(code), interval, limit));
    }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(kNow);
    std::unique_ptr<VenueFake> fake;
    std::shared_ptr<er::ExchangeRest> adapter;
};

TEST_F(VenueCandles, EachFamilySendsItsPathAndPairsInOrder) {
    // Worth comparing across rows: OKX uses the history path as soon as there is a cursor, and for
    // "1s" even without one. OKX and Bitget get the cursor as it is, while Binance gets one less,
    // 1000 becoming 999, so that the bar at the cursor is not returned again.
    const struct {
        Venue venue;
        std::optional<std::int64_t> cursor;
        std::string interval;
        std::string path;
        Pairs pairs;
    } cases[] = {
        {Venue::OkxSpot,
         std::nullopt,
         "1m",
         "/api/v5/market/candles",
         {{"limit", "5"}, {"instId", "X-Y"}, {"bar", "1m"}}},
        {Venue::OkxSpot,
         std::nullopt,
         "1s",
         "/api/v5/market/history-candles",
         {{"limit", "5"}, {"instId", "X-Y"}, {"bar", "1s"}}},
        {Venue::OkxSwap,
         1000,
         "1H",
         "/api/v5/market/history-candles",
         {{"limit", "5"}, {"instId", "X-Y"}, {"bar", "1H"}, {"after", "1000"}}},
        {Venue::BitgetSpot,
         std::nullopt,
         "1min",
         "/api/v2/spot/market/candles",
         {{"limit", "5"}, {"symbol", "X-Y"}, {"granularity", "1min"}}},
        {Venue::BitgetUsdcFutures,
         1000,
         "1H",
         "/api/v2/mix/market/history-candles",
         {{"limit", "5"},
          {"symbol", "X-Y"},
          {"granularity", "1H"},
          {"endTime", "1000"},
          {"productType", "USDC-FUTURES"}}},
        {Venue::BinanceCoinm,
         1000,
         "1h",
         "/dapi/v1/klines",
         {{"limit", "5"}, {"symbol", "X-Y"}, {"interval", "1h"}, {"endTime", "999"}}},
        {Venue::BinanceUsdm,
         std::nullopt,
         "6h",
         "/fapi/v1/klines",
         {{"limit", "5"}, {"symbol", "X-Y"}, {"interval", "6h"}}},
    };
    for (const auto& c : cases) {
        use(c.venue);
        SCOPED_TRACE(std::string(adapter->id()));
        // The bars open at 100, 200 and 300, before the cursor of 1000, so the same three come
        // back whether or not a row has a cursor.
        fake->set_candles("X-Y", c.interval, history(300, 100, 3));
        const auto got = page(c.cursor, "X-Y", c.interval, 5);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->bars.size(), 3u);
        const auto sent = fake->requests().back();
        EXPECT_EQ(VenueFake::path_of(sent.target), c.path);
        // The pairs are compared as a list, so their order counts as well as their content.
        EXPECT_EQ(VenueFake::query_pairs(sent.target), c.pairs);
    }
}

TEST_F(VenueCandles, AnOkxWalkAsksFullPagesWithTheOldestTimeAsCursor) {
    use(Venue::OkxSpot);
    const std::int64_t step = 4 * kHour;
    const std::int64_t forming = kNow - kNow % step;
    // 1500 bars are more than the 1000 asked for, so the walk stops at the limit and not for lack
    // of data. The last argument marks the bar that is still forming.
    fake->set_candles("BTC-USDT", "4H", history(forming, step, 1500), forming);
    const auto got = observe("BTC-USDT", Timeframe::H4, 1000);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->bars.size(), 1000u);
    EXPECT_EQ(got->bars.back().time, forming);
    EXPECT_EQ(got->observed_through, forming);
    EXPECT_FALSE(got->complete_flags.at(forming)) << "the forming bar";
    EXPECT_TRUE(got->complete_flags.at(forming - step));

    const auto requests = fake->requests();
    ASSERT_EQ(requests.size(), 4u);
    // A page holds at most 300 bars, so 1000 is split into three full pages and a last one for the
    // remaining 100.
    const std::string limits[] = {"300", "300", "300", "100"};
    std::optional<std::string> cursor;
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto pairs = VenueFake::query_pairs(requests[i].target);
        EXPECT_EQ(pairs.front(), (std::pair<std::string, std::string>{"limit", limits[i]}));
        EXPECT_EQ(VenueFake::path_of(requests[i].target),
                  i == 0 ? "/api/v5/market/candles" : "/api/v5/market/history-candles");
        if (i > 0) {
            ASSERT_EQ(pairs.size(), 4u);
            EXPECT_EQ(pairs[3].first, "after");
            // The oldest open time of the page before.
            EXPECT_EQ(std::stoll(pairs[3].second), forming - static_cast<std::int64_t>(300 * i - 1) * step);
        }
    }
}

TEST_F(VenueCandles, AWalkEndsOnAShortPageOrOnAPageThatIgnoresTheCursor) {
    use(Venue::OkxSpot);
    const std::int64_t forming = kNow - kNow % kHour;
    // The first page returns 300 bars and the second the other 150. Fewer than asked for means
    // there is no older history, so no third request follows.
    fake->set_candles("BTC-USDT", "1H", history(forming, kHour, 450));
    auto got = observe("BTC-USDT", Timeframe::H1, 1000);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->bars.size(), 450u);
    EXPECT_EQ(fake->requests().size(), 2u) << "the second page was short";

    // A new fake, so the request count below starts from zero.
    use(Venue::OkxSpot);
    fake->set_candles("BTC-USDT", "1H", history(forming, kHour, 2000));
    // Every page is now the newest one. The second brings nothing older than the first, and
    // without a stop on that the walk would repeat it until something else ended it.
    fake->ignore_cursor();
    got = observe("BTC-USDT", Timeframe::H1, 1000);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->bars.size(), 300u);
    // One extra request is the price of noticing: the repetition shows only once the second page
    // has arrived.
    EXPECT_EQ(fake->requests().size(), 2u) << "the repeated page ends the walk";
}

TEST_F(VenueCandles, AnEndTimeInThePastStartsWithACursorOnTheHistoryPath) {
    use(Venue::OkxSwap);
    const std::int64_t minute = 60'000;
    // 21:30, exactly on a minute, so a bar does open at the end time itself.
    const std::int64_t end = kNow - kHour;
    // 200 minutes back from 22:30 reach 19:11, which leaves far more than ten bars before the end
    // time.
    fake->set_candles("BTC-USDT-SWAP", "1m", history(kNow - kNow % minute, minute, 200));
    const auto got = observe("BTC-USDT-SWAP", Timeframe::M1, 10, end);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->bars.size(), 10u);
    EXPECT_LE(got->bars.back().time, end);
    const auto first = fake->requests().front();
    EXPECT_EQ(VenueFake::path_of(first.target), "/api/v5/market/history-candles");
    // OKX returns bars older than `after`, so the cursor is one millisecond past the end;
    // otherwise the bar that opens exactly at the end would be lost.
    EXPECT_EQ(VenueFake::query_pairs(first.target).back(),
              (std::pair<std::string, std::string>{"after", std::to_string(end + 1)}));
}

TEST_F(VenueCandles, AnAggregatedOkxBucketIsClosedOnlyWhenAllItsHoursAreConfirmed) {
    use(Venue::OkxSpot);
    const auto six_hours = Timeframe::custom(6, kx_model::CustomTimeframeUnit::Hour);
    const std::int64_t forming = kNow - kNow % kHour;
    fake->set_candles("BTC-USDT", "1H", history(forming, kHour, 100), forming);
    const auto got = observe("BTC-USDT", six_hours, 2);
    ASSERT_TRUE(got) << got.error().message();
    // Limit 2 plus one, six base bars each.
    EXPECT_EQ(VenueFake::query_pairs(fake->requests().front().target).front().second, "18");
    ASSERT_EQ(got->bars.size(), 2u);
    // 18:00. This bucket so far holds the hours 18 to 22, and the last of them is not confirmed.
    const std::int64_t current = kNow - kNow % (6 * kHour);
    EXPECT_EQ(got->bars.back().time, current);
    EXPECT_FALSE(got->complete_flags.at(current)) << "it holds the forming hour";
    EXPECT_TRUE(got->complete_flags.at(current - 6 * kHour));
    // The oldest bucket of the 18 hours was seen only in part.
    const auto oldest = got->complete_flags.begin();
    EXPECT_LT(oldest->first, current - 6 * kHour);
    EXPECT_FALSE(oldest->second);
}

// The same widening as for OKX, with two base bars each: (10 + 1) * 2 = 22. The map of flags stays
// empty here, which differs from a flag that says a bar is open.
TEST_F(VenueCandles, BitgetTwoHoursComeFromOneHourWithoutFlags) {
    use(Venue::BitgetSpot);
    const std::int64_t forming = kNow - kNow % kHour;
    fake->set_candles("BTCUSDT", "1h", history(forming, kHour, 100));
    const auto got = observe("BTCUSDT", Timeframe::H2, 10);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(fake->requests().size(), 1u);
    EXPECT_EQ(VenueFake::query_pairs(fake->requests().front().target).front().second, "22");
    EXPECT_LE(got->bars.size(), 10u);
    EXPECT_FALSE(got->bars.empty());
    EXPECT_TRUE(got->complete_flags.empty());
}

TEST_F(VenueCandles, BadRowsFailThePageAndUnsupportedTimeframesSendNothing) {
    // The pairs of rows show where venues differ: eight elements are too few for OKX but accepted
    // for Bitget, and a confirm value of 2 fails although the row has its full nine. In "high
    // below close" the high is 1.2 against a close of 1.5. One bad row fails the page instead of
    // being skipped.
    const struct {
        const char* what;
        Venue venue;
        std::string rows;
        std::optional<std::string> error; // none: accepted
    } cases[] = {
        {"okx row of 8", Venue::OkxSpot, R"([["1000","1","2","0.5","1.5","3","0","0"]])",
         "upstream parse error: Invalid OKX candle"},
        {"bitget row of 8", Venue::BitgetSpot, R"([["1000","1","2","0.5","1.5","3","0","0"]])", std::nullopt},
        {"okx confirm 2", Venue::OkxSwap, R"([["1000","1","2","0.5","1.5","3","0","0","2"]])",
         "upstream parse error: Invalid OKX-SWAP candle"},
        {"high below close", Venue::BitgetUsdtFutures, R"([["1000","1","1.2","0.5","1.5","3"]])",
         "upstream parse error: Invalid BITGET-USDT-FUTURES candle"},
        {"time not a number", Venue::BitgetSpot, R"([["x","1","2","0.5","1.5","3"]])",
         "upstream parse error: Invalid BITGET candle"},
        {"element not a text", Venue::BitgetSpot, R"([[1000,"1","2","0.5","1.5","3"]])", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        use(c.venue);
        // The reply is the same whatever was asked. The lambda refers to `c`, which is fine
        // because the request is made within the same iteration.
        fake->set_override([&](const testkit::RecordedRequest&) -> std::optional<testkit::HttpReply> {
            return testkit::HttpReply::json(fake->wrap(c.rows));
        });
        const auto got = page(std::nullopt, "X", "1m", 5);
        if (!c.error) {
            ASSERT_TRUE(got) << got.error().message();
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), dh::DataHubError::Kind::Parse);
        // The kind is checked for every rejected row, the text only where the case gives one.
        if (!c.error->empty()) {
            EXPECT_EQ(got.error().message(), *c.error);
        }
    }

    // The fresh fake makes the empty request log meaningful: the timeframe is refused before
    // anything is sent.
    use(Venue::BitgetCoinFutures);
    const auto unsupported = observe("BTCUSD", Timeframe::S1, 10);
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error(), dh::DataHubError::unsupported_timeframe("bitget-coin", Timeframe::S1));
    EXPECT_TRUE(fake->requests().empty());
}

TEST_F(VenueCandles, DuplicateTimesInOnePageGiveOneBarAndTheCursorRowIsDropped) {
    use(Venue::OkxSpot);
    // Four rows, newest first: the one at 3000 equals the cursor and is dropped, and the two at
    // 1000, which differ in volume, become one bar.
    fake->set_override([&](const testkit::RecordedRequest&) -> std::optional<testkit::HttpReply> {
        return testkit::HttpReply::json(fake->wrap(R"([["3000","1","2","0.5","1.5","3","0","0","1"],)"
                                                   R"(["2000","1","2","0.5","1.5","3","0","0","1"],)"
                                                   R"(["1000","1","2","0.5","1.5","3","0","0","1"],)"
                                                   R"(["1000","1","2","0.5","1.5","4","0","0","1"]])"));
    });
    const auto got = page(3000, "X", "1m", 5);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->bars.size(), 2u);
    // The bars come out oldest first, the reverse of the reply.
    EXPECT_EQ(got->bars[0].time, 1000);
    EXPECT_EQ(got->bars[1].time, 2000);
}

} // namespace
} // namespace venue_candles_test
