// The Eastmoney US kline history: rows read in New York and Shanghai time, the request shapes of
// each timeframe, the fallback over the market numbers with the secid that answered remembered,
// and what the observed history keeps.

#include "kx_adapters/eastmoney/us_adapter.hpp"
#include "kx_adapters/eastmoney/us_klines.hpp"

#include "kx_datahub/rt/runtime.hpp"

#include "testkit/eastmoney_fake.hpp"
#include "testkit/fake_clock.hpp"

#include "eastmoney_test_util.hpp"

#include <gtest/gtest.h>

namespace eastmoney_us_history_test {
namespace {

namespace us = kx_adapters::eastmoney_us;
namespace dh = kx_datahub;
namespace rt = kx_datahub::rt;
using em_test::ny;
using kx_datahub::DataHubError;
using kx_model::Timeframe;
using testkit::EastmoneyFake;

// Milliseconds in one hour. Times are epoch milliseconds in UTC, so a remainder by 24 * kUtcHour
// is the UTC time of day.
constexpr std::int64_t kUtcHour = 3'600'000;

// A row's fields run date, open, close, high, low, volume, so the second price is the close and
// not the high. The asserts on the first row use four different prices so that a swapped column
// shows up.
TEST(EastmoneyUsRows, DateRowsOpenAt0930NewYorkAndMinuteRowsAtTheirShanghaiStart) {
    const std::vector<std::string> rows = {"2024-03-15,170.5,172.6,173.1,169.9,1000,1.0"};
    // The second argument is the same code the requests send as klt: 101 for days, 102 for weeks,
    // 1 for minutes.
    const auto daily = us::parse_em_us_klines(rows, 101);
    ASSERT_TRUE(daily) << daily.error().message();
    ASSERT_EQ(daily->size(), 1u);
    EXPECT_EQ(daily->front().time, ny(2024, 3, 15, 9, 30));
    EXPECT_EQ(daily->front().open, 170.5);
    EXPECT_EQ(daily->front().close, 172.6);
    EXPECT_EQ(daily->front().high, 173.1);
    EXPECT_EQ(daily->front().low, 169.9);

    // After New York's change to daylight time: 22:31 Shanghai ends the 10:30 New York minute.
    const std::vector<std::string> minute = {"2024-03-12 22:31,1,1,1,1,5,1"};
    // 22:31 in Shanghai is 14:31 UTC. The stamp marks the end of the minute, so the bar opens one
    // minute earlier, at 14:30 UTC, which is 10:30 in New York at UTC-4.
    const auto m = us::parse_em_us_klines(minute, 1);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->front().time, ny(2024, 3, 12, 10, 30));
    // Checks the same time without the zone helper: the remainder by a day must be 14:30 UTC.
    EXPECT_EQ(m->front().time % (24 * kUtcHour), 14 * kUtcHour + 30 * 60'000);

    // Weekly rows start their US week; a negative volume is 0; of one time the first row stays.
    const std::vector<std::string> more = {"2024-03-14,2,2,2,2,-5,1", "2024-03-13,1,1,1,1,7,1",
                                           "2024-03-14,3,3,3,3,9,1"};
    // The rows come in with the 14th before the 13th, and the bars come out in ascending time. The
    // 14th appears twice, and its open of 2 shows that the later row with 3 was dropped.
    const auto kept = us::parse_em_us_klines(more, 101);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_EQ((*kept)[0].volume, 7.0);
    EXPECT_EQ((*kept)[1].open, 2.0);
    EXPECT_EQ((*kept)[1].volume, 0.0);
    const std::vector<std::string> week = {"2024-03-15,1,1,1,1,1,1"};
    // 2024-03-15 is a Friday, so the weekly bar moves back to Monday the 11th at 09:30 New York.
    EXPECT_EQ(us::parse_em_us_klines(week, 102)->front().time, ny(2024, 3, 11, 9, 30));
}

// The bad rows in turn: no volume, slashes in the date, a price that is no number, a high of 1
// below an open of 2, a space before a number, and a time of day with seconds.
TEST(EastmoneyUsRows, ABadRowFailsTheWholeReplyNamingTheRow) {
    for (const std::string bad :
         {"2024-03-15,1,1,1,1", "2024/03/15,1,1,1,1,1", "2024-03-15,abc,1,1,1,1", "2024-03-15,2,2,1,1,1",
          "2024-03-15, 1,1,1,1,1", "2024-03-15 09:31:00,1,1,1,1,1"}) {
        // The good row comes first, so a parser that skipped bad rows or stopped at them would
        // return one bar here and not an error. It also shows that six fields are enough.
        const std::vector<std::string> rows = {"2024-03-14,1,1,1,1,1", bad};
        const auto got = us::parse_em_us_klines(rows, 101);
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error(), DataHubError::parse("invalid EastMoney US OHLCV row: " + bad));
    }
}

// 23:59 in New York on the 14th is already 03:59 UTC on the 15th, so a date taken from UTC would
// fail the first check. 01:30 on 2024-11-03 happens twice as daylight time ends, and both times
// fall on the same date.
TEST(EastmoneyUsRows, NewYorkDates) {
    EXPECT_EQ(us::utc_ms_to_ny_yyyymmdd(ny(2024, 3, 14, 23, 59)), "20240314");
    EXPECT_EQ(us::utc_ms_to_ny_yyyymmdd(ny(2024, 3, 15, 0, 0)), "20240315");
    EXPECT_EQ(us::utc_ms_to_ny_yyyymmdd(ny(2024, 11, 3, 1, 30)), "20241103");
}

// GoogleTest builds a new fixture for each test, so the request log of the fake starts empty and
// no remembered secid passes from one test to the next.
class EastmoneyUsHistory : public ::testing::Test {
protected:
    // Blocks the test thread until the task is done, so that the asserts after it see its finished
    // result and the requests it sent.
    template <class T>
    T run(rt::Task<T> task) {
        return rt::block_on(runtime, std::move(task));
    }
    // All three base URLs point at the one fake, so its log holds the requests whichever URL is
    // used. The static cast is unchecked: it relies on with_config giving back an
    // EastMoneyUsAdapter.
    std::shared_ptr<us::EastMoneyUsAdapter> adapter() {
        auto base =
            us::EastMoneyUsAdapter::create({{fake.base_url(), fake.base_url(), fake.base_url()}}, clock)
                .value();
        return std::static_pointer_cast<us::EastMoneyUsAdapter>(
            base->with_config(std::nullopt, std::nullopt).value());
    }
    // Takes `to` before `from`, while BarRequest is filled with `from` first. Both have the same
    // type, so a swapped pair would still compile.
    dh::HubResult<dh::ObservedBars> history(us::EastMoneyUsAdapter& a, const kx_model::SymbolId& s,
                                            Timeframe tf, std::uint32_t limit,
                                            std::optional<std::int64_t> to = std::nullopt,
                                            std::optional<std::int64_t> from = std::nullopt) {
        return run(a.fetch_observed_bars(dh::BarRequest{s, tf, limit, from, to}));
    }
    // `from` is a position in the fake's kline log, not a time. Take sent() before a call and pass
    // it here afterwards to get the queries of that call alone, in the order they were sent.
    std::vector<std::map<std::string, std::string>> sent_since(std::size_t from) const {
        std::vector<std::map<std::string, std::string>> out;
        const auto reqs = fake.requests(EastmoneyFake::kKlinePath);
        for (std::size_t i = from; i < reqs.size(); ++i)
            out.push_back(EastmoneyFake::query_of(reqs[i]));
        return out;
    }
    // Counts kline requests only; quote requests have a path of their own.
    std::size_t sent() const { return fake.requests(EastmoneyFake::kKlinePath).size(); }

    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    EastmoneyFake fake;
    // Noon in New York on Friday 2024-06-14. The rows the tests serve are all from earlier days,
    // so the results do not hang on the date of the test run.
    std::shared_ptr<testkit::FakeClock> clock = std::make_shared<testkit::FakeClock>(ny(2024, 6, 14, 12, 0));
    kx_model::SymbolId aapl = em_test::us("NASDAQ", "AAPL");
};

TEST_F(EastmoneyUsHistory, RequestShapesOfEachTimeframe) {
    auto a = adapter();
    // Midnight in New York on 2024-06-12, which is 04:00 UTC. The offsets in the table count from
    // there: 14 hours on is 18:00 UTC, or 02:00 on the 13th in Shanghai.
    const std::int64_t day = ny(2024, 6, 12, 0, 0);
    // The row count asked for depends on the timeframe. Days add 16 to the limit: 100 gives 116,
    // and limit 0 counts as 1 and gives 17. Timeframes built from smaller rows ask for one extra
    // bar: 3m takes (100 + 1) * 3 = 303 minutes, 2h takes (100 + 1) * 2 = 202 hours. 10000 is cut
    // to 5000.
    const struct {
        const char* name;
        Timeframe tf;
        std::uint32_t limit;
        std::optional<std::int64_t> to;
        const char* klt;
        // A date without a time of day, so it cannot cut the rows at the exact `to`. Without a
        // `to` it is 20500101.
        const char* end;
        const char* lmt;
    } cases[] = {
        {"1d to 15:00 UTC: the New York date a week on", Timeframe::D1, 100,
         day + 15 * kUtcHour - 4 * kUtcHour, "101", "20240619", "116"},
        {"1m to 18:00 UTC: the next Shanghai date", Timeframe::M1, 100, day + 14 * kUtcHour, "1", "20240613",
         "491"},
        {"1m newest", Timeframe::M1, 100, std::nullopt, "1", "20500101", "100"},
        {"3m newest", Timeframe::M3, 100, std::nullopt, "1", "20500101", "303"},
        {"2h newest", Timeframe::H2, 100, std::nullopt, "60", "20500101", "202"},
        {"limit 0", Timeframe::D1, 0, std::nullopt, "101", "20500101", "17"},
        {"limit 10000", Timeframe::W1, 10000, std::nullopt, "102", "20500101", "5000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = sent();
        // The fake has no rows for AAPL, and that still counts as success.
        ASSERT_TRUE(history(*a, aapl, c.tf, c.limit, c.to));
        const auto q = sent_since(before);
        // Since none of the three answers, nothing is remembered, and the next case starts from
        // 105 again even though all cases share one adapter.
        ASSERT_EQ(q.size(), 3u); // no candidate has rows
        EXPECT_EQ(q[0].at("secid"), "105.AAPL");
        EXPECT_EQ(q[0].at("klt"), c.klt);
        EXPECT_EQ(q[0].at("fqt"), "0");
        EXPECT_EQ(q[0].at("end"), c.end);
        EXPECT_EQ(q[0].at("lmt"), c.lmt);
    }
}

TEST_F(EastmoneyUsHistory, TheCandidatesAreTriedInTurnAndTheOneThatAnsweredIsRemembered) {
    auto a = adapter();
    // A NYSE symbol starts at 106, where the NASDAQ one above starts at 105.
    const auto xyz = em_test::us("NYSE", "XYZ");
    fake.set_klines("106.XYZ", 101, 0, {}); // rows of no one
    fake.set_klines("107.XYZ", 101, 0, {});
    auto none = history(*a, xyz, Timeframe::D1, 10);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->bars.empty());
    // With no bars there is no newest time to report, so the field stays unset.
    EXPECT_EQ(none->observed_through, std::nullopt);
    std::vector<std::string> tried;
    for (const auto& q : sent_since(0))
        tried.push_back(q.at("secid"));
    EXPECT_EQ(tried, (std::vector<std::string>{"106.XYZ", "105.XYZ", "107.XYZ"}));
    EXPECT_FALSE(a->remembered_secids().find(xyz));

    // A failure ends the fallback at once.
    fake.fail_next(EastmoneyFake::kKlinePath, testkit::HttpReply::json("{}", 500));
    std::size_t before = sent();
    auto failed = history(*a, xyz, Timeframe::D1, 10);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "upstream network error: Market API returned HTTP 500 Internal Server Error");
    // One request only: an HTTP error is not taken as "no rows here", so the other market numbers
    // are not tried.
    EXPECT_EQ(sent(), before + 1);

    // 105 answers: remembered, and tried first from then on.
    fake.set_klines("105.XYZ", 101, 0,
                    em_test::weekday_rows(date::sys_days(date::year{2024} / 6 / 3),
                                          date::sys_days(date::year{2024} / 6 / 7)));
    // 2024-06-03 to 2024-06-07 is Monday to Friday, hence five bars, below the limit of 10.
    ASSERT_EQ(history(*a, xyz, Timeframe::D1, 10)->bars.size(), 5u);
    EXPECT_EQ(a->remembered_secids().find(xyz), "105.XYZ");
    // Counted afresh, because the call above still had to get past 106 before it reached 105.
    before = sent();
    ASSERT_EQ(history(*a, xyz, Timeframe::D1, 10)->bars.size(), 5u);
    const auto again = sent_since(before);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].at("secid"), "105.XYZ");
    // The quote list then asks for it too.
    ASSERT_TRUE(run(a->fetch_quote_snapshots({xyz})));
    // The quote path reads the secid that the history calls stored, so it asks for 105 and not for
    // 106, the first choice for NYSE.
    EXPECT_EQ(EastmoneyFake::query_of(fake.requests(EastmoneyFake::kQuotePath).back()).at("secids"),
              "105.XYZ");
}

TEST_F(EastmoneyUsHistory, RangeLimitAndTheObservedThroughTimeOfTheNewestMinute) {
    auto a = adapter();
    // 700 one-minute rows of 2024-06-13 from 09:31 New York, stamped in Shanghai time.
    std::vector<std::string> rows;
    for (int i = 0; i < 700; ++i) {
        // The end of minute i, as the rows are stamped with ends. The first is 21:31 in Shanghai,
        // and from i = 149 on the stamps carry the next Shanghai date, though all rows are the
        // 13th in New York.
        const std::int64_t end = ny(2024, 6, 13, 9, 31) + std::int64_t{i} * 60'000;
        const auto sh = date::make_zoned(
            "Asia/Shanghai", date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(end)));
        rows.push_back(date::format("%F %R", sh.get_local_time()) + ",10,10,10,10,100,1");
    }
    fake.set_klines("105.AAPL", 1, 0, rows);
    // The last row ends at 21:10 New York, so its bar opens at 21:09.
    const std::int64_t last_open = ny(2024, 6, 13, 9, 30) + 699 * 60'000;
    auto m1 = history(*a, aapl, Timeframe::M1, 500);
    ASSERT_TRUE(m1) << m1.error().message();
    // The limit keeps the newest 500 of the 700 minutes, which is why the last bar is still the
    // last row.
    EXPECT_EQ(m1->bars.size(), 500u);
    EXPECT_EQ(m1->bars.back().time, last_open);
    // This is the open of the newest minute, not its end.
    EXPECT_EQ(m1->observed_through, last_open);

    auto m3 = history(*a, aapl, Timeframe::M3, 300);
    ASSERT_TRUE(m3);
    // 699 is 3 * 233, so the last three-minute group opens with the last minute and holds that one
    // alone.
    EXPECT_EQ(m3->observed_through, last_open);
    ASSERT_FALSE(m3->bars.empty());
    // The first bar sums the three minutes from 09:30, each with a volume of 100.
    EXPECT_EQ(m3->bars.front().volume, 300.0);

    const std::int64_t from = ny(2024, 6, 13, 10, 0);
    const std::int64_t to = ny(2024, 6, 13, 10, 9);
    // Both ends count: opens from 10:00 to 10:09 make ten bars, not nine.
    auto ranged = history(*a, aapl, Timeframe::M1, 500, to, from);
    ASSERT_TRUE(ranged);
    ASSERT_EQ(ranged->bars.size(), 10u);
    EXPECT_EQ(ranged->bars.front().time, from);
    EXPECT_EQ(ranged->bars.back().time, to);
}

} // namespace
} // namespace eastmoney_us_history_test
