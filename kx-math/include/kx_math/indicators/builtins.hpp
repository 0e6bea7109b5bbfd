#pragma once

// Built-in indicators: moving averages, bands and channels.
//
// Every built-in is written as one step function over a small copyable state: the step
// reads the committed state and the bar, writes the next state into a copy and names the
// window element the bar contributes. `update_live` runs the step on a throw-away copy;
// `commit_bar` runs the same step and keeps its result. The two can therefore never
// disagree.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kx_math/indicators/spec.hpp"
#include "kx_math/indicators/streaming.hpp"
#include "kx_math/indicators/window.hpp"

namespace kx_math {

// The price a source reads from a bar.
double source_price(PriceSource source, const kx_model::Bar& bar) noexcept;

// The shared lifecycle of the built-ins. D provides `keys()`, `State`, `Pending`, `state_`,
// `step (bar, next state, pending, point) const` and `apply (pending)`.
template <class D>
class StepIndicator : public StreamingIndicator {
public:
    const IndicatorSpec& spec() const final { return spec_; }
    std::span<const std::string_view> output_keys() const final { return D::keys(); }
    std::unique_ptr<StreamingIndicator> checkpoint() const final;
    std::vector<IndicatorPoint> init(std::span<const kx_model::Bar> bars) final;
    IndicatorPoint update_live(const kx_model::Bar& bar) const final;
    IndicatorPoint commit_bar(const kx_model::Bar& bar) final;

protected:
    explicit StepIndicator(IndicatorSpec spec) : spec_(std::move(spec)) {}
    IndicatorSpec spec_;

private:
    // Runs the step on a copy of the state, writing into `out`, and keeps the result.
    void commit_into(const kx_model::Bar& bar, IndicatorPoint& out);
};

// A built-in whose only state is one window of the last period − 1 contributions.
template <class D, class M>
class WindowedIndicator : public StepIndicator<D> {
public:
    void reset() override { window_.clear(); }

protected:
    WindowedIndicator(IndicatorSpec spec, std::uint64_t period)
        : StepIndicator<D>(std::move(spec)), window_(period == 0 ? 0 : static_cast<std::size_t>(period - 1)) {
    }

    friend class StepIndicator<D>;
    struct State {};
    struct Pending {
        std::optional<typename M::Value> push;
    };
    void apply(const Pending& pending) {
        if (pending.push) {
            window_.push(*pending.push);
        }
    }
    State state_;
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
    void apply(const Pending&) {}
    State state_{};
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
double ema_step(const EmaParams& params, EmaState& state, double x) noexcept;

// Wilder's average true range.
struct AtrState {
    std::uint64_t count = 0;
    double seed_sum = 0.0;
    double atr = std::numeric_limits<double>::quiet_NaN();
    double prev_close = std::numeric_limits<double>::quiet_NaN();
    bool has_prev = false;
};
double atr_step(std::uint64_t period, AtrState& state, const kx_model::Bar& bar) noexcept;

class SmaIndicator final : public WindowedIndicator<SmaIndicator, SumMonoid> {
public:
    explicit SmaIndicator(const spec::Sma& s);
    static std::span<const std::string_view> keys();

private:
    friend class StepIndicator<SmaIndicator>;
    void step(const kx_model::Bar& bar, State& next, Pending& pending, IndicatorPoint& out) const;
    std::uint64_t period_;
    PriceSource source_;
};

class WmaIndicator final : public WindowedIndicator<WmaIndicator, WeightedSumMonoid> {
public:
    explicit WmaIndicator(const spec::Wma& s);
    static std::span<const std::string_view> keys();

private:
    friend class StepIndicator<WmaIndicator>;
    void step(const kx_model::Bar& bar, State& next, Pending& pending, IndicatorPoint& out) const;
    std::uint64_t period_;
    double weight_sum_;
    PriceSource source_;
};

class BollIndicator final : public WindowedIndicator<BollIndicator, WelfordMonoid> {
public:
    explicit BollIndicator(const spec::Boll& s);
    static std::span<const std::string_view> keys();

private:
    friend class StepIndicator<BollIndicator>;
    void step(const kx_model::Bar& bar, State& next, Pending& pending, IndicatorPoint& out) const;
    std::uint64_t period_;
    double std_dev_;
    PriceSource source_;
};

class DonchianIndicator final : public WindowedIndicator<DonchianIndicator, MinMaxMonoid> {
public:
    explicit DonchianIndicator(const spec::Donchian& s);
    static std::span<const std::string_view> keys();
    void reset() override;

private:
    friend class StepIndicator<DonchianIndicator>;
    void step(const kx_model::Bar& bar, State& next, Pending& pending, IndicatorPoint& out) const;
    void apply(const Pending& pending);
    std::uint64_t period_;
    std::uint64_t count_ = 0; // bars with finite high and low seen, advanced by `apply`
};

class EmaIndicator final : public PlainIndicator<EmaIndicator, EmaState> {
public:
    explicit EmaIndicator(const spec::Ema& s);
    static std::span<const std::string_view> keys();
    void reset() override { state_ = {}; }

private:
    friend class StepIndicator<EmaIndicator>;
    void step(const kx_model::Bar& bar, State& next, Pending& pending, IndicatorPoint& out) const;
    EmaParams params_;
    PriceSource source_;
};

class EmaRibbonIndicator final : public PlainIndicator<EmaRibbonIndicator, std::array<EmaState, 4>> {
public:
    explicit EmaRibbonIndicator(const spec::EmaRibbon& s);
    static std::span<const std::string_view> keys();
    void reset() override { state_ = {}; }

private:
    friend class StepIndicator<EmaRibbonIndicator>;
    void step(const kx_model::Bar& bar, State& next, Pending& pending, IndicatorPoint& out) const;
    std::array<EmaParams, 4> params_;
    PriceSource source_;
};

struct VwapState {
    bool has_day = false;
    std::int64_t day = 0;
    double price_volume = 0.0;
    double volume = 0.0;
};

class VwapIndicator final : public PlainIndicator<VwapIndicator, VwapState> {
public:
    VwapIndicator(kx_model::Market market, std::optional<VwapSeed> seed);
    static std::span<const std::string_view> keys();
    void reset() override;

    // The day key of a bar time in a zone.
    static std::int64_t day(const DailyResetZone& zone, std::int64_t time_ms) noexcept {
        return zone.day_key(time_ms);
    }

private:
    friend class StepIndicator<VwapIndicator>;
    void step(const kx_model::Bar& bar, State& next, Pending& pending, IndicatorPoint& out) const;
    DailyResetZone zone_;
    std::optional<VwapSeed> seed_;
};

class AtrIndicator final : public PlainIndicator<AtrIndicator, AtrState> {
public:
    explicit AtrIndicator(const spec::Atr& s);
    static std::span<const std::string_view> keys();
    void reset() override { state_ = {}; }

private:
    friend class StepIndicator<AtrIndicator>;
    void step(const kx_model::Bar& bar, State& next, Pending& pending, IndicatorPoint& out) const;
    std::uint64_t period_;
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
    static std::span<const std::string_view> keys();
    void reset() override { state_ = {}; }

private:
    friend class StepIndicator<SupertrendIndicator>;
    void step(const kx_model::Bar& bar, State& next, Pending& pending, IndicatorPoint& out) const;
    std::uint64_t period_;
    double multiplier_;
};

struct SessionHlState {
    bool has_day = false;
    std::int64_t day = 0;
    double day_high = std::numeric_limits<double>::quiet_NaN();
    double day_low = std::numeric_limits<double>::quiet_NaN();
    double day_open = std::numeric_limits<double>::quiet_NaN();
    double prev_high = std::numeric_limits<double>::quiet_NaN();
    double prev_low = std::numeric_limits<double>::quiet_NaN();
};

class SessionHlIndicator final : public PlainIndicator<SessionHlIndicator, SessionHlState> {
public:
    explicit SessionHlIndicator(kx_model::Market market);
    static std::span<const std::string_view> keys();
    void reset() override { state_ = {}; }

private:
    friend class StepIndicator<SessionHlIndicator>;
    void step(const kx_model::Bar& bar, State& next, Pending& pending, IndicatorPoint& out) const;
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
