// Initialisation over 1,000,000 bars of the oscillators, volume, relative-strength and
// structure built-ins, each beside a plain hand-written loop computing the same values in the
// same run (the column path; see bench_indicators.cpp for the pairing and its figures).
#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_indicator_pairs.hpp"
#include "kx_math/indicators/registry.hpp"

namespace {

using namespace benchpairs;
using kx_model::Bar;
using kx_model::Market;
using namespace kx_math;

// A seeded EMA written out: the plain mean of the first p inputs, then smoothing.
struct PlainEma {
    std::size_t p;
    double alpha;
    std::size_t n = 0;
    double seed = 0.0;
    double ema = NAN;
    explicit PlainEma(std::size_t period) : p(period), alpha(2.0 / (static_cast<double>(period) + 1.0)) {}
    // Counts the input first, so inputs 1 to p - 1 only add to the seed and give NaN, the p-th
    // gives the mean and later ones smooth. With p = 3, alpha is 0.5: inputs 1, 2, 6 give NaN,
    // NaN, 3, and a following 5 gives (5 - 3) * 0.5 + 3 = 4. A NaN input would stay in the state
    // for good, so callers must keep it out.
    double step(double x) {
        ++n;
        if (n < p) {
            seed += x;
            return NAN;
        }
        ema = n == p ? (seed + x) / static_cast<double>(p) : (x - ema) * alpha + ema;
        return ema;
    }
};

template <class Sink>
void plain_macd(std::span<const Bar> b, Sink out) {
    // The slow average is the last to seed, so dif is first finite at bar index 25; the signal
    // then needs nine of those values and starts at index 33.
    PlainEma fast(12), slow(26), signal(9);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Both averages must step on every bar, even while the result is still NaN, or their seeds
        // would cover the wrong bars.
        const double dif = fast.step(b[i].close) - slow.step(b[i].close);
        // The NaN warm-up of dif is held back from the signal, whose seed it would otherwise spoil
        // for the whole run. Its count of nine therefore starts at the first finite dif.
        const double dea = std::isfinite(dif) ? signal.step(dif) : NAN;
        out.row(i, b[i].time, 3);
        out.put(i, 0, dif);
        out.put(i, 1, dea);
        out.put(i, 2, dif - dea);
    }
}

template <class Sink>
void plain_rsi(std::span<const Bar> b, Sink out) {
    const double p = 14.0;
    double gains = 0.0, losses = 0.0, ag = 0.0, al = 0.0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        out.row(i, b[i].time, 1);
        if (i == 0) {
            out.put(i, 0, NAN);
            continue;
        }
        const double change = b[i].close - b[i - 1].close;
        const double gain = change > 0.0 ? change : 0.0;
        const double loss = change < 0.0 ? -change : 0.0;
        // Changes begin at bar 1, so bars 1 to 13 hold thirteen of them and bar 14 completes the
        // first fourteen.
        if (i < 14) {
            gains += gain;
            losses += loss;
            out.put(i, 0, NAN);
            continue;
        }
        if (i == 14) {
            ag = (gains + gain) / p;
            al = (losses + loss) / p;
        } else {
            // Wilder's smoothing: the old average keeps 13 parts of 14 and the new change takes
            // one. On bars without a gain or a loss that side still decays.
            ag = (13.0 * ag + gain) / p;
            al = (13.0 * al + loss) / p;
        }
        // The two zero cases come first because ag / al would divide by zero: no movement at all
        // reads 50, gains without losses read 100. Otherwise ag = 1 and al = 0.5 give 100 - 100 /
        // 3, about 66.7.
        out.put(i, 0, ag == 0.0 && al == 0.0 ? 50.0 : al == 0.0 ? 100.0 : 100.0 - 100.0 / (ag / al + 1.0));
    }
}

template <class Sink>
void plain_obv(std::span<const Bar> b, Sink out) {
    double obv = 0.0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i > 0) {
            const double v = std::max(b[i].volume, 0.0);
            // An unchanged close adds nothing, and the first bar, having no previous close, leaves
            // the total at 0.
            obv += b[i].close > b[i - 1].close ? v : b[i].close < b[i - 1].close ? -v : 0.0;
        }
        out.row(i, b[i].time, 1);
        out.put(i, 0, obv);
    }
}

template <class Sink>
void plain_vol(std::span<const Bar> b, Sink out) {
    const std::size_t p = 20;
    const double inv_p = 1.0 / static_cast<double>(p);
    double sum = 0.0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const double v = std::max(b[i].volume, 0.0);
        sum += v;
        if (i >= p) {
            // The leaving volume is clamped just as it was on entry; subtracting the raw value
            // would leave a lasting error in the sum after a negative volume.
            sum -= std::max(b[i - p].volume, 0.0);
        }
        out.row(i, b[i].time, 2);
        out.put(i, 0, v);
        out.put(i, 1, i + 1 >= p ? sum * inv_p : NAN);
    }
}

template <class Sink>
void plain_kdj(std::span<const Bar> b, Sink out) {
    const std::size_t p = 9;
    // K and D start from the neutral 50 and are first smoothed on the bar that completes the
    // window, so no separate seed is gathered.
    double k = 50.0, d = 50.0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        out.row(i, b[i].time, 3);
        if (i + 1 < p) {
            out.put(i, 0, NAN);
            out.put(i, 1, NAN);
            out.put(i, 2, NAN);
            continue;
        }
        double lo = b[i].low, hi = b[i].high;
        // Rescans the eight earlier bars of the window for every bar; the current bar already set
        // the starting extremes.
        for (std::size_t j = i + 1 - p; j < i; ++j) {
            lo = std::min(lo, b[j].low);
            hi = std::max(hi, b[j].high);
        }
        const double range = hi - lo;
        // The tolerance grows with the price, so a range that is only rounding noise counts as
        // flat and gives 50 instead of a division by almost zero. The 1e-30 keeps it positive when
        // both extremes are 0.
        const double tol = std::max({std::abs(lo), std::abs(hi), 1e-30}) * 2.220446049250313e-16;
        const double rsv = range > tol ? std::clamp((b[i].close - lo) / range * 100.0, 0.0, 100.0) : 50.0;
        // K is updated before D, which uses the new K. From 50 and 50, an rsv of 80 gives K = 60,
        // D = 53.3 and a third line of 73.3; that line is not clamped and can leave 0 to 100.
        k = (2.0 * k + rsv) / 3.0;
        d = (2.0 * d + k) / 3.0;
        out.put(i, 0, k);
        out.put(i, 1, d);
        out.put(i, 2, 3.0 * k - 2.0 * d);
    }
}

template <class Sink>
void plain_adx(std::span<const Bar> b, Sink out) {
    const double p = 14.0;
    double str = 0.0, sp = 0.0, sm = 0.0, dx_sum = 0.0, adx = NAN;
    for (std::size_t i = 0; i < b.size(); ++i) {
        out.row(i, b[i].time, 3);
        if (i == 0) {
            out.put(i, 0, NAN);
            out.put(i, 1, NAN);
            out.put(i, 2, NAN);
            continue;
        }
        const Bar& x = b[i];
        const Bar& y = b[i - 1];
        const double tr =
            std::max({std::abs(x.high - x.low), std::abs(x.high - y.close), std::abs(x.low - y.close)});
        const double up = x.high - y.high, down = y.low - x.low;
        // Only the larger of the two moves counts, and only if positive: up 2 and down 1 give 2
        // and 0, while equal moves give 0 for both.
        const double pdm = up > down && up > 0.0 ? up : 0.0;
        const double mdm = down > up && down > 0.0 ? down : 0.0;
        if (i < 14) {
            str += tr;
            sp += pdm;
            sm += mdm;
            out.put(i, 0, NAN);
            out.put(i, 1, NAN);
            out.put(i, 2, NAN);
            continue;
        }
        if (i == 14) {
            str += tr;
            sp += pdm;
            sm += mdm;
        } else {
            // These are smoothed sums, not averages: a fourteenth leaves and the new value enters
            // whole, so 28 with a new 5 becomes 28 - 2 + 5 = 31. The common scale cancels in the
            // ratios below.
            str = str - str / p + tr;
            sp = sp - sp / p + pdm;
            sm = sm - sm / p + mdm;
        }
        const double tol = std::max({std::abs(x.high), std::abs(x.low), 1e-30}) * 2.220446049250313e-16;
        const double pdi = str > tol ? std::clamp(100.0 * sp / str, 0.0, 100.0) : 0.0;
        const double mdi = str > tol ? std::clamp(100.0 * sm / str, 0.0, 100.0) : 0.0;
        const double sum = pdi + mdi;
        // For example 30 and 10 give 20 * 100 / 40 = 50. When both are 0 the result is 0, not a
        // division by zero.
        const double dx = sum > 1e-15 ? std::abs(pdi - mdi) * 100.0 / sum : 0.0;
        // The first dx comes at bar 14, so bars 14 to 26 gather thirteen and bar 27 completes the
        // mean of fourteen. Until then adx stays NaN while the other two columns already hold
        // values.
        if (i < 27) {
            dx_sum += dx;
        } else {
            adx = i == 27 ? (dx_sum + dx) / p : (13.0 * adx + dx) / p;
        }
        out.put(i, 0, adx);
        out.put(i, 1, pdi);
        out.put(i, 2, mdi);
    }
}

// The benchmark of the relative-strength pair: every third bar's open, a little offset in time.
const std::vector<Bar>& benchmark_bars() {
    // Built once, on the first call, and kept until the program ends, so references to it stay
    // valid.
    static const std::vector<Bar> v = [] {
        std::vector<Bar> out;
        for (std::size_t i = 0; i < bars().size(); i += 3) {
            Bar x = bars()[i];
            x.time -= 30000;
            x.close = x.open * 1.5;
            out.push_back(x);
        }
        return out;
    }();
    return v;
}

template <class Sink>
void plain_rs(std::span<const Bar> b, Sink out) {
    const std::vector<Bar>& bench = benchmark_bars();
    const std::size_t p = 20;
    const double inv_p = 1.0 / static_cast<double>(p);
    std::vector<double> ring(p, 0.0);
    double sum = 0.0;
    std::size_t at = 0, n = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // The benchmark walks along with the bars instead of being searched.
        while (at < bench.size() && bench[at].time <= b[i].time) {
            ++at;
        }
        out.row(i, b[i].time, 2);
        if (at == 0) {
            out.put(i, 0, NAN);
            out.put(i, 1, NAN);
            continue;
        }
        const double value = b[i].close / bench[at - 1].close;
        // The slot holds the value from p values ago, or 0 while the ring fills, so it must be
        // read before it is overwritten. n counts ratios, not bars: bars before the first
        // benchmark bar do not advance the window.
        sum += value - ring[n % p];
        ring[n % p] = value;
        ++n;
        out.put(i, 0, value);
        out.put(i, 1, n >= p ? sum * inv_p : NAN);
    }
}

struct Zone {
    double bottom, top, mid;
};

template <class Sink>
void plain_fvg(std::span<const Bar> b, Sink out) {
    std::vector<Zone> bull, bear;
    // One more than the cap of 256, since a zone is added before the oldest is dropped; the lists
    // never reallocate.
    bull.reserve(257);
    bear.reserve(257);
    for (std::size_t i = 0; i < b.size(); ++i) {
        const Bar& x = b[i];
        // A zone goes only once price has crossed it fully: a bull zone from 100 to 104 survives a
        // low of 101 and is removed by a low of 100. Removing first means the cap counts only
        // zones still open.
        std::erase_if(bull, [&](const Zone& z) { return x.low <= z.bottom; });
        std::erase_if(bear, [&](const Zone& z) { return x.high >= z.top; });
        if (i >= 2) {
            const Bar& a = b[i - 2];
            // The gap lies between this bar and the one two back; the bar in the middle is not
            // examined.
            if (x.low > a.high) {
                const double mid = (x.low + a.high) * 0.5;
                if (mid > 0.0) {
                    bull.push_back({a.high, x.low, mid});
                    if (bull.size() > 256) {
                        bull.erase(bull.begin());
                    }
                }
            } else if (a.low > x.high) {
                const double mid = (x.high + a.low) * 0.5;
                if (mid > 0.0) {
                    bear.push_back({x.high, a.low, mid});
                    if (bear.size() > 256) {
                        bear.erase(bear.begin());
                    }
                }
            }
        }
        out.row(i, x.time, 2);
        // Shows the newest open zone, so when that one is filled the column falls back to the next
        // older one, or to NaN.
        out.put(i, 0, bull.empty() ? NAN : bull.back().mid);
        out.put(i, 1, bear.empty() ? NAN : bear.back().mid);
    }
}

template <class Sink>
void plain_smc(std::span<const Bar> b, Sink out) {
    const std::size_t l = 5;
    double sh = NAN, sl = NAN;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // A candidate needs five bars on each side, so the first test is at bar 10, for bar 5. A
        // swing shows up five bars after it happened, and earlier rows are not rewritten.
        if (i >= 2 * l) {
            const std::size_t c = i - l; // the candidate, L bars back
            bool high = b[i].high<b[c].high, low = b[i].low> b[c].low;
            for (std::size_t j = i - 2 * l; j < i; ++j) {
                if (j != c) {
                    // Earlier bars may equal the candidate but later ones may not, so of two equal
                    // highs within five bars of each other only the later can qualify. Bar i
                    // itself was tested above, which is why the loop stops before it.
                    high = high && (j < c ? b[j].high <= b[c].high : b[j].high < b[c].high);
                    low = low && (j < c ? b[j].low >= b[c].low : b[j].low > b[c].low);
                }
            }
            // Without a new swing the previous level is carried forward.
            sh = high ? b[c].high : sh;
            sl = low ? b[c].low : sl;
        }
        out.row(i, b[i].time, 2);
        out.put(i, 0, sh);
        out.put(i, 1, sl);
    }
}

// The spec is taken as variadic arguments because the commas inside its braces would otherwise
// split it into several macro arguments.
#define COLUMNS_BENCH(NAME, FN, ...)                                                                         \
    void BM_Columns_##NAME(benchmark::State& s) {                                                            \
        run_columns(s, FN<ColumnSink>, __VA_ARGS__, Market::Us);                                             \
    }                                                                                                        \
    BENCHMARK(BM_Columns_##NAME)->Name("Columns/" #NAME)->Iterations(1)->Unit(benchmark::kMillisecond)

// The plain loops have their periods written in, so a changed period here must be changed in the
// loop as well, or the two sides compute different values.
COLUMNS_BENCH(MACD, plain_macd, spec::Macd{12, 26, 9, PriceSource::Close});
COLUMNS_BENCH(RSI, plain_rsi, spec::Rsi{14, PriceSource::Close});
COLUMNS_BENCH(OBV, plain_obv, spec::Obv{});
COLUMNS_BENCH(VOL, plain_vol, spec::Vol{20});
COLUMNS_BENCH(KDJ, plain_kdj, spec::Kdj{9, 3, 3});
COLUMNS_BENCH(ADX, plain_adx, spec::Adx{14});
COLUMNS_BENCH(FVG, plain_fvg, spec::Fvg{0.0, FvgMitigationMode::Fill, false, true, 12});
COLUMNS_BENCH(SMC, plain_smc, spec::Smc{5, true, true, SmcObMitigationMode::Wick, 6, true});

// Written out by hand because the indicator also needs a benchmark series. Evaluating
// benchmark_bars() among the arguments builds that list before run_columns_of starts, so the plain
// loop's rounds do not include building it.
void BM_Columns_RS(benchmark::State& s) {
    const spec::Rs rs{default_rs_benchmark(), 20, PriceSource::Close};
    run_columns_of(
        s, plain_rs<ColumnSink>,
        std::move(*IndicatorRegistry::with_context(
            rs, Market::Us, std::nullopt, BenchmarkSeries::from_bars(benchmark_bars(), PriceSource::Close))));
}
BENCHMARK(BM_Columns_RS)->Name("Columns/RS")->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
