#pragma once

// Built-in indicators: moving averages, bands and channels.
//
// Every built-in is written as one step function over a small copyable state: the step
// reads the committed state and the bar, writes the next state into a copy, names the
// window element the bar contributes and returns the bar's outputs. `update_live` runs the
// step on a throw-away copy; `commit_bar`, `init` and `init_columns` run the same step and
// keep its result. They can therefore never disagree.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kx_math/indicators/divisor.hpp"
#include "kx_math/indicators/spec.hpp"
#include "kx_math/indicators/streaming.hpp"
#include "kx_math/indicators/window.hpp"

namespace kx_math {

// The price a source reads from a bar.
double source_price(PriceSource source, const kx_model::Bar& bar) noexcept;

// The shared lifecycle of the built-ins. D provides `keys()`, `kOutputs` (the number of
// keys), `State`, `Pending`, `state_`, `window_`, `step (bar, next state, pending,
// window, price) const` returning the kOutputs values, and `apply (window, pending)`,
// which advances the window (or a scan of it) by what the step named. `price` reads the
// price of D's `source_` from a bar; kinds without a source ignore it.
template <class D>
class StepIndicator : public StreamingIndicator {
public:
    const IndicatorSpec& spec() const final { return spec_; }
    std::span<const std::string_view> output_keys() const final { return D::keys(); }
    std::unique_ptr<StreamingIndicator> checkpoint() const final;
    std::vector<IndicatorPoint> init(std::span<const kx_model::Bar> bars) final;
    IndicatorPoint update_live(const kx_model::Bar& bar) const final;
    IndicatorPoint commit_bar(const kx_model::Bar& bar) final;
    void init_columns(std::span<const kx_model::Bar> bars, std::span<const std::span<double>> columns) final;

protected:
    explicit StepIndicator(IndicatorSpec spec) : spec_(std::move(spec)) {}
    IndicatorSpec spec_;

private:
    // Commits one bar: runs the step on `state` and `window` (the committed ones, or the
    // locals a loop holds them in) and applies the pending window element.
    template <class S, class W, class Src>
    static auto advance(const D& d, S& state, W& window, const Src& price, const kx_model::Bar& bar);
    // Calls f with the price reader of D's source, fixed at compile time, so that a loop
    // does not branch on the source per bar; `Fused`: the loop is compiled for fused
    // multiply-adds.
    template <bool Fused, class F>
    static void with_price(const D& d, F&& f);
    // Commits `bars` from a reset, calling emit(i, outputs) for each bar i.
    template <class Src, class Emit>
    static void run(D& d, std::span<const kx_model::Bar> bars, const Src& price, Emit&& emit);
    // The loop of init_columns after the reset; and the same compiled for fused multiply-adds,
    // which a kind whose steps divide by whole numbers (D::kDivides) runs where the processor
    // has them.
    template <bool Fused>
    static void run_columns(D& d, std::span<const kx_model::Bar> bars,
                            std::span<const std::span<double>> columns);
#if defined(__x86_64__)
    [[gnu::target("fma")]] void run_columns_fused(std::span<const kx_model::Bar> bars,
                                                  std::span<const std::span<double>> columns);
#endif
    // D's source; kinds without one read none, and get Close.
    static PriceSource source_of(const D& d);
};

// The state of a built-in that keeps nothing beside its window.
struct NoState {};

// A built-in with one window of the last period − 1 contributions and a small state S.
// A kind whose window builds ahead (see TwoStackWindow::run_known) also provides
// `contribution (bar, price, element) const`, which sets the window element the bar
// contributes and returns true, or returns false for a bar the window skips; it depends on
// nothing but the bar, and the step pushes exactly that, so that a run over known bars can
// read the pushes to come ahead.
template <class D, class M, class S>
class WindowedIndicator : public StepIndicator<D> {
public:
    void reset() override {
        window_.clear();
        state_ = {};
    }

protected:
    WindowedIndicator(IndicatorSpec spec, std::uint64_t period)
        : StepIndicator<D>(std::move(spec)), window_(period == 0 ? 0 : static_cast<std::size_t>(period - 1)) {
    }

    friend class StepIndicator<D>;
    using State = S;
    using Monoid = M;
    using Element = typename M::Value;
    struct Pending {
        std::optional<Element> push;
    };
    template <class W>
    static void apply(W& window, const Pending& pending) {
        if (pending.push) {
            window.push(*pending.push);
        }
    }
    State state_{};
    TwoStackWindow<M> window_;
};

// A built-in without windows: the whole state is copied by the step.
template <class D, class S>
class PlainIndicator : public StepIndicator<D> {
protected:
    explicit PlainIndicator(IndicatorSpec spec) : StepIndicator<D>(std::move(spec)) {}

    friend class StepIndicator<D>;
    using State = S;
    struct Pending {};
    struct NoWindow {
        NoWindow scan() const { return {}; }
        void keep(const NoWindow&) {}
    };
    template <class W>
    static void apply(W&, const Pending&) {}
    State state_{};
    NoWindow window_;
};

// The seeded EMA: the plain mean of the first p finite inputs, then exponential smoothing.
struct EmaState {
    std::uint64_t count = 0;
    double seed_sum = 0.0;
    double ema = std::numeric_limits<double>::quiet_NaN();
};
struct EmaParams {
    std::uint64_t period = 1;
    double alpha = 1.0;
    static EmaParams for_period(std::uint64_t period);
};

// Wilder's average true range.
struct AtrState {
    std::uint64_t count = 0;
    double seed_sum = 0.0;
    double atr = std::numeric_limits<double>::quiet_NaN();
    double prev_close = std::numeric_limits<double>::quiet_NaN();
    bool has_prev = false;
};

class SmaIndicator final : public WindowedIndicator<SmaIndicator, SumMonoid, NoState> {
public:
    explicit SmaIndicator(const spec::Sma& s);
    static constexpr std::size_t kOutputs = 1;
    static constexpr bool kDivides = true; // by whole numbers, through `divide`
    using Outputs = std::array<double, kOutputs>;
    static std::span<const std::string_view> keys();

private:
    friend class StepIndicator<SmaIndicator>;
    template <class W, class Src>
    Outputs step(const kx_model::Bar& bar, State& next, Pending& pending, const W& window,
                 const Src& price) const;
    // The column loop's whole blocks (see TwoStackWindow::run_known): four at a time, each
    // in its own lane, while every bar of them has a finite price.
    template <class Src, class Emit>
    std::size_t column_blocks(std::span<const kx_model::Bar> bars, std::size_t from, Element* older,
                              State& state, const Src& price, Emit& emit) const;
    std::uint64_t period_;
    WholeDivisor by_period_;
    PriceSource source_;
};

class WmaIndicator final : public WindowedIndicator<WmaIndicator, WeightedSumMonoid, NoState> {
public:
    explicit WmaIndicator(const spec::Wma& s);
    static constexpr std::size_t kOutputs = 1;
    static constexpr bool kDivides = true; // by whole numbers, through `divide`
    using Outputs = std::array<double, kOutputs>;
    static std::span<const std::string_view> keys();

private:
    friend class StepIndicator<WmaIndicator>;
    template <class Src>
    bool contribution(const kx_model::Bar& bar, const Src& price, Element& element) const;
    template <class W, class Src>
    Outputs step(const kx_model::Bar& bar, State& next, Pending& pending, const W& window,
                 const Src& price) const;
    // The column loop's whole blocks (see TwoStackWindow::run_known): four at a time, each
    // in its own lane, while every bar of them has a finite price.
    template <class Src, class Emit>
    std::size_t column_blocks(std::span<const kx_model::Bar> bars, std::size_t from, Element* older,
                              State& state, const Src& price, Emit& emit) const;
    std::uint64_t period_;
    WholeDivisor by_weight_sum_; // period·(period + 1)/2
    double full_count_;          // the window's count once it holds period − 1 values
    PriceSource source_;
};

class BollIndicator final : public WindowedIndicator<BollIndicator, WelfordMonoid, NoState> {
public:
    explicit BollIndicator(const spec::Boll& s);
    static constexpr std::size_t kOutputs = 3;
    static constexpr bool kDivides = true; // by whole numbers, through `divide`
    using Outputs = std::array<double, kOutputs>;
    static std::span<const std::string_view> keys();

private:
    friend class StepIndicator<BollIndicator>;
    template <class Src>
    bool contribution(const kx_model::Bar& bar, const Src& price, Element& element) const;
    template <class W, class Src>
    Outputs step(const kx_model::Bar& bar, State& next, Pending& pending, const W& window,
                 const Src& price) const;
    // As WmaIndicator's.
    template <class Src, class Emit>
    std::size_t column_blocks(std::span<const kx_model::Bar> bars, std::size_t from, Element* older,
                              State& state, const Src& price, Emit& emit) const;
    std::uint64_t period_;
    WholeDivisor by_period_;
    double std_dev_;
    PriceSource source_;
};

class DonchianIndicator final
    : public WindowedIndicator<DonchianIndicator, FiniteRangeMonoid, std::uint64_t> {
public:
    explicit DonchianIndicator(const spec::Donchian& s);
    static constexpr std::size_t kOutputs = 3;
    using Outputs = std::array<double, kOutputs>;
    static std::span<const std::string_view> keys();

private:
    friend class StepIndicator<DonchianIndicator>;
    // The state counts the bars with finite high and low.
    template <class W, class Src>
    Outputs step(const kx_model::Bar& bar, State& next, Pending& pending, const W& window,
                 const Src& price) const;
    std::uint64_t period_;
};

class EmaIndicator final : public PlainIndicator<EmaIndicator, EmaState> {
public:
    explicit EmaIndicator(const spec::Ema& s);
    static constexpr std::size_t kOutputs = 1;
    using Outputs = std::array<double, kOutputs>;
    static std::span<const std::string_view> keys();
    void reset() override { state_ = {}; }

private:
    friend class StepIndicator<EmaIndicator>;
    template <class W, class Src>
    Outputs step(const kx_model::Bar& bar, State& next, Pending& pending, const W& window,
                 const Src& price) const;
    EmaParams params_;
    PriceSource source_;
};

class EmaRibbonIndicator final : public PlainIndicator<EmaRibbonIndicator, std::array<EmaState, 4>> {
public:
    explicit EmaRibbonIndicator(const spec::EmaRibbon& s);
    static constexpr std::size_t kOutputs = 4;
    using Outputs = std::array<double, kOutputs>;
    static std::span<const std::string_view> keys();
    void reset() override { state_ = {}; }

private:
    friend class StepIndicator<EmaRibbonIndicator>;
    template <class W, class Src>
    Outputs step(const kx_model::Bar& bar, State& next, Pending& pending, const W& window,
                 const Src& price) const;
    std::array<EmaParams, 4> params_;
    PriceSource source_;
};

struct VwapState {
    bool has_day = false;
    std::int64_t day = 0;
    double price_volume = 0.0;
    double volume = 0.0;
    DayKeyCache days; // of the bars committed
};

class VwapIndicator final : public PlainIndicator<VwapIndicator, VwapState> {
public:
    VwapIndicator(kx_model::Market market, std::optional<VwapSeed> seed);
    static constexpr std::size_t kOutputs = 1;
    using Outputs = std::array<double, kOutputs>;
    static std::span<const std::string_view> keys();
    void reset() override;

    // The day key of a bar time in a zone.
    static std::int64_t day(const DailyResetZone& zone, std::int64_t time_ms) noexcept {
        return zone.day_key(time_ms);
    }

private:
    friend class StepIndicator<VwapIndicator>;
    template <class W, class Src>
    Outputs step(const kx_model::Bar& bar, State& next, Pending& pending, const W& window,
                 const Src& price) const;
    DailyResetZone zone_;
    std::optional<VwapSeed> seed_;
};

class AtrIndicator final : public PlainIndicator<AtrIndicator, AtrState> {
public:
    explicit AtrIndicator(const spec::Atr& s);
    static constexpr std::size_t kOutputs = 1;
    static constexpr bool kDivides = true; // by whole numbers, through `divide`
    using Outputs = std::array<double, kOutputs>;
    static std::span<const std::string_view> keys();
    void reset() override { state_ = {}; }

private:
    friend class StepIndicator<AtrIndicator>;
    template <class W, class Src>
    Outputs step(const kx_model::Bar& bar, State& next, Pending& pending, const W& window,
                 const Src& price) const;
    std::uint64_t period_;
    WholeDivisor by_period_;
};

struct SupertrendState {
    AtrState atr;
    double upper = std::numeric_limits<double>::quiet_NaN();
    double lower = std::numeric_limits<double>::quiet_NaN();
    double prev_close = std::numeric_limits<double>::quiet_NaN();
    bool started = false;
    bool trend_up = true;
};

class SupertrendIndicator final : public PlainIndicator<SupertrendIndicator, SupertrendState> {
public:
    explicit SupertrendIndicator(const spec::Supertrend& s);
    static constexpr std::size_t kOutputs = 3;
    static constexpr bool kDivides = true; // by whole numbers, through `divide`
    using Outputs = std::array<double, kOutputs>;
    static std::span<const std::string_view> keys();
    void reset() override { state_ = {}; }

private:
    friend class StepIndicator<SupertrendIndicator>;
    template <class W, class Src>
    Outputs step(const kx_model::Bar& bar, State& next, Pending& pending, const W& window,
                 const Src& price) const;
    std::uint64_t period_;
    WholeDivisor by_period_;
    double multiplier_;
};

struct SessionHlState {
    bool has_day = false;
    std::int64_t day = 0;
    DayKeyCache days; // of the bars committed
    double day_high = std::numeric_limits<double>::quiet_NaN();
    double day_low = std::numeric_limits<double>::quiet_NaN();
    double day_open = std::numeric_limits<double>::quiet_NaN();
    double prev_high = std::numeric_limits<double>::quiet_NaN();
    double prev_low = std::numeric_limits<double>::quiet_NaN();
};

class SessionHlIndicator final : public PlainIndicator<SessionHlIndicator, SessionHlState> {
public:
    explicit SessionHlIndicator(kx_model::Market market);
    static constexpr std::size_t kOutputs = 3;
    using Outputs = std::array<double, kOutputs>;
    static std::span<const std::string_view> keys();
    void reset() override { state_ = {}; }

private:
    friend class StepIndicator<SessionHlIndicator>;
    template <class W, class Src>
    Outputs step(const kx_model::Bar& bar, State& next, Pending& pending, const W& window,
                 const Src& price) const;
    DailyResetZone zone_;
};

extern template class StepIndicator<SmaIndicator>;
extern template class StepIndicator<EmaIndicator>;
extern template class StepIndicator<WmaIndicator>;
extern template class StepIndicator<BollIndicator>;
extern template class StepIndicator<EmaRibbonIndicator>;
extern template class StepIndicator<VwapIndicator>;
extern template class StepIndicator<AtrIndicator>;
extern template class StepIndicator<SupertrendIndicator>;
extern template class StepIndicator<DonchianIndicator>;
extern template class StepIndicator<SessionHlIndicator>;

} // namespace kx_math
