// A US chart over the Finnhub source chosen in place of Yahoo in the default registration: the
// user enters a key, switches the source on and prefers it, and US:NASDAQ:AAPL opens on 1d and
// 5m through fetch_bars_binary from the loopback Finnhub service, a real database between.

#include "../../kx-adapters/tests/yahoo_test_util.hpp"
#include "registered_chart_load.hpp"
#include "testkit/finnhub_fake.hpp"
#include "testkit/http_server.hpp"

namespace nuvor_desktop::finnhub_chart_load {
namespace {

namespace dh = kx_datahub;
using chart_load_support::bar_times;
using testkit::FinnhubFake;
using yahoo_test::ny;

class FinnhubChartLoad : public chart_load_support::RegisteredChartLoad {
protected:
    void SetUp() override {
        // Daily candles on the weekdays of the last 200 days, five-minute ones this morning.
        std::vector<FinnhubFake::Candle> days;
        const auto last = date::sys_days(date::year{2024} / 6 / 12);
        for (int back = 200; back >= 0; --back) {
            const auto day = last - date::days{back};
            const date::weekday weekday{day};
            if (weekday == date::Saturday || weekday == date::Sunday)
                continue;
            const date::year_month_day ymd{day};
            const std::int64_t open = ny(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                         static_cast<unsigned>(ymd.day()), 9, 30);
            days.push_back({open / 1000, 190, 192, 189, 191, 1e6});
        }
        fake.set_candles("AAPL", "D", FinnhubFake::candles(days));
        std::vector<FinnhubFake::Candle> fives;
        for (std::int64_t t = ny(2024, 6, 12, 9, 30); t <= ny(2024, 6, 12, 10, 25); t += 300'000)
            fives.push_back({t / 1000, 190, 190.2, 189.9, 190.1, 100});
        fake.set_candles("AAPL", "5", FinnhubFake::candles(fives));
        // The embedded Yahoo adapter is asked only for corporate actions and references.
        yahoo.set_handler([](const testkit::RecordedRequest& r) {
            if (r.target.find("interval=1d") != std::string::npos)
                return testkit::HttpReply::json(yahoo_test::chart_doc(
                    "1d", {yahoo_test::row(ny(2024, 6, 11, 9, 30), 190, 192, 189, 191, 1e6),
                           yahoo_test::row(ny(2024, 6, 12, 9, 30), 190, 192, 189, 191, 1e6)}));
            return yahoo_test::grid_chart(r);
        });

        kx_adapters::DefaultAdapters records;
        records.yahoo.query = yahoo.base_url();
        records.finnhub.rest = fake.base_url();
        records.finnhub.yahoo.query = yahoo.base_url();
        records.finnhub.stream = "ws://127.0.0.1:1/"; // no live stream in this test
        start(std::move(records), ny(2024, 6, 12, 10, 31));
    }

    FinnhubFake fake;
    testkit::HttpServer yahoo;
};

TEST_F(FinnhubChartLoad, ChosenWithAKeyItOpensDailyAndFiveMinuteCharts) {
    choose_us_source("us-finnhub", fake.token());

    const auto days = aapl_bar_times("1d");
    ASSERT_EQ(days.size(), 30u);
    EXPECT_EQ(days.back(), ny(2024, 6, 12, 9, 30));

    const auto fives = aapl_bar_times("5m");
    ASSERT_FALSE(fives.empty());
    EXPECT_EQ(fives.front(), ny(2024, 6, 12, 9, 30));
    EXPECT_EQ(fives.back(), ny(2024, 6, 12, 10, 25));

    // Both charts came from Finnhub, with the key in its header only.
    const auto asked = fake.requests(FinnhubFake::kCandlePath);
    ASSERT_GE(asked.size(), 2u);
    for (const auto& r : asked) {
        EXPECT_EQ(r.header("X-Finnhub-Token"), fake.token());
        EXPECT_EQ(r.target.find(fake.token()), std::string::npos);
    }
}

} // namespace
} // namespace nuvor_desktop::finnhub_chart_load
