#pragma once

// The daily series of one equity symbol from one provider: its daily bars, corporate
// actions and per-day cumulative forward price and volume factors. Immutable once built.

#include "kx_model/adjustment.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kx_datahub {

class DailyReference {
public:
    DailyReference() = default;
    // Actions dated after the newest daily bar append one day per distinct ex-date, so
    // that they take effect on the days before them.
    static DailyReference make(std::vector<kx_model::Bar> bars,
                               std::vector<kx_model::CorporateAction> actions);

    const std::vector<kx_model::Bar>& bars() const noexcept { return bars_; }
    const std::vector<kx_model::CorporateAction>& actions() const noexcept { return actions_; }
    const std::vector<std::int64_t>& times() const noexcept { return times_; }
    const std::vector<double>& price_factors() const noexcept { return price_factors_; }
    const std::vector<double>& volume_factors() const noexcept { return volume_factors_; }
    bool empty() const noexcept { return bars_.empty(); }

    // Index of the last entry of times at or before `time`; 0 before every entry.
    std::size_t day_index(std::int64_t time) const noexcept;

    // The daily bars (or days) covered by the bar that opens at `time`.
    std::pair<std::size_t, std::size_t> bounds(std::int64_t time, kx_model::Timeframe tf,
                                               kx_model::Market market) const;
    // The (price, volume) factor pair adjusted values are divided by.
    std::pair<double, double> anchor(std::int64_t time, kx_model::Timeframe tf, kx_model::Market market,
                                     kx_model::AdjustmentMode mode) const;
    kx_model::Bar adjusted_bar(const kx_model::Bar& bar, kx_model::Timeframe tf, kx_model::Market market,
                               std::pair<double, double> anchor) const;
    // The daily series resampled to the request's timeframe (1d or longer), within its
    // range and count.
    std::vector<kx_model::Bar> raw_window(const struct BarRequest& request) const;
    std::vector<kx_model::Bar> adjusted(const std::vector<kx_model::Bar>& bars, kx_model::Timeframe tf,
                                        kx_model::Market market, kx_model::AdjustmentMode mode) const;

private:
    std::vector<kx_model::Bar> bars_;
    std::vector<kx_model::CorporateAction> actions_;
    std::vector<std::int64_t> times_;
    std::vector<double> price_factors_;
    std::vector<double> volume_factors_;
};

} // namespace kx_datahub
