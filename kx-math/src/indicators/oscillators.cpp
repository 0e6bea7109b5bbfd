/*
 * Computes six indicators (MACD, RSI, OBV, VOL, KDJ and ADX) one bar at a time. A step starts with
 * a row of NaN, reads the bar, advances the state it is given and fills in the outputs that are
 * ready. A bar whose needed inputs are not finite returns that NaN row before the state is
 * touched, so it counts for nothing in the warm-up. VOL and KDJ also read a window of earlier
 * bars, and hand their own entry over through the pending value instead of adding it to the window
 * themselves.
 */
#include "kx_math/indicators/oscillators.hpp"

#include "step_impl.hpp"

namespace kx_math {

namespace {

// The order of each key list is the order of the slots its step writes: out[0] is "dif", out[1] is
// "dea", out[2] is "hist". Reordering a list without its step would mislabel the values.
constexpr std::array<std::string_view, 3> kMacdKeys = {"dif", "dea", "hist"};
constexpr std::array<std::string_view, 2> kVolKeys = {"volume", "ma"};
constexpr std::array<std::string_view, 3> kKdjKeys = {"k", "d", "j"};
constexpr std::array<std::string_view, 3> kAdxKeys = {"adx", "plus_di", "minus_di"};

// The gap between 1.0 and the next larger double, 2^-52.
constexpr double kEpsilon = 2.220446049250313e-16;

// The smallest range a bar's prices can tell apart from none. (Two pairwise maxima, which
// compile to no branch; with none of the three NaN, any order gives the same bits.)
[[gnu::always_inline]] inline double range_tolerance(double a, double b) noexcept {
    // For prices near 100 this is about 2.2e-14. The 1e-30 floor keeps the tolerance above zero
    // when both prices are 0, so a range that passes the test can be divided by.
    return std::max(std::max(std::abs(a), std::abs(b)), 1e-30) * kEpsilon;
}

} // namespace

// ---------------------------------------------------------------------------------------
// MACD

MacdIndicator::MacdIndicator(const spec::Macd& s)
    : PlainIndicator(
          spec::Macd{at_least_one(s.fast), at_least_one(s.slow), at_least_one(s.signal), s.source}),
      params_{EmaParams::for_period(s.fast), EmaParams::for_period(s.slow), EmaParams::for_period(s.signal)},
      source_(s.source) {}

std::span<const std::string_view> MacdIndicator::keys() {
    return kMacdKeys;
}

template <class W, class Src>
[[gnu::always_inline]] inline MacdIndicator::Outputs
MacdIndicator::step(const Bar& bar, State& next, Pending&, const W&, const Src& price) const {
    Outputs out;
    out.fill(kNaN);
    const double x = price(bar);
    if (!finite(x)) {
        // Neither line moves, and without a difference the signal line does not either.
        return out;
    }
    // Both averages take the price before either is tested, so a bar that gives no finite value
    // for one of them still advances the other.
    const double fast = ema_step(params_[0], next[0], x);
    const double slow = ema_step(params_[1], next[1], x);
    if (!finite(fast) || !finite(slow)) {
        return out;
    }
    const double dif = fast - slow;
    // The difference goes out even when it overflowed to an infinity, but the check below then
    // keeps it from the signal line, whose state it would spoil.
    out[0] = dif;
    if (!finite(dif)) {
        return out;
    }
    // The signal line averages the difference, not the price, so its warm-up begins only at the
    // first bar where both price averages are finite. State slot 2 belongs to it, as slots 0 and 1
    // belong to the fast and slow lines.
    const double dea = ema_step(params_[2], next[2], dif);
    out[1] = dea;
    if (finite(dea)) {
        // The plain difference, with no factor of 2: a dif of 1.5 and a dea of 1.25 give 0.25.
        out[2] = dif - dea;
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// RSI

RsiIndicator::RsiIndicator(const spec::Rsi& s)
    : PlainIndicator(spec::Rsi{at_least_one(s.period), s.source}), period_(at_least_one(s.period)),
      by_period_(period_), source_(s.source) {}

std::span<const std::string_view> RsiIndicator::keys() {
    return kValueKeys;
}

template <class W, class Src>
[[gnu::always_inline]] inline RsiIndicator::Outputs RsiIndicator::step(const Bar& bar, State& next, Pending&,
                                                                       const W&, const Src& price) const {
    Outputs out;
    out.fill(kNaN);
    const double x = price(bar);
    if (!finite(x)) {
        return out;
    }
    if (!next.has_prev) {
        // The first finite price only starts the series.
        next.has_prev = true;
        next.prev_price = x;
        return out;
    }
    const double change = x - next.prev_price;
    // A fall is kept as a positive loss: from 10 to 8 gives a gain of 0 and a loss of 2. An
    // unchanged price gives 0 for both but still counts as a change.
    const double gain = change > 0.0 ? change : 0.0;
    const double loss = change < 0.0 ? -change : 0.0;
    // This counts changes, not prices, so a period of 14 gives its first value at the 15th finite
    // price.
    const std::uint64_t c = next.count + 1;
    next.count = c;
    next.prev_price = x;
    // While warming up, only the sums grow. The change that completes the period is added in the
    // seeding below and never stored in the sums.
    if (c < period_) {
        next.gain_sum = next.gain_sum + gain;
        next.loss_sum = next.loss_sum + loss;
        return out;
    }
    // The first averages are plain means of the first period's changes; later ones are smoothed
    // from the average before, so no window of old changes has to be kept.
    if (c == period_) {
        next.avg_gain = divide(next.gain_sum + gain, by_period_, price);
        next.avg_loss = divide(next.loss_sum + loss, by_period_, price);
    } else {
        next.avg_gain = smooth(next.avg_gain, gain, by_period_, price);
        next.avg_loss = smooth(next.avg_loss, loss, by_period_, price);
    }
    const double g = next.avg_gain;
    const double l = next.avg_loss;
    // With no movement at all the ratio would be 0/0, so the neutral 50 stands in. With gains only
    // it would divide by zero, and the limit of 100 is given directly.
    if (g == 0.0 && l == 0.0) {
        out[0] = 50.0;
    } else if (l == 0.0) {
        out[0] = 100.0;
    } else {
        // Averages of 3 and 1 give 100 - 100 / 4 = 75. No gain with some loss gives 100 - 100 / 1
        // = 0.
        out[0] = 100.0 - 100.0 / (g / l + 1.0);
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// OBV

ObvIndicator::ObvIndicator(const spec::Obv& s) : PlainIndicator(s) {}

std::span<const std::string_view> ObvIndicator::keys() {
    return kValueKeys;
}

template <class W, class Src>
[[gnu::always_inline]] inline ObvIndicator::Outputs ObvIndicator::step(const Bar& bar, State& next, Pending&,
                                                                       const W&, const Src&) const {
    Outputs out;
    out.fill(kNaN);
    if (!finite(bar.close) || !finite(bar.volume)) {
        return out;
    }
    // The first usable bar has no earlier close to compare with, so the series starts at 0
    // whatever that bar's volume.
    double value = 0.0;
    if (next.has_prev) {
        // The volume signed by the close's direction, selected without a branch: up and down
        // are about as likely as each other, so a branch on them would be mispredicted every
        // other bar. Adding and subtracting 0 keeps the running sum, which is never −0 (it
        // starts at +0, and only −0 plus −0 or −0 minus +0 gives −0).
        const double v = std::max(bar.volume, 0.0);
        // From 500, a volume of 30 gives 530 on a higher close and 470 on a lower one; an equal
        // close leaves 500.
        const double up = bar.close > next.prev_close ? v : 0.0;
        const double down = bar.close < next.prev_close ? v : 0.0;
        value = (next.obv + up) - down;
    }
    out[0] = value;
    // A sum that overflowed is still put out but not stored. The next bar then goes on from the
    // last finite sum, and compares with the close that belonged to it.
    if (finite(value)) [[likely]] {
        next.has_prev = true;
        next.prev_close = bar.close;
        next.obv = value;
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// VOL

VolIndicator::VolIndicator(const spec::Vol& s)
    : WindowedIndicator(spec::Vol{at_least_one(s.ma_period)}, at_least_one(s.ma_period)),
      period_(at_least_one(s.ma_period)), by_period_(period_) {}

std::span<const std::string_view> VolIndicator::keys() {
    return kVolKeys;
}

template <class W, class Src>
[[gnu::always_inline]] inline VolIndicator::Outputs
VolIndicator::step(const Bar& bar, State&, Pending& pending, const W& window, const Src& price) const {
    Outputs out;
    out.fill(kNaN);
    if (!finite(bar.volume)) {
        return out;
    }
    // A negative volume counts as 0, in the output as well as in the average.
    const double v = std::max(bar.volume, 0.0);
    // The window does not hold this bar yet, so the aggregate below covers earlier bars only and
    // the volume is added to its sum by hand.
    pending.push = SumMonoid::Value{1, v};
    out[0] = v;
    const auto agg = window.aggregate();
    // With a period of 5, four earlier values plus this one give the first average. Dividing by
    // the whole period relies on the window holding no more than period - 1 earlier values.
    if (agg.count + 1 >= period_) {
        out[1] = divide(agg.sum + v, by_period_, price);
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// KDJ

KdjIndicator::KdjIndicator(const spec::Kdj& s)
    : WindowedIndicator(spec::Kdj{at_least_one(s.period), at_least_one(s.k_smooth), at_least_one(s.d_smooth)},
                        at_least_one(s.period)),
      period_(at_least_one(s.period)), by_k_smooth_(static_cast<double>(at_least_one(s.k_smooth))),
      by_d_smooth_(static_cast<double>(at_least_one(s.d_smooth))) {}

std::span<const std::string_view> KdjIndicator::keys() {
    return kKdjKeys;
}

template <class W, class Src>
[[gnu::always_inline]] inline KdjIndicator::Outputs
KdjIndicator::step(const Bar& bar, State& next, Pending& pending, const W& window, const Src& price) const {
    Outputs out;
    out.fill(kNaN);
    if (!finite(bar.high) || !finite(bar.low) || !finite(bar.close)) {
        return out;
    }
    // The bar joins the window also while it fills.
    pending.push = FiniteRangeMonoid::Value{bar.low, bar.high};
    next.count = next.count + 1;
    // With a period of 9, the first row comes at the ninth usable bar; until then K and D stay
    // untouched.
    if (next.count < period_) {
        return out;
    }
    // (An empty window's aggregate is the identity, which the bar's own values replace.)
    const auto agg = window.aggregate();
    const double ll = window_detail::lower_of(agg.min, bar.low);
    const double hh = window_detail::higher_of(agg.max, bar.high);
    const double range = hh - ll;
    // The midpoint stands for a window whose high and low cannot be told apart, where the position
    // of the close has no meaning.
    double rsv = 50.0;
    if (range > range_tolerance(ll, hh)) {
        // A close of 18 between a low of 10 and a high of 20 gives 80. The clamp covers rounding,
        // and a close that lies outside its own bar's high and low.
        rsv = std::clamp((bar.close - ll) / range * 100.0, 0.0, 100.0);
    }
    // The RSV is within [0, 100] unless both the close's distance and the range overflow,
    // when it is NaN. K and D start at 50 and mix only such values, so they stay within
    // [0, 100] (to rounding) and are finite exactly when the RSV is not NaN; otherwise K, D
    // and J are that NaN and the lines keep their values.
    const double k = smooth(next.k, rsv, by_k_smooth_, price);
    // D is smoothed with the K just computed, not the stored one, so K has to come first.
    const double d = smooth(next.d, k, by_d_smooth_, price);
    out[0] = k;
    out[1] = d;
    // J may leave [0, 100]: a K of 90 and a D of 70 give 130, and a K of 10 with a D of 30 gives
    // -30.
    out[2] = 3.0 * k - 2.0 * d;
    if (std::isnan(rsv)) [[unlikely]] {
        return out;
    }
    next.k = k;
    next.d = d;
    return out;
}

// ---------------------------------------------------------------------------------------
// ADX

AdxIndicator::AdxIndicator(const spec::Adx& s)
    : PlainIndicator(spec::Adx{at_least_one(s.period)}), period_(at_least_one(s.period)),
      by_period_(period_) {}

std::span<const std::string_view> AdxIndicator::keys() {
    return kAdxKeys;
}

template <class W, class Src>
[[gnu::always_inline]] inline AdxIndicator::Outputs AdxIndicator::step(const Bar& bar, State& next, Pending&,
                                                                       const W&, const Src& price) const {
    Outputs out;
    out.fill(kNaN);
    if (!finite(bar.high) || !finite(bar.low) || !finite(bar.close)) {
        return out;
    }
    // The state is overwritten in place just below, so the previous bar's values have to be copied
    // out first.
    const double prev_high = next.prev_high;
    const double prev_low = next.prev_low;
    const double prev_close = next.prev_close;
    const bool has_prev = next.has_prev;
    next.has_prev = true;
    next.prev_high = bar.high;
    next.prev_low = bar.low;
    next.prev_close = bar.close;
    // The first usable bar only serves as the reference for the next one.
    if (!has_prev) {
        return out;
    }
    // The true range also covers a gap from the previous close: a high of 12 and a low of 10 after
    // a close of 9 give 3, not 2.
    const double tr = std::max(
        {std::abs(bar.high - bar.low), std::abs(bar.high - prev_close), std::abs(bar.low - prev_close)});
    const double up = bar.high - prev_high;
    const double down = prev_low - bar.low;
    // At most one of the two movements is nonzero. An upward move of 2 against a downward one of 1
    // counts as 2 and 0; equal moves count as 0 for both.
    const double plus_dm = up > down && up > 0.0 ? up : 0.0;
    const double minus_dm = down > up && down > 0.0 ? down : 0.0;
    const std::uint64_t c = next.dm_count + 1;
    next.dm_count = c;
    if (c < period_) {
        next.tr_sum = next.tr_sum + tr;
        next.plus_dm_sum = next.plus_dm_sum + plus_dm;
        next.minus_dm_sum = next.minus_dm_sum + minus_dm;
        return out;
    }
    double s_tr = 0.0;
    double s_plus = 0.0;
    double s_minus = 0.0;
    // The smoothed values start as sums, not means. They are only used as ratios to each other, so
    // the missing division by the period cancels out.
    if (c == period_) {
        s_tr = next.tr_sum + tr;
        s_plus = next.plus_dm_sum + plus_dm;
        s_minus = next.minus_dm_sum + minus_dm;
    } else {
        // Each later bar drops one period's share and adds the new value: with a period of 14, 140
        // becomes 140 - 10 + 12 = 142.
        s_tr = (next.tr_smooth - divide(next.tr_smooth, by_period_, price)) + tr;
        s_plus = (next.plus_dm_smooth - divide(next.plus_dm_smooth, by_period_, price)) + plus_dm;
        s_minus = (next.minus_dm_smooth - divide(next.minus_dm_smooth, by_period_, price)) + minus_dm;
    }
    next.tr_smooth = s_tr;
    next.plus_dm_smooth = s_plus;
    next.minus_dm_smooth = s_minus;
    double plus_di = 0.0;
    double minus_di = 0.0;
    // Without a measurable true range both directional values stay 0 instead of being divided by
    // almost nothing.
    if (s_tr > range_tolerance(bar.high, bar.low)) {
        plus_di = std::clamp(100.0 * s_plus / s_tr, 0.0, 100.0);
        minus_di = std::clamp(100.0 * s_minus / s_tr, 0.0, 100.0);
    }
    const double sum = plus_di + minus_di;
    // Values of 30 and 10 give 20 * 100 / 40 = 50. When both are 0 there is no direction, and the
    // result is 0 rather than 0/0.
    const double dx = sum > 1e-15 ? std::abs(plus_di - minus_di) * 100.0 / sum : 0.0;
    // The second warm-up starts once the first is over. With a period of 14 the directional values
    // begin at the 15th usable bar and ADX at the 28th; the bars between put out NaN for ADX
    // alone.
    const std::uint64_t e = next.dx_count + 1;
    next.dx_count = e;
    double adx = kNaN;
    if (e < period_) {
        next.dx_sum = next.dx_sum + dx;
    } else {
        adx = e == period_ ? divide(next.dx_sum + dx, by_period_, price)
                           : smooth(next.adx, dx, by_period_, price);
        next.adx = adx;
    }
    out[0] = adx;
    out[1] = plus_di;
    out[2] = minus_di;
    return out;
}

// A key list that is longer or shorter than the row its step fills stops the build here.
static_assert(kMacdKeys.size() == MacdIndicator::kOutputs);
static_assert(kValueKeys.size() == RsiIndicator::kOutputs && kValueKeys.size() == ObvIndicator::kOutputs);
static_assert(kVolKeys.size() == VolIndicator::kOutputs);
static_assert(kKdjKeys.size() == KdjIndicator::kOutputs && kAdxKeys.size() == AdxIndicator::kOutputs);

// The step templates are defined in this source file, so their code has to be generated here,
// after the definitions.
template class StepIndicator<MacdIndicator>;
template class StepIndicator<RsiIndicator>;
template class StepIndicator<ObvIndicator>;
template class StepIndicator<VolIndicator>;
template class StepIndicator<KdjIndicator>;
template class StepIndicator<AdxIndicator>;

} // namespace kx_math
