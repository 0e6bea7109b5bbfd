/*
 * Splits the work of a stateful op into two steps: a value helper reads the state and the current
 * input, and an advance helper then folds that input into the state. The value helpers take the
 * state by const reference, so they can be repeated for one bar without changing it. A value must
 * be computed before the advance for the same input, or that input counts twice. NaN stands for a
 * result that is not available yet. The as functions give access to the concrete state inside an
 * OpState.
 */
#pragma once

// The values and state changes of the stateful ops, one helper per kind of state; the
// runtime's evaluation of each op calls them. Only the runtime includes this.

#include <algorithm>
#include <cmath>

#include "kx_math/formula/op_state.hpp"
#include "kx_model/bar.hpp"
#include "op_eval.hpp"

namespace kx_math::formula::detail {

using K = IrOp::Kind;
using kx_model::Bar;

[[gnu::always_inline]] inline bool finite(double x) {
    return std::isfinite(x);
}

inline double series_value(SeriesField f, const Bar& bar, std::uint64_t t) {
    switch (f) {
    case SeriesField::Open:
        return bar.open;
    case SeriesField::High:
        return bar.high;
    case SeriesField::Low:
        return bar.low;
    case SeriesField::Close:
        return bar.close;
    case SeriesField::Volume:
        return bar.volume;
    case SeriesField::Hl2:
        return (bar.high + bar.low) * 0.5;
    case SeriesField::Hlc3:
        return (bar.high + bar.low + bar.close) / 3.0;
    case SeriesField::Ohlc4:
        return (bar.open + bar.high + bar.low + bar.close) * 0.25;
    case SeriesField::BarIndex:
        return static_cast<double>(t);
    }
    // Reached only by a value outside the listed fields.
    return kNaN;
}

// The largest of the true-range terms, NaN terms ignored.
inline double true_range(const state::PrevClose& prev, const Bar& bar) {
    const double hl = bar.high - bar.low;
    // The first bar has no earlier close, so its range is just high minus low.
    if (!prev.present) {
        return hl;
    }
    // NaN means no term taken yet; the explicit isnan tests are needed since a comparison with NaN
    // is false. High 12, low 10 and previous close 15 give terms 2, 3 and 5, so 5.
    double best = kNaN;
    for (const double term : {hl, std::abs(bar.high - prev.close), std::abs(bar.low - prev.close)}) {
        if (!std::isnan(term) && (std::isnan(best) || term > best)) {
            best = term;
        }
    }
    return best;
}

// Gives NaN until `period` finite inputs are in, then their plain mean, then the smoothed average.
// With period 3, inputs 3, 6, 9 and 12 give NaN, NaN, 18 / 3 = 6 and 6 + (12 - 6) / 3 = 8.
inline double wilder_value(const state::Wilder& s, double x) {
    if (!finite(x)) {
        return kNaN;
    }
    const std::uint64_t c = s.count + 1;
    const double n = static_cast<double>(s.period);
    if (c < s.period) {
        return kNaN;
    }
    if (c == s.period) {
        return (s.seed_sum + x) / n;
    }
    return s.prev + (x - s.prev) / n;
}

// `value` must be what wilder_value returned for the same x and the state before this call. A
// non-finite x leaves the state as it was, so the average carries on after a gap.
inline void wilder_advance(state::Wilder& s, double x, double value) {
    if (!finite(x)) {
        return;
    }
    s.count += 1;
    // The input that completes the seed is not added to seed_sum, because `value` already contains
    // it.
    if (s.count < s.period) {
        s.seed_sum += x;
    } else {
        s.prev = value;
    }
}

// Σ i·x_i / Σ i, the least-squares slope and its fitted value at the newest bar, over the
// window and the current value.
inline double weighted_value(K kind, const state::WeightedWindow& s, double x) {
    const auto agg = s.window.aggregate();
    const std::uint64_t f = agg.finite_count + (finite(x) ? 1 : 0);
    // The window and x together must supply exactly `period` finite values; one NaN among them, or
    // too little history, gives NaN.
    if (f != s.period) {
        return kNaN;
    }
    const double n = static_cast<double>(s.period);
    // The weight of the current value, one above the number of entries in the window.
    const double e1 = static_cast<double>(agg.count + 1);
    if (kind == K::Wma) {
        // The divisor is 1 + 2 + ... + n. For 1, 2, 3 the result is (3 * 3 + 5) / 6 = 2.33.
        return (e1 * x + agg.weighted) / (n * (n + 1.0) / 2.0);
    }
    const double sum = agg.sum + x;
    const double weighted = agg.weighted + e1 * x;
    // Covariance over the spread of the positions 1 to n. For 1, 2, 3 this is (14 - 2 * 6) / 2 =
    // 1.
    const double slope = (weighted - (n + 1.0) / 2.0 * sum) / (n * (n * n - 1.0) / 12.0);
    if (kind == K::Slope) {
        return slope;
    }
    // The line passes through the mean at the middle of the window, so the newest bar lies (n - 1)
    // / 2 steps further on: 2 + 1 * 1 = 3 for 1, 2, 3.
    return sum / n + slope * (n - 1.0) / 2.0;
}

inline double stats_value(const IrOp& op, const state::StatsWindow& s, double x) {
    // Stays the default entry when x is not finite, so the count below falls short of the period
    // and the result is NaN.
    WelfordMonoid::Value entry;
    if (finite(x)) {
        entry = {1, x, 0.0};
    }
    const auto all = WelfordMonoid::combine(s.window.aggregate(), entry);
    if (all.count != s.period) {
        return kNaN;
    }
    const double n = static_cast<double>(s.period);
    if (op.kind == K::Variance) {
        // Rounding can leave a tiny negative sum of squares, hence the floor at 0. For 2, 4, 6 the
        // sum of squared deviations is 8 and the variance 8 / 2 = 4.
        return std::max(all.m2 / (n - 1.0), 0.0);
    }
    // op.code is what is taken off the divisor: for 2, 4, 6, code 0 gives sqrt(8 / 3) and code 1
    // gives 2.
    return std::sqrt(std::max(all.m2 / (n - static_cast<double>(op.code)), 0.0));
}

inline double avedev_value(const state::History& s, std::uint64_t period, double x) {
    // With period 1 the ring has no slots, and a single value does not deviate from itself.
    if (period == 1) {
        return finite(x) ? 0.0 : kNaN;
    }
    if (!finite(x) || !s.ring.full()) {
        return kNaN;
    }
    // Two passes are needed, as the deviations are taken from the finished mean. For 1, 2, 6 the
    // mean is 3 and the result (2 + 1 + 3) / 3 = 2.
    double sum = x;
    for (std::size_t i = 0; i < s.ring.size(); ++i) {
        const double v = s.ring.at(i);
        if (!finite(v)) {
            return kNaN;
        }
        sum += v;
    }
    const double n = static_cast<double>(period);
    const double m = sum / n;
    double dev = std::abs(x - m);
    for (std::size_t i = 0; i < s.ring.size(); ++i) {
        dev += std::abs(s.ring.at(i) - m);
    }
    return dev / n;
}

// Highest / Lowest and the bars since the extreme. `better(x, best)` holds when x is at
// least as extreme as best.
template <class S, class Better>
inline double extreme_value(const S& s, double x, std::uint64_t t, bool bars, Better better) {
    // Period 0 means the whole history, kept in s.best. No full window is asked for, so a result
    // appears from the first finite value on.
    const auto best = s.period == 0 ? s.best : s.window.aggregate();
    if (!best.present) {
        if (!finite(x)) {
            return kNaN;
        }
        return bars ? 0.0 : x;
    }
    // A tie goes to the current bar, which makes the bars since the extreme 0. A non-finite x is
    // passed over and the older extreme stands.
    if (finite(x) && better(x, best.value)) {
        return bars ? 0.0 : x;
    }
    if (!bars) {
        return best.value;
    }
    // The comparison guards the unsigned subtraction against wrapping.
    return t > best.index ? static_cast<double>(t - best.index) : 0.0;
}

template <class S, class Item>
inline void extreme_advance(S& s, double x, std::uint64_t t, Item invalid, bool max) {
    Item item = invalid;
    if (finite(x)) {
        item = {x, t, true};
    }
    if (s.period == 0) {
        // The old best stays only if the new item is invalid or strictly worse; an equal value
        // replaces it, matching the tie rule of extreme_value.
        const bool keep = s.best.present && (!item.present || (max ? x < s.best.value : x > s.best.value));
        if (!keep) {
            s.best = item;
        }
    } else if (s.period >= 2) {
        // Invalid items are pushed too, so window positions keep step with the bars. Period 1
        // stores nothing, as its window has no length.
        s.window.push(item);
    }
}

// s.count counts price changes, not prices, so the first result needs period + 1 finite inputs.
// With period 2, inputs 10, 12, 11 give average gain 1 and average loss 0.5, hence 100 - 100 / 3 =
// 66.67.
inline double rsi_value(const state::Rsi& s, double x) {
    if (!s.present || !finite(s.prev) || !finite(x) || s.count + 1 < s.period) {
        return kNaN;
    }
    const double d = x - s.prev;
    const double gain = std::max(d, 0.0);
    const double loss = std::max(-d, 0.0);
    const double n = static_cast<double>(s.period);
    double g = 0.0;
    double l = 0.0;
    if (s.count + 1 == s.period) {
        g = (s.gain_sum + gain) / n;
        l = (s.loss_sum + loss) / n;
    } else {
        g = (s.avg_gain * (n - 1.0) + gain) / n;
        l = (s.avg_loss * (n - 1.0) + loss) / n;
    }
    // Without losses the ratio cannot be formed: a flat series gives 50, gains alone give 100.
    if (l <= 1e-18) {
        return g <= 1e-18 ? 50.0 : 100.0;
    }
    return 100.0 - 100.0 / (g / l + 1.0);
}

// Works the averages out again with the formulas of rsi_value, which returns only the final index;
// the two must be changed together.
inline void rsi_advance(state::Rsi& s, double x) {
    if (s.present && finite(s.prev) && finite(x)) {
        const double d = x - s.prev;
        const double gain = std::max(d, 0.0);
        const double loss = std::max(-d, 0.0);
        const double n = static_cast<double>(s.period);
        s.count += 1;
        if (s.count < s.period) {
            s.gain_sum += gain;
            s.loss_sum += loss;
        } else if (s.count == s.period) {
            s.avg_gain = (s.gain_sum + gain) / n;
            s.avg_loss = (s.loss_sum + loss) / n;
        } else {
            s.avg_gain = (s.avg_gain * (n - 1.0) + gain) / n;
            s.avg_loss = (s.avg_loss * (n - 1.0) + loss) / n;
        }
    }
    // A non-finite x leaves prev alone, so the next change spans the gap: 10, NaN, 13 counts as a
    // gain of 3.
    if (finite(x)) {
        s.prev = x;
        s.present = true;
    }
}

// The state of an op always has the alternative build_states made for its kind.
template <class T>
[[gnu::always_inline]] inline const T& as(const OpState& s) {
    const T* p = std::get_if<T>(&s);
    if (p == nullptr) {
        // Lets the compiler drop the test, so asking for a type the state does not hold is
        // undefined behavior. T must match the alternative fresh_state picked for the kind.
        __builtin_unreachable();
    }
    return *p;
}
template <class T>
[[gnu::always_inline]] inline T& as(OpState& s) {
    T* p = std::get_if<T>(&s);
    if (p == nullptr) {
        __builtin_unreachable();
    }
    return *p;
}

} // namespace kx_math::formula::detail
