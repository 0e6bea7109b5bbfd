#include "kx_math/indicators/oscillators.hpp"

#include "step_impl.hpp"

namespace kx_math {

namespace {

constexpr std::array<std::string_view, 3> kMacdKeys = {"dif", "dea", "hist"};
constexpr std::array<std::string_view, 1> kValueKeys = {"value"};
constexpr std::array<std::string_view, 2> kVolKeys = {"volume", "ma"};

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
    const double fast = ema_step(params_[0], next[0], x);
    const double slow = ema_step(params_[1], next[1], x);
    if (!finite(fast) || !finite(slow)) {
        return out;
    }
    const double dif = fast - slow;
    out[0] = dif;
    if (!finite(dif)) {
        return out;
    }
    const double dea = ema_step(params_[2], next[2], dif);
    out[1] = dea;
    if (finite(dea)) {
        out[2] = dif - dea;
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// RSI

RsiIndicator::RsiIndicator(const spec::Rsi& s)
    : PlainIndicator(spec::Rsi{at_least_one(s.period), s.source}), period_(at_least_one(s.period)),
      period_f_(static_cast<double>(period_)), source_(s.source) {}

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
    const double gain = change > 0.0 ? change : 0.0;
    const double loss = change < 0.0 ? -change : 0.0;
    const std::uint64_t c = next.count + 1;
    next.count = c;
    next.prev_price = x;
    if (c < period_) {
        next.gain_sum = next.gain_sum + gain;
        next.loss_sum = next.loss_sum + loss;
        return out;
    }
    if (c == period_) {
        next.avg_gain = (next.gain_sum + gain) / period_f_;
        next.avg_loss = (next.loss_sum + loss) / period_f_;
    } else {
        const double keep = static_cast<double>(period_ - 1);
        next.avg_gain = (keep * next.avg_gain + gain) / period_f_;
        next.avg_loss = (keep * next.avg_loss + loss) / period_f_;
    }
    const double g = next.avg_gain;
    const double l = next.avg_loss;
    if (g == 0.0 && l == 0.0) {
        out[0] = 50.0;
    } else if (l == 0.0) {
        out[0] = 100.0;
    } else {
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
    double value = 0.0;
    if (next.has_prev) {
        const double v = std::max(bar.volume, 0.0);
        value = next.obv;
        if (bar.close > next.prev_close) {
            value = next.obv + v;
        } else if (bar.close < next.prev_close) {
            value = next.obv - v;
        }
    }
    out[0] = value;
    if (finite(value)) {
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
      period_(at_least_one(s.ma_period)) {}

std::span<const std::string_view> VolIndicator::keys() {
    return kVolKeys;
}

template <class W, class Src>
[[gnu::always_inline]] inline VolIndicator::Outputs
VolIndicator::step(const Bar& bar, State&, Pending& pending, const W& window, const Src&) const {
    Outputs out;
    out.fill(kNaN);
    if (!finite(bar.volume)) {
        return out;
    }
    const double v = std::max(bar.volume, 0.0);
    pending.push = SumMonoid::Value{1, v};
    out[0] = v;
    const auto agg = window.aggregate();
    if (agg.count + 1 >= period_) {
        out[1] = (agg.sum + v) / static_cast<double>(period_);
    }
    return out;
}

static_assert(kMacdKeys.size() == MacdIndicator::kOutputs);
static_assert(kValueKeys.size() == RsiIndicator::kOutputs && kValueKeys.size() == ObvIndicator::kOutputs);
static_assert(kVolKeys.size() == VolIndicator::kOutputs);

template class StepIndicator<MacdIndicator>;
template class StepIndicator<RsiIndicator>;
template class StepIndicator<ObvIndicator>;
template class StepIndicator<VolIndicator>;

} // namespace kx_math
