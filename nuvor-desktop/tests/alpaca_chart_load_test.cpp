// A US chart over the Alpaca source through the dispatcher, a loopback Alpaca service and a real
// database: the default registration with Alpaca at the loopback service, switched on with a key
// pair and preferred for US charts, opens daily and five-minute charts with fetch_bars_binary.

#include <algorithm>

#include "../../kx-adapters/tests/yahoo_test_util.hpp"
#include "kx_adapters/alpaca/adapter.hpp"
#include "registered_chart_load.hpp"
#include "testkit/alpaca_fake.hpp"

namespace nuvor_desktop {
namespace alpaca_chart_load {
namespace {

using chart_load_support::bar_times;
using testkit::AlpacaFake;
using yahoo_test::ny;

std::string rfc3339(std::int64_t ms) {
    return kx_adapters::alpaca_us::format_rfc3339_seconds(ms).value();
}

class AlpacaChartLoad : public chart_load_support::RegisteredChartLoad {
protected:
    void SetUp() override {
        // Weekday daily bars up to 2024-06-12 and five-minute bars of its first hour, newest first.
        std::vector<std::string> days;
        for (date::sys_days day = date::year{2024} / 6 / 12; days.size() < 120; day -= date::days{1}) {
            const date::weekday wd{day};
            const date::year_month_day ymd{day};
            if (wd != date::Saturday && wd != date::Sunday)
                days.push_back(AlpacaFake::bar(
                    rfc3339(ny(int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), 0, 0)), 190, 192,
                    189, 191, 5e6));
        }
        fake.set_bars("AAPL", days, "1Day");
        std::vector<std::string> fives;
        for (int m = 55; m >= 0; m -= 5)
            fives.push_back(AlpacaFake::bar(rfc3339(ny(2024, 6, 12, 9, 30) + m * 60'000LL), 190, 190.2, 189.9,
                                            190.1, 100));
        fake.set_bars("AAPL", fives, "5Min");

        kx_adapters::DefaultAdapters records;
        records.alpaca.rest_base = fake.base_url();
        records.alpaca.stream = fake.stream_url();
        start(std::move(records), ny(2024, 6, 12, 10, 31));
    }

    AlpacaFake fake;
};

TEST_F(AlpacaChartLoad, ChosenForUsChartsItOpensDailyAndFiveMinuteCharts) {
    choose_us_source("us-alpaca", fake.key_text());

    const auto days = aapl_bar_times("1d");
    ASSERT_EQ(days.size(), 30u);
    EXPECT_EQ(days.back(), ny(2024, 6, 12, 0, 0));
    EXPECT_TRUE(std::is_sorted(days.begin(), days.end()));

    const auto fives = aapl_bar_times("5m");
    ASSERT_FALSE(fives.empty());
    EXPECT_EQ(fives.front(), ny(2024, 6, 12, 9, 30));
    EXPECT_EQ(fives.back(), ny(2024, 6, 12, 10, 25));

    // Every request carried the pair in its headers and went to Alpaca's bars path.
    const auto sent = fake.requests("/v2/stocks/AAPL/bars");
    ASSERT_FALSE(sent.empty());
    for (const auto& r : sent)
        EXPECT_EQ(r.header("APCA-API-KEY-ID"), fake.key_id());
    EXPECT_EQ(sent.size(), fake.rest().request_count());
}

} // namespace
} // namespace alpaca_chart_load
} // namespace nuvor_desktop
