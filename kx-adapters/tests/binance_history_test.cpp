// Binance kline history against the loopback Binance fake: the request log of each paging
// plan, the resampled custom timeframes and the failures of a page.

#include "kx_adapters/crypto/binance_adapter.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include "testkit/binance_fake.hpp"
#include "testkit/fake_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace binance_history_test {

namespace {

namespace b = kx_adapters::binance;
namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using kx_model::Bar;
using kx_model::CustomTimeframeUnit;
using kx_model::Timeframe;
using testkit::BinanceFake;
using Kind = dh::DataHubError::Kind;

// Times in these tests are milliseconds since the Unix epoch, the unit of the kline open times.
constexpr std::int64_t kMinute = 60'000;
// Also the unit kNow is rounded down to: the remainder of 800,000 is taken off and
// 1,699,999,200,000 is left, so minute, half-hour and hour bars can all open exactly at kNow.
constexpr std::int64_t kHour = 3'600'000;
// A round time: 2023-11-14 22:00 UTC.
constexpr std::int64_t kNow = 1'700'000'000'000 - 1'700'000'000'000 % kHour;

// `count` bars of `step` ending with the one that opens at `last`.
std::vector<Bar> history(std::int64_t last, std::int64_t step, std::size_t count) {
    std::vector<Bar> out;
    for (std::size_t i = 0; i < count; ++i) {
        // Oldest first: with a count of 3 and a step of one minute the bars open at last -
        // 120,000, last - 60,000 and last. The index is below the count, so the unsigned
        // subtraction cannot wrap.
        const auto t = last - static_cast<std::int64_t>(count - 1 - i) * step;
        // Opens run from 100 to 149 and start over. The low is one below the open and the high one
        // above the close, so each bar passes the OHLCV check of the parser.
        const double p = 100 + static_cast<double>(i % 50);
        out.push_back({t, p, p + 2, p - 1, p + 1, 1});
    }
    return out;
}

// One request as "limit start end" (start and end "-" when absent).
std::string shape(const testkit::RecordedRequest& r) {
    // The dash tells a bound that was not sent from one that was. A backward page up to kNow reads
    // "1000 - 1699999200000".
    return BinanceFake::query(r.target, "limit").value_or("?") + " " +
           BinanceFake::query(r.target, "startTime").value_or("-") + " " +
           BinanceFake::query(r.target, "endTime").value_or("-");
}

// Fixture for kline history. The clock stands still at kNow, so the window ends that the adapter
// derives from the current time can be compared as exact numbers.
class BinanceHistory : public ::testing::Test {
protected:
    // Takes one of two routes. The default code goes through fetch_bars with its paging and
    // resampling; another code goes straight to fetch_klines_page, where the timeframe is ignored
    // and the interval is fixed at 1m.
    dh::HubResult<std::vector<Bar>> fetch(Timeframe tf, std::uint32_t limit,
                                          std::optional<std::int64_t> from = {},
                                          std::optional<std::int64_t> to = {}, std::string code = "BTCUSDT") {
        dh::BarRequest r{kx_model::SymbolId::make(kx_model::Market::Crypto, "BINANCE", "X").value(), tf,
                         limit, from, to};
        // Replaces the placeholder symbol the request was built with, so what fetch_bars sees is
        // BTCUSDT.
        r.symbol = kx_model::SymbolId::make(kx_model::Market::Crypto, "BINANCE", "BTCUSDT").value();
        auto op = code == "BTCUSDT" ? adapter->fetch_bars(std::move(r))
                                    : adapter->fetch_klines_page(code, "1m", limit, from, to);
        return rt::block_on(runtime, std::move(op));
    }
    // Lists the requests in the order the fake recorded them. For windows sent at the same time
    // that order can vary between runs.
    std::vector<std::string> log() const {
        std::vector<std::string> out;
        for (const auto& r : fake.requests())
            out.push_back(shape(r));
        return out;
    }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    BinanceFake fake;
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(kNow);
    // The initialiser reads the fake and the clock, so both have to be declared above it.
    std::shared_ptr<b::BinanceAdapter> adapter = [this] {
        b::BinanceOptions o;
        o.streams.endpoints.binance_spot_rest = fake.rest_url();
        o.streams.clock = clock;
        return b::BinanceAdapter::make(std::move(o));
    }();
};

// Up to 1000 bars fit in one page. Without bounds the request carries neither a start nor an end,
// and the server answers with its newest bars.
TEST_F(BinanceHistory, NativeBackwardPageIsOneRequest) {
    fake.set_klines("BTCUSDT", "1m", history(kNow, kMinute, 2000));
    auto bars = fetch(Timeframe::M1, 300);
    ASSERT_TRUE(bars) << bars.error().message();
    ASSERT_EQ(bars->size(), 300u);
    EXPECT_EQ(bars->back().time, kNow);
    EXPECT_TRUE(std::is_sorted(bars->begin(), bars->end(), [](auto& a, auto& c) { return a.time < c.time; }));
    EXPECT_EQ(log(), std::vector<std::string>{"300 - -"});
    EXPECT_EQ(fake.requests()[0].target, "/api/v3/klines?symbol=BTCUSDT&interval=1m&limit=300");
}

// 2500 bars split into windows of 1000, 1000 and 500. Each end lies 1000 minutes, or 60,000,000
// ms, before the previous one. The first window reaches back to kNow - 999 minutes and the second
// ends one minute earlier, so they neither overlap nor leave a gap.
TEST_F(BinanceHistory, ConcurrentPlanRequestsThreeWindowsInOneWave) {
    fake.set_klines("BTCUSDT", "1m", history(kNow, kMinute, 5000));
    auto bars = fetch(Timeframe::M1, 2500);
    ASSERT_TRUE(bars) << bars.error().message();
    ASSERT_EQ(bars->size(), 2500u);
    EXPECT_EQ(bars->back().time, kNow);
    EXPECT_EQ(bars->front().time, kNow - 2499 * kMinute);
    // Compared as a multiset because concurrent requests may arrive in any order, while a repeated
    // window would still show.
    const auto got = log();
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
              (std::multiset<std::string>{"1000 - " + std::to_string(kNow),
                                          "1000 - " + std::to_string(kNow - 60'000'000),
                                          "500 - " + std::to_string(kNow - 120'000'000)}));
}

TEST_F(BinanceHistory, ConcurrentPlanStopsAfterAShortWave) {
    // 2500 hourly bars exist; 9000 are asked for: five windows, the third short, the last
    // two empty, and no second wave.
    fake.set_klines("BTCUSDT", "1h", history(kNow, kHour, 2500));
    auto bars = fetch(Timeframe::H1, 9000);
    ASSERT_TRUE(bars) << bars.error().message();
    ASSERT_EQ(bars->size(), 2500u);
    // Looks for a neighbour that is not strictly later; finding none proves both the order and the
    // absence of duplicates.
    EXPECT_TRUE(std::adjacent_find(bars->begin(), bars->end(),
                                   [](auto& a, auto& c) { return a.time >= c.time; }) == bars->end());
    // The full 9000 bars would take nine windows. The short third one shows that the history has
    // ended, so the other four are never requested.
    EXPECT_EQ(fake.requests().size(), 5u);
}

TEST_F(BinanceHistory, OneFailedWindowFailsTheWholeFetch) {
    fake.set_klines("BTCUSDT", "1m", history(kNow, kMinute, 5000));
    // This is the end of the second of three windows, so good pages lie on both sides of the
    // failing one.
    const std::string failing = std::to_string(kNow - 60'000'000);
    fake.set_override([failing](const testkit::RecordedRequest& r) -> std::optional<testkit::HttpReply> {
        if (BinanceFake::query(r.target, "endTime") == failing)
            return testkit::HttpReply::json(R"({"code":-1000})", 500);
        // An empty optional lets the fake answer as usual from its stored klines.
        return std::nullopt;
    });
    auto bars = fetch(Timeframe::M1, 2500);
    ASSERT_FALSE(bars);
    EXPECT_EQ(bars.error().kind(), Kind::Network);
    EXPECT_EQ(bars.error().text(), "Market API returned HTTP 500 Internal Server Error");
    // Three requests mean that the failed window was not tried again. The bars of the other two
    // are dropped, since returning them would hide a gap.
    EXPECT_EQ(fake.requests().size(), 3u);
}

// With a start given, pages run one after another, because each new start comes from the last bar
// received. The first page ends at start + 999 minutes and the next begins 1 ms later, so that bar
// is not fetched twice. The log order is therefore fixed and can be compared directly.
TEST_F(BinanceHistory, ForwardPagesFollowFromTheStart) {
    const std::int64_t start = kNow - 3000 * kMinute;
    fake.set_klines("BTCUSDT", "1m", history(kNow, kMinute, 4000));
    auto bars = fetch(Timeframe::M1, 1500, start);
    ASSERT_TRUE(bars) << bars.error().message();
    ASSERT_EQ(bars->size(), 1500u);
    EXPECT_EQ(bars->front().time, start);
    EXPECT_EQ(bars->back().time, start + 1499 * kMinute);
    EXPECT_EQ(log(), (std::vector<std::string>{"1000 " + std::to_string(start) + " -",
                                               "500 " + std::to_string(start + 999 * kMinute + 1) + " -"}));
}

TEST_F(BinanceHistory, ForwardPagesThatOverlapStillGiveAscendingBarsOnce) {
    // A server that answers every page from the same start: the second page repeats the
    // first; the caller still gets each time once, in order.
    const std::int64_t start = kNow - 30 * kMinute;
    const auto bars_of = history(start + 9 * kMinute, kMinute, 10);
    fake.set_override([&](const testkit::RecordedRequest&) -> std::optional<testkit::HttpReply> {
        // Works on a copy, so each reply is reversed from the same ascending list and does not
        // undo the previous one.
        auto rows = bars_of;
        std::reverse(rows.begin(), rows.end()); // and newest first, too
        return testkit::HttpReply::json(BinanceFake::kline_rows(rows));
    });
    auto got = fetch(Timeframe::M1, 15, start);
    ASSERT_TRUE(got) << got.error().message();
    // Ten different bars exist, so ten come back although 15 were asked for; repeats must not fill
    // up the count.
    ASSERT_EQ(got->size(), 10u);
    for (std::size_t i = 1; i < got->size(); ++i)
        EXPECT_LT((*got)[i - 1].time, (*got)[i].time);
}

// Three half hours make one target bar. The request asks for (100 + 1) * 3 = 303 rows, one target
// bar more than needed, so the oldest bar can be cut off and 100 remain.
TEST_F(BinanceHistory, CustomNinetyMinutesAreResampledFromHalfHours) {
    fake.set_klines("BTCUSDT", "30m", history(kNow, 30 * kMinute, 1000));
    auto bars = fetch(Timeframe::custom(90, CustomTimeframeUnit::Minute), 100);
    ASSERT_TRUE(bars) << bars.error().message();
    EXPECT_EQ(log(), std::vector<std::string>{"303 - -"});
    EXPECT_EQ(fake.requests()[0].target.find("interval=30m") != std::string::npos, true);
    ASSERT_EQ(bars->size(), 100u);
    // Target bars open at whole multiples of 90 minutes since the epoch, not at an offset set by
    // the first row received.
    for (const auto& bar : *bars)
        EXPECT_EQ(bar.time % (90 * kMinute), 0);
}

TEST_F(BinanceHistory, AnAggregatedEndIsTheLastMillisecondOfItsTargetBarButNeverLaterThanNow) {
    fake.set_klines("BTCUSDT", "30m", history(kNow, 30 * kMinute, 1000));
    const auto tf = Timeframe::custom(90, CustomTimeframeUnit::Minute);
    // One millisecond after kNow - 10 hours, which is itself a multiple of 90 minutes. The bucket
    // therefore opens at 1,699,963,200,000, and the end sent is 5,399,999 ms later, so the half
    // hours that complete the bar are included.
    const std::int64_t inside = kNow - 10 * kHour + 1;
    const std::int64_t bucket = inside - inside % (90 * kMinute);
    ASSERT_TRUE(fetch(tf, 10, std::nullopt, inside));
    // An end in the future is lowered to the time of the clock. In both calls the limit is (10 +
    // 1) * 3 = 33.
    ASSERT_TRUE(fetch(tf, 10, std::nullopt, kNow + 10 * kHour));
    EXPECT_EQ(log(), (std::vector<std::string>{"33 - " + std::to_string(bucket + 90 * kMinute - 1),
                                               "33 - " + std::to_string(kNow)}));
}

TEST_F(BinanceHistory, PageCodesAreTrimmedUpperCasedAndChecked) {
    fake.set_klines("BTCUSDT", "1m", history(kNow, kMinute, 5));
    // A code other than the default takes the direct page route, where trimming and upper-casing
    // are done.
    auto ok = fetch(Timeframe::M1, 5, std::nullopt, std::nullopt, "  btcusdt ");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(BinanceFake::query(fake.requests().back().target, "symbol"), "BTCUSDT");
    auto bad = fetch(Timeframe::M1, 5, std::nullopt, std::nullopt, "BTC-USDT");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "invalid Binance symbol code: BTC-USDT");
    // A code of other letters is form-encoded into the query.
    fake.set_klines("\u00C9THUSDT", "1m", {});
    (void)fetch(Timeframe::M1, 5, std::nullopt, std::nullopt, "\u00E9thusdt");
    // Upper-casing works beyond ASCII: the small e with an acute becomes U+00C9, whose UTF-8 bytes
    // C3 89 appear percent-encoded in the query.
    EXPECT_EQ(BinanceFake::query(fake.requests().back().target, "symbol"), "%C3%89THUSDT");
    // Three codes were tried but two requests arrived: the invalid one was refused before anything
    // was sent.
    EXPECT_EQ(fake.requests().size(), 2u);
}

// Both statuses become a RateLimited error that names the bucket, and the Retry-After time is
// passed on to the adapter's limiter.
TEST_F(BinanceHistory, RateLimitRepliesHoldTheBucket) {
    for (int status : {429, 418}) {
        SCOPED_TRACE(status);
        fake.set_override([status](const testkit::RecordedRequest&) -> std::optional<testkit::HttpReply> {
            auto reply = testkit::HttpReply::json(R"({"code":-1003})", status);
            reply.headers.emplace_back("Retry-After", "120");
            return reply;
        });
        auto bars = fetch(Timeframe::M1, 10);
        ASSERT_FALSE(bars);
        EXPECT_EQ(bars.error().kind(), Kind::RateLimited);
        EXPECT_EQ(bars.error().text(), "binance");
        const auto wait = adapter->rate_limiter()->retry_after();
        ASSERT_TRUE(wait);
        // The server asked for 120 seconds; the ten seconds of slack allow for the time that
        // passes before the check.
        EXPECT_GT(*wait, std::chrono::seconds(110));
        // The bucket of the old adapter is still held, so the second status needs a new adapter
        // for its request to reach the server.
        adapter = [this] {
            b::BinanceOptions o;
            o.streams.endpoints.binance_spot_rest = fake.rest_url();
            return b::BinanceAdapter::make(std::move(o));
        }();
    }
}

// The first body is valid JSON and fails in the row parser. The other two fail earlier, in
// decoding: an object where a list is expected is a Data error, and text after the closing bracket
// is a Syntax error at its column, where the x is character 29 counted from 1.
TEST_F(BinanceHistory, BadRowsAndBodiesFailThePage) {
    const struct {
        std::string body;
        Kind kind;
        std::string text;
    } cases[] = {
        {R"([[1,"1","2","0.5","1"]])", Kind::Parse, "incomplete Binance kline"},
        {R"({"rows":[]})", Kind::Parse, "Invalid market data (Data at 1:0)"},
        {R"([[1,"1","2","0.5","1","1"]] x)", Kind::Parse, "Invalid market data (Syntax at 1:29)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The body is copied into the callback, so the reply does not depend on the loop variable.
        fake.set_override(
            [body = c.body](const testkit::RecordedRequest&) -> std::optional<testkit::HttpReply> {
                return testkit::HttpReply::json(body);
            });
        auto bars = fetch(Timeframe::M1, 10);
        ASSERT_FALSE(bars);
        EXPECT_EQ(bars.error().kind(), c.kind);
        EXPECT_EQ(bars.error().text(), c.text);
    }
}

} // namespace

} // namespace binance_history_test
