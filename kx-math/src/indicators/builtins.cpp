#include "kx_math/indicators/builtins.hpp"

#include <algorithm>
#include <cmath>

namespace kx_math {

using kx_model::Bar;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool finite(double x) noexcept {
    return std::isfinite(x);
}

constexpr std::array<std::string_view, 1> kValueKeys = {"value"};
constexpr std::array<std::string_view, 3> kBandKeys = {"upper", "middle", "lower"};
constexpr std::array<std::string_view, 4> kRibbonKeys = {"e1", "e2", "e3", "e4"};
constexpr std::array<std::string_view, 3> kSupertrendKeys = {"value", "up", "down"};
constexpr std::array<std::string_view, 3> kSessionHlKeys = {"pdh", "pdl", "dopen"};

std::uint64_t at_least_one(std::uint64_t n) {
    return n == 0 ? 1 : n;
}

} // namespace

double source_price(PriceSource source, const Bar& bar) noexcept {
    switch (source) {
    case PriceSource::Close:
        return bar.close;
    case PriceSource::Open:
        return bar.open;
    case PriceSource::High:
        return bar.high;
    case PriceSource::Low:
        return bar.low;
    case PriceSource::Hl2:
        return (bar.high + bar.low) * 0.5;
    case PriceSource::Hlc3:
        return (bar.high + bar.low + bar.close) / 3.0;
    case PriceSource::Ohlc4:
        return (bar.open + bar.high + bar.low + bar.close) * 0.25;
    }
    return kNaN;
}

// ---------------------------------------------------------------------------------------
// The shared lifecycle. The step, the window and the state copy are inlined into each
// operation, so a commit costs about what a hand-written loop body costs.

template <class D>
std::unique_ptr<StreamingIndicator> StepIndicator<D>::checkpoint() const {
    return std::make_unique<D>(static_cast<const D&>(*this));
}

template <class D>
[[gnu::flatten]] IndicatorPoint StepIndicator<D>::update_live(const Bar& bar) const {
    const D& d = static_cast<const D&>(*this);
    typename D::State next = d.state_;
    typename D::Pending pending{};
    IndicatorPoint out(bar.time, static_cast<std::uint8_t>(D::keys().size()));
    d.step(bar, next, pending, out);
    return out;
}

template <class D>
void StepIndicator<D>::commit_into(const Bar& bar, IndicatorPoint& out) {
    D& d = static_cast<D&>(*this);
    typename D::State next = d.state_;
    typename D::Pending pending{};
    d.step(bar, next, pending, out);
    d.state_ = next;
    d.apply(pending);
}

template <class D>
[[gnu::flatten]] IndicatorPoint StepIndicator<D>::commit_bar(const Bar& bar) {
    IndicatorPoint out(bar.time, static_cast<std::uint8_t>(D::keys().size()));
    commit_into(bar, out);
    return out;
}

template <class D>
[[gnu::flatten]] std::vector<IndicatorPoint> StepIndicator<D>::init(std::span<const Bar> bars) {
    // The same as the interface's default (reset, then one commit per bar), without a
    // virtual call per bar and with each point written in place.
    this->reset();
    std::vector<IndicatorPoint> points;
    points.reserve(bars.size());
    const auto count = static_cast<std::uint8_t>(D::keys().size());
    for (const Bar& bar : bars) {
        commit_into(bar, points.emplace_back(bar.time, count));
    }
    return points;
}

// ---------------------------------------------------------------------------------------
// Shared steps

EmaParams EmaParams::for_period(std::uint64_t period) {
    const std::uint64_t p = at_least_one(period);
    return {p, 2.0 / (static_cast<double>(p) + 1.0)};
}

double ema_step(const EmaParams& params, EmaState& s, double x) noexcept {
    if (!finite(x)) {
        return kNaN;
    }
    const std::uint64_t c = s.count + 1;
    s.count = c;
    if (c < params.period) {
        s.seed_sum = s.seed_sum + x;
        return kNaN;
    }
    if (c == params.period) {
        s.ema = (x + s.seed_sum) / static_cast<double>(c);
        return s.ema;
    }
    s.ema = (x - s.ema) * params.alpha + s.ema;
    return s.ema;
}

double atr_step(std::uint64_t p, AtrState& s, const Bar& bar) noexcept {
    if (!finite(bar.high) || !finite(bar.low) || !finite(bar.close)) {
        return kNaN;
    }
    double tr = std::abs(bar.high - bar.low);
    if (s.has_prev) {
        tr = std::max({tr, std::abs(bar.high - s.prev_close), std::abs(bar.low - s.prev_close)});
    }
    const std::uint64_t c = s.count + 1;
    const double pf = static_cast<double>(p);
    double value = kNaN;
    if (c < p) {
        s.seed_sum = s.seed_sum + tr;
    } else if (c == p) {
        value = (s.seed_sum + tr) / pf;
        s.atr = value;
    } else {
        value = (static_cast<double>(p - 1) * s.atr + tr) / pf;
        s.atr = value;
    }
    s.count = c;
    s.has_prev = true;
    s.prev_close = bar.close;
    return value;
}

// ---------------------------------------------------------------------------------------
// SMA

SmaIndicator::SmaIndicator(const spec::Sma& s)
    : WindowedIndicator(spec::Sma{at_least_one(s.period), s.source}, at_least_one(s.period)),
      period_(at_least_one(s.period)), source_(s.source) {}

std::span<const std::string_view> SmaIndicator::keys() {
    return kValueKeys;
}

void SmaIndicator::step(const Bar& bar, State&, Pending& pending, IndicatorPoint& out) const {
    const double x = source_price(source_, bar);
    if (!finite(x)) {
        return;
    }
    pending.push = SumMonoid::Value{1, x};
    const auto agg = window_.aggregate();
    if (agg.count + 1 >= period_) {
        out.values[0] = (x + agg.sum) / static_cast<double>(period_);
    }
}

// ---------------------------------------------------------------------------------------
// EMA

EmaIndicator::EmaIndicator(const spec::Ema& s)
    : PlainIndicator(spec::Ema{at_least_one(s.period), s.source}), params_(EmaParams::for_period(s.period)),
      source_(s.source) {}

std::span<const std::string_view> EmaIndicator::keys() {
    return kValueKeys;
}

void EmaIndicator::step(const Bar& bar, State& next, Pending&, IndicatorPoint& out) const {
    out.values[0] = ema_step(params_, next, source_price(source_, bar));
}

// ---------------------------------------------------------------------------------------
// WMA

WmaIndicator::WmaIndicator(const spec::Wma& s)
    : WindowedIndicator(spec::Wma{at_least_one(s.period), s.source}, at_least_one(s.period)),
      period_(at_least_one(s.period)),
      weight_sum_((static_cast<double>(period_) + 1.0) * static_cast<double>(period_) * 0.5),
      source_(s.source) {}

std::span<const std::string_view> WmaIndicator::keys() {
    return kValueKeys;
}

void WmaIndicator::step(const Bar& bar, State&, Pending& pending, IndicatorPoint& out) const {
    const double x = source_price(source_, bar);
    if (!finite(x)) {
        return;
    }
    pending.push = WeightedSumMonoid::Value{1, x, x};
    const auto agg = window_.aggregate();
    if (agg.count + 1 >= period_) {
        out.values[0] = (static_cast<double>(agg.count) * x + (agg.weighted + x)) / weight_sum_;
    }
}

// ---------------------------------------------------------------------------------------
// BOLL

namespace {
double boll_multiplier(double k) {
    return finite(k) ? std::clamp(k, 0.0, 20.0) : 2.0;
}
} // namespace

BollIndicator::BollIndicator(const spec::Boll& s)
    : WindowedIndicator(spec::Boll{at_least_one(s.period), boll_multiplier(s.std_dev), s.source},
                        at_least_one(s.period)),
      period_(at_least_one(s.period)), std_dev_(boll_multiplier(s.std_dev)), source_(s.source) {}

std::span<const std::string_view> BollIndicator::keys() {
    return kBandKeys;
}

void BollIndicator::step(const Bar& bar, State&, Pending& pending, IndicatorPoint& out) const {
    const double x = source_price(source_, bar);
    if (!finite(x)) {
        return;
    }
    pending.push = WelfordMonoid::Value{1, x, 0.0};
    const auto agg = window_.aggregate();
    std::uint64_t n2 = 1;
    double mean2 = x;
    double m22 = 0.0;
    if (agg.count != 0) {
        const double nf = static_cast<double>(agg.count);
        const double d = x - agg.mean;
        m22 = nf / (nf + 1.0) * (d * d) + agg.m2;
        mean2 = 1.0 / (nf + 1.0) * d + agg.mean;
        n2 = agg.count + 1;
    }
    if (n2 < period_) {
        return;
    }
    const double sd = std::sqrt(std::max(m22 / static_cast<double>(period_), 0.0)) * std_dev_;
    out.values[0] = mean2 + sd;
    out.values[1] = mean2;
    out.values[2] = mean2 - sd;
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

void EmaRibbonIndicator::step(const Bar& bar, State& next, Pending&, IndicatorPoint& out) const {
    const double x = source_price(source_, bar);
    for (std::size_t i = 0; i < 4; ++i) {
        out.values[i] = ema_step(params_[i], next[i], x);
    }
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

void VwapIndicator::reset() {
    state_ = {};
    if (seed_) {
        state_.has_day = true;
        state_.day = zone_.day_key(seed_->time);
        state_.price_volume = seed_->price_volume;
        state_.volume = seed_->volume;
    }
}

void VwapIndicator::step(const Bar& bar, State& next, Pending&, IndicatorPoint& out) const {
    const double tp = (bar.high + bar.low + bar.close) / 3.0;
    const double v = finite(bar.volume) ? std::max(bar.volume, 0.0) : kNaN;
    const std::int64_t d = zone_.day_key(bar.time);
    double vol = v;
    double pv = v * tp;
    if (next.has_day && next.day == d) {
        vol = next.volume + v;
        pv = next.price_volume + v * tp;
    }
    if (finite(tp) && vol > 0.0) {
        out.values[0] = pv / vol;
    }
    if (finite(pv) && finite(vol)) {
        next.has_day = true;
        next.day = d;
        next.price_volume = pv;
        next.volume = vol;
    }
}

// ---------------------------------------------------------------------------------------
// ATR

AtrIndicator::AtrIndicator(const spec::Atr& s)
    : PlainIndicator(spec::Atr{at_least_one(s.period)}), period_(at_least_one(s.period)) {}

std::span<const std::string_view> AtrIndicator::keys() {
    return kValueKeys;
}

void AtrIndicator::step(const Bar& bar, State& next, Pending&, IndicatorPoint& out) const {
    out.values[0] = atr_step(period_, next, bar);
}

// ---------------------------------------------------------------------------------------
// SuperTrend

namespace {
double supertrend_multiplier(double m) {
    return finite(m) && m >= 0.0 ? m : 3.0;
}
} // namespace

SupertrendIndicator::SupertrendIndicator(const spec::Supertrend& s)
    : PlainIndicator(spec::Supertrend{at_least_one(s.period), supertrend_multiplier(s.multiplier)}),
      period_(at_least_one(s.period)), multiplier_(supertrend_multiplier(s.multiplier)) {}

std::span<const std::string_view> SupertrendIndicator::keys() {
    return kSupertrendKeys;
}

void SupertrendIndicator::step(const Bar& bar, State& next, Pending&, IndicatorPoint& out) const {
    // The contained ATR advances by its own rules, also while the bands stay empty.
    const double a = atr_step(period_, next.atr, bar);
    if (!finite(bar.high) || !finite(bar.low) || !finite(bar.close) || !finite(a)) {
        return;
    }
    const double mid = (bar.high + bar.low) * 0.5;
    const double bu = mid + a * multiplier_;
    const double bl = mid - a * multiplier_;
    double fu = bu;
    double fl = bl;
    bool up = bar.close >= mid;
    if (next.started) {
        fu = (bu < next.upper || next.prev_close > next.upper) ? bu : next.upper;
        fl = (bl > next.lower || next.prev_close < next.lower) ? bl : next.lower;
        up = (next.trend_up && bar.close >= fl) || (!next.trend_up && bar.close > fu);
    }
    next.started = true;
    next.upper = fu;
    next.lower = fl;
    next.prev_close = bar.close;
    next.trend_up = up;
    if (up) {
        out.values[0] = fl;
        out.values[1] = fl;
    } else {
        out.values[0] = fu;
        out.values[2] = fu;
    }
}

// ---------------------------------------------------------------------------------------
// Donchian

DonchianIndicator::DonchianIndicator(const spec::Donchian& s)
    : WindowedIndicator(spec::Donchian{at_least_one(s.period)}, at_least_one(s.period)),
      period_(at_least_one(s.period)) {}

std::span<const std::string_view> DonchianIndicator::keys() {
    return kBandKeys;
}

void DonchianIndicator::reset() {
    window_.clear();
    count_ = 0;
}

void DonchianIndicator::step(const Bar& bar, State&, Pending& pending, IndicatorPoint& out) const {
    if (!finite(bar.high) || !finite(bar.low)) {
        return;
    }
    pending.push = MinMaxMonoid::Value{1, bar.low, bar.high};
    if (count_ + 1 < period_) {
        return;
    }
    const auto agg = window_.aggregate();
    const double lower = agg.count == 0 ? bar.low : std::min(agg.min, bar.low);
    const double upper = agg.count == 0 ? bar.high : std::max(agg.max, bar.high);
    out.values[0] = upper;
    out.values[1] = (lower + upper) * 0.5;
    out.values[2] = lower;
}

void DonchianIndicator::apply(const Pending& pending) {
    if (pending.push) {
        window_.push(*pending.push);
        ++count_;
    }
}

// ---------------------------------------------------------------------------------------
// Previous day's high and low, current day's open

SessionHlIndicator::SessionHlIndicator(kx_model::Market market)
    : PlainIndicator(spec::SessionHl{}), zone_(DailyResetZone::for_market(market)) {}

std::span<const std::string_view> SessionHlIndicator::keys() {
    return kSessionHlKeys;
}

void SessionHlIndicator::step(const Bar& bar, State& next, Pending&, IndicatorPoint& out) const {
    if (!finite(bar.open) || !finite(bar.high) || !finite(bar.low)) {
        return;
    }
    const std::int64_t d = zone_.day_key(bar.time);
    double high = bar.high;
    double low = bar.low;
    double open = bar.open;
    double prev_high = kNaN;
    double prev_low = kNaN;
    if (next.has_day && next.day == d) {
        high = finite(next.day_high) ? std::max(next.day_high, bar.high) : bar.high;
        low = finite(next.day_low) ? std::min(next.day_low, bar.low) : bar.low;
        open = finite(next.day_open) ? next.day_open : bar.open;
        prev_high = next.prev_high;
        prev_low = next.prev_low;
    } else if (next.has_day) {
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
    out.values[0] = prev_high;
    out.values[1] = prev_low;
    out.values[2] = open;
}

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
