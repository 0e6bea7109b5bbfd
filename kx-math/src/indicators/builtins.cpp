/*
 * Computes the built-in indicators one bar at a time. Constructors normalise the parameters, and
 * each step() then turns a bar into its outputs, which stay NaN where there is no value. The
 * windowed indicators (SMA, WMA, BOLL, Donchian) hand the bar's contribution over in pending.push
 * and combine it themselves with the window's aggregate of earlier bars; the others carry their
 * history in `next`. The explicit instantiations at the end build StepIndicator for each class.
 */
#include "kx_math/indicators/builtins.hpp"

#include "column_blocks.hpp"
#include "step_impl.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kx_math {

using kx_model::Bar;

namespace {

// The order of names in these lists is the order of the out[] slots written by the steps. BOLL and
// Donchian share this one.
constexpr std::array<std::string_view, 3> kBandKeys = {"upper", "middle", "lower"};
constexpr std::array<std::string_view, 4> kRibbonKeys = {"e1", "e2", "e3", "e4"};
constexpr std::array<std::string_view, 3> kSupertrendKeys = {"value", "up", "down"};
constexpr std::array<std::string_view, 3> kSessionHlKeys = {"pdh", "pdl", "dopen"};

} // namespace

double source_price(PriceSource source, const Bar& bar) noexcept {
    return price(source, bar);
}

// ---------------------------------------------------------------------------------------
// Shared steps

EmaParams EmaParams::for_period(std::uint64_t period) {
    const std::uint64_t p = at_least_one(period);
    // Period 9 gives 2 / 10 = 0.2; period 1 gives 1.
    return {p, 2.0 / (static_cast<double>(p) + 1.0)};
}

namespace {

// `p` is the period and `by` divides by it.
template <class Src>
[[gnu::always_inline]] inline double atr_step(std::uint64_t p, const WholeDivisor& by, AtrState& s,
                                              const Bar& bar, const Src& price) noexcept {
    // A bar with a non-finite price leaves the state untouched, so the next good bar is measured
    // against the last good close.
    if (!finite(bar.high) || !finite(bar.low) || !finite(bar.close)) {
        return kNaN;
    }
    double tr = std::abs(bar.high - bar.low);
    // The true range also covers a gap from the previous close: high 12, low 10 and previous close
    // 8 give max(2, 4, 2) = 4. The first bar has only high − low.
    if (s.has_prev) {
        tr = std::max({tr, std::abs(bar.high - s.prev_close), std::abs(bar.low - s.prev_close)});
    }
    const std::uint64_t c = s.count + 1;
    double value = kNaN;
    // The first p ranges are summed and bar p yields their mean, from which smoothing goes on.
    // With p = 3, bars 1 and 2 give NaN and bar 3 gives a third of the sum. seed_sum is not
    // updated at that point because it is not read again.
    if (c < p) {
        s.seed_sum = s.seed_sum + tr;
    } else if (c == p) {
        value = divide(s.seed_sum + tr, by, price);
        s.atr = value;
    } else {
        value = smooth(s.atr, tr, by, price);
        s.atr = value;
    }
    s.count = c;
    s.has_prev = true;
    s.prev_close = bar.close;
    return value;
}

} // namespace

// ---------------------------------------------------------------------------------------
// SMA

SmaIndicator::SmaIndicator(const spec::Sma& s)
    : WindowedIndicator(spec::Sma{at_least_one(s.period), s.source}, at_least_one(s.period)),
      period_(at_least_one(s.period)), by_period_(period_), source_(s.source) {}

std::span<const std::string_view> SmaIndicator::keys() {
    return kValueKeys;
}

template <class W, class Src>
[[gnu::always_inline]] inline SmaIndicator::Outputs
SmaIndicator::step(const Bar& bar, State&, Pending& pending, const W& window, const Src& price) const {
    Outputs out;
    out.fill(kNaN);
    const double x = price(bar);
    if (!finite(x)) {
        return out;
    }
    // This only hands the value over. The aggregate read next does not include it, which is why x
    // is added separately below.
    pending.push = SumMonoid::Value{1, x};
    const auto agg = window.aggregate();
    // The current bar counts as one more value. With period 3, earlier values 10 and 11 and x = 12
    // give (12 + 21) / 3 = 11.
    if (agg.count + 1 >= period_) {
        out[0] = divide(x + agg.sum, by_period_, price);
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// EMA

EmaIndicator::EmaIndicator(const spec::Ema& s)
    : PlainIndicator(spec::Ema{at_least_one(s.period), s.source}), params_(EmaParams::for_period(s.period)),
      source_(s.source) {}

std::span<const std::string_view> EmaIndicator::keys() {
    return kValueKeys;
}

template <class W, class Src>
[[gnu::always_inline]] inline EmaIndicator::Outputs EmaIndicator::step(const Bar& bar, State& next, Pending&,
                                                                       const W&, const Src& price) const {
    Outputs out;
    out.fill(kNaN);
    // Unlike the windowed steps there is no check here, so ema_step also receives prices that are
    // not finite.
    out[0] = ema_step(params_, next, price(bar));
    return out;
}

// ---------------------------------------------------------------------------------------
// WMA

WmaIndicator::WmaIndicator(const spec::Wma& s)
    : WindowedIndicator(spec::Wma{at_least_one(s.period), s.source}, at_least_one(s.period)),
      period_(at_least_one(s.period)),
      by_weight_sum_((static_cast<double>(period_) + 1.0) * static_cast<double>(period_) * 0.5),
      full_count_(static_cast<double>(period_ - 1)), source_(s.source) {}

std::span<const std::string_view> WmaIndicator::keys() {
    return kValueKeys;
}

template <class Src>
[[gnu::always_inline]] inline bool WmaIndicator::contribution(const Bar& bar, const Src& price,
                                                              Element& element) const {
    const double x = price(bar);
    if (!finite(x)) {
        return false;
    }
    // A single value has count 1 and weight 1, so its sum and its weighted sum are both x.
    element = {1.0, x, x};
    return true;
}

template <class W, class Src>
[[gnu::always_inline]] inline WmaIndicator::Outputs
WmaIndicator::step(const Bar& bar, State&, Pending& pending, const W& window, const Src& price) const {
    Outputs out;
    out.fill(kNaN);
    Element element;
    if (!contribution(bar, price, element)) {
        return out;
    }
    pending.push = element;
    const double x = element.sum;
    const auto agg = window.aggregate();
    if (agg.count >= full_count_) {
        // The newest value gets weight count + 1, split here into count * x and x. With period 3
        // and values 1, 2, 3, the window holds count 2 and weighted sum 1 * 1 + 2 * 2 = 5; the
        // result is (2 * 3 + (5 + 3)) / 6 = 14 / 6, where 6 = 1 + 2 + 3.
        out[0] = divide(agg.count * x + (agg.weighted + x), by_weight_sum_, price);
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// BOLL

namespace {
double boll_multiplier(double k) {
    // A non-finite multiplier becomes 2 and others are held to 0..20, so −1 gives 0 and 50 gives
    // 20. The constructor uses this for the spec as well as for std_dev_, which keeps the two
    // equal.
    return finite(k) ? std::clamp(k, 0.0, 20.0) : 2.0;
}
} // namespace

BollIndicator::BollIndicator(const spec::Boll& s)
    : WindowedIndicator(spec::Boll{at_least_one(s.period), boll_multiplier(s.std_dev), s.source},
                        at_least_one(s.period)),
      period_(at_least_one(s.period)), by_period_(period_), std_dev_(boll_multiplier(s.std_dev)),
      source_(s.source) {}

std::span<const std::string_view> BollIndicator::keys() {
    return kBandKeys;
}

template <class Src>
[[gnu::always_inline]] inline bool BollIndicator::contribution(const Bar& bar, const Src& price,
                                                               Element& element) const {
    const double x = price(bar);
    if (!finite(x)) {
        return false;
    }
    // One value is its own mean and has no squared deviation yet.
    element = {1, x, 0.0};
    return true;
}

template <class W, class Src>
[[gnu::always_inline]] inline BollIndicator::Outputs
BollIndicator::step(const Bar& bar, State&, Pending& pending, const W& window, const Src& price) const {
    Outputs out;
    out.fill(kNaN);
    Element element;
    if (!contribution(bar, price, element)) {
        return out;
    }
    pending.push = element;
    const double x = element.mean;
    const auto agg = window.aggregate();
    std::uint64_t n2 = 1;
    double mean2 = x;
    double m22 = 0.0;
    // With an empty window the values set above stand: x alone, with no spread.
    if (agg.count != 0) {
        // The window's aggregate combined with the single value x: with n the new count,
        // count / n = (n − 1) / n and 1 / n.
        const double d = x - agg.mean;
        // For a window of 2 and 4 (mean 3, m2 2) and x = 6, d is 3: m22 = 2/3 * 9 + 2 = 8 and
        // mean2 = 3 + 1 = 4.
        m22 = window_detail::prev_over(agg.count + 1) * (d * d) + agg.m2;
        mean2 = window_detail::inv(agg.count + 1) * d + agg.mean;
        n2 = agg.count + 1;
    }
    if (n2 < period_) {
        return out;
    }
    // Divides by the period, not the period less one. max() keeps a negative quotient from turning
    // into NaN under the root. With m22 = 8, period 3 and multiplier 2, the bands lie about 3.27
    // from the middle.
    const double sd = std::sqrt(std::max(divide(m22, by_period_, price), 0.0)) * std_dev_;
    out[0] = mean2 + sd;
    out[1] = mean2;
    out[2] = mean2 - sd;
    return out;
}

// ---------------------------------------------------------------------------------------
// EMA ribbon

EmaRibbonIndicator::EmaRibbonIndicator(const spec::EmaRibbon& s)
    : PlainIndicator(spec::EmaRibbon{at_least_one(s.fast), at_least_one(s.mid1), at_least_one(s.mid2),
                                     at_least_one(s.slow), s.source}),
      params_{EmaParams::for_period(s.fast), EmaParams::for_period(s.mid1), EmaParams::for_period(s.mid2),
              EmaParams::for_period(s.slow)},
      source_(s.source) {}

std::span<const std::string_view> EmaRibbonIndicator::keys() {
    return kRibbonKeys;
}

template <class W, class Src>
[[gnu::always_inline]] inline EmaRibbonIndicator::Outputs
EmaRibbonIndicator::step(const Bar& bar, State& next, Pending&, const W&, const Src& price) const {
    Outputs out;
    out.fill(kNaN);
    const double x = price(bar);
    for (std::size_t i = 0; i < 4; ++i) {
        // Each average has its own state. The index ties together params_, next and kRibbonKeys,
        // in the order fast, mid1, mid2, slow.
        out[i] = ema_step(params_[i], next[i], x);
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// VWAP

VwapIndicator::VwapIndicator(kx_model::Market market, std::optional<VwapSeed> seed)
    : PlainIndicator(spec::Vwap{}), zone_(DailyResetZone::for_market(market)), seed_(seed) {
    reset();
}

std::span<const std::string_view> VwapIndicator::keys() {
    return kValueKeys;
}

// Also run by the constructor. A seed restores the running sums of its day: bars of that day add
// to them, and the first usable bar of another day replaces them.
void VwapIndicator::reset() {
    state_ = {};
    if (seed_) {
        state_.has_day = true;
        state_.day = zone_.day_key(seed_->time);
        state_.price_volume = seed_->price_volume;
        state_.volume = seed_->volume;
    }
}

template <class W, class Src>
[[gnu::always_inline]] inline VwapIndicator::Outputs
VwapIndicator::step(const Bar& bar, State& next, Pending&, const W&, const Src&) const {
    Outputs out;
    out.fill(kNaN);
    const double tp = (bar.high + bar.low + bar.close) / 3.0;
    // Negative volume counts as 0. Non-finite volume becomes NaN, which spreads to vol and pv, so
    // the bar gives no output and does not reach the sums.
    const double v = finite(bar.volume) ? std::max(bar.volume, 0.0) : kNaN;
    const std::int64_t d = next.days.key(zone_, bar.time);
    double vol = v;
    double pv = v * tp;
    // On the stored day the bar adds to the sums; otherwise its own values start new ones. With
    // sums 1000 and 100, a bar of typical price 13 and volume 50 gives 1650 / 150 = 11.
    if (next.has_day && next.day == d) {
        vol = next.volume + v;
        pv = next.price_volume + v * tp;
    }
    if (finite(tp) && vol > 0.0) {
        out[0] = pv / vol;
    }
    // Storing is tested apart from the output: a first bar with zero volume still opens its day,
    // with sums of 0, though it has no value to show.
    if (finite(pv) && finite(vol)) {
        next.has_day = true;
        next.day = d;
        next.price_volume = pv;
        next.volume = vol;
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// ATR

AtrIndicator::AtrIndicator(const spec::Atr& s)
    : PlainIndicator(spec::Atr{at_least_one(s.period)}), period_(at_least_one(s.period)),
      by_period_(period_) {}

std::span<const std::string_view> AtrIndicator::keys() {
    return kValueKeys;
}

template <class W, class Src>
[[gnu::always_inline]] inline AtrIndicator::Outputs AtrIndicator::step(const Bar& bar, State& next, Pending&,
                                                                       const W&, const Src& price) const {
    Outputs out;
    out.fill(kNaN);
    out[0] = atr_step(period_, by_period_, next, bar, price);
    return out;
}

// ---------------------------------------------------------------------------------------
// SuperTrend

namespace {
double supertrend_multiplier(double m) {
    // A negative or non-finite multiplier falls back to 3, while 0 is kept. This differs from
    // boll_multiplier, which raises negatives to 0.
    return finite(m) && m >= 0.0 ? m : 3.0;
}
} // namespace

SupertrendIndicator::SupertrendIndicator(const spec::Supertrend& s)
    : PlainIndicator(spec::Supertrend{at_least_one(s.period), supertrend_multiplier(s.multiplier)}),
      period_(at_least_one(s.period)), by_period_(period_), multiplier_(supertrend_multiplier(s.multiplier)) {
}

std::span<const std::string_view> SupertrendIndicator::keys() {
    return kSupertrendKeys;
}

template <class W, class Src>
[[gnu::always_inline]] inline SupertrendIndicator::Outputs
SupertrendIndicator::step(const Bar& bar, State& next, Pending&, const W&, const Src& price) const {
    Outputs out;
    out.fill(kNaN);
    // The contained ATR advances by its own rules, also while the bands stay empty.
    const double a = atr_step(period_, by_period_, next.atr, bar, price);
    // While the ATR is still warming up, the step returns before `started` is set, so the bands
    // begin with the first bar that has an ATR.
    if (!finite(bar.high) || !finite(bar.low) || !finite(bar.close) || !finite(a)) {
        return out;
    }
    const double mid = (bar.high + bar.low) * 0.5;
    const double bu = mid + a * multiplier_;
    const double bl = mid - a * multiplier_;
    double fu = bu;
    double fl = bl;
    // Without an earlier trend, the side of the midpoint on which the bar closes decides the
    // direction.
    bool up = bar.close >= mid;
    if (next.started) {
        // The upper band can only fall and the lower only rise, until a previous close lies beyond
        // them. With a stored upper band of 14 and previous close 12, bu = 15 keeps 14 and bu = 13
        // gives 13; after a close of 14.5, bu = 15 is taken.
        fu = (bu < next.upper || next.prev_close > next.upper) ? bu : next.upper;
        fl = (bl > next.lower || next.prev_close < next.lower) ? bl : next.lower;
        // Compared with the bands just computed, not the stored ones. A close exactly on the
        // active band keeps the trend.
        up = (next.trend_up && bar.close >= fl) || (!next.trend_up && bar.close > fu);
    }
    next.started = true;
    next.upper = fu;
    next.lower = fl;
    next.prev_close = bar.close;
    next.trend_up = up;
    // "value" repeats the active band, and of "up" and "down" the inactive one stays NaN.
    if (up) {
        out[0] = fl;
        out[1] = fl;
    } else {
        out[0] = fu;
        out[2] = fu;
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Donchian

DonchianIndicator::DonchianIndicator(const spec::Donchian& s)
    : WindowedIndicator(spec::Donchian{at_least_one(s.period)}, at_least_one(s.period)),
      period_(at_least_one(s.period)) {}

std::span<const std::string_view> DonchianIndicator::keys() {
    return kBandKeys;
}

template <class W, class Src>
[[gnu::always_inline]] inline DonchianIndicator::Outputs
DonchianIndicator::step(const Bar& bar, State& next, Pending& pending, const W& window, const Src&) const {
    Outputs out;
    out.fill(kNaN);
    if (!finite(bar.high) || !finite(bar.low)) {
        return out;
    }
    pending.push = FiniteRangeMonoid::Value{bar.low, bar.high};
    // The state is just a count of bars with finite high and low; it decides when the channel is
    // full.
    next = next + 1;
    if (next < period_) {
        return out;
    }
    // (An empty window's aggregate is the identity, which the bar's own values replace.)
    const auto agg = window.aggregate();
    // The window holds earlier bars only. With its lows down to 9 and highs up to 15, a bar from 8
    // to 13 gives lower 8, upper 15 and middle 11.5.
    const double lower = std::min(agg.min, bar.low);
    const double upper = std::max(agg.max, bar.high);
    out[0] = upper;
    out[1] = (lower + upper) * 0.5;
    out[2] = lower;
    return out;
}

// ---------------------------------------------------------------------------------------
// Previous day's high and low, current day's open

SessionHlIndicator::SessionHlIndicator(kx_model::Market market)
    : PlainIndicator(spec::SessionHl{}), zone_(DailyResetZone::for_market(market)) {}

std::span<const std::string_view> SessionHlIndicator::keys() {
    return kSessionHlKeys;
}

template <class W, class Src>
[[gnu::always_inline]] inline SessionHlIndicator::Outputs
SessionHlIndicator::step(const Bar& bar, State& next, Pending&, const W&, const Src&) const {
    Outputs out;
    out.fill(kNaN);
    // The close is not needed, so it is not checked. A rejected bar does not change the stored
    // day.
    if (!finite(bar.open) || !finite(bar.high) || !finite(bar.low)) {
        return out;
    }
    const std::int64_t d = next.days.key(zone_, bar.time);
    double high = bar.high;
    double low = bar.low;
    double open = bar.open;
    double prev_high = kNaN;
    double prev_low = kNaN;
    if (next.has_day && next.day == d) {
        // Within a day the range widens and the first open is kept; a stored value that is not
        // finite gives way to the bar's own.
        high = finite(next.day_high) ? std::max(next.day_high, bar.high) : bar.high;
        low = finite(next.day_low) ? std::min(next.day_low, bar.low) : bar.low;
        open = finite(next.day_open) ? next.day_open : bar.open;
        prev_high = next.prev_high;
        prev_low = next.prev_low;
    } else if (next.has_day) {
        // The first bar of a new day turns the stored day's range into the previous one. That is
        // the last day with an accepted bar, so days without bars are passed over. On the very
        // first day both values stay NaN.
        prev_high = next.day_high;
        prev_low = next.day_low;
    }
    next.has_day = true;
    next.day = d;
    next.day_high = high;
    next.day_low = low;
    next.day_open = open;
    next.prev_high = prev_high;
    next.prev_low = prev_low;
    out[0] = prev_high;
    out[1] = prev_low;
    out[2] = open;
    return out;
}

// These checks stop the build when a list of names and the number of outputs drift apart.
static_assert(kValueKeys.size() == SmaIndicator::kOutputs && kValueKeys.size() == EmaIndicator::kOutputs &&
              kValueKeys.size() == WmaIndicator::kOutputs && kValueKeys.size() == VwapIndicator::kOutputs &&
              kValueKeys.size() == AtrIndicator::kOutputs);
static_assert(kBandKeys.size() == BollIndicator::kOutputs && kBandKeys.size() == DonchianIndicator::kOutputs);
static_assert(kRibbonKeys.size() == EmaRibbonIndicator::kOutputs);
static_assert(kSupertrendKeys.size() == SupertrendIndicator::kOutputs);
static_assert(kSessionHlKeys.size() == SessionHlIndicator::kOutputs);

// The step() templates are defined in this source file, so the instantiations stand here, after
// the bodies they use. A new indicator needs its own line.
template class StepIndicator<SmaIndicator>;
template class StepIndicator<EmaIndicator>;
template class StepIndicator<WmaIndicator>;
template class StepIndicator<BollIndicator>;
template class StepIndicator<EmaRibbonIndicator>;
template class StepIndicator<VwapIndicator>;
template class StepIndicator<AtrIndicator>;
template class StepIndicator<SupertrendIndicator>;
template class StepIndicator<DonchianIndicator>;
template class StepIndicator<SessionHlIndicator>;

} // namespace kx_math
