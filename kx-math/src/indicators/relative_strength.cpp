#include "kx_math/indicators/relative_strength.hpp"

#include "step_impl.hpp"

namespace kx_math {

namespace {

constexpr std::array<std::string_view, 2> kRsKeys = {"value", "ma"};

const std::shared_ptr<const std::vector<BenchmarkPoint>>& no_points() {
    static const auto none = std::make_shared<const std::vector<BenchmarkPoint>>();
    return none;
}

} // namespace

BenchmarkSeries BenchmarkSeries::empty() {
    return BenchmarkSeries(no_points(), nullptr);
}

BenchmarkSeries BenchmarkSeries::from_bars(std::span<const Bar> bars, PriceSource source) {
    std::vector<BenchmarkPoint> points;
    points.reserve(bars.size());
    bool sorted = true;
    for (const Bar& bar : bars) {
        const double v = price(source, bar);
        if (!finite(v) || !(v > 0.0)) {
            continue;
        }
        if (!points.empty() && points.back().time == bar.time) {
            points.back().value = v;
            continue;
        }
        if (!points.empty() && points.back().time > bar.time) {
            sorted = false;
        }
        points.push_back({bar.time, v});
    }
    if (!sorted) {
        std::stable_sort(points.begin(), points.end(),
                         [](const BenchmarkPoint& a, const BenchmarkPoint& b) { return a.time < b.time; });
        const auto last = std::unique(points.begin(), points.end(),
                                      [](const auto& a, const auto& b) { return a.time == b.time; });
        points.erase(last, points.end());
    }
    return BenchmarkSeries(std::make_shared<const std::vector<BenchmarkPoint>>(std::move(points)), nullptr);
}

BenchmarkSeries BenchmarkSeries::with_live_tail(BenchmarkSeries series,
                                                std::shared_ptr<BenchmarkLiveTail> tail) {
    series.tail_ = std::move(tail);
    return series;
}

double BenchmarkSeries::value_at(std::int64_t time) const noexcept {
    std::size_t hint = 0;
    return value_at(time, hint);
}

std::size_t BenchmarkSeries::count_at_or_before(std::int64_t time) const noexcept {
    const std::vector<BenchmarkPoint>& points = *points_;
    return static_cast<std::size_t>(
        std::upper_bound(points.begin(), points.end(), time,
                         [](std::int64_t t, const BenchmarkPoint& p) { return t < p.time; }) -
        points.begin());
}

double BenchmarkSeries::with_live_tail(std::int64_t time, std::size_t count, double value) const noexcept {
    const std::vector<BenchmarkPoint>& points = *points_;
    const auto after = points.begin() + static_cast<std::ptrdiff_t>(count);
    const bool found = after != points.begin();
    if (points.empty() || time >= points.back().time) {
        std::optional<std::pair<std::int64_t, double>> tail;
        try {
            std::lock_guard lock(tail_->mu);
            tail = tail_->value;
        } catch (...) {
            // A cell that cannot be read counts as empty.
        }
        if (tail && tail->first <= time && finite(tail->second) && tail->second > 0.0 &&
            !(found && tail->first < std::prev(after)->time)) {
            value = tail->second;
        }
    }
    return value;
}

RsIndicator::RsIndicator(const spec::Rs& s, BenchmarkSeries benchmark)
    : WindowedIndicator(s, s.ma_period), ma_period_(s.ma_period), by_ma_period_(ma_period_),
      source_(s.source), benchmark_(std::move(benchmark)) {}

std::span<const std::string_view> RsIndicator::keys() {
    return kRsKeys;
}

template <class W, class Src>
[[gnu::always_inline]] inline RsIndicator::Outputs
RsIndicator::step(const Bar& bar, State& next, Pending& pending, const W& window, const Src& price) const {
    Outputs out;
    out.fill(kNaN);
    const double x = price(bar);
    if (!finite(x)) {
        return out;
    }
    const double b = benchmark_.value_at(bar.time, next.hint);
    if (!finite(b) || !(b > 0.0)) {
        return out;
    }
    const double value = x / b;
    if (!finite(value)) {
        return out;
    }
    out[0] = value;
    if (ma_period_ == 0) {
        return out;
    }
    pending.push = SumMonoid::Value{1, value};
    const auto agg = window.aggregate();
    if (agg.count + 1 >= ma_period_) {
        out[1] = divide(agg.sum + value, by_ma_period_, price);
    }
    return out;
}

static_assert(kRsKeys.size() == RsIndicator::kOutputs);

template class StepIndicator<RsIndicator>;

} // namespace kx_math
