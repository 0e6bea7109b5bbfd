#pragma once

// Built-in indicators: oscillators, trend strength and volume.
//
// They follow the same step-function design as the moving averages (builtins.hpp): one
// step shared by `update_live`, `commit_bar`, `init` and `init_columns`.

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "kx_math/indicators/builtins.hpp"

namespace kx_math {

// MACD: the difference of a fast and a slow seeded EMA, and a seeded EMA of that
// difference as its signal line.
class MacdIndicator final : public PlainIndicator<MacdIndicator, std::array<EmaState, 3>> {
public:
    explicit MacdIndicator(const spec::Macd& s);
    static constexpr std::size_t kOutputs = 3;
    using Outputs = std::array<double, kOutputs>;
    static std::span<const std::string_view> keys();
    void reset() override { state_ = {}; }

private:
    friend class StepIndicator<MacdIndicator>;
    template <class W, class Src>
    Outputs step(const kx_model::Bar& bar, State& next, Pending& pending, const W& window,
                 const Src& price) const;
    std::array<EmaParams, 3> params_; // fast, slow, signal
    PriceSource source_;
};

// Wilder's relative strength index, its averages seeded with a plain mean.
struct RsiState {
    bool has_prev = false;
    double prev_price = std::numeric_limits<double>::quiet_NaN();
    std::uint64_t count = 0; // price changes seen
    double gain_sum = 0.0;
    double loss_sum = 0.0;
    double avg_gain = 0.0;
    double avg_loss = 0.0;
};

class RsiIndicator final : public PlainIndicator<RsiIndicator, RsiState> {
public:
    explicit RsiIndicator(const spec::Rsi& s);
    static constexpr std::size_t kOutputs = 1;
    static constexpr bool kDivides = true; // by whole numbers, through `divide` and `smooth`
    using Outputs = std::array<double, kOutputs>;
    static std::span<const std::string_view> keys();
    void reset() override { state_ = {}; }

private:
    friend class StepIndicator<RsiIndicator>;
    template <class W, class Src>
    Outputs step(const kx_model::Bar& bar, State& next, Pending& pending, const W& window,
                 const Src& price) const;
    std::uint64_t period_;
    WholeDivisor by_period_;
    PriceSource source_;
};

// On-balance volume: the running sum of volumes signed by the close's direction.
struct ObvState {
    bool has_prev = false;
    double prev_close = std::numeric_limits<double>::quiet_NaN();
    double obv = 0.0;
};

class ObvIndicator final : public PlainIndicator<ObvIndicator, ObvState> {
public:
    explicit ObvIndicator(const spec::Obv& s);
    static constexpr std::size_t kOutputs = 1;
    using Outputs = std::array<double, kOutputs>;
    static std::span<const std::string_view> keys();
    void reset() override { state_ = {}; }

private:
    friend class StepIndicator<ObvIndicator>;
    template <class W, class Src>
    Outputs step(const kx_model::Bar& bar, State& next, Pending& pending, const W& window,
                 const Src& price) const;
};

// The bar's volume and its simple moving average; negative volumes count as 0.
class VolIndicator final : public WindowedIndicator<VolIndicator, SumMonoid, NoState> {
public:
    explicit VolIndicator(const spec::Vol& s);
    static constexpr std::size_t kOutputs = 2;
    static constexpr bool kDivides = true; // by whole numbers, through `divide`
    using Outputs = std::array<double, kOutputs>;
    static std::span<const std::string_view> keys();

private:
    friend class StepIndicator<VolIndicator>;
    template <class W, class Src>
    Outputs step(const kx_model::Bar& bar, State& next, Pending& pending, const W& window,
                 const Src& price) const;
    std::uint64_t period_;
    WholeDivisor by_period_;
};

// The stochastic KDJ: the close's place in the range of the last p bars, smoothed into K
// and D, and J = 3K − 2D.
struct KdjState {
    std::uint64_t count = 0; // bars with finite high, low and close
    double k = 50.0;
    double d = 50.0;
};

class KdjIndicator final : public WindowedIndicator<KdjIndicator, FiniteRangeMonoid, KdjState> {
public:
    explicit KdjIndicator(const spec::Kdj& s);
    static constexpr std::size_t kOutputs = 3;
    static constexpr bool kDivides = true; // by whole numbers, through `smooth`
    using Outputs = std::array<double, kOutputs>;
    static std::span<const std::string_view> keys();

private:
    friend class StepIndicator<KdjIndicator>;
    template <class W, class Src>
    Outputs step(const kx_model::Bar& bar, State& next, Pending& pending, const W& window,
                 const Src& price) const;
    std::uint64_t period_;
    WholeDivisor by_k_smooth_;
    WholeDivisor by_d_smooth_;
};

// Wilder's average directional index with the two directional indicators.
struct AdxState {
    bool has_prev = false;
    double prev_high = std::numeric_limits<double>::quiet_NaN();
    double prev_low = std::numeric_limits<double>::quiet_NaN();
    double prev_close = std::numeric_limits<double>::quiet_NaN();
    std::uint64_t dm_count = 0; // directional-movement samples seen
    double tr_sum = 0.0;
    double plus_dm_sum = 0.0;
    double minus_dm_sum = 0.0;
    double tr_smooth = 0.0;
    double plus_dm_smooth = 0.0;
    double minus_dm_smooth = 0.0;
    std::uint64_t dx_count = 0;
    double dx_sum = 0.0;
    double adx = std::numeric_limits<double>::quiet_NaN();
};

class AdxIndicator final : public PlainIndicator<AdxIndicator, AdxState> {
public:
    explicit AdxIndicator(const spec::Adx& s);
    static constexpr std::size_t kOutputs = 3;
    static constexpr bool kDivides = true; // by whole numbers, through `divide` and `smooth`
    using Outputs = std::array<double, kOutputs>;
    static std::span<const std::string_view> keys();
    void reset() override { state_ = {}; }

private:
    friend class StepIndicator<AdxIndicator>;
    template <class W, class Src>
    Outputs step(const kx_model::Bar& bar, State& next, Pending& pending, const W& window,
                 const Src& price) const;
    std::uint64_t period_;
    WholeDivisor by_period_;
};

extern template class StepIndicator<MacdIndicator>;
extern template class StepIndicator<RsiIndicator>;
extern template class StepIndicator<ObvIndicator>;
extern template class StepIndicator<VolIndicator>;
extern template class StepIndicator<KdjIndicator>;
extern template class StepIndicator<AdxIndicator>;

} // namespace kx_math
