#pragma once

// The machinery shared by the built-ins' translation units: the price of a source, the
// lifecycle of StepIndicator (instantiated explicitly by each unit for its own kinds) and
// the seeded EMA step. Only the built-ins' sources include it.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "kx_math/indicators/builtins.hpp"

namespace kx_math {

using kx_model::Bar;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The output keys of the built-ins with one value.
constexpr std::array<std::string_view, 1> kValueKeys = {"value"};

inline bool finite(double x) noexcept {
    return std::isfinite(x);
}

inline std::uint64_t at_least_one(std::uint64_t n) {
    return n == 0 ? 1 : n;
}

} // namespace

namespace {

// Forced inline into each step, so that the loops of init and init_columns hold the whole
// computation of a bar.
[[gnu::always_inline]] inline double price(PriceSource source, const Bar& bar) noexcept {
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

} // namespace

// ---------------------------------------------------------------------------------------
// The shared lifecycle. The step and the window are inlined into each operation, so a
// commit costs about what a hand-written loop body costs.

template <class D>
std::unique_ptr<StreamingIndicator> StepIndicator<D>::checkpoint() const {
    return std::make_unique<D>(static_cast<const D&>(*this));
}

namespace {

// A point holding the step's outputs; the other slots stay NaN.
template <std::size_t N>
IndicatorPoint to_point(std::int64_t time, const std::array<double, N>& values) {
    IndicatorPoint out(time, static_cast<std::uint8_t>(N));
    std::copy(values.begin(), values.end(), out.values.begin());
    return out;
}

} // namespace

namespace {

// A step's price reader also tells it how the loop it runs in divides (`kFused`: the loop is
// compiled for fused multiply-adds; see `divide`).

// Reads the price of a source known only at run time.
struct PriceOf {
    static constexpr bool kFused = false;
    PriceSource source;
    [[gnu::always_inline]] double operator()(const Bar& bar) const { return price(source, bar); }
};

// Reads the price of a source fixed at compile time.
template <PriceSource S, bool Fused = false>
struct FixedPrice {
    static constexpr bool kFused = Fused;
    [[gnu::always_inline]] double operator()(const Bar& bar) const { return price(S, bar); }
};

// y / by and Wilder's smoothing of a by x over by (see WholeDivisor), bit for bit; without a
// division in a loop compiled for fused multiply-adds, which the step's price reader `Src`
// tells.
template <class Src>
[[gnu::always_inline]] inline double divide(double y, const WholeDivisor& by, const Src&) noexcept {
    if constexpr (Src::kFused) {
        return by.divide_fused(y);
    } else {
        return by.divide(y);
    }
}
template <class Src>
[[gnu::always_inline]] inline double smooth(double a, double x, const WholeDivisor& by, const Src&) noexcept {
    if constexpr (Src::kFused) {
        return by.smooth_fused(a, x);
    } else {
        return by.smooth(a, x);
    }
}

} // namespace

template <class D>
template <bool Fused, class F>
[[gnu::always_inline]] inline void StepIndicator<D>::with_price(const D& d, F&& f) {
    if constexpr (requires { d.source_; }) {
        switch (d.source_) {
        case PriceSource::Close:
            return f(FixedPrice<PriceSource::Close, Fused>{});
        case PriceSource::Open:
            return f(FixedPrice<PriceSource::Open, Fused>{});
        case PriceSource::High:
            return f(FixedPrice<PriceSource::High, Fused>{});
        case PriceSource::Low:
            return f(FixedPrice<PriceSource::Low, Fused>{});
        case PriceSource::Hl2:
            return f(FixedPrice<PriceSource::Hl2, Fused>{});
        case PriceSource::Hlc3:
            return f(FixedPrice<PriceSource::Hlc3, Fused>{});
        case PriceSource::Ohlc4:
            return f(FixedPrice<PriceSource::Ohlc4, Fused>{});
        }
        return f(PriceOf{d.source_});
    } else {
        return f(FixedPrice<PriceSource::Close, Fused>{});
    }
}

template <class D>
template <class S, class W, class Src>
[[gnu::always_inline]] inline auto StepIndicator<D>::advance(const D& d, S& state, W& window,
                                                             const Src& price, const Bar& bar) {
    typename D::Pending pending{};
    const typename D::Outputs values = d.step(bar, state, pending, window, price);
    D::apply(window, pending);
    return values;
}

namespace {

// The loop bodies are long enough that the hardware alone keeps too few bars in flight;
// asking for the bars a few cache lines ahead keeps the stream flowing. That holds for the
// shortest steps too (EMA's, ATR's): they ran at up to twice their plain loop's time without it.
constexpr std::size_t kPrefetchBars = 16;

// A window as a step reads it when its aggregate is known beforehand.
template <class V>
struct KnownAggregate {
    const V& value;
    [[gnu::always_inline]] const V& aggregate() const { return value; }
};

} // namespace

template <class D>
template <class Src, class Emit>
[[gnu::always_inline]] inline void StepIndicator<D>::run(D& d, std::span<const Bar> bars, const Src& price,
                                                         Emit&& emit) {
    typename D::State state = d.state_;
    if constexpr (requires { typename D::Element; }) {
        // A window that builds ahead reads the values the steps will push as the bars'
        // contributions; the others read nothing.
        constexpr bool contributes = requires(typename D::Element & e) {
            d.contribution(bars.front(), price, e);
        };
        static_assert(contributes || !builds_ahead<typename D::Monoid>);
        std::size_t next = 0; // the next bar to read
        const auto read = [&] {
            if constexpr (contributes) {
                return [&d, bars, &price, &next](typename D::Element* elements, std::size_t most) {
                    std::size_t n = 0;
                    for (; n < most && next < bars.size(); ++next) {
                        if (d.contribution(bars[next], price, elements[n])) {
                            ++n;
                        }
                    }
                    return n;
                };
            } else {
                return [](typename D::Element*, std::size_t) { return std::size_t{0}; };
            }
        }();
        // A kind that runs whole blocks of bars itself (`column_blocks`) does so in the column
        // loop compiled for fused multiply-adds, the only one whose `emit` takes the bars out of
        // order.
        const auto blocks = [&](std::size_t from, typename D::Element * older)
            __attribute__((always_inline)) {
            std::size_t done = 0;
            if constexpr (Src::kFused &&
                          requires { d.column_blocks(bars, from, older, state, price, emit); }) {
                done = d.column_blocks(bars, from, older, state, price, emit);
                next = from + done;
            }
            return done;
        };
        d.window_.run_known(
            bars.size(), read,
            [&](std::size_t i, const typename D::Element& aggregate, typename D::Element& element)
                __attribute__((always_inline)) {
                    // (Also where the window reads each block ahead: it reads the bars asked
                    // for here.)
                    if (i + kPrefetchBars < bars.size()) {
                        __builtin_prefetch(&bars[i + kPrefetchBars]);
                    }
                    typename D::Pending pending{};
                    emit(i, d.step(bars[i], state, pending, KnownAggregate<typename D::Element>{aggregate},
                                   price));
                    if (!pending.push) {
                        return false;
                    }
                    element = *pending.push;
                    return true;
                },
            blocks);
    } else {
        auto window = d.window_.scan();
        for (std::size_t i = 0; i < bars.size(); ++i) {
            if (i + kPrefetchBars < bars.size()) {
                __builtin_prefetch(&bars[i + kPrefetchBars]);
            }
            emit(i, advance(d, state, window, price, bars[i]));
        }
        d.window_.keep(window);
    }
    d.state_ = state;
}

template <class D>
PriceSource StepIndicator<D>::source_of(const D& d) {
    if constexpr (requires { d.source_; }) {
        return d.source_;
    } else {
        return PriceSource::Close;
    }
}

template <class D>
[[gnu::flatten]] IndicatorPoint StepIndicator<D>::update_live(const Bar& bar) const {
    const D& d = static_cast<const D&>(*this);
    typename D::State next = d.state_;
    typename D::Pending pending{};
    return to_point(bar.time, d.step(bar, next, pending, d.window_, PriceOf{source_of(d)}));
}

template <class D>
[[gnu::flatten]] IndicatorPoint StepIndicator<D>::commit_bar(const Bar& bar) {
    D& d = static_cast<D&>(*this);
    return to_point(bar.time, advance(d, d.state_, d.window_, PriceOf{source_of(d)}, bar));
}

// The loops below hold the state and the window's working state in locals for the whole
// run and put them back at the end.

template <class D>
[[gnu::flatten]] std::vector<IndicatorPoint> StepIndicator<D>::init(std::span<const Bar> bars) {
    // The same as the interface's default (reset, then one commit per bar), without a
    // virtual call per bar.
    this->reset();
    D& d = static_cast<D&>(*this);
    std::vector<IndicatorPoint> points;
    points.reserve(bars.size());
    run(d, bars, PriceOf{source_of(d)},
        [&](std::size_t i, const auto& values) { points.push_back(to_point(bars[i].time, values)); });
    return points;
}

template <class D>
template <bool Fused>
[[gnu::always_inline]] inline void StepIndicator<D>::run_columns(D& d, std::span<const Bar> bars,
                                                                 std::span<const std::span<double>> columns) {
    std::array<double*, D::kOutputs> out{};
    for (std::size_t k = 0; k < D::kOutputs; ++k) {
        out[k] = columns[k].data();
    }
    // (Inlined whole, so that a loop compiled for fused multiply-adds stays one.)
    with_price<Fused>(
        d, [&](const auto& price) __attribute__((always_inline)) {
            // The column pointers by value, so that the loop holds them in registers, and one
            // store per output written out.
            run(d, bars, price, [out](std::size_t i, const auto& values) {
                [&]<std::size_t... K>(std::index_sequence<K...>) {
                    ((out[K][i] = values[K]), ...);
                }
                (std::make_index_sequence<D::kOutputs>{});
            });
        });
}

namespace {
// Whether D's steps divide by whole numbers, through `divide`.
template <class D>
constexpr bool divides_by_whole_numbers = requires {
    requires D::kDivides;
};
} // namespace

#if defined(__x86_64__)
template <class D>
[[gnu::flatten]] void StepIndicator<D>::run_columns_fused(std::span<const Bar> bars,
                                                          std::span<const std::span<double>> columns) {
    if constexpr (divides_by_whole_numbers<D>) {
        run_columns<true>(static_cast<D&>(*this), bars, columns);
    }
}
#endif

template <class D>
[[gnu::flatten]] void StepIndicator<D>::init_columns(std::span<const Bar> bars,
                                                     std::span<const std::span<double>> columns) {
    this->reset();
#if defined(__x86_64__)
    if constexpr (divides_by_whole_numbers<D>) {
        if (fuses_multiply_add()) {
            run_columns_fused(bars, columns);
            return;
        }
    }
#endif
    run_columns<false>(static_cast<D&>(*this), bars, columns);
}

namespace {

[[gnu::always_inline]] inline double ema_step(const EmaParams& params, EmaState& s, double x) noexcept {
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

} // namespace

} // namespace kx_math
