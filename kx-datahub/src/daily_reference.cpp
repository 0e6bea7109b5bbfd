/*
 * Prices bars under an adjustment mode and builds windows of daily or longer bars, both from one
 * symbol's daily history. make computes forward factors per day once, and the const methods then
 * only read them. Pricing turns a bar's time into a range of day indexes, takes the factor there
 * and divides it by an anchor factor, which fixes the day that keeps its raw price. The searches
 * are binary, so daily bars must come in ascending time order. times_ can run past bars_, since
 * later corporate actions get entries of their own.
 */
#include "kx_datahub/daily_reference.hpp"

#include "kx_datahub/aggregator.hpp"
#include "kx_datahub/provider.hpp"
#include "kx_math/adjustment.hpp"

#include <algorithm>
#include <cmath>

namespace kx_datahub {

// An action dated after the last bar has no bar to act on, so its ex date gets a placeholder whose
// close is the last close carried through the action. Factors are computed over that extended run,
// while bars_ keeps only the real bars.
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
        // The close is carried from one action to the next, so they must run in date order; the
        // stable sort keeps actions of the same date in the order given.
        std::stable_sort(future.begin(), future.end(),
                         [](const auto& a, const auto& b) { return a.ex_date_utc_ms < b.ex_date_utc_ms; });
        if (!future.empty()) {
            working = bars;
            double x = last.close;
            for (const auto& a : future) {
                double ratio = a.split_numerator / a.split_denominator;
                // A zero, negative or non-finite ratio, or a non-finite dividend, would spoil x
                // for the actions after it, so such an action is passed over.
                if (!(ratio > 0.0) || !std::isfinite(ratio) || !std::isfinite(a.dividend_per_share)) {
                    continue;
                }
                // The dividend comes off before the split: close 100, dividend 2 and ratio 2 give
                // 98 / 2 = 49. A dividend of 150 would go below zero, so the 1% floor applies and
                // x becomes 1 / 2 = 0.5.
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
    // basis may refer to bars itself, so bars must not be moved away until the factors are
    // computed.
    const auto& basis = working.empty() ? bars : working;
    auto factors = kx_math::compute_adjustment_factors(basis, actions, kx_model::AdjustmentMode::Qfq);
    r.price_factors_ = std::move(factors.price);
    r.volume_factors_ = std::move(factors.volume);
    r.bars_ = std::move(bars);
    r.actions_ = std::move(actions);
    return r;
}

// Finds the last entry at or before time: with entries 10, 20 and 30, a time of 25 gives index 1.
// A time before the first entry gives 0, and so does an empty times_, so callers test for
// emptiness themselves.
std::size_t DailyReference::day_index(std::int64_t time) const noexcept {
    auto it = std::upper_bound(times_.begin(), times_.end(), time);
    return it == times_.begin() ? 0 : static_cast<std::size_t>(it - times_.begin()) - 1;
}

namespace {
bool whole_days(kx_model::Timeframe tf) {
    return tf.kind() == kx_model::Timeframe::Kind::W1 || tf.kind() == kx_model::Timeframe::Kind::Mo1 ||
           (tf.is_custom() && timeframe_length_ms(tf) % day_ms == 0);
}
} // namespace

// A US intraday time is first swapped for the open that us_trading_open returns, if it returns
// one, so that open picks the day instead of the bar's own time.
std::size_t lookup_day(const DailyReference& r, std::int64_t time, Timeframe tf, Market market) {
    if (market == Market::Us && is_intraday(tf)) {
        if (auto open = us_trading_open(time)) {
            time = *open;
        }
    }
    return r.day_index(time);
}

// Returns a half-open range of day indexes. Intraday and daily bars get exactly one index, which
// may point past bars_ at a placeholder day; longer frames get the stored days of their period,
// and equal ends mean there are none.
std::pair<std::size_t, std::size_t> DailyReference::bounds(std::int64_t time, Timeframe tf,
                                                           Market market) const {
    if (is_intraday(tf) || tf == Timeframe::D1) {
        std::size_t d = tf == Timeframe::D1 ? day_index(time) : lookup_day(*this, time, tf, market);
        return {d, d + 1};
    }
    auto key = [&](const kx_model::Bar& b) { return equity_bucket(b.time, tf, market); };
    if (!whole_days(tf)) {
        std::size_t start = std::partition_point(bars_.begin(), bars_.end(),
                                                 [&](const kx_model::Bar& b) { return key(b) < time; }) -
                            bars_.begin();
        std::size_t end = std::partition_point(bars_.begin(), bars_.end(),
                                               [&](const kx_model::Bar& b) { return key(b) <= time; }) -
                          bars_.begin();
        return {start, end};
    }
    if (equity_bucket(time, tf, market) != time) {
        return {0, 0};
    }
    std::int64_t g = next_equity_period(time, tf, market);
    auto first_at = [&](std::int64_t t) {
        return static_cast<std::size_t>(
            std::partition_point(bars_.begin(), bars_.end(),
                                 [&](const kx_model::Bar& b) { return b.time < t; }) -
            bars_.begin());
    };
    return {first_at(time), first_at(g)};
}

// Dividing the stored forward factors by the anchor moves the day that keeps its raw price. With
// factors 0.5 and 1, Hfq anchors on 0.5 and yields 1 and 2, while an anchor on the last day leaves
// 0.5 and 1.
std::pair<double, double> DailyReference::anchor(std::int64_t time, Timeframe tf, Market market,
                                                 kx_model::AdjustmentMode mode) const {
    if (empty() || price_factors_.empty()) {
        return {1.0, 1.0};
    }
    if (mode == kx_model::AdjustmentMode::Hfq) {
        return {price_factors_[0], volume_factors_[0]};
    }
    auto [s, e] = bounds(time, tf, market);
    std::size_t i = s == e ? lookup_day(*this, time, tf, market) : e - 1;
    i = std::min(i, price_factors_.size() - 1);
    return {price_factors_[i], volume_factors_[i]};
}

// A multi-day bar is rebuilt from its daily bars, each scaled by its own factor, because a split
// inside the period leaves no single factor for the whole bar. Days at 100 with factor 0.5 and at
// 50 with factor 1 both become 50. Of the given bar only the time is then used.
kx_model::Bar DailyReference::adjusted_bar(const kx_model::Bar& bar, Timeframe tf, Market market,
                                           std::pair<double, double> a) const {
    if (empty() || price_factors_.empty()) {
        return bar;
    }
    auto [s, e] = bounds(bar.time, tf, market);
    auto scale = [&](std::size_t i) {
        i = std::min(i, price_factors_.size() - 1);
        double p = price_factors_[i] / a.first;
        double v = volume_factors_[i] / a.second;
        return kx_model::Bar{bar.time,    bar.open * p,  bar.high * p,
                             bar.low * p, bar.close * p, bar.volume * v};
    };
    if (!is_multi_day(tf)) {
        return scale(s);
    }
    if (s == e) {
        return scale(lookup_day(*this, bar.time, tf, market));
    }
    kx_model::Bar out{bar.time, 0, 0, 0, 0, 0};
    for (std::size_t i = s; i < e; ++i) {
        double p = price_factors_[i] / a.first;
        double v = volume_factors_[i] / a.second;
        const auto& d = bars_[i];
        if (i == s) {
            out.open = d.open * p;
            out.high = d.high * p;
            out.low = d.low * p;
        } else {
            out.high = nan_max(out.high, d.high * p);
            out.low = nan_min(out.low, d.low * p);
        }
        out.close = d.close * p;
        out.volume += d.volume * v;
    }
    return out;
}

std::vector<kx_model::Bar> DailyReference::adjusted(const std::vector<kx_model::Bar>& bars, Timeframe tf,
                                                    Market market, kx_model::AdjustmentMode mode) const {
    if (bars.empty()) {
        return {};
    }
    if (mode == kx_model::AdjustmentMode::None || empty() || price_factors_.empty()) {
        return bars;
    }
    // The forward anchor sits at the last bar of the run, so that bar's close keeps its raw level
    // even when the run ends in the past.
    auto a = anchor(mode == kx_model::AdjustmentMode::Hfq ? bars.front().time : bars.back().time, tf, market,
                    mode);
    std::vector<kx_model::Bar> out;
    out.reserve(bars.size());
    if (is_multi_day(tf)) {
        for (const auto& b : bars) {
            out.push_back(adjusted_bar(b, tf, market, a));
        }
        return out;
    }
    const bool us_intraday = market == Market::Us && is_intraday(tf);
    auto day_time = [&](std::int64_t t) {
        if (us_intraday) {
            if (auto open = us_trading_open(t)) {
                return *open;
            }
        }
        return t;
    };
    // Bars must be in ascending order here: the cursor only moves forward, one walk over times_ in
    // place of a search per bar.
    std::size_t cursor = day_index(day_time(bars.front().time));
    for (const auto& b : bars) {
        std::int64_t h = day_time(b.time);
        while (cursor + 1 < times_.size() && times_[cursor + 1] <= h) {
            ++cursor;
        }
        std::size_t i = std::min(cursor, price_factors_.size() - 1);
        double p = price_factors_[i] / a.first;
        double v = volume_factors_[i] / a.second;
        out.push_back({b.time, b.open * p, b.high * p, b.low * p, b.close * p, b.volume * v});
    }
    return out;
}

// Both bounds are inclusive and compare against period starts, so a week that began before from_ms
// is left out whole. With from_ms the limit keeps the oldest periods of the window, without it the
// newest.
std::vector<kx_model::Bar> DailyReference::raw_window(const BarRequest& request) const {
    const Timeframe tf = request.timeframe;
    const Market market = request.symbol.market();
    const bool daily = tf == Timeframe::D1;
    auto key = [&](const kx_model::Bar& b) { return daily ? b.time : equity_bucket(b.time, tf, market); };
    std::size_t n = bars_.size();
    std::size_t start = 0;
    std::size_t end = n;
    if (request.from_ms) {
        start = std::partition_point(bars_.begin(), bars_.end(),
                                     [&](const auto& b) { return key(b) < *request.from_ms; }) -
                bars_.begin();
    }
    if (request.to_ms) {
        end = std::partition_point(bars_.begin(), bars_.end(),
                                   [&](const auto& b) { return key(b) <= *request.to_ms; }) -
              bars_.begin();
        // A from_ms later than to_ms gives an empty window instead of an underflowing length.
        start = std::min(start, end);
    }
    const std::size_t limit = request.limit;
    std::vector<kx_model::Bar> out;
    if (daily) {
        std::size_t count = std::min(limit, end - start);
        auto first = request.from_ms ? bars_.begin() + start : bars_.begin() + (end - count);
        out.assign(first, first + count);
        return out;
    }
    const bool by_days = whole_days(tf);
    auto fold = [](std::int64_t time, auto begin, auto stop) {
        kx_model::Bar b{time, begin->open, begin->high, begin->low, (stop - 1)->close, 0.0};
        for (auto it = begin; it != stop; ++it) {
            b.high = nan_max(b.high, it->high);
            b.low = nan_min(b.low, it->low);
            b.volume += it->volume;
        }
        return b;
    };
    if (request.from_ms) {
        std::size_t i = start;
        while (i < end && out.size() < limit) {
            std::int64_t g = key(bars_[i]);
            std::int64_t next = by_days ? next_equity_period(g, tf, market) : 0;
            std::size_t j = i + 1;
            while (j < end && (by_days ? bars_[j].time < next : key(bars_[j]) <= g)) {
                ++j;
            }
            out.push_back(fold(g, bars_.begin() + i, bars_.begin() + j));
            i = j;
        }
        return out;
    }
    // Periods are built from the newest back so that the limit drops the oldest, then reversed
    // into ascending order.
    std::size_t j = end;
    while (j > start && out.size() < limit) {
        std::int64_t g = key(bars_[j - 1]);
        std::size_t i = j - 1;
        while (i > start && (by_days ? bars_[i - 1].time >= g : key(bars_[i - 1]) >= g)) {
            --i;
        }
        out.push_back(fold(g, bars_.begin() + i, bars_.begin() + j));
        j = i;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

const std::vector<kx_model::Bar>& daily_bars_of(const DailyReference& reference) {
    return reference.bars();
}

} // namespace kx_datahub
