#include "kx_math/indicators/builtins.hpp"
#include "kx_math/indicators/registry.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "indicators_test_bars.hpp"

namespace indicators_builtins_test {

using namespace kx_math;
using kx_model::Bar;
using kx_model::Market;
using kx_test::bar;
using kx_test::flat;
using kx_test::kNaN;

namespace {

constexpr std::int64_t kHour = 3600000;
constexpr std::int64_t kDay = 24 * kHour;

std::unique_ptr<StreamingIndicator> make(const IndicatorSpec& s, Market m = Market::Crypto,
                                         std::optional<VwapSeed> seed = std::nullopt) {
    auto r = IndicatorRegistry::with_context(s, m, seed);
    EXPECT_TRUE(r) << s.spec_hash();
    return std::move(*r);
}

// Output `slot` of every point.
std::vector<double> column(const std::vector<IndicatorPoint>& pts, std::size_t slot = 0) {
    std::vector<double> out;
    for (const auto& p : pts) {
        out.push_back(p.values[slot]);
    }
    return out;
}

std::vector<Bar> closes(std::initializer_list<double> xs) {
    std::vector<Bar> out;
    std::int64_t t = 0;
    for (double x : xs) {
        out.push_back(flat(t, x));
        t += 60000;
    }
    return out;
}

void expect_series(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << "index " << i << " got " << got[i];
        } else {
            EXPECT_DOUBLE_EQ(got[i], want[i]) << "index " << i;
        }
    }
}

// Every kind this build computes, with a spread of parameters and contexts.
std::vector<std::pair<IndicatorSpec, Market>> all_specs() {
    return {
        {spec::Sma{1, PriceSource::Close}, Market::Crypto},
        {spec::Sma{7, PriceSource::Hlc3}, Market::Crypto},
        {spec::Ema{1, PriceSource::Close}, Market::Crypto},
        {spec::Ema{9, PriceSource::Ohlc4}, Market::Crypto},
        {spec::Wma{6, PriceSource::Hl2}, Market::Crypto},
        {spec::Boll{10, 2.0, PriceSource::Close}, Market::Crypto},
        {spec::Boll{1, 1.0, PriceSource::Low}, Market::Crypto},
        {spec::EmaRibbon{2, 5, 3, 8, PriceSource::Open}, Market::Crypto},
        {spec::Vwap{}, Market::Us},
        {spec::Vwap{}, Market::Cn},
        {spec::Vwap{}, Market::Crypto},
        {spec::Atr{1}, Market::Crypto},
        {spec::Atr{14}, Market::Crypto},
        {spec::Supertrend{7, 2.5}, Market::Crypto},
        {spec::Supertrend{3, 0.0}, Market::Crypto},
        {spec::Donchian{5}, Market::Crypto},
        {spec::SessionHl{}, Market::Us},
        {spec::SessionHl{}, Market::Cn},
        {spec::SessionHl{}, Market::Crypto},
        {spec::Macd{12, 26, 9, PriceSource::Close}, Market::Crypto},
        {spec::Macd{5, 3, 1, PriceSource::Hl2}, Market::Crypto},
        {spec::Macd{1, 1, 1, PriceSource::Open}, Market::Crypto},
        {spec::Rsi{14, PriceSource::Close}, Market::Crypto},
        {spec::Rsi{1, PriceSource::Ohlc4}, Market::Crypto},
        {spec::Obv{}, Market::Crypto},
        {spec::Vol{1}, Market::Crypto},
        {spec::Vol{20}, Market::Crypto},
        {spec::Kdj{9, 3, 3}, Market::Crypto},
        {spec::Kdj{1, 1, 1}, Market::Crypto},
        {spec::Kdj{5, 2, 4}, Market::Crypto},
        {spec::Adx{14}, Market::Crypto},
        {spec::Adx{1}, Market::Crypto},
        {spec::Adx{3}, Market::Crypto},
        {spec::Fvg{0.0, FvgMitigationMode::Fill, false, true, 12}, Market::Crypto},
        {spec::Fvg{0.05, FvgMitigationMode::Close, false, true, 12}, Market::Crypto},
        {spec::Fvg{0.0, FvgMitigationMode::Touch, false, true, 12}, Market::Crypto},
        {spec::Smc{2, true, true, SmcObMitigationMode::Wick, 6, true}, Market::Crypto},
        {spec::Smc{5, true, true, SmcObMitigationMode::Wick, 6, true}, Market::Crypto},
        // Relative strength over an empty benchmark: NaN throughout (the benchmarked cases
        // are in the relative-strength tests).
        {spec::Rs{default_rs_benchmark(), 3, PriceSource::Close}, Market::Us},
    };
}

} // namespace

TEST(IndicatorBuiltins, MovingAverageExamples) {
    expect_series(column(make(spec::Sma{1, PriceSource::Close})->init(closes({4, 5, 6}))), {4, 5, 6});
    expect_series(column(make(spec::Sma{3, PriceSource::Close})->init(closes({1, 2, kNaN, 3}))),
                  {kNaN, kNaN, kNaN, 2});
    expect_series(column(make(spec::Ema{3, PriceSource::Close})->init(closes({1, 2, 3, 4}))),
                  {kNaN, kNaN, 2, 3});
    expect_series(column(make(spec::Wma{3, PriceSource::Close})->init(closes({1, 2, 3}))),
                  {kNaN, kNaN, 14.0 / 6.0});
    expect_series(column(make(spec::Wma{3, PriceSource::Close})->init(closes({1, 2, 3, 4}))),
                  {kNaN, kNaN, 14.0 / 6.0, 20.0 / 6.0});
    // An SMA built from period 0 reports and computes period 1.
    auto sma0 = make(spec::Sma{0, PriceSource::Close});
    EXPECT_EQ(sma0->spec_hash(), "sma_1_close");
    EXPECT_EQ(sma0->output_count(), 1u);
    EXPECT_EQ(sma0->output_key_at(0), "value");
}

TEST(IndicatorBuiltins, PriceSources) {
    const Bar b = bar(0, 1.0, 4.0, 0.5, 2.0);
    EXPECT_EQ(source_price(PriceSource::Hl2, b), 2.25);
    EXPECT_EQ(source_price(PriceSource::Hlc3, b), (4.0 + 0.5 + 2.0) / 3.0);
    EXPECT_EQ(source_price(PriceSource::Ohlc4, b), 1.875);
    EXPECT_TRUE(std::isnan(source_price(PriceSource::Ohlc4, bar(0, kNaN, 4, 0.5, 2))));
}

TEST(IndicatorBuiltins, EveryPathReadsTheSpecSource) {
    const std::vector<Bar> bars = {bar(0, 1.0, 4.0, 0.5, 2.0), bar(60000, 3.0, 8.0, 2.0, 5.0)};
    for (const PriceSource source :
         {PriceSource::Close, PriceSource::Open, PriceSource::High, PriceSource::Low, PriceSource::Hl2,
          PriceSource::Hlc3, PriceSource::Ohlc4}) {
        SCOPED_TRACE(std::string(as_str(source)));
        const double first = source_price(source, bars[0]);
        const double second = source_price(source, bars[1]);
        // SMA 1 and EMA 1 repeat the price; a 2-bar SMA averages the two.
        for (const IndicatorSpec& s :
             std::vector<IndicatorSpec>{spec::Sma{1, source}, spec::Ema{1, source}, spec::Wma{1, source},
                                        spec::Boll{1, 2.0, source}, spec::EmaRibbon{1, 1, 1, 1, source}}) {
            auto ind = make(s);
            EXPECT_EQ(ind->update_live(bars[1]).values[0], second) << s.spec_hash();
            EXPECT_EQ(ind->commit_bar(bars[0]).values[0], first) << s.spec_hash();
            std::vector<double> col(2);
            const std::vector<std::span<double>> views(ind->output_count(), col);
            ind->init_columns(bars, views);
            EXPECT_EQ(col[1], second) << s.spec_hash();
        }
        auto sma2 = make(spec::Sma{2, source});
        EXPECT_EQ(column(sma2->init(bars))[1], (second + first) / 2.0);
    }
}

TEST(IndicatorBuiltins, BollingerBands) {
    auto constant = make(spec::Boll{4, 2.0, PriceSource::Close})->init(closes({5, 5, 5, 5, 5}));
    for (std::size_t slot = 0; slot < 3; ++slot) {
        expect_series(column(constant, slot), {kNaN, kNaN, kNaN, 5, 5});
    }
    auto two = make(spec::Boll{2, 1.0, PriceSource::Close})->init(closes({1, 3}));
    EXPECT_EQ(two[1].values[0], 3.0);
    EXPECT_EQ(two[1].values[1], 2.0);
    EXPECT_EQ(two[1].values[2], 1.0);
    auto zero = make(spec::Boll{2, 0.0, PriceSource::Close})->init(closes({1, 3}));
    EXPECT_EQ(zero[1].values[0], 2.0);
    EXPECT_EQ(zero[1].values[2], 2.0);
    // The multiplier is normalised at construction.
    EXPECT_EQ(make(spec::Boll{20, kNaN, PriceSource::Close})->spec_hash(), "boll_20_2_close");
    EXPECT_EQ(make(spec::Boll{20, 35.0, PriceSource::Close})->spec_hash(), "boll_20_20_close");
    EXPECT_EQ(make(spec::Boll{20, -1.0, PriceSource::Close})->spec_hash(), "boll_20_0_close");
}

TEST(IndicatorBuiltins, AtrAndSupertrend) {
    auto atr = make(spec::Atr{1})
                   ->init(std::vector<Bar>{bar(0, 5, 6, 4, 5), bar(1, 5, 9, 8, 8.5), bar(2, 8, 8.5, 3, 4)});
    expect_series(column(atr), {2.0, 4.0, 5.5});

    // Period 3: first value at the third bar with finite high, low and close.
    auto atr3 = make(spec::Atr{3})
                    ->init(std::vector<Bar>{bar(0, 5, 6, 4, 5), bar(1, 5, kNaN, 4, 5), bar(2, 5, 7, 5, 6),
                                            bar(3, 6, 6.5, 5.5, 6), bar(4, 6, 9, 6, 8)});
    // TR: 2, (skipped), 2, 1, 3; seed (2+2+1)/3, then (2*seed + 3)/3.
    expect_series(column(atr3), {kNaN, kNaN, kNaN, 5.0 / 3.0, (2.0 * 5.0 / 3.0 + 3.0) / 3.0});

    // SuperTrend: nothing until the ATR has a value; the first trend is up iff close >= mid.
    auto st = make(spec::Supertrend{2, 1.0})
                  ->init(std::vector<Bar>{bar(0, 10, 12, 8, 11), bar(1, 11, 12, 10, 10.5)});
    EXPECT_TRUE(std::isnan(st[0].values[0]));
    // ATR = (4 + 2) / 2 = 3; mid 11; close 10.5 < 11 -> down, value = upper = 14.
    EXPECT_EQ(st[1].values[0], 14.0);
    EXPECT_TRUE(std::isnan(st[1].values[1]));
    EXPECT_EQ(st[1].values[2], 14.0);
    auto st_up =
        make(spec::Supertrend{2, 1.0})->init(std::vector<Bar>{bar(0, 10, 12, 8, 11), bar(1, 11, 12, 10, 11)});
    EXPECT_EQ(st_up[1].values[1], 8.0);
    EXPECT_TRUE(std::isnan(st_up[1].values[2]));
    EXPECT_EQ(make(spec::Supertrend{10, -1.0})->spec_hash(), "supertrend_10_3");
    EXPECT_EQ(make(spec::Supertrend{10, kNaN})->spec_hash(), "supertrend_10_3");
    EXPECT_EQ(make(spec::Supertrend{10, 0.0})->spec_hash(), "supertrend_10_0");
}

TEST(IndicatorBuiltins, DonchianChannels) {
    auto d = make(spec::Donchian{2})
                 ->init(std::vector<Bar>{bar(0, 5, 6, 4, 5), bar(1, 5, 7, 5, 6), bar(2, 5, kNaN, 1, 5),
                                         bar(3, 5, 6.5, 4.5, 5)});
    expect_series(column(d, 0), {kNaN, 7, kNaN, 7});
    expect_series(column(d, 2), {kNaN, 4, kNaN, 4.5});
    expect_series(column(d, 1), {kNaN, 5.5, kNaN, 5.75});
}

TEST(IndicatorBuiltins, VwapDaysFollowTheMarketZone) {
    // 2024-01-15 04:59 UTC is 23:59 in New York; 05:00 UTC is midnight.
    const std::int64_t t0 = 1705294740000;
    const std::vector<Bar> bars = {bar(t0, 10, 10, 10, 10, 2), bar(t0 + 60000, 20, 20, 20, 20, 2)};
    auto us = make(spec::Vwap{}, Market::Us)->init(bars);
    EXPECT_EQ(us[1].values[0], 20.0);
    auto crypto = make(spec::Vwap{}, Market::Crypto)->init(bars);
    EXPECT_EQ(crypto[1].values[0], 15.0);

    // A zero-volume first bar of a day gives NaN and restarts the sums.
    auto z = make(spec::Vwap{})
                 ->init(std::vector<Bar>{bar(0, 10, 10, 10, 10, 5), bar(kDay, 30, 30, 30, 30, 0),
                                         bar(kDay + kHour, 12, 12, 12, 12, 1)});
    expect_series(column(z), {10, kNaN, 12});

    // CN days start at 16:00 UTC of the previous calendar day.
    const std::int64_t cn_midnight = 1705334400000; // 2024-01-15 16:00 UTC
    auto cn = make(spec::Vwap{}, Market::Cn)
                  ->init(std::vector<Bar>{bar(cn_midnight - 60000, 10, 10, 10, 10, 1),
                                          bar(cn_midnight, 20, 20, 20, 20, 1)});
    EXPECT_EQ(cn[1].values[0], 20.0);

    // A seed for the first bar's day continues its sums; one for an earlier day is ignored.
    const VwapSeed seed{t0 + 2 * kHour, 100.0, 10.0};
    auto seeded =
        make(spec::Vwap{}, Market::Us, seed)->init(std::vector<Bar>{bar(t0 + 3 * kHour, 20, 20, 20, 20, 10)});
    EXPECT_EQ(seeded[0].values[0], 15.0);
    auto stale = make(spec::Vwap{}, Market::Us, seed)
                     ->init(std::vector<Bar>{bar(t0 + 3 * kHour + kDay, 20, 20, 20, 20, 10)});
    EXPECT_EQ(stale[0].values[0], 20.0);
}

TEST(IndicatorBuiltins, DailyResetZones) {
    const auto cn = DailyResetZone::for_market(Market::Cn);
    const auto us = DailyResetZone::for_market(Market::Us);
    const auto utc = DailyResetZone::for_market(Market::Crypto);
    ASSERT_FALSE(cn.is_utc());
    ASSERT_FALSE(us.is_utc());
    const std::int64_t cn_midnight = 1705334400000; // 2024-01-16 00:00 Shanghai
    EXPECT_EQ(cn.day_key(cn_midnight), cn.day_key(cn_midnight - 1) + 1);
    EXPECT_EQ(cn.day_key(cn_midnight), utc.day_key(cn_midnight) + 1);
    EXPECT_EQ(utc.day_key(-1), -1);
    // New York midnight is 05:00 UTC in winter and 04:00 UTC in summer.
    const std::int64_t winter = 1705294800000; // 2024-01-15 05:00 UTC
    const std::int64_t summer = 1720929600000; // 2024-07-14 04:00 UTC
    EXPECT_EQ(us.day_key(winter), us.day_key(winter - 1) + 1);
    EXPECT_EQ(us.day_key(summer), us.day_key(summer - 1) + 1);
    EXPECT_EQ(us.day_key(summer), utc.day_key(summer));
    // Far from the present the key still comes out.
    (void)us.day_key(INT64_MAX);
    (void)us.day_key(INT64_MIN);
}

TEST(IndicatorBuiltins, SessionHighLowUsesTheLastTradedDay) {
    const std::vector<Bar> bars = {
        bar(0, 10, 12, 9, 11),                     // day 0
        bar(kHour, 11, 15, 10, 14),                // day 0
        bar(3 * kDay, 20, 21, 19, 20),             // day 3 (after a gap)
        bar(3 * kDay + kHour, kNaN, 30, 1, 25),    // ignored: open is NaN
        bar(3 * kDay + 2 * kHour, 22, 23, 18, 22), // day 3
    };
    auto pts = make(spec::SessionHl{})->init(bars);
    expect_series(column(pts, 0), {kNaN, kNaN, 15, kNaN, 15});
    expect_series(column(pts, 1), {kNaN, kNaN, 9, kNaN, 9});
    expect_series(column(pts, 2), {10, 10, 20, kNaN, 20});
}

TEST(IndicatorBuiltins, LiveUpdatesMatchCommitsBitForBit) {
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        // Quarter-hour bars across a New York DST switch (2024-03-10) and Shanghai midnights.
        const auto bars = kx_test::random_bars(seed, 600, 1709856000000, 15 * 60000);
        for (const auto& [s, market] : all_specs()) {
            auto ind =
                make(s, market,
                     seed % 2 ? std::optional<VwapSeed>(VwapSeed{1709856000000, 5e4, 500}) : std::nullopt);
            auto replay =
                make(s, market,
                     seed % 2 ? std::optional<VwapSeed>(VwapSeed{1709856000000, 5e4, 500}) : std::nullopt);
            const auto expected = replay->init(bars);
            std::mt19937_64 rng(seed);
            for (std::size_t i = 0; i < bars.size(); ++i) {
                // Forming versions of the bar first; they must leave no trace.
                Bar forming = bars[i];
                forming.close = std::isfinite(forming.close) ? forming.close * 1.01 : 1.0;
                forming.volume = 7.0;
                (void)ind->update_live(forming);
                const IndicatorPoint live = ind->update_live(bars[i]);
                const IndicatorPoint again = ind->update_live(bars[i]);
                auto copy = ind->checkpoint();
                const IndicatorPoint committed = ind->commit_bar(bars[i]);
                ASSERT_TRUE(kx_test::same_bits(live, committed)) << s.spec_hash() << " bar " << i;
                ASSERT_TRUE(kx_test::same_bits(live, again)) << s.spec_hash() << " bar " << i;
                ASSERT_TRUE(kx_test::same_bits(committed, expected[i])) << s.spec_hash() << " bar " << i;
                // Committing to the original leaves the copy where it was.
                ASSERT_TRUE(kx_test::same_bits(copy->update_live(bars[i]), live)) << s.spec_hash();
                ASSERT_EQ(committed.count, ind->output_count());
                for (std::size_t k = committed.count; k < kIndicatorPointSlots; ++k) {
                    ASSERT_TRUE(std::isnan(committed.values[k]));
                }
            }
            // init twice, and init on a checkpoint, give the same points.
            const auto again = ind->init(bars);
            const auto on_copy = ind->checkpoint()->init(bars);
            for (std::size_t i = 0; i < bars.size(); ++i) {
                ASSERT_TRUE(kx_test::same_bits(again[i], expected[i])) << s.spec_hash();
                ASSERT_TRUE(kx_test::same_bits(on_copy[i], expected[i])) << s.spec_hash();
            }
            // The interface's default init gives the same points as the built-in's own loop.
            ind->reset();
            for (std::size_t i = 0; i < bars.size(); ++i) {
                ASSERT_TRUE(kx_test::same_bits(ind->commit_bar(bars[i]), expected[i])) << s.spec_hash();
            }
        }
    }
}

TEST(IndicatorBuiltins, OutputKeys) {
    const std::vector<std::pair<IndicatorSpec, std::vector<std::string_view>>> cases = {
        {spec::Sma{}, {"value"}},
        {spec::Ema{}, {"value"}},
        {spec::Wma{}, {"value"}},
        {spec::Vwap{}, {"value"}},
        {spec::Atr{}, {"value"}},
        {spec::Boll{}, {"upper", "middle", "lower"}},
        {spec::Donchian{}, {"upper", "middle", "lower"}},
        {spec::EmaRibbon{}, {"e1", "e2", "e3", "e4"}},
        {spec::Supertrend{}, {"value", "up", "down"}},
        {spec::SessionHl{}, {"pdh", "pdl", "dopen"}},
        {spec::Macd{}, {"dif", "dea", "hist"}},
        {spec::Rsi{}, {"value"}},
        {spec::Obv{}, {"value"}},
        {spec::Vol{}, {"volume", "ma"}},
        {spec::Kdj{}, {"k", "d", "j"}},
        {spec::Adx{}, {"adx", "plus_di", "minus_di"}},
    };
    for (const auto& [s, keys] : cases) {
        auto ind = make(s);
        ASSERT_EQ(ind->output_count(), keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(ind->output_key_at(i), keys[i]);
        }
        EXPECT_EQ(ind->spec(), s);
    }
}

TEST(IndicatorBuiltins, ColumnInitMatchesStepByStepBitForBit) {
    // Long periods keep windows filling for hundreds of bars; period 1 has no window at all.
    auto specs = all_specs();
    specs.push_back({spec::Sma{250, PriceSource::Ohlc4}, Market::Crypto});
    specs.push_back({spec::Wma{97, PriceSource::Close}, Market::Crypto});
    specs.push_back({spec::Wma{1, PriceSource::Low}, Market::Crypto});
    specs.push_back({spec::Boll{2000, 3.0, PriceSource::Hlc3}, Market::Crypto});
    specs.push_back({spec::Boll{33, 2.0, PriceSource::High}, Market::Crypto});
    specs.push_back({spec::Donchian{1}, Market::Crypto});
    specs.push_back({spec::Donchian{64}, Market::Crypto});
    specs.push_back({spec::Ema{2000, PriceSource::Open}, Market::Crypto});
    specs.push_back({spec::Macd{200, 400, 150, PriceSource::Hlc3}, Market::Crypto});
    specs.push_back({spec::Rsi{300, PriceSource::Low}, Market::Crypto});
    specs.push_back({spec::Vol{250}, Market::Crypto});
    specs.push_back({spec::Kdj{97, 5, 2}, Market::Crypto});
    specs.push_back({spec::Adx{150}, Market::Crypto});
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        // Half-hour bars across New York's DST switch (2024-03-10) and Shanghai midnights.
        const auto bars = kx_test::random_bars(seed, seed == 4 ? 2600 : 700, 1709856000000, 30 * 60000);
        const std::optional<VwapSeed> vwap_seed =
            seed % 2 ? std::optional<VwapSeed>(VwapSeed{1709856000000, 5e4, 500}) : std::nullopt;
        for (const auto& [s, market] : specs) {
            auto stepped = make(s, market, vwap_seed);
            auto bulk = make(s, market, vwap_seed);
            const std::size_t outputs = bulk->output_count();
            // Warm the bulk indicator with other bars: init_columns must start from a reset.
            (void)bulk->init(std::span<const Bar>(bars).last(bars.size() / 3));
            std::vector<std::vector<double>> columns(outputs, std::vector<double>(bars.size(), 123.0));
            std::vector<std::span<double>> views(columns.begin(), columns.end());
            bulk->init_columns(bars, views);
            for (std::size_t i = 0; i < bars.size(); ++i) {
                const IndicatorPoint p = stepped->commit_bar(bars[i]);
                for (std::size_t k = 0; k < outputs; ++k) {
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(columns[k][i]),
                              std::bit_cast<std::uint64_t>(p.values[k]))
                        << s.spec_hash() << " output " << k << " bar " << i;
                }
            }
            // Both end in the same state: the next live and committed values agree.
            for (const Bar& next : std::vector<Bar>{bars[5], bars[bars.size() / 2], bars.back()}) {
                Bar b = next;
                b.time = bars.back().time + 60000;
                ASSERT_TRUE(kx_test::same_bits(bulk->update_live(b), stepped->update_live(b)))
                    << s.spec_hash();
                ASSERT_TRUE(kx_test::same_bits(bulk->commit_bar(b), stepped->commit_bar(b))) << s.spec_hash();
            }
        }
    }
}

TEST(IndicatorBuiltins, ColumnInitAcrossWindowFlips) {
    // A windowed kind's window rebuilds its older stack after every `period` finite values,
    // the place where a faster column loop is most likely to reorder a sum or drop state.
    // The series end one value before, at and one after such a flip, and NaN runs straddle
    // flips or outlast whole windows, so that the finite values and the bars holding them
    // fall out of step; a second column run reuses the window the first one left.
    struct Layout {
        const char* name;
        bool (*missing)(std::size_t i, std::size_t p);
    };
    const std::vector<Layout> layouts = {
        {"dense", [](std::size_t, std::size_t) { return false; }},
        {"around each flip", [](std::size_t i, std::size_t p) { return i % (p + 2) >= p; }},
        {"longer than a window",
         [](std::size_t i, std::size_t p) { return i >= p / 2 && i < p / 2 + 2 * p + 1; }},
        {"every other bar", [](std::size_t i, std::size_t) { return i % 2 == 1; }},
        {"leading run", [](std::size_t i, std::size_t p) { return i < p + 1; }},
    };
    for (const std::size_t p : {1, 2, 3, 4, 20}) {
        const std::vector<IndicatorSpec> kinds = {spec::Sma{p, PriceSource::Close},
                                                  spec::Wma{p, PriceSource::Close},
                                                  spec::Boll{p, 2.0, PriceSource::Close}, spec::Donchian{p}};
        for (const Layout& layout : layouts) {
            for (const std::size_t n :
                 {std::size_t{0}, std::size_t{1}, p - 1, p, p + 1, 2 * p - 1, 2 * p, 2 * p + 1, 7 * p + 3}) {
                // Prices whose sums round differently in another order; the bars after `n`
                // continue the series one commit at a time.
                std::vector<Bar> bars;
                for (std::size_t i = 0; i < n + 3 * p + 2; ++i) {
                    const double x = 100.0 + 0.1 * static_cast<double>(i) + 1e-3 * static_cast<double>(i % 7);
                    bars.push_back(
                        flat(static_cast<std::int64_t>(i) * 60000, layout.missing(i, p) ? kNaN : x));
                }
                const std::span<const Bar> head = std::span<const Bar>(bars).first(n);
                for (const IndicatorSpec& s : kinds) {
                    SCOPED_TRACE(s.spec_hash() + " " + layout.name + " n=" + std::to_string(n));
                    auto stepped = make(s);
                    auto bulk = make(s);
                    // Twice, so that the second run starts from a window the first one left.
                    std::vector<std::vector<double>> warm(bulk->output_count(),
                                                          std::vector<double>(bars.size()));
                    bulk->init_columns(bars, std::vector<std::span<double>>(warm.begin(), warm.end()));
                    std::vector<std::vector<double>> columns(bulk->output_count(), std::vector<double>(n));
                    bulk->init_columns(head, std::vector<std::span<double>>(columns.begin(), columns.end()));
                    for (std::size_t i = 0; i < bars.size(); ++i) {
                        const IndicatorPoint want = stepped->commit_bar(bars[i]);
                        if (i < n) {
                            for (std::size_t k = 0; k < columns.size(); ++k) {
                                ASSERT_EQ(std::bit_cast<std::uint64_t>(columns[k][i]),
                                          std::bit_cast<std::uint64_t>(want.values[k]))
                                    << "output " << k << " bar " << i;
                            }
                        } else {
                            ASSERT_TRUE(kx_test::same_bits(bulk->update_live(bars[i]), want)) << "bar " << i;
                            ASSERT_TRUE(kx_test::same_bits(bulk->commit_bar(bars[i]), want)) << "bar " << i;
                        }
                    }
                }
            }
        }
    }
}

TEST(IndicatorBuiltins, ColumnInitOverLongFiniteRuns) {
    // Long runs of finite prices, which the column loop may take several windows at a time:
    // prices of both signs whose sums round differently in another order, runs of zeros and
    // of tiny values (where a weighted sum is zero or too small to divide by multiplying),
    // and a missing price after many whole windows, before the run resumes.
    struct Layout {
        const char* name;
        double (*price)(std::size_t i, std::size_t p);
    };
    const std::vector<Layout> layouts = {
        {"walk",
         [](std::size_t i, std::size_t) {
             return 100.0 + 0.37 * std::sin(static_cast<double>(i)) + 1e-3 * static_cast<double>(i % 7);
         }},
        {"signs", [](std::size_t i, std::size_t) { return (i % 3 == 0 ? -1.0 : 1.0) * (0.5 + 1e-4 * i); }},
        {"zeros and tiny",
         [](std::size_t i, std::size_t p) {
             const std::size_t run = i / (2 * p) % 3;
             return run == 0 ? 0.0 : run == 1 ? 1e-300 * static_cast<double>(i % 5) : 1.0 + 0.1 * i;
         }},
        {"a gap after whole windows",
         [](std::size_t i, std::size_t p) {
             return i == 9 * p + 3 ? kNaN : 50.0 + 0.01 * static_cast<double>(i % 11);
         }},
    };
    for (const std::size_t p : {2, 3, 5, 20}) {
        for (const Layout& layout : layouts) {
            for (const std::size_t n : {4 * p, 5 * p, 9 * p, 17 * p + 1, 40 * p + 7}) {
                SCOPED_TRACE(std::string(layout.name) + " p=" + std::to_string(p) +
                             " n=" + std::to_string(n));
                std::vector<Bar> bars;
                for (std::size_t i = 0; i < n + 2 * p; ++i) {
                    bars.push_back(flat(static_cast<std::int64_t>(i) * 60000, layout.price(i, p)));
                }
                for (const IndicatorSpec& s : std::vector<IndicatorSpec>{
                         spec::Sma{p, PriceSource::Close}, spec::Wma{p, PriceSource::Close},
                         spec::Boll{p, 2.0, PriceSource::Close}}) {
                    SCOPED_TRACE(s.spec_hash());
                    // Every bar committed one at a time, against the columns of the first n and
                    // then the same indicator going on from where the columns left it.
                    auto bulk = make(s);
                    ASSERT_EQ(kx_test::columns_then_commits(*bulk, bars, n, make(s)->init(bars)), "");
                }
            }
        }
    }
}

TEST(IndicatorBuiltins, DefaultColumnInitFollowsCommits) {
    // The interface's own column loop, as an indicator without a bulk path runs it.
    class Echo final : public StreamingIndicator {
    public:
        std::unique_ptr<StreamingIndicator> checkpoint() const override {
            return std::make_unique<Echo>(*this);
        }
        const IndicatorSpec& spec() const override { return spec_; }
        std::span<const std::string_view> output_keys() const override { return keys_; }
        void reset() override { sum_ = 0.0; }
        IndicatorPoint update_live(const Bar& bar) const override {
            IndicatorPoint p(bar.time, 2);
            p.values[0] = sum_ + bar.close;
            p.values[1] = bar.open;
            return p;
        }
        IndicatorPoint commit_bar(const Bar& bar) override {
            const IndicatorPoint p = update_live(bar);
            sum_ = p.values[0];
            return p;
        }

    private:
        IndicatorSpec spec_ = spec::Obv{};
        std::array<std::string_view, 2> keys_ = {"sum", "open"};
        double sum_ = 0.0;
    };
    Echo echo;
    (void)echo.commit_bar(bar(0, 9, 9, 9, 100));
    std::vector<double> a(3), b(3);
    const std::vector<std::span<double>> views = {a, b};
    echo.init_columns(std::vector<Bar>{bar(0, 1, 1, 1, 1), bar(1, 2, 2, 2, 2), bar(2, 3, 3, 3, kNaN)}, views);
    expect_series(a, {1, 3, kNaN});
    expect_series(b, {1, 2, 3});
}

} // namespace indicators_builtins_test
