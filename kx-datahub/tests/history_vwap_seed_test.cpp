// The VWAP day seed against scripted fake adapters on a hub over a real database file: which
// charts get a seed, the pages it asks for, the session filter and the adjustment factors.

#include "history_test_support.hpp"
#include "kx_datahub/history/vwap_seed.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace histtest;
using kx_datahub::RequestPriority;
using kx_datahub::history::SeedBarFilter;
using kx_datahub::history::vwap_seed;
using kx_model::AdjustmentMode;

constexpr std::int64_t k5m = 5 * kMin;

// The seed sums over `bars`, scaled by the factors.
std::pair<double, double> sums(const std::vector<Bar>& bars, double price_factor = 1.0,
                               double volume_factor = 1.0) {
    double pv = 0.0;
    double v = 0.0;
    for (const Bar& b : bars) {
        const double vol = volume_factor * b.volume;
        pv += price_factor * ((b.high + b.low + b.close) / 3.0) * vol;
        v += vol;
    }
    return {pv, v};
}

std::vector<Bar> between(const std::vector<Bar>& bars, std::int64_t from, std::int64_t to) {
    std::vector<Bar> out;
    for (const Bar& b : bars)
        if (b.time >= from && b.time < to)
            out.push_back(b);
    return out;
}

} // namespace

// A US 5-minute chart from 10:30: the day's bars from midnight, less what the filter drops.
TEST(VwapSeed, UsChartFromMidMorningSumsTheFilteredDay) {
    HistoryEnv h{ny(2024, 3, 6, 12, 0)};
    // Bars around the clock from the day before, with volumes that differ bar to bar.
    std::vector<Bar> bars = run_of(ny(2024, 3, 5, 4, 0), 12 * 31, k5m);
    for (std::size_t i = 0; i < bars.size(); ++i)
        bars[i].volume = 10.0 + static_cast<double>(i % 7);
    h.us->set_bars(bars);
    const std::int64_t first = ny(2024, 3, 6, 10, 30);
    const Bar first_bar =
        *std::find_if(bars.begin(), bars.end(), [&](const Bar& b) { return b.time == first; });
    const std::int64_t open = ny(2024, 3, 6, 9, 30);
    const SeedBarFilter regular = [open](std::vector<Bar>& page) {
        std::erase_if(page, [open](const Bar& b) { return b.time < open; });
    };
    struct Case {
        const char* name;
        SeedBarFilter filter;
        std::int64_t from;
    };
    for (const Case& c :
         {Case{"every bar", {}, ny(2024, 3, 6, 0, 0)}, Case{"regular hours", regular, open}}) {
        SCOPED_TRACE(c.name);
        const auto seed = h.run(
            vwap_seed(h.hub, h.aapl, Timeframe::M5, first_bar, first_bar, AdjustmentMode::None, c.filter));
        ASSERT_TRUE(seed);
        EXPECT_EQ(seed->time, first);
        const auto [pv, v] = sums(between(bars, c.from, first));
        EXPECT_DOUBLE_EQ(seed->price_volume, pv);
        EXPECT_DOUBLE_EQ(seed->volume, v);
    }
    // Equity pages are 1000 bars, read in the background.
    const auto requests = h.us->history_requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().first.limit, 1000u);
    EXPECT_EQ(requests.front().second, RequestPriority::Background);
}

TEST(VwapSeed, ChartsThatGetNoSeed) {
    HistoryEnv h{ny(2024, 3, 6, 12, 0)};
    h.us->set_bars(run_of(ny(2024, 3, 5, 0, 0), 2000, k5m));
    h.cn->set_bars(run_of(sh(2024, 3, 5, 0, 0), 2000, k5m));
    struct Case {
        const char* name;
        kx_model::SymbolId symbol;
        Timeframe tf;
        std::int64_t first;
    };
    const Case cases[] = {
        {"US chart from New York midnight", h.aapl, Timeframe::M5, ny(2024, 3, 6, 0, 0)},
        {"CN chart from Shanghai midnight", h.moutai, Timeframe::M5, sh(2024, 3, 6, 0, 0)},
        {"crypto chart from UTC midnight", h.btc, Timeframe::M1, 1709683200000},
        {"daily chart", h.aapl, Timeframe::D1, ny(2024, 3, 6, 9, 30)},
        {"weekly chart", h.aapl, Timeframe::W1, ny(2024, 3, 6, 9, 30)},
        {"custom two-day chart", h.aapl, Timeframe::custom(2, kx_model::CustomTimeframeUnit::Day),
         ny(2024, 3, 6, 9, 30)},
    };
    for (const Case& c : cases) {
        const Bar first = bar_at(c.first);
        EXPECT_FALSE(h.run(vwap_seed(h.hub, c.symbol, c.tf, first, first, AdjustmentMode::None, {})))
            << c.name;
    }
    EXPECT_EQ(h.us->history_count() + h.cn->history_count() + h.crypto->history_count(), 0);
}

// A crypto chart asks for the bars between UTC midnight and its first bar, no more.
TEST(VwapSeed, CryptoChartAsksForThePartOfTheDayItNeeds) {
    const std::int64_t midnight = 1709683200000; // 2024-03-06 00:00 UTC
    HistoryEnv h{midnight + 12 * 3'600'000};
    const std::vector<Bar> bars = run_of(midnight - 60 * kMin, 200, kMin);
    h.crypto->set_bars(bars);
    const Bar first = bars[90]; // 00:30
    const auto seed = h.run(vwap_seed(h.hub, h.btc, Timeframe::M1, first, first, AdjustmentMode::None, {}));
    ASSERT_TRUE(seed);
    const auto requests = h.crypto->history_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].first.limit, 30u);
    const auto [pv, v] = sums(between(bars, midnight, first.time));
    EXPECT_DOUBLE_EQ(seed->price_volume, pv);
    EXPECT_DOUBLE_EQ(seed->volume, v);
}

// Without older bars back to the day's start the seed exists with a NaN price-volume sum, and
// the page loop ends rather than asking again.
TEST(VwapSeed, MissingOlderBarsGiveANaNSum) {
    const std::int64_t midnight = 1709683200000;
    HistoryEnv h{midnight + 12 * 3'600'000};
    const std::vector<Bar> bars = run_of(midnight + 10 * kMin, 60, kMin); // nothing before 00:10
    h.crypto->set_bars(bars);
    const Bar first = bars[20];
    const auto seed = h.run(vwap_seed(h.hub, h.btc, Timeframe::M1, first, first, AdjustmentMode::None, {}));
    ASSERT_TRUE(seed);
    EXPECT_TRUE(std::isnan(seed->price_volume));
    EXPECT_DOUBLE_EQ(seed->volume, sums(between(bars, midnight, first.time)).second);
    EXPECT_LE(h.crypto->history_count(), 2);

    HistoryEnv empty{midnight + 12 * 3'600'000};
    const auto none =
        empty.run(vwap_seed(empty.hub, empty.btc, Timeframe::M1, first, first, AdjustmentMode::None, {}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(std::isnan(none->price_volume));
    EXPECT_EQ(none->volume, 0.0);
}

// A forward-adjusted chart scales the raw older bars by its first bar's adjusted-to-raw ratios.
TEST(VwapSeed, AdjustedChartScalesTheRawBars) {
    const std::int64_t midnight = 1709683200000;
    HistoryEnv h{midnight + 12 * 3'600'000};
    const std::vector<Bar> bars = run_of(midnight - 10 * kMin, 100, kMin);
    h.crypto->set_bars(bars);
    const Bar raw = bars[50];
    Bar adjusted = raw;
    adjusted.close = raw.close * 0.5;
    adjusted.volume = raw.volume * 2.0;
    const auto seed = h.run(vwap_seed(h.hub, h.btc, Timeframe::M1, adjusted, raw, AdjustmentMode::Qfq, {}));
    ASSERT_TRUE(seed);
    const auto [pv, v] = sums(between(bars, midnight, raw.time), 0.5, 2.0);
    EXPECT_DOUBLE_EQ(seed->price_volume, pv);
    EXPECT_DOUBLE_EQ(seed->volume, v);
}
