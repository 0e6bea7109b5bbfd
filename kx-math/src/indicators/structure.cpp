#include "kx_math/indicators/structure.hpp"

#include "step_impl.hpp"

#include <algorithm>
#include <cmath>

namespace kx_math {

using kx_model::Bar;

namespace {

constexpr std::array<std::string_view, 2> kStructureKeys = {"bull", "bear"};

IndicatorPoint to_point(std::int64_t time, const std::array<double, 2>& values) {
    IndicatorPoint p(time, 2);
    p.values[0] = values[0];
    p.values[1] = values[1];
    return p;
}

spec::Fvg normalised(spec::Fvg s) {
    s.min_gap_pct = std::isfinite(s.min_gap_pct) ? std::clamp(s.min_gap_pct, 0.0, 10.0) : 0.0;
    s.max_zones = std::clamp<std::uint64_t>(s.max_zones, 1, 100);
    return s;
}

spec::Smc normalised(spec::Smc s) {
    s.swing_length = std::clamp<std::uint64_t>(s.swing_length, 2, 50);
    s.max_order_blocks = std::clamp<std::uint64_t>(s.max_order_blocks, 1, 30);
    return s;
}

} // namespace

// ---------------------------------------------------------------------------------------
// The shared lifecycle

template <class D>
std::span<const std::string_view> StructureIndicator<D>::output_keys() const {
    return kStructureKeys;
}

template <class D>
std::unique_ptr<StreamingIndicator> StructureIndicator<D>::checkpoint() const {
    return std::make_unique<D>(static_cast<const D&>(*this));
}

template <class D>
IndicatorPoint StructureIndicator<D>::update_live(const Bar& bar) const {
    return to_point(bar.time, static_cast<const D&>(*this).evaluate(bar).out);
}

template <class D>
IndicatorPoint StructureIndicator<D>::commit_bar(const Bar& bar) {
    return to_point(bar.time, static_cast<D&>(*this).commit(bar));
}

template <class D>
std::vector<IndicatorPoint> StructureIndicator<D>::init(std::span<const Bar> bars) {
    D& d = static_cast<D&>(*this);
    d.reset();
    std::vector<IndicatorPoint> points;
    points.reserve(bars.size());
    for (const Bar& bar : bars) {
        points.push_back(to_point(bar.time, d.commit(bar)));
    }
    return points;
}

template <class D>
void StructureIndicator<D>::init_columns(std::span<const Bar> bars,
                                         std::span<const std::span<double>> columns) {
    D& d = static_cast<D&>(*this);
    d.reset();
    double* bull = columns[0].data();
    double* bear = columns[1].data();
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const auto values = d.commit(bars[i]);
        bull[i] = values[0];
        bear[i] = values[1];
    }
}

// ---------------------------------------------------------------------------------------
// FVG

FvgIndicator::FvgIndicator(const spec::Fvg& s)
    : StructureIndicator(normalised(s)), min_gap_pct_(normalised(s).min_gap_pct), mitigation_(s.mitigation) {
    // One beyond the limit, for the append before the oldest goes.
    bull_.reserve(kMaxFvgZones + 1);
    bear_.reserve(kMaxFvgZones + 1);
}

FvgIndicator::FvgIndicator(const FvgIndicator& other)
    : StructureIndicator(other.spec_), bar_before_prev_(other.bar_before_prev_), prev_bar_(other.prev_bar_),
      min_gap_pct_(other.min_gap_pct_), mitigation_(other.mitigation_) {
    // A copy keeps the room of the original, so that its commits do not allocate either.
    bull_.reserve(kMaxFvgZones + 1);
    bear_.reserve(kMaxFvgZones + 1);
    bull_.assign(other.bull_.begin(), other.bull_.end());
    bear_.assign(other.bear_.begin(), other.bear_.end());
}

void FvgIndicator::reset() {
    bar_before_prev_.reset();
    prev_bar_.reset();
    bull_.clear();
    bear_.clear();
}

namespace {

// Whether a bar mitigates a bullish or a bearish zone, by mode: the one rule that both the
// evaluation of a single zone and the commit's sweep of a list apply.
template <FvgMitigationMode Mode>
bool bull_mitigated(const Bar& bar, const ActiveFvgZone& z) noexcept {
    if constexpr (Mode == FvgMitigationMode::Fill) {
        return bar.low <= z.bottom;
    } else if constexpr (Mode == FvgMitigationMode::Close) {
        return bar.close <= z.bottom;
    } else {
        return bar.low <= z.top;
    }
}

template <FvgMitigationMode Mode>
bool bear_mitigated(const Bar& bar, const ActiveFvgZone& z) noexcept {
    if constexpr (Mode == FvgMitigationMode::Fill) {
        return bar.high >= z.top;
    } else if constexpr (Mode == FvgMitigationMode::Close) {
        return bar.close >= z.top;
    } else {
        return bar.high >= z.bottom;
    }
}

} // namespace

bool FvgIndicator::mitigates_bull(const Bar& bar, const ActiveFvgZone& z) const noexcept {
    switch (mitigation_) {
    case FvgMitigationMode::Fill:
        return bull_mitigated<FvgMitigationMode::Fill>(bar, z);
    case FvgMitigationMode::Close:
        return bull_mitigated<FvgMitigationMode::Close>(bar, z);
    case FvgMitigationMode::Touch:
        return bull_mitigated<FvgMitigationMode::Touch>(bar, z);
    }
    return false;
}

bool FvgIndicator::mitigates_bear(const Bar& bar, const ActiveFvgZone& z) const noexcept {
    switch (mitigation_) {
    case FvgMitigationMode::Fill:
        return bear_mitigated<FvgMitigationMode::Fill>(bar, z);
    case FvgMitigationMode::Close:
        return bear_mitigated<FvgMitigationMode::Close>(bar, z);
    case FvgMitigationMode::Touch:
        return bear_mitigated<FvgMitigationMode::Touch>(bar, z);
    }
    return false;
}

FvgIndicator::Evaluation FvgIndicator::opened(const Bar& bar) const noexcept {
    Evaluation ev;
    ev.usable = finite(bar.high) && finite(bar.low) && finite(bar.close);
    if (ev.usable && bar_before_prev_ && prev_bar_ && finite(bar_before_prev_->high) &&
        finite(bar_before_prev_->low)) {
        const Bar& a = *bar_before_prev_;
        if (bar.low > a.high) {
            // A bullish gap that fails the size test does not lead to the bearish test.
            const double mid = (bar.low + a.high) * 0.5;
            if (mid > 0.0 && (bar.low - a.high) / mid * 100.0 >= min_gap_pct_) {
                ev.new_bull = ActiveFvgZone{a.high, bar.low, mid};
            }
        } else if (a.low > bar.high) {
            const double mid = (bar.high + a.low) * 0.5;
            if (mid > 0.0 && (a.low - bar.high) / mid * 100.0 >= min_gap_pct_) {
                ev.new_bear = ActiveFvgZone{bar.high, a.low, mid};
            }
        }
    }
    return ev;
}

FvgIndicator::Evaluation FvgIndicator::evaluate(const Bar& bar) const noexcept {
    Evaluation ev = opened(bar);
    // The newest zone the bar leaves open (a bar that cannot mitigate leaves them all).
    const auto newest_open = [&](const std::vector<ActiveFvgZone>& zones, auto mitigates) {
        for (auto it = zones.rbegin(); it != zones.rend(); ++it) {
            if (!ev.usable || !mitigates(*it)) {
                return it->mid;
            }
        }
        return kNaN;
    };
    ev.out[0] = ev.new_bull
                    ? ev.new_bull->mid
                    : newest_open(bull_, [&](const ActiveFvgZone& z) { return mitigates_bull(bar, z); });
    ev.out[1] = ev.new_bear
                    ? ev.new_bear->mid
                    : newest_open(bear_, [&](const ActiveFvgZone& z) { return mitigates_bear(bar, z); });
    return ev;
}

template <FvgMitigationMode Mode>
void FvgIndicator::drop_mitigated(const Bar& bar) {
    // The mode is fixed per instance, so each list is swept by a loop with the mode's comparison.
    std::erase_if(bull_, [&](const ActiveFvgZone& z) { return bull_mitigated<Mode>(bar, z); });
    std::erase_if(bear_, [&](const ActiveFvgZone& z) { return bear_mitigated<Mode>(bar, z); });
}

std::array<double, 2> FvgIndicator::commit(const Bar& bar) {
    const Evaluation ev = opened(bar);
    if (ev.usable) {
        switch (mitigation_) {
        case FvgMitigationMode::Fill:
            drop_mitigated<FvgMitigationMode::Fill>(bar);
            break;
        case FvgMitigationMode::Close:
            drop_mitigated<FvgMitigationMode::Close>(bar);
            break;
        case FvgMitigationMode::Touch:
            drop_mitigated<FvgMitigationMode::Touch>(bar);
            break;
        }
        const auto append = [](std::vector<ActiveFvgZone>& zones, const ActiveFvgZone& zone) {
            zones.push_back(zone);
            if (zones.size() > kMaxFvgZones) {
                zones.erase(zones.begin(), zones.end() - kMaxFvgZones);
            }
        };
        if (ev.new_bull) {
            append(bull_, *ev.new_bull);
        }
        if (ev.new_bear) {
            append(bear_, *ev.new_bear);
        }
    }
    bar_before_prev_ = prev_bar_;
    prev_bar_ = bar;
    // The levels are the newest open zones as the lists now stand: a zone the bar opened, else
    // the newest the bar left open (what evaluate finds without changing the lists).
    return {bull_.empty() ? kNaN : bull_.back().mid, bear_.empty() ? kNaN : bear_.back().mid};
}

// ---------------------------------------------------------------------------------------
// SMC

SmcIndicator::SmcIndicator(const spec::Smc& s)
    : StructureIndicator(normalised(s)), length_(static_cast<std::size_t>(normalised(s).swing_length)),
      cap_(2 * length_) {}

void SmcIndicator::reset() {
    head_ = 0;
    size_ = 0;
    swing_high_ = kNaN;
    swing_low_ = kNaN;
}

SmcIndicator::Evaluation SmcIndicator::evaluate(const Bar& bar) const noexcept {
    Evaluation ev{{swing_high_, swing_low_}};
    if (!finite(bar.high) || !finite(bar.low) || size_ < cap_) {
        return ev;
    }
    const std::size_t n = length_;
    // The tie rule: at most equal towards the past, strictly beyond towards the future, so the
    // latest of equal extremes is the swing.
    const double h = recent(n).high;
    bool is_high = finite(h) && bar.high < h;
    const double w = recent(n).low;
    bool is_low = finite(w) && bar.low > w;
    for (std::size_t i = 0; i < cap_ && (is_high || is_low); ++i) {
        if (i == n) {
            continue;
        }
        const HighLow& r = recent(i);
        if (is_high) {
            is_high = finite(r.high) && (i < n ? r.high <= h : r.high < h);
        }
        if (is_low) {
            is_low = finite(r.low) && (i < n ? r.low >= w : r.low > w);
        }
    }
    if (is_high) {
        ev.out[0] = h;
    }
    if (is_low) {
        ev.out[1] = w;
    }
    return ev;
}

std::array<double, 2> SmcIndicator::commit(const Bar& bar) {
    const Evaluation ev = evaluate(bar);
    swing_high_ = ev.out[0];
    swing_low_ = ev.out[1];
    // Non-finite values are kept too: they block every candidate whose test reaches them.
    if (size_ == cap_) {
        ring_[head_] = HighLow{bar.high, bar.low};
        head_ = head_ + 1 == cap_ ? 0 : head_ + 1;
    } else {
        ring_[size_] = HighLow{bar.high, bar.low};
        ++size_;
    }
    return ev.out;
}

template class StructureIndicator<FvgIndicator>;
template class StructureIndicator<SmcIndicator>;

} // namespace kx_math
