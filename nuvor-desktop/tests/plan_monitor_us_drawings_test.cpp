// A US plan whose level comes from a drawing stored before a two-for-one split: the worker puts
// the drawing's line where the chart shows it over the adjusted candles, both for a drawing
// stored with its back-adjusted prices and for one stored by a chart that answered a plain
// factor.

#include "plan_monitor_equity_support.hpp"

namespace nuvor_desktop {
namespace {

using namespace plantest;
using kx_model::Bar;

// 2024-03-05 (a Tuesday), the New York session's opening at 14:30 UTC, and the afternoon of the
// next two days.
constexpr std::int64_t kMar5Us = 1'709'649'000'000;
constexpr std::int64_t kMar6Us = kMar5Us + kDay;
constexpr std::int64_t kMar7Us = kMar6Us + kDay;
constexpr std::int64_t kAfternoon = 6 * 3'600'000;

bool weekend(std::int64_t t) {
    const std::int64_t weekday = (t / kDay + 4) % 7; // 0 is a Sunday
    return weekday == 0 || weekday == 6;
}

// Forty daily bars up to 5 March; the split takes effect on the 31st, so the thirty before it
// trade at 200 and the ten from it on at 100.
std::vector<Bar> daily_history() {
    std::vector<Bar> bars;
    for (std::int64_t t = kMar5Us; bars.size() < 40; t -= kDay)
        if (!weekend(t))
            bars.insert(bars.begin(), Bar{t, 0, 0, 0, 0, 1000.0});
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const double price = i < 30 ? 200.0 : 100.0;
        bars[i] = bar(bars[i].time, price, price, 1000.0);
    }
    return bars;
}

TEST(UsPlanDrawings, LinesOfDrawingsStoredBeforeASplitSitOnTheAdjustedCandles) {
    EquityMonitorEnv env("US:NASDAQ:AAPL", kMar6Us + kAfternoon);
    const auto daily = daily_history();
    env.source->set_bars(daily);
    const std::vector<kx_model::CorporateAction> actions{env.split(daily[30].time, 2.0)};
    env.source->set_actions(actions);
    ASSERT_TRUE(env.store->replace_actions("equity-fake@cache", env.symbol, actions, daily.back().time));
    // Drawn on the unadjusted chart before the split was known: the price of its candle, 200,
    // which was then also its back-adjusted price.
    ASSERT_TRUE(env.store->upsert_drawing(
        drawing("before", env.symbol, "HLine",
                fmt::format(R"([{{"utcMs":{},"price":200.0,"hfqPrice":200.0}}])", daily[10].time))));
    // Stored by a chart that answered a plain factor of 1: the unadjusted price of a candle after
    // the split.
    ASSERT_TRUE(env.store->upsert_drawing(drawing(
        "plain", env.symbol, "HLine", fmt::format(R"([{{"utcMs":{},"price":100.0}}])", daily[35].time),
        R"("adjBaseline":1.0,"nativeBasis":{"scale":1.0,"offset":0.0})")));
    // Drawn on the forward-adjusted chart after the split: 100, back-adjusted 200.
    ASSERT_TRUE(env.store->upsert_drawing(
        drawing("after", env.symbol, "HLine",
                fmt::format(R"([{{"utcMs":{},"price":100.0,"hfqPrice":200.0}}])", daily[35].time),
                R"("nativeBasis":{"scale":0.5,"offset":0.0})")));
    // Forward adjustment shows every candle at 100, back adjustment at 200; the unadjusted
    // candles after the split stand at 100.
    struct Case {
        const char* id;
        const char* adjustment;
        const char* ref;
    };
    const Case cases[] = {
        {"qfq-before", "QFQ", "drawing:before:main"}, {"qfq-plain", "QFQ", "drawing:plain:main"},
        {"hfq-plain", "HFQ", "drawing:plain:main"},   {"hfq-after", "HFQ", "drawing:after:main"},
        {"none-after", "NONE", "drawing:after:main"},
    };
    for (const auto& c : cases)
        env.save({.id = c.id, .timeframe = "1d", .adjustment = c.adjustment, .entry_ref = c.ref});
    env.start();
    // Just below the lines, then just above them.
    env.push_closed(bar(kMar6Us, 99.0, 99.0));
    ASSERT_TRUE(eventually([&] {
        for (const auto& c : cases)
            if (env.evaluated_bar(c.id) != kMar6Us)
                return false;
        return true;
    }));
    env.clock->set_utc_ms(kMar7Us + kAfternoon);
    env.push_closed(bar(kMar7Us, 101.0, 101.0));
    for (const auto& c : cases) {
        EXPECT_TRUE(eventually([&] { return env.signal_bar(c.id).has_value(); })) << c.id;
        EXPECT_EQ(env.signal_bar(c.id), kMar7Us) << c.id;
    }
}

} // namespace
} // namespace nuvor_desktop
