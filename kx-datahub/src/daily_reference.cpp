#include "kx_datahub/daily_reference.hpp"

#include "kx_datahub/provider.hpp"
#include "kx_math/adjustment.hpp"

#include <algorithm>
#include <cmath>

namespace kx_datahub {

DailyReference DailyReference::make(std::vector<kx_model::Bar> bars,
                                    std::vector<kx_model::CorporateAction> actions) {
    DailyReference r;
    r.times_.reserve(bars.size());
    for (const auto& b : bars) {
        r.times_.push_back(b.time);
    }
    std::vector<kx_model::Bar> working;
    if (!bars.empty()) {
        const kx_model::Bar& last = bars.back();
        std::vector<kx_model::CorporateAction> future;
        for (const auto& a : actions) {
            if (a.ex_date_utc_ms > last.time) {
                future.push_back(a);
            }
        }
        std::stable_sort(future.begin(), future.end(),
                         [](const auto& a, const auto& b) { return a.ex_date_utc_ms < b.ex_date_utc_ms; });
        if (!future.empty()) {
            working = bars;
            double x = last.close;
            for (const auto& a : future) {
                double ratio = a.split_numerator / a.split_denominator;
                if (!(ratio > 0.0) || !std::isfinite(ratio) || !std::isfinite(a.dividend_per_share)) {
                    continue;
                }
                x = std::max(x - std::max(a.dividend_per_share, 0.0), 0.01 * x) / ratio;
                if (r.times_.back() == a.ex_date_utc_ms) {
                    working.back().close = x;
                } else {
                    r.times_.push_back(a.ex_date_utc_ms);
                    working.push_back({a.ex_date_utc_ms, last.open, last.high, last.low, x, last.volume});
                }
            }
        }
    }
    const auto& basis = working.empty() ? bars : working;
    auto factors = kx_math::compute_adjustment_factors(basis, actions, kx_model::AdjustmentMode::Qfq);
    r.price_factors_ = std::move(factors.price);
    r.volume_factors_ = std::move(factors.volume);
    r.bars_ = std::move(bars);
    r.actions_ = std::move(actions);
    return r;
}

std::size_t DailyReference::day_index(std::int64_t time) const noexcept {
    auto it = std::upper_bound(times_.begin(), times_.end(), time);
    return it == times_.begin() ? 0 : static_cast<std::size_t>(it - times_.begin()) - 1;
}

const std::vector<kx_model::Bar>& daily_bars_of(const DailyReference& reference) {
    return reference.bars();
}

} // namespace kx_datahub
