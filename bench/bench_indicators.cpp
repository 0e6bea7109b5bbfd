// Indicator initialisation over 1,000,000 bars. Each built-in runs beside a plain hand-written
// loop computing the same values, once into plain arrays (the floor of the formula; compare
// InitColumns, the session's column path) and once into the same IndicatorPoint list that
// init returns (the floor of the interface; compare Init), and one live update of a session
// holding ten indicators.
//
// The outputs are large (1,000,000 points of 112 bytes), so with glibc's default malloc every
// iteration maps fresh pages and the figures measure page faults. To compare the arithmetic,
// run with freed memory kept for reuse:
//   GLIBC_TUNABLES=glibc.malloc.mmap_max=0:glibc.malloc.trim_threshold=4000000000
//   (in the environment of) nuvor_bench --benchmark_filter='Plain|Init|SessionLive'
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "kx_math/indicators/builtins.hpp"
#include "kx_math/indicators/registry.hpp"

namespace {

using kx_model::Bar;
using kx_model::Market;
using namespace kx_math;

constexpr std::size_t kBars = 1000000;

const std::vector<Bar>& bars() {
    static const std::vector<Bar> v = [] {
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> u(0.0, 1.0);
        std::vector<Bar> out;
        out.reserve(kBars);
        double price = 100.0;
        std::int64_t t = 1577836800000; // 2020-01-01, one-minute bars
        for (std::size_t i = 0; i < kBars; ++i) {
            price *= 1.0 + (u(rng) - 0.5) * 0.002;
            const double o = price * (1.0 + (u(rng) - 0.5) * 0.001);
            const double h = std::max(o, price) * (1.0 + u(rng) * 0.001);
            const double l = std::min(o, price) * (1.0 - u(rng) * 0.001);
            out.push_back({t, o, h, l, price, std::floor(u(rng) * 1000.0)});
            t += 60000;
        }
        // Touch one block as large as the biggest output once, so that the first benchmark
        // does not alone pay for growing the heap when freed memory is kept for reuse.
        std::vector<IndicatorPoint> warm(kBars + kBars / 2);
        benchmark::DoNotOptimize(warm.data());
        return out;
    }();
    return v;
}

void report(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBars));
    state.counters["ns_per_bar"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBars,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Where a plain loop writes its values: one array per output (the formula's floor), or the
// same list of IndicatorPoint records that `init` returns.
struct ColumnSink {
    std::vector<double> cols[4];
    std::size_t i = 0;
    ColumnSink(std::size_t n, std::size_t outputs) {
        for (std::size_t k = 0; k < outputs; ++k) {
            cols[k].resize(n);
        }
    }
    void row(std::size_t index, std::int64_t, std::uint8_t) { i = index; }
    void put(std::size_t k, double v) { cols[k][i] = v; }
    const void* data() const { return cols[0].data(); }
};

struct PointSink {
    std::vector<IndicatorPoint> points;
    PointSink(std::size_t n, std::size_t) { points.reserve(n); }
    void row(std::size_t, std::int64_t time, std::uint8_t count) { points.emplace_back(time, count); }
    void put(std::size_t k, double v) { points.back().values[k] = v; }
    const void* data() const { return points.data(); }
};

// The engine's list of points, as `init` returns it (compare with the PlainPoints loop).
void run_init(benchmark::State& state, const IndicatorSpec& spec, Market market = Market::Crypto) {
    auto ind = std::move(*IndicatorRegistry::with_context(spec, market, std::nullopt));
    const auto& b = bars();
    for (auto _ : state) {
        auto points = ind->init(b);
        benchmark::DoNotOptimize(points.data());
    }
    report(state);
}

// The engine's columns, as a chart load fills a KXI1 snapshot from a session (compare with
// the Plain loop writing plain arrays).
void run_init_columns(benchmark::State& state, const IndicatorSpec& spec, Market market = Market::Crypto) {
    StreamingIndicatorSession session(
        std::move(*IndicatorRegistry::with_context(spec, market, std::nullopt)));
    const auto& b = bars();
    for (auto _ : state) {
        auto columns = session.init_columns_from_bars(b, true);
        benchmark::DoNotOptimize(columns.front().data());
    }
    report(state);
}

// ---------------------------------------------------------------------------------------
// Plain loops: the same values, written into a sink.

template <class Sink>
void plain_sma(const std::vector<Bar>& b, Sink& out) {
    const std::size_t p = 20;
    double sum = 0.0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        sum += b[i].close;
        if (i >= p) {
            sum -= b[i - p].close;
        }
        out.row(i, b[i].time, 1);
        out.put(0, i + 1 >= p ? sum / static_cast<double>(p) : NAN);
    }
}

template <class Sink>
void plain_ema(const std::vector<Bar>& b, Sink& out) {
    const std::size_t p = 20;
    const double alpha = 2.0 / (p + 1.0);
    double seed = 0.0, ema = NAN;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const double x = b[i].close;
        out.row(i, b[i].time, 1);
        if (i + 1 < p) {
            seed += x;
            out.put(0, NAN);
        } else {
            ema = i + 1 == p ? (seed + x) / static_cast<double>(p) : (x - ema) * alpha + ema;
            out.put(0, ema);
        }
    }
}

template <class Sink>
void plain_wma(const std::vector<Bar>& b, Sink& out) {
    const std::size_t p = 20;
    const double wsum = p * (p + 1) * 0.5;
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
        out.put(0, i + 1 >= p ? w / wsum : NAN);
    }
}

template <class Sink>
void plain_boll(const std::vector<Bar>& b, Sink& out) {
    const std::size_t p = 20;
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
            const double mean = s / p;
            const double sd = std::sqrt(std::max(s2 / p - mean * mean, 0.0)) * 2.0;
            out.put(0, mean + sd);
            out.put(1, mean);
            out.put(2, mean - sd);
        } else {
            out.put(0, NAN);
            out.put(1, NAN);
            out.put(2, NAN);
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
void plain_atr(const std::vector<Bar>& b, Sink& out) {
    const std::size_t p = 14;
    double seed = 0.0, atr = NAN;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const double tr = plain_tr(b[i], i ? &b[i - 1] : nullptr);
        out.row(i, b[i].time, 1);
        if (i + 1 < p) {
            seed += tr;
            out.put(0, NAN);
        } else {
            atr = i + 1 == p ? (seed + tr) / p : ((p - 1) * atr + tr) / p;
            out.put(0, atr);
        }
    }
}

template <class Sink>
void plain_supertrend(const std::vector<Bar>& b, Sink& out) {
    const std::size_t p = 10;
    const double m = 3.0;
    double seed = 0.0, atr = 0.0, upper = 0.0, lower = 0.0, prev_close = 0.0;
    bool started = false, trend_up = true;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const Bar& x = b[i];
        const double tr = plain_tr(x, i ? &b[i - 1] : nullptr);
        out.row(i, x.time, 3);
        if (i + 1 < p) {
            seed += tr;
            out.put(0, NAN);
            out.put(1, NAN);
            out.put(2, NAN);
            continue;
        }
        atr = i + 1 == p ? (seed + tr) / p : ((p - 1) * atr + tr) / p;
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
        out.put(0, t ? fl : fu);
        out.put(1, t ? fl : NAN);
        out.put(2, t ? NAN : fu);
    }
}

template <class Sink>
void plain_donchian(const std::vector<Bar>& b, Sink& out) {
    // Monotonic queues of indexes: amortised constant time, the usual floor for rolling extremes.
    const std::size_t p = 20;
    std::vector<std::size_t> qmax(b.size()), qmin(b.size());
    std::size_t hmax = 0, tmax = 0, hmin = 0, tmin = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        while (tmax > hmax && b[qmax[tmax - 1]].high <= b[i].high) {
            --tmax;
        }
        qmax[tmax++] = i;
        while (tmin > hmin && b[qmin[tmin - 1]].low >= b[i].low) {
            --tmin;
        }
        qmin[tmin++] = i;
        if (qmax[hmax] + p <= i) {
            ++hmax;
        }
        if (qmin[hmin] + p <= i) {
            ++hmin;
        }
        out.row(i, b[i].time, 3);
        if (i + 1 >= p) {
            const double up = b[qmax[hmax]].high, lo = b[qmin[hmin]].low;
            out.put(0, up);
            out.put(1, (lo + up) * 0.5);
            out.put(2, lo);
        } else {
            out.put(0, NAN);
            out.put(1, NAN);
            out.put(2, NAN);
        }
    }
}

template <class Sink>
void plain_ema_ribbon(const std::vector<Bar>& b, Sink& out) {
    const std::size_t periods[4] = {8, 13, 21, 55};
    double seed[4] = {}, ema[4] = {};
    for (std::size_t i = 0; i < b.size(); ++i) {
        const double x = b[i].close;
        out.row(i, b[i].time, 4);
        for (std::size_t k = 0; k < 4; ++k) {
            const std::size_t p = periods[k];
            if (i + 1 < p) {
                seed[k] += x;
                out.put(k, NAN);
            } else {
                ema[k] = i + 1 == p ? (seed[k] + x) / p : (x - ema[k]) * (2.0 / (p + 1.0)) + ema[k];
                out.put(k, ema[k]);
            }
        }
    }
}

template <class Sink>
void plain_vwap(const std::vector<Bar>& b, Sink& out) {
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
        out.put(0, vol > 0.0 ? pv / vol : NAN);
    }
}

template <class Sink>
void plain_session_hl(const std::vector<Bar>& b, Sink& out) {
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
        out.put(0, phi);
        out.put(1, plo);
        out.put(2, op);
    }
}

template <class Sink, void (*Loop)(const std::vector<Bar>&, Sink&)>
void run_plain(benchmark::State& state, std::size_t outputs) {
    const auto& b = bars();
    for (auto _ : state) {
        Sink sink(b.size(), outputs);
        Loop(b, sink);
        benchmark::DoNotOptimize(sink.data());
    }
    report(state);
}

#define PLAIN_BENCH(NAME, FN, OUTPUTS)                                                                       \
    void BM_Plain_##NAME(benchmark::State& s) {                                                              \
        run_plain<ColumnSink, FN<ColumnSink>>(s, OUTPUTS);                                                   \
    }                                                                                                        \
    void BM_PlainPoints_##NAME(benchmark::State& s) {                                                        \
        run_plain<PointSink, FN<PointSink>>(s, OUTPUTS);                                                     \
    }

PLAIN_BENCH(SMA, plain_sma, 1)
PLAIN_BENCH(EMA, plain_ema, 1)
PLAIN_BENCH(WMA, plain_wma, 1)
PLAIN_BENCH(BOLL, plain_boll, 3)
PLAIN_BENCH(ATR, plain_atr, 1)
PLAIN_BENCH(SUPERTREND, plain_supertrend, 3)
PLAIN_BENCH(DONCHIAN, plain_donchian, 3)
PLAIN_BENCH(EMA_RIBBON, plain_ema_ribbon, 4)
PLAIN_BENCH(VWAP, plain_vwap, 1)
PLAIN_BENCH(SESSION_HL, plain_session_hl, 3)

// ---------------------------------------------------------------------------------------
// The engine.

// Each built-in twice: its IndicatorPoint list (Init) and a session's columns (InitColumns).
#define ENGINE_BENCH(NAME, ...)                                                                              \
    void BM_Init_##NAME(benchmark::State& s) {                                                               \
        run_init(s, __VA_ARGS__);                                                                            \
    }                                                                                                        \
    void BM_InitColumns_##NAME(benchmark::State& s) {                                                        \
        run_init_columns(s, __VA_ARGS__);                                                                    \
    }

ENGINE_BENCH(SMA, spec::Sma{20, PriceSource::Close})
ENGINE_BENCH(EMA, spec::Ema{20, PriceSource::Close})
ENGINE_BENCH(WMA, spec::Wma{20, PriceSource::Close})
ENGINE_BENCH(BOLL, spec::Boll{20, 2.0, PriceSource::Close})
ENGINE_BENCH(ATR, spec::Atr{14})
ENGINE_BENCH(SUPERTREND, spec::Supertrend{10, 3.0})
ENGINE_BENCH(DONCHIAN, spec::Donchian{20})
ENGINE_BENCH(EMA_RIBBON, spec::EmaRibbon{8, 13, 21, 55, PriceSource::Close})
ENGINE_BENCH(VWAP, spec::Vwap{}, Market::Us)
ENGINE_BENCH(SESSION_HL, spec::SessionHl{}, Market::Us)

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
    const auto& b = bars();
    const std::span<const Bar> history(b.data(), 5000);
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

} // namespace

BENCHMARK(BM_Plain_SMA)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPoints_SMA)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Init_SMA)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitColumns_SMA)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plain_EMA)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPoints_EMA)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Init_EMA)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitColumns_EMA)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plain_WMA)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPoints_WMA)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Init_WMA)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitColumns_WMA)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plain_BOLL)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPoints_BOLL)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Init_BOLL)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitColumns_BOLL)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plain_ATR)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPoints_ATR)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Init_ATR)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitColumns_ATR)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plain_SUPERTREND)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPoints_SUPERTREND)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Init_SUPERTREND)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitColumns_SUPERTREND)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plain_DONCHIAN)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPoints_DONCHIAN)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Init_DONCHIAN)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitColumns_DONCHIAN)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plain_EMA_RIBBON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPoints_EMA_RIBBON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Init_EMA_RIBBON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitColumns_EMA_RIBBON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plain_VWAP)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPoints_VWAP)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Init_VWAP)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitColumns_VWAP)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plain_SESSION_HL)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPoints_SESSION_HL)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Init_SESSION_HL)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitColumns_SESSION_HL)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionLiveUpdate_10);
