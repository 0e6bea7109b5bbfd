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
#include <cstring>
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

// The Bollinger bands' arithmetic one window at a time, at its cheapest: the engine's values
// bit for bit, which the live path defines as Welford's combinations of a two-stack window (the
// older stack's running aggregates with the newer stack's, then the bar), in the engine's order,
// written out by hand for a period of 20 on bars known to be finite: the counts follow from the
// position in the block of 20, so every quotient is a constant or a table entry, and the older
// stack of the next block is built beside the current one. Nothing is checked. It was the floor
// of the engine's column path while that path went one window at a time; the engine now runs
// four windows at once, one per vector lane, and is faster than this. The running sums of
// plain_boll do much less arithmetic and give other bits.
struct WelfordPart {
    double mean, m2;
};
struct WelfordSplit {
    double qb, qab;
};

// The quotients a combination of a values with b values uses, as WelfordMonoid::split.
WelfordSplit welford_split(std::size_t a, std::size_t b) {
    const double n = static_cast<double>(a + b);
    if (a == 1 || b == 1) {
        const double prev = (n - 1.0) / n;
        return {b == 1 ? 1.0 / n : prev, prev};
    }
    return {static_cast<double>(b) / n, static_cast<double>(a) * static_cast<double>(b) / n};
}

[[gnu::always_inline]] inline WelfordPart welford_combine(const WelfordPart& a, const WelfordPart& b,
                                                          const WelfordSplit& q) {
    const double d = b.mean - a.mean;
    return {a.mean + d * q.qb, (a.m2 + b.m2) + d * d * q.qab};
}

template <class Sink>
[[gnu::target("fma")]] void floor_boll(std::span<const Bar> b, Sink out) {
    constexpr std::size_t p = 20, cap = p - 1;
    WelfordSplit with_newer[cap], then_one[cap + 1], one_then[cap + 1];
    for (std::size_t j = 1; j <= cap; ++j) {
        if (j < cap) {
            with_newer[j] = welford_split(cap - j, j);
        }
        then_one[j] = welford_split(j, 1);
        one_then[j] = welford_split(1, j);
    }
    // m2 / p as the engine's fused division gives it, and the bar's own quotients.
    const double h = 1.0 / static_cast<double>(p);
    const double l = std::fma(-h, static_cast<double>(p), 1.0) / static_cast<double>(p);
    WelfordPart stacks[2][p];
    WelfordPart* older = stacks[0];
    WelfordPart* building = stacks[1];
    WelfordPart newer{};
    bool flipped = false;
    for (std::size_t s = 0; s < b.size(); s += p) {
        const bool whole = s + p <= b.size();
        WelfordPart built{};
        for (std::size_t j = 0; j < p && s + j < b.size(); ++j) {
            const std::size_t i = s + j;
            const double x = b[i].close;
            double mean = x, m2 = 0.0;
            std::size_t n = 1;
            if (flipped || j != 0) {
                const WelfordPart agg = !flipped || j == cap ? newer
                                        : j == 0             ? older[cap - 1]
                                                 : welford_combine(older[cap - 1 - j], newer, with_newer[j]);
                n = flipped ? p : j + 1;
                const double nf = static_cast<double>(n);
                const double d = x - agg.mean;
                m2 = (nf - 1.0) / nf * (d * d) + agg.m2;
                mean = 1.0 / nf * d + agg.mean;
            }
            // (Before the window fills, the bands are NaN.)
            const double middle = n == p ? mean : NAN;
            const double sd = std::sqrt(std::max(__builtin_fma(m2, h, m2 * l), 0.0)) * 2.0;
            out.row(i, b[i].time, 3);
            out.put(i, 0, middle + sd);
            out.put(i, 1, middle);
            out.put(i, 2, middle - sd);
            const WelfordPart v{x, 0.0};
            newer = j == 0 ? v : welford_combine(newer, v, then_one[j]);
            if (whole) {
                const WelfordPart u{b[s + cap - j].close, 0.0};
                built = j == 0 ? u : welford_combine(u, built, one_then[j]);
                building[j] = built;
            }
        }
        std::swap(older, building);
        flipped = true;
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

// The Bollinger bands' floor beside the plain loop, paired as the others are with the floor
// in the engine's place ("engine_ns" is the floor's, "ratio" floor / plain), and how many of
// its values differ from the engine's in their bits ("engine_diff_bits").
void BM_Floor_BOLL(benchmark::State& s) {
    const std::span<const Bar> b = bars();
    std::vector<std::vector<double>> plain_cols(3, std::vector<double>(b.size()));
    std::vector<std::vector<double>> floor_cols(3, std::vector<double>(b.size()));
    ColumnSink plain_sink, floor_sink;
    for (std::size_t k = 0; k < 3; ++k) {
        plain_sink.cols[k] = plain_cols[k].data();
        floor_sink.cols[k] = floor_cols[k].data();
    }
    paired(
        s,
        [&] {
            plain_boll(b, plain_sink);
            benchmark::ClobberMemory();
        },
        [&] {
            floor_boll(b, floor_sink);
            benchmark::ClobberMemory();
        });
    auto ind = make(spec::Boll{20, 2.0, PriceSource::Close}, Market::Crypto);
    std::vector<std::vector<double>> engine_cols(3, std::vector<double>(b.size()));
    std::vector<std::span<double>> views(engine_cols.begin(), engine_cols.end());
    ind->init_columns(b, views);
    double differ = 0.0;
    for (std::size_t k = 0; k < 3; ++k) {
        for (std::size_t i = 0; i < b.size(); ++i) {
            differ += std::memcmp(&floor_cols[k][i], &engine_cols[k][i], sizeof(double)) != 0 ? 1.0 : 0.0;
        }
    }
    s.counters["engine_diff_bits"] = differ;
}
BENCHMARK(BM_Floor_BOLL)->Name("Floor/BOLL")->Iterations(1)->Unit(benchmark::kMillisecond);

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
