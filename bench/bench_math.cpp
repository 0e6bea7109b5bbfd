// Session classification and price adjustment, each beside a baseline in the same run.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <date/tz.h>

#include "kx_math/adjustment.hpp"
#include "kx_math/session.hpp"

namespace {

using kx_model::AdjustmentMode;
using kx_model::Bar;
using kx_model::CorporateAction;
using kx_model::Market;
using kx_model::SessionKind;

// These benchmarks time session classification and price adjustment, each against a simpler loop
// over the same data. The inputs are function-local statics built from fixed seeds or formulas, so
// benchmarks that share a data set read identical values and its construction happens once. The
// classification baselines share one calendar routine and differ in where its UTC offset comes
// from. Each benchmark reports items processed, meaning instants or bars, so rates can be compared
// within a group.
constexpr std::int64_t kMinuteMs = 60000;

// Instants spread over 2000 to 2030, in random order so that no branch is predictable.
const std::vector<std::int64_t>& instants() {
    static const std::vector<std::int64_t> v = [] {
        // A fixed seed gives the same instants on every run with the same standard library, so
        // timings from two builds stay comparable.
        std::mt19937_64 rng(42);
        std::uniform_int_distribution<std::int64_t> d(946684800000, 1893456000000);
        std::vector<std::int64_t> out(1 << 14);
        for (auto& t : out) {
            t = d(rng);
        }
        return out;
    }();
    return v;
}

// Rounds toward negative infinity for a positive b, where C++ division truncates toward zero. For
// -1500 and 1000, q is -1 and the remainder -500, so the result is -2. Plain division would put
// instants before 1970 in the wrong second or day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b < 0) ? q - 1 : q;
}

// The same calendar at a fixed UTC offset: the cost of the arithmetic alone, without a zone.
SessionKind classify_fixed_offset(std::int64_t time_ms, std::int64_t offset_s) {
    const std::int64_t local = floor_div(time_ms, 1000) + offset_s;
    const std::int64_t day = floor_div(local, 86400);
    // Day 0, 1970-01-01, was a Thursday, so adding 4 makes 0 Sunday and 6 Saturday. The second
    // modulo handles negative days: day -5 gives -1, then 6, a Saturday.
    const std::int64_t weekday = ((day + 4) % 7 + 7) % 7;
    if (weekday == 0 || weekday == 6) {
        // The same value serves weekends and, at the end of the function, weekday hours outside
        // the three sessions.
        return SessionKind::LunchBreak;
    }
    // Minute of the local day, 0 to 1439; it cannot be negative because day was rounded down.
    const std::int64_t m = (local - day * 86400) / 60;
    // Bands are half-open: 570 is 09:30 and already Regular, while 960 is 16:00 and falls through
    // to Post. Pre starts at 240 (04:00) and Post ends before 1200 (20:00).
    if (m >= 570 && m < 960) {
        return SessionKind::Regular;
    }
    if (m >= 240 && m < 570) {
        return SessionKind::Pre;
    }
    if (m >= 960 && m < 1200) {
        return SessionKind::Post;
    }
    return SessionKind::LunchBreak;
}

void BM_ClassifySession_Us(benchmark::State& state) {
    const auto& ts = instants();
    (void)kx_math::classify_session(Market::Us, 0); // load the zone outside the timing
    for (auto _ : state) {
        for (std::int64_t t : ts) {
            // Without DoNotOptimize the unused result could let the compiler drop the call.
            benchmark::DoNotOptimize(kx_math::classify_session(Market::Us, t));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ts.size()));
}
BENCHMARK(BM_ClassifySession_Us);

void BM_ClassifySession_Cn(benchmark::State& state) {
    const auto& ts = instants();
    (void)kx_math::classify_session(Market::Cn, 0);
    for (auto _ : state) {
        for (std::int64_t t : ts) {
            benchmark::DoNotOptimize(kx_math::classify_session(Market::Cn, t));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ts.size()));
}
BENCHMARK(BM_ClassifySession_Cn);

void BM_ClassifySession_Baseline_FixedOffsetModulo(benchmark::State& state) {
    const auto& ts = instants();
    for (auto _ : state) {
        for (std::int64_t t : ts) {
            // The offset is in seconds, -18000 here, and stays the same in summer, so results can
            // differ from New York time by an hour. Only the cost is being compared.
            benchmark::DoNotOptimize(classify_fixed_offset(t, -5 * 3600));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ts.size()));
}
BENCHMARK(BM_ClassifySession_Baseline_FixedOffsetModulo);

// What a tz library call per instant would cost.
void BM_ClassifySession_Baseline_TzLibraryPerCall(benchmark::State& state) {
    const auto& ts = instants();
    // Finding the zone by name happens once, before timing; the loop pays only for the offset
    // lookup of each instant.
    const date::time_zone* zone = date::locate_zone("America/New_York");
    for (auto _ : state) {
        for (std::int64_t t : ts) {
            const auto info = zone->get_info(date::sys_seconds{std::chrono::seconds{floor_div(t, 1000)}});
            benchmark::DoNotOptimize(classify_fixed_offset(t, info.offset.count()));
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ts.size()));
}
BENCHMARK(BM_ClassifySession_Baseline_TzLibraryPerCall);

// Ten years of US 1-minute bars around the clock on weekdays.
const std::vector<Bar>& minute_bars() {
    static const std::vector<Bar> v = [] {
        std::vector<Bar> out;
        const std::int64_t start = 1577836800000; // 2020-01-01
        // Bars are consecutive minutes without gaps, and the loop ends on the bar count, not on a
        // date.
        for (std::int64_t i = 0; out.size() < 200000; ++i) {
            // Prices climb from 100.00 to 109.99 and start again every 1000 bars.
            const double p = 100.0 + static_cast<double>(i % 1000) * 0.01;
            out.push_back({start + i * kMinuteMs, p, p + 1, p - 1, p + 0.5, 1000});
        }
        return out;
    }();
    return v;
}

void BM_ExtendedSessionBands(benchmark::State& state) {
    const auto& bars = minute_bars();
    for (auto _ : state) {
        benchmark::DoNotOptimize(kx_math::compute_extended_session_bands(Market::Us, bars, kMinuteMs));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * bars.size()));
}
BENCHMARK(BM_ExtendedSessionBands);

// Daily bars over forty years with a dividend every quarter and a split every five years.
struct DailySeries {
    std::vector<Bar> bars;
    std::vector<CorporateAction> actions;
};

const DailySeries& daily_series() {
    static const DailySeries s = [] {
        DailySeries d;
        const auto symbol = *kx_model::SymbolId::make(Market::Us, "NYSE", "KO");
        const std::int64_t start = 315532800000; // 1980-01-01
        for (std::int64_t i = 0; i < 10000; ++i) {
            const double p = 50.0 + static_cast<double>(i % 97);
            d.bars.push_back({start + i * 86400000, p, p + 1, p - 1, p, 1e6});
            // Dividends fall on bars 31, 94, 157 and so on. Splits start at bar 700, and since
            // 1260 is a multiple of 63 their remainder here is always 7, so the two never share a
            // day.
            if (i % 63 == 31) {
                d.actions.push_back({symbol, start + i * 86400000, 0.25, 1, 1});
            }
            if (i % 1260 == 700) {
                d.actions.push_back({symbol, start + i * 86400000, 0, 2, 1});
            }
        }
        // The actions arrive out of time order while the bars stay ascending, so the adjustment
        // cannot count on sorted actions. The fixed seed keeps the order repeatable.
        std::shuffle(d.actions.begin(), d.actions.end(), std::mt19937_64(7));
        return d;
    }();
    return s;
}

void BM_ApplyAdjustment_Qfq(benchmark::State& state) {
    const auto& s = daily_series();
    for (auto _ : state) {
        benchmark::DoNotOptimize(kx_math::apply_adjustment(s.bars, s.actions, AdjustmentMode::Qfq));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.bars.size()));
}
BENCHMARK(BM_ApplyAdjustment_Qfq);

// The floor: copying the bars and scaling each by a factor, with no actions to place.
void BM_ApplyAdjustment_Baseline_CopyAndScale(benchmark::State& state) {
    const auto& s = daily_series();
    for (auto _ : state) {
        // The copy belongs inside the loop: scaling one vector in place would halve its prices
        // again on every iteration and drive them toward zero.
        std::vector<Bar> out(s.bars.begin(), s.bars.end());
        for (Bar& b : out) {
            b.open *= 0.5;
            b.high *= 0.5;
            b.low *= 0.5;
            b.close *= 0.5;
            b.volume *= 2.0;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * s.bars.size()));
}
BENCHMARK(BM_ApplyAdjustment_Baseline_CopyAndScale);

} // namespace
