// Binance spot 24-hour tickers against the loopback Binance fake: batches of 20, the halving of a
// rejected batch and the quarantine of the rejected code on the adapter's clock, the failures
// that end a poll, and the conversion of one ticker.

#include "kx_adapters/crypto/binance_adapter.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include "testkit/binance_fake.hpp"
#include "testkit/fake_clock.hpp"

#include <gtest/gtest.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <string>

namespace binance_tickers_test {
namespace {

namespace b = kx_adapters::binance;
namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using kx_model::QuoteSnapshot;
using kx_model::SymbolId;
using testkit::BinanceFake;
using namespace std::chrono_literals;

SymbolId pair(std::string_view code, std::string_view exchange = "BINANCE") {
    return SymbolId::make(kx_model::Market::Crypto, exchange, code).value();
}

// Builds one ticker object as the fake serves it. last is placed inside quotes, so text such as
// "abc" can be passed too. extra goes in just before the closing brace and must therefore begin
// with a comma, as in ,"volume":"2".
std::string ticker(std::string_view code, std::string_view last = "100", std::string_view extra = "") {
    return fmt::format(
        R"({{"symbol":"{}","lastPrice":"{}","priceChangePercent":"2.5","closeTime":1700000000000{}}})", code,
        last, extra);
}

// One adapter serves a whole test, so its quarantine and any rate-limit hold carry over from one
// poll to the next. Both run on the fake clock, which the tests move or inspect.
class BinanceTickers : public ::testing::Test {
protected:
    // Blocks the test thread until the adapter's task has finished on the runtime.
    dh::HubResult<std::vector<QuoteSnapshot>> poll(std::vector<SymbolId> symbols) {
        return rt::block_on(runtime, adapter->fetch_quote_snapshots(std::move(symbols)));
    }
    // n codes C0USDT... with a ticker each.
    std::vector<SymbolId> codes(std::size_t n) {
        std::vector<SymbolId> out;
        for (std::size_t i = 0; i < n; ++i) {
            const std::string code = fmt::format("C{}USDT", i);
            fake.set_ticker(code, ticker(code));
            out.push_back(pair(code));
        }
        return out;
    }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    BinanceFake fake;
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>();
    // Members are initialised in the order of their declaration, and this lambda reads fake and
    // clock, so it has to stay below them.
    std::shared_ptr<b::BinanceAdapter> adapter = [this] {
        b::BinanceOptions o;
        o.streams.endpoints.binance_spot_rest = fake.rest_url();
        o.streams.clock = clock;
        return b::BinanceAdapter::make(std::move(o));
    }();
};

TEST_F(BinanceTickers, CodesGoInBatchesOfTwentyInRequestOrder) {
    // 24 symbols go in and 21 quotes come out: C0USDT to C19USDT fill the first batch and C20USDT
    // is alone in the second. The three added symbols neither enlarge a batch nor produce a quote.
    auto symbols = codes(21);
    symbols.push_back(pair("C0USDT"));          // a repeat
    symbols.push_back(pair("C1USDT", "OTHER")); // the same code elsewhere: the first symbol wins
    symbols.push_back(pair("BTC-USDT"));        // never sent
    const auto got = poll(symbols);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), 21u);
    const auto batches = fake.ticker_batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].size(), 20u);
    EXPECT_EQ(batches[0].front(), "C0USDT");
    EXPECT_EQ(batches[1], std::vector<std::string>{"C20USDT"});
    // Index 1 is C1USDT, which was also asked for under OTHER; the quote carries the exchange of
    // the symbol that came first.
    EXPECT_EQ((*got)[1].symbol.exchange(), "BINANCE");
    // The codes travel as a percent-encoded JSON array: %5B is the opening bracket, %22 a quote
    // and %2C a comma. Only the start of the target is compared.
    EXPECT_EQ(
        fake.requests().front().target.rfind("/api/v3/ticker/24hr?symbols=%5B%22C0USDT%22%2C%22C1USDT%22", 0),
        0u)
        << fake.requests().front().target;

    // A poll with no code that can be sent succeeds with an empty list; it is not an error.
    const auto none = poll({pair("BTC-USDT")});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(fake.ticker_batches().size(), 2u) << "nothing to ask, nothing sent";
}

TEST_F(BinanceTickers, ARejectedCodeIsIsolatedAndQuarantinedForTenMinutes) {
    const auto symbols = codes(20);
    fake.reject_ticker_code("C13USDT");
    auto got = poll(symbols);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), 19u);
    const auto batches = fake.ticker_batches();
    // One request for all 20, then at most two for each halving on the way to the rejected code:
    // 20, 10, 5, 3, 2, 1 is five halvings, so 1 + 5 * 2 = 11.
    EXPECT_LE(batches.size(), 11u);
    // The code is asked for alone exactly once; that request is what identifies it. The other 19
    // still get their quotes.
    EXPECT_EQ(std::count(batches.begin(), batches.end(), std::vector<std::string>{"C13USDT"}), 1);
    EXPECT_TRUE(adapter->quarantine().holds("C13USDT", clock->now_utc_ms()));

    // Within the ten minutes the code is not sent; after them it is, again.
    clock->advance(9min);
    ASSERT_TRUE(poll(symbols));
    auto last = fake.ticker_batches().back();
    EXPECT_EQ(last.size(), 19u);
    EXPECT_EQ(std::count(last.begin(), last.end(), "C13USDT"), 0);
    // Nine minutes and one make exactly ten, and at that moment the code is already sent again:
    // the end of the quarantine is exclusive.
    clock->advance(1min);
    const auto before = fake.ticker_batches().size();
    ASSERT_TRUE(poll(symbols));
    // Looks at the first batch of this poll and not the last, because a new rejection can set off
    // the halving again.
    EXPECT_EQ(fake.ticker_batches()[before].size(), 20u);

    // A batch of one that is rejected costs one request.
    const auto one = fake.ticker_batches().size();
    fake.reject_ticker_code("C3USDT");
    ASSERT_TRUE(poll({pair("C3USDT")}));
    EXPECT_EQ(fake.ticker_batches().size(), one + 1);
    EXPECT_TRUE(adapter->quarantine().holds("C3USDT", clock->now_utc_ms()));
}

TEST_F(BinanceTickers, AFailedBatchFailsThePollAndQuarantinesNothing) {
    // C0USDT to C19USDT form one batch, C20USDT to C24USDT the other. The rejected code is in the
    // first and the rate limit strikes the second.
    const auto symbols = codes(25);
    fake.reject_ticker_code("C2USDT");
    fake.set_override([](const testkit::RecordedRequest& r) -> std::optional<testkit::HttpReply> {
        // Returning nullopt leaves the request to the fake's normal handling, so the first batch
        // still meets the rejection.
        if (r.target.find("C20USDT") == std::string::npos)
            return std::nullopt;
        testkit::HttpReply limited;
        limited.status = 429;
        return limited;
    });
    auto got = poll(symbols);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), dh::DataHubError::rate_limited("binance"));
    // What the first batch taught about C2USDT is not kept, because the poll as a whole failed.
    EXPECT_FALSE(adapter->quarantine().holds("C2USDT", clock->now_utc_ms()));
    EXPECT_EQ(adapter->quarantine().size(), 0u);

    // A server error counts as a network failure. A reply with status 200 that holds a single
    // object where a list is expected counts as a parse failure.
    const struct {
        int status;
        std::string body;
        dh::DataHubError::Kind kind;
    } failures[] = {{503, "", dh::DataHubError::Kind::Network},
                    {200, R"({"symbol":"X"})", dh::DataHubError::Kind::Parse}};
    for (const auto& f : failures) {
        fake.set_override([&](const testkit::RecordedRequest&) -> std::optional<testkit::HttpReply> {
            return testkit::HttpReply::json(f.body, f.status);
        });
        got = poll({pair("C0USDT")});
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), f.kind) << got.error().message();
    }
}

TEST_F(BinanceTickers, EachTickerConvertsOrIsSkipped) {
    const struct {
        const char* what;
        std::string ticker;
        bool skipped = false;
        std::optional<double> volume, quote_volume;
        // The default is the closeTime that ticker() writes, so only rows with another time or a
        // later field spell it out.
        std::optional<std::int64_t> ts = 1'700'000'000'000;
        std::optional<kx_model::QuoteBasis> rolling;
    } cases[] = {
        {"last 0", ticker("BTCUSDT", "0.00000000"), true},
        {"last abc", ticker("BTCUSDT", "abc"), true},
        {"last inf", ticker("BTCUSDT", "inf"), true},
        {"no volumes", ticker("BTCUSDT")},
        {"volumes", ticker("BTCUSDT", "100", R"(,"volume":"-1","quoteVolume":"2.5")"), false, std::nullopt,
         2.5},
        {"no close time", R"({"symbol":"BTCUSDT","lastPrice":"100","priceChangePercent":"2.5"})", false,
         std::nullopt, std::nullopt, std::nullopt},
        {"open 0", ticker("BTCUSDT", "100", R"(,"openPrice":"0","openTime":5)")},
        {"open without time", ticker("BTCUSDT", "100", R"(,"openPrice":"65000.5")"), false, std::nullopt,
         std::nullopt, 1'700'000'000'000, kx_model::QuoteBasis{65000.5, std::nullopt}},
        {"lower case", ticker("btcusdt")},
    };
    // Each optional field is judged by itself: a volume of -1 is left out while the quote volume
    // 2.5 beside it is kept, and an open price of 0 gives no rolling base although it has a time.
    // A lower-case symbol in the reply still matches the one asked for.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.set_ticker("BTCUSDT", c.ticker);
        const auto got = poll({pair("BTCUSDT")});
        ASSERT_TRUE(got) << got.error().message();
        if (c.skipped) {
            // An unusable last price drops the ticker, but the poll itself succeeds.
            EXPECT_TRUE(got->empty());
            continue;
        }
        ASSERT_EQ(got->size(), 1u);
        const auto& q = got->front();
        EXPECT_EQ(q.symbol, pair("BTCUSDT"));
        EXPECT_EQ(q.last, 100);
        EXPECT_EQ(q.change_pct, 2.5);
        EXPECT_EQ(q.volume, c.volume);
        // The same volume has to appear in both places, in the quote itself and in its 24-hour
        // facts.
        EXPECT_EQ(q.facts.volume24h, (kx_model::Volume24h{c.volume, c.quote_volume, std::nullopt}));
        EXPECT_EQ(q.ts, c.ts);
        EXPECT_EQ(q.facts.rolling_base, c.rolling);
    }
}

// A rate limit's Retry-After, in seconds or as a date, holds the adapter's requests on the
// adapter's clock, not the real one.
TEST_F(BinanceTickers, ARateLimitIsWaitedOutOnTheAdaptersClock) {
    const auto symbols = codes(1);
    for (const bool as_date : {false, true}) {
        SCOPED_TRACE(as_date ? "date" : "seconds");
        // Computed anew in each pass, since the clock may have moved in the one before. The
        // division drops the milliseconds, so a date can lie up to a second short of 120 s; the
        // bounds of 119 and 121 s below allow for that.
        const std::time_t until = static_cast<std::time_t>(clock->now_utc_ms() / 1000 + 120);
        // An HTTP date is given in GMT, hence gmtime and the fixed suffix.
        const std::string asked =
            as_date ? fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", fmt::gmtime(until)) : "120";
        fake.set_override([asked](const testkit::RecordedRequest&) -> std::optional<testkit::HttpReply> {
            // Status 418 is reported as a rate limit, just like 429 in the test above.
            auto r = testkit::HttpReply::json("", 418);
            r.headers.emplace_back("Retry-After", asked);
            return r;
        });
        EXPECT_EQ(poll(symbols).error(), dh::DataHubError::rate_limited("binance"));
        // The fake answers normally again, so the next poll can succeed once it has waited.
        // Clearing the recorded sleeps makes the first one found below the wait for this limit.
        fake.set_override({});
        clock->clear_sleeps();
        const std::size_t batches = fake.ticker_batches().size();
        ASSERT_TRUE(poll(symbols));
        const auto sleeps = clock->sleeps();
        ASSERT_FALSE(sleeps.empty());
        EXPECT_GE(sleeps.front(), 119s);
        EXPECT_LE(sleeps.front(), 121s);
        // One more batch means that the adapter waited first and then asked once, instead of
        // asking and being refused.
        EXPECT_EQ(fake.ticker_batches().size(), batches + 1);
    }
}

TEST(TickerQuarantine, AtItsBoundExpiredEntriesGoFirstThenAll) {
    b::TickerQuarantine q;
    // The arguments are the code, the present time and the end of the quarantine. The first ten
    // entries end at 50, the others at 1000.
    for (std::size_t i = 0; i < b::TickerQuarantine::kMaxEntries; ++i)
        q.add(fmt::format("C{}", i), 0, i < 10 ? 50 : 1000);
    // At time 100 the ten entries that ended at 50 are removed, which makes room for the new one:
    // the bound less 10 plus 1.
    q.add("NEW", 100, 700);
    EXPECT_EQ(q.size(), b::TickerQuarantine::kMaxEntries - 10 + 1);
    EXPECT_FALSE(q.holds("C0", 100));
    EXPECT_TRUE(q.holds("C20", 100));

    b::TickerQuarantine full;
    for (std::size_t i = 0; i < b::TickerQuarantine::kMaxEntries; ++i)
        full.add(fmt::format("C{}", i), 0, 1000);
    // Nothing has expired at time 100, so the full table is emptied and only the new entry
    // remains.
    full.add("NEW", 100, 700);
    EXPECT_EQ(full.size(), 1u);
    EXPECT_TRUE(full.holds("NEW", 100));
    // The end is exclusive: an entry made until 700 no longer holds at 700.
    EXPECT_FALSE(full.holds("NEW", 700));
}

} // namespace
} // namespace binance_tickers_test
