#include "kx_math/adjustment.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>

namespace kx_math {
namespace {

using kx_model::AdjustmentFactors;
using kx_model::AdjustmentMode;
using kx_model::Bar;
using kx_model::CorporateAction;

constexpr double kTiny = 1e-12;

// One action that takes effect: it scales every price before bar `index` by `price_factor`.
struct AdjustmentEvent {
    const CorporateAction* action = nullptr;
    std::size_t index = 0;
    double price_factor = 1.0;
    double split_ratio = 1.0;
    double adjusted_close = 0.0; // the close of bar index - 1 after this action
};

bool usable(double v) noexcept {
    return std::isfinite(v) && v > kTiny;
}

// The events in ex-date order. The list is allocated once: it first holds every action, sorted,
// and is then compacted to the actions that take effect.
std::vector<AdjustmentEvent> adjustment_events(std::span<const Bar> bars,
                                               std::span<const CorporateAction> actions) {
    std::vector<AdjustmentEvent> events;
    events.reserve(actions.size());
    for (const CorporateAction& a : actions) {
        events.push_back({&a});
    }
    std::stable_sort(events.begin(), events.end(), [](const AdjustmentEvent& a, const AdjustmentEvent& b) {
        return a.action->ex_date_utc_ms < b.action->ex_date_utc_ms;
    });

    std::size_t kept = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const CorporateAction& a = *events[i].action;
        if (!std::isfinite(a.dividend_per_share) || !std::isfinite(a.split_numerator) ||
            !std::isfinite(a.split_denominator)) {
            continue;
        }
        const auto first_on_or_after =
            std::lower_bound(bars.begin(), bars.end(), a.ex_date_utc_ms,
                             [](const Bar& b, std::int64_t t) { return b.time < t; });
        const auto w = static_cast<std::size_t>(first_on_or_after - bars.begin());
        if (w == 0 || w == bars.size()) {
            continue;
        }
        const double x =
            (kept > 0 && events[kept - 1].index == w) ? events[kept - 1].adjusted_close : bars[w - 1].close;
        if (!usable(x)) {
            continue;
        }
        const double split = (a.split_numerator > kTiny && a.split_denominator > kTiny)
                                 ? a.split_numerator / a.split_denominator
                                 : 1.0;
        const double r = std::max(x - std::max(a.dividend_per_share, 0.0), 0.01 * x) / split;
        events[kept++] = {&a, w, std::max(r / x, kTiny), split, r};
    }
    events.resize(kept);
    return events;
}

double or_one(double factor) noexcept {
    return usable(factor) ? factor : 1.0;
}

} // namespace

AdjustmentFactors compute_adjustment_factors(std::span<const Bar> bars,
                                             std::span<const CorporateAction> actions, AdjustmentMode mode) {
    const std::size_t n = bars.size();
    AdjustmentFactors out{std::vector<double>(n, 1.0), std::vector<double>(n, 1.0)};
    if (n == 0 || actions.empty() || mode == AdjustmentMode::None) {
        return out;
    }
    const std::vector<AdjustmentEvent> events = adjustment_events(bars, actions);
    double p = 1.0;
    double v = 1.0;
    if (mode == AdjustmentMode::Hfq) {
        auto e = events.begin();
        for (std::size_t h = 0; h < n; ++h) {
            for (; e != events.end() && e->index == h; ++e) {
                p /= e->price_factor;
                v /= e->split_ratio;
            }
            out.price[h] = p;
            out.volume[h] = v;
        }
    } else {
        // Events are in ascending bar order; walk them from the back, but apply the events of one
        // bar in their own order.
        auto group_end = events.end();
        for (std::size_t j = n; j-- > 0;) {
            auto group_begin = group_end;
            while (group_begin != events.begin() && std::prev(group_begin)->index == j + 1) {
                --group_begin;
            }
            for (auto e = group_begin; e != group_end; ++e) {
                p *= e->price_factor;
                v *= e->split_ratio;
            }
            group_end = group_begin;
            out.price[j] = p;
            out.volume[j] = v;
        }
    }
    return out;
}

std::vector<Bar> apply_adjustment(std::span<const Bar> bars, std::span<const CorporateAction> actions,
                                  AdjustmentMode mode) {
    std::vector<Bar> out(bars.begin(), bars.end());
    if (out.empty() || actions.empty() || mode == AdjustmentMode::None) {
        return out;
    }
    const AdjustmentFactors f = compute_adjustment_factors(bars, actions, mode);
    for (std::size_t i = 0; i < out.size(); ++i) {
        Bar& b = out[i];
        b.open *= f.price[i];
        b.high *= f.price[i];
        b.low *= f.price[i];
        b.close *= f.price[i];
        b.volume *= f.volume[i];
    }
    return out;
}

std::pair<double, double> latest_adjustment_factor(std::span<const Bar> bars,
                                                   std::span<const CorporateAction> actions,
                                                   AdjustmentMode mode) {
    if (bars.empty() || actions.empty() || mode != AdjustmentMode::Hfq) {
        return {1.0, 1.0};
    }
    const AdjustmentFactors f = compute_adjustment_factors(bars, actions, AdjustmentMode::Hfq);
    return {f.price.back(), f.volume.back()};
}

double compute_window_qfq_factor(std::span<const Bar> bars, std::span<const CorporateAction> actions) {
    if (bars.empty() || actions.empty()) {
        return 1.0;
    }
    return or_one(compute_adjustment_factors(bars, actions, AdjustmentMode::Qfq).price.front());
}

double compute_total_symbol_qfq_factor(std::span<const Bar> bars, std::span<const CorporateAction> actions) {
    if (actions.empty()) {
        return 1.0;
    }
    const double base = compute_window_qfq_factor(bars, actions);
    const std::int64_t cutoff = bars.empty() ? std::numeric_limits<std::int64_t>::max() : bars.front().time;
    double splits = 1.0;
    for (const CorporateAction& a : actions) {
        if (a.ex_date_utc_ms <= cutoff && usable(a.split_numerator) && usable(a.split_denominator)) {
            splits *= a.split_denominator / a.split_numerator;
        }
    }
    return or_one(base * splits);
}

} // namespace kx_math
