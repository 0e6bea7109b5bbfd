// Indicator initialisation over 1,000,000 bars, each built-in beside a plain hand-written loop
// computing the same values in the same run, and one live update of a session holding ten
// indicators.
//
// Each pair runs its two sides alternately (the order swapped every round) for a number of
// rounds after one warm-up round of each, and reports the medians in ns per bar
// ("plain_ns", "engine_ns"), the median of the rounds' ratios engine / plain ("ratio") and the
// smallest and largest ratio of a round ("ratio_min", "ratio_max"):
//   Columns/KIND  the indicator's column path (init_columns) beside the plain loop, both
//                 writing into the same kind of arrays, allocated and touched once before the
//                 rounds: the formula's floor, and the figure the targets are set against;
//   Session/KIND  a session's init_columns_from_bars, which allocates its columns, beside the
//                 plain loop writing into columns allocated the same way: a chart load's cost;
//   Points/KIND   init, which returns one IndicatorPoint per bar, beside the plain loop filling
//                 the same list.
// The fresh allocations of Session and Points are large (8 MB a column, 112 MB of points), so
// with glibc's default malloc both sides of those pairs pay for page faults alike.
#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_indicator_pairs.hpp"
#include "kx_math/indicators/builtins.hpp"
#include "kx_math/indicators/registry.hpp"

namespace {

using namespace benchpairs;
using kx_model::Bar;
using kx_model::Market;
using namespace kx_math;

// ---------------------------------------------------------------------------------------
// Plain loops: the same values, written into a sink. They need not give the engine's bits,
// so they take the fastest straightforward forms: running sums instead of windows, and a
// constant divisor's reciprocal multiplied instead of a division per bar. The values agree
// with the engine's to within a relative 1e-9 on this series.

template <class Sink>
void plain_sma(std::span<const Bar> b, Sink out) {
    const std::size_t p = 20;
    const double inv_p = 1.0 / static_cast<double>(p);
    double sum = 0.0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        sum += b[i].close;
        if (i >= p) {
            sum -= b[i - p].close;
        }
        out.row(i, b[i].time, 1);
        out.put(i, 0, i + 1 >= p ? sum * inv_p : NAN);
    }
}

template <class Sink>
void plain_ema(std::span<const Bar> b, Sink out) {
    const std::size_t p = 20;
    const double alpha = 2.0 / (p + 1.0);
    double seed = 0.0, ema = NAN;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const double x = b[i].close;
        out.row(i, b[i].time, 1);
        if (i + 1 < p) {
            seed += x;
            out.put(i, 0, NAN);
        } else {
            ema = i + 1 == p ? (seed + x) / static_cast<double>(p) : (x - ema) * alpha + ema;
            out.put(i, 0, ema);
        }
    }
}

template <class Sink>
void plain_wma(std::span<const Bar> b, Sink out) {
    const std::size_t p = 20;
    const double inv_wsum = 1.0 / (p * (p + 1) * 0.5);
    double s = 0.0, w = 0.0; // sum and weighted sum of the window
    for (std::size_t i = 0; i < b.size(); ++i) {
        const double x = b[i].close;
        if (i < p) {
            w += static_cast<double>(i + 1) * x;
            s += x;
        } else {
            // Every held weight drops by one, the oldest value leaves, x enters with weight p.
            w = w - s + static_cast<double>(p) * x;
            s = s + x - b[i - p].close;
        }
        out.row(i, b[i].time, 1);
        out.put(i, 0, i + 1 >= p ? w * inv_wsum : NAN);
    }
}

template <class Sink>
void plain_boll(std::span<const Bar> b, Sink out) {
    const std::size_t p = 20;
    const double inv_p = 1.0 / static_cast<double>(p);
    double s = 0.0, s2 = 0.0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const double x = b[i].close;
        s += x;
        s2 += x * x;
        if (i >= p) {
            const double o = b[i - p].close;
            s -= o;
            s2 -= o * o;
        }
        out.row(i, b[i].time, 3);
        if (i + 1 >= p) {
            const double mean = s * inv_p;
            const double sd = std::sqrt(std::max(s2 * inv_p - mean * mean, 0.0)) * 2.0;
            out.put(i, 0, mean + sd);
            out.put(i, 1, mean);
            out.put(i, 2, mean - sd);
        } else {
            out.put(i, 0, NAN);
            out.put(i, 1, NAN);
            out.put(i, 2, NAN);
        }
    }
}

double plain_tr(const Bar& bar, const Bar* prev) {
    double tr = bar.high - bar.low;
    if (prev != nullptr) {
        tr = std::max({tr, std::abs(bar.high - prev->close), std::abs(bar.low - prev->close)});
    }
    return tr;
}

template <class Sink>
void plain_atr(std::span<const Bar> b, Sink out) {
    const std::size_t p = 14;
    const double inv_p = 1.0 / static_cast<double>(p);
    double seed = 0.0, atr = NAN;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const double tr = plain_tr(b[i], i ? &b[i - 1] : nullptr);
        out.row(i, b[i].time, 1);
        if (i + 1 < p) {
            seed += tr;
            out.put(i, 0, NAN);
        } else {
            atr = (i + 1 == p ? seed + tr : (p - 1) * atr + tr) * inv_p;
            out.put(i, 0, atr);
        }
    }
}

template <class Sink>
void plain_supertrend(std::span<const Bar> b, Sink out) {
    const std::size_t p = 10;
    const double m = 3.0;
    const double inv_p = 1.0 / static_cast<double>(p);
    double seed = 0.0, atr = 0.0, upper = 0.0, lower = 0.0, prev_close = 0.0;
    bool started = false, trend_up = true;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const Bar& x = b[i];
        const double tr = plain_tr(x, i ? &b[i - 1] : nullptr);
        out.row(i, x.time, 3);
        if (i + 1 < p) {
            seed += tr;
            out.put(i, 0, NAN);
            out.put(i, 1, NAN);
            out.put(i, 2, NAN);
            continue;
        }
        atr = (i + 1 == p ? seed + tr : (p - 1) * atr + tr) * inv_p;
        const double mid = (x.high + x.low) * 0.5;
        const double bu = mid + atr * m, bl = mid - atr * m;
        double fu = bu, fl = bl;
        bool t = x.close >= mid;
        if (started) {
            fu = (bu < upper || prev_close > upper) ? bu : upper;
            fl = (bl > lower || prev_close < lower) ? bl : lower;
            t = (trend_up && x.close >= fl) || (!trend_up && x.close > fu);
        }
        started = true;
        upper = fu;
        lower = fl;
        prev_close = x.close;
        trend_up = t;
        out.put(i, 0, t ? fl : fu);
        out.put(i, 1, t ? fl : NAN);
        out.put(i, 2, t ? NAN : fu);
    }
}

template <class Sink>
void plain_donchian(std::span<const Bar> b, Sink out) {
    // van Herk and Gil-Werman: the window's extremes from the extremes of the previous block
    // of p bars from the window's first bar on, and the running extremes of the current
    // block; constant work per bar and no branch on the data, the floor for rolling extremes.
    constexpr std::size_t p = 20;
    double suffix_hi[p], suffix_lo[p];
    double run_hi = NAN, run_lo = NAN;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const std::size_t j = i % p;
        if (j == 0) {
            if (i >= p) {
                suffix_hi[p - 1] = b[i - 1].high;
                suffix_lo[p - 1] = b[i - 1].low;
                for (std::size_t k = p - 1; k-- > 0;) {
                    suffix_hi[k] = std::max(b[i - p + k].high, suffix_hi[k + 1]);
                    suffix_lo[k] = std::min(b[i - p + k].low, suffix_lo[k + 1]);
                }
            }
            run_hi = b[i].high;
            run_lo = b[i].low;
        } else {
            run_hi = std::max(run_hi, b[i].high);
            run_lo = std::min(run_lo, b[i].low);
        }
        out.row(i, b[i].time, 3);
        if (i + 1 >= p) {
            const double up = j == p - 1 ? run_hi : std::max(suffix_hi[j + 1], run_hi);
            const double lo = j == p - 1 ? run_lo : std::min(suffix_lo[j + 1], run_lo);
            out.put(i, 0, up);
            out.put(i, 1, (lo + up) * 0.5);
            out.put(i, 2, lo);
        } else {
            out.put(i, 0, NAN);
            out.put(i, 1, NAN);
            out.put(i, 2, NAN);
        }
    }
}

template <class Sink>
void plain_ema_ribbon(std::span<const Bar> b, Sink out) {
    const std::size_t periods[4] = {8, 13, 21, 55};
    double alpha[4], seed[4] = {}, ema[4] = {};
    for (std::size_t k = 0; k < 4; ++k) {
        alpha[k] = 2.0 / (static_cast<double>(periods[k]) + 1.0);
    }
    for (std::size_t i = 0; i < b.size(); ++i) {
        const double x = b[i].close;
        out.row(i, b[i].time, 4);
        for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t p = periods[k];
            if (i + 1 < p) {
                seed[k] += x;
                out.put(i, k, NAN);
            } else {
                ema[k] =
                    i + 1 == p ? (seed[k] + x) / static_cast<double>(p) : (x - ema[k]) * alpha[k] + ema[k];
                out.put(i, k, ema[k]);
            }
        }
    }
}

template <class Sink>
void plain_vwap(std::span<const Bar> b, Sink out) {
    const auto zone = DailyResetZone::for_market(Market::Us);
    std::int64_t day = INT64_MIN;
    double pv = 0.0, vol = 0.0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const std::int64_t d = zone.day_key(b[i].time);
        if (d != day) {
            day = d;
            pv = vol = 0.0;
        }
        const double tp = (b[i].high + b[i].low + b[i].close) / 3.0;
        vol += b[i].volume;
        pv += b[i].volume * tp;
        out.row(i, b[i].time, 1);
        out.put(i, 0, vol > 0.0 ? pv / vol : NAN);
    }
}

template <class Sink>
void plain_session_hl(std::span<const Bar> b, Sink out) {
    const auto zone = DailyResetZone::for_market(Market::Us);
    std::int64_t day = INT64_MIN;
    double hi = NAN, lo = NAN, op = NAN, phi = NAN, plo = NAN;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const std::int64_t d = zone.day_key(b[i].time);
        if (d != day) {
            phi = hi;
            plo = lo;
            hi = b[i].high;
            lo = b[i].low;
            op = b[i].open;
            day = d;
        } else {
            hi = std::max(hi, b[i].high);
            lo = std::min(lo, b[i].low);
        }
        out.row(i, b[i].time, 3);
        out.put(i, 0, phi);
        out.put(i, 1, plo);
        out.put(i, 2, op);
    }
}

PAIRED_BENCH(SMA, plain_sma, Market::Crypto, spec::Sma{20, PriceSource::Close});
PAIRED_BENCH(EMA, plain_ema, Market::Crypto, spec::Ema{20, PriceSource::Close});
PAIRED_BENCH(WMA, plain_wma, Market::Crypto, spec::Wma{20, PriceSource::Close});
PAIRED_BENCH(BOLL, plain_boll, Market::Crypto, spec::Boll{20, 2.0, PriceSource::Close});
PAIRED_BENCH(ATR, plain_atr, Market::Crypto, spec::Atr{14});
PAIRED_BENCH(SUPERTREND, plain_supertrend, Market::Crypto, spec::Supertrend{10, 3.0});
PAIRED_BENCH(DONCHIAN, plain_donchian, Market::Crypto, spec::Donchian{20});
PAIRED_BENCH(EMA_RIBBON, plain_ema_ribbon, Market::Crypto,
             spec::EmaRibbon{8, 13, 21, 55, PriceSource::Close});
PAIRED_BENCH(VWAP, plain_vwap, Market::Us, spec::Vwap{});
PAIRED_BENCH(SESSION_HL, plain_session_hl, Market::Us, spec::SessionHl{});

// ---------------------------------------------------------------------------------------
// One forming-bar update fed to ten indicator sessions, as a chart with ten indicators
// receives it.
void BM_SessionLiveUpdate_10(benchmark::State& state) {
    const std::vector<IndicatorSpec> specs = {
        spec::Sma{20, PriceSource::Close},
        spec::Ema{20, PriceSource::Close},
        spec::Wma{20, PriceSource::Close},
        spec::Boll{20, 2.0, PriceSource::Close},
        spec::Vwap{},
        spec::Atr{14},
        spec::Supertrend{10, 3.0},
        spec::EmaRibbon{8, 13, 21, 55, PriceSource::Close},
        spec::SessionHl{},
        spec::Donchian{20},
    };
    const std::span<const Bar> b = bars();
    const std::span<const Bar> history = b.first(5000);
    std::vector<StreamingIndicatorSession> sessions;
    for (const auto& s : specs) {
        sessions.emplace_back(std::move(*IndicatorRegistry::with_context(s, Market::Us, std::nullopt)));
        sessions.back().init_from_bars(history, false);
    }
    Bar forming = history.back();
    double tick = 0.0;
    for (auto _ : state) {
        forming.close = forming.open + tick;
        tick = tick > 1.0 ? 0.0 : tick + 0.01;
        for (auto& s : sessions) {
            auto p = s.on_bar_updated(forming);
            benchmark::DoNotOptimize(p);
        }
    }
}

BENCHMARK(BM_SessionLiveUpdate_10);

} // namespace
