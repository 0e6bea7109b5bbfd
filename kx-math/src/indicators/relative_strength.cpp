/*
 * Divides each bar's price by a benchmark's price for that bar's time, and averages the ratios if
 * a period is set. The benchmark is a shared, unchanging list of points in rising time order, with
 * an optional live value behind a lock that can replace the newest point's. The step looks the
 * benchmark up from a position hint kept in its state. On x86-64, whole groups of bars can be
 * computed in vector lanes instead, and any group with an unusable bar is left to the step.
 */
#include "kx_math/indicators/relative_strength.hpp"

#include "step_impl.hpp"

#if defined(__x86_64__)
#include "lanes.hpp"
#endif

namespace kx_math {

namespace {

constexpr std::array<std::string_view, 2> kRsKeys = {"value", "ma"};

// All empty series share this one vector, created on first use. It lets the point list be read
// without a null check.
const std::shared_ptr<const std::vector<BenchmarkPoint>>& no_points() {
    static const auto none = std::make_shared<const std::vector<BenchmarkPoint>>();
    return none;
}

} // namespace

BenchmarkSeries BenchmarkSeries::empty() {
    return BenchmarkSeries(no_points(), nullptr);
}

// Builds the list the lookups rely on: positive finite values, one per time, in rising time order.
// Bars without such a price are left out, so a lookup there falls back to an earlier point.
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
            // Of neighbouring bars with the same time, the later one's value replaces the earlier
            // one's.
            points.back().value = v;
            continue;
        }
        if (!points.empty() && points.back().time > bar.time) {
            sorted = false;
        }
        points.push_back({bar.time, v});
    }
    if (!sorted) {
        // Sorting is needed only when a bar came before its predecessor. It brings equal times
        // together, which std::unique needs in order to leave one point for each.
        std::stable_sort(points.begin(), points.end(),
                         [](const BenchmarkPoint& a, const BenchmarkPoint& b) { return a.time < b.time; });
        const auto last = std::unique(points.begin(), points.end(),
                                      [](const auto& a, const auto& b) { return a.time == b.time; });
        points.erase(last, points.end());
    }
    return BenchmarkSeries(std::make_shared<const std::vector<BenchmarkPoint>>(std::move(points)), nullptr);
}

// The points stay shared with the series passed in; only the returned copy refers to the tail.
BenchmarkSeries BenchmarkSeries::with_live_tail(BenchmarkSeries series,
                                                std::shared_ptr<BenchmarkLiveTail> tail) {
    series.tail_ = std::move(tail);
    return series;
}

// For single lookups: the hint starts at the front and is thrown away afterwards.
double BenchmarkSeries::value_at(std::int64_t time) const noexcept {
    std::size_t hint = 0;
    return value_at(time, hint);
}

// With points at 10, 20 and 30, a time of 20 gives 2 and a time of 5 gives 0. A nonzero result
// minus 1 is the index of the newest point that is not in the future.
std::size_t BenchmarkSeries::count_at_or_before(std::int64_t time) const noexcept {
    const std::vector<BenchmarkPoint>& points = *points_;
    return static_cast<std::size_t>(
        std::upper_bound(points.begin(), points.end(), time,
                         [](std::int64_t t, const BenchmarkPoint& p) { return t < p.time; }) -
        points.begin());
}

// Takes the value already found among the points, and the count of points at or before the time,
// and returns either that value or the live one. The series must have a tail, as it is used here
// without a check.
double BenchmarkSeries::with_live_tail(std::int64_t time, std::size_t count, double value) const noexcept {
    const std::vector<BenchmarkPoint>& points = *points_;
    const auto after = points.begin() + static_cast<std::ptrdiff_t>(count);
    const bool found = after != points.begin();
    // The live value can only matter when no point lies after the requested time, so lookups
    // further back never take the lock.
    if (points.empty() || time >= points.back().time) {
        std::optional<std::pair<std::int64_t, double>> tail;
        try {
            // The lock is held just for the copy. Locking may throw, and this function is
            // noexcept, so an exception leaving it would end the program.
            std::lock_guard lock(tail_->mu);
            tail = tail_->value;
        } catch (...) {
            // A cell that cannot be read counts as empty.
        }
        // The tail must not lie after the requested time or before the point found. With the last
        // point at 100 and a bar at 200, a tail at 160 or at 100 wins, while one at 90 or 220
        // leaves the value as it was.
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
    // The hint lives in the state, so it carries over from bar to bar.
    const double b = benchmark_.value_at(bar.time, next.hint);
    if (!finite(b) || !(b > 0.0)) {
        return out;
    }
    const double value = x / b;
    // A tiny benchmark value can push the ratio out of range; such a bar gives no output and does
    // not enter the average.
    if (!finite(value)) {
        return out;
    }
    out[0] = value;
    // A period of 0 turns the average off: its column stays NaN and nothing is pushed to the
    // window.
    if (ma_period_ == 0) {
        return out;
    }
    pending.push = SumMonoid::Value{1, value};
    const auto agg = window.aggregate();
    // The aggregate covers earlier ratios only, so this bar's is added by hand. With a period of
    // 3, the first average comes at the third bar that has a ratio.
    if (agg.count + 1 >= ma_period_) {
        out[1] = divide(agg.sum + value, by_ma_period_, price);
    }
    return out;
}

#if defined(__x86_64__)
// Each lane's ratios as the step divides them, from the benchmark's values found in bar order
// from the state's hint, and the window's sums of the ratios divided by the period (see
// lanes::window_sums). A group with a bar the step gives no ratio (a price or a benchmark
// value that is missing, or a ratio out of range) is left to the steps, from the hint where
// the group began.
template <class Src, class Emit>
[[gnu::target("fma")]] std::size_t RsIndicator::column_blocks(std::span<const Bar> bars, std::size_t from,
                                                              Element* older, State& state, const Src& price,
                                                              Emit& emit) const {
    using namespace lanes;
    // A group is one run of p consecutive bars for each lane, so its size is the lane count times
    // p. Row j holds the bar at offset j of each run.
    const std::size_t p = ma_period_;
    Rows prices(p), values(p), x(p), s(p), before(p);
    for (std::size_t k = 0; k < p; ++k) {
        before.set(k, all(older[k].sum));
    }
    const __m256d largest = all(std::numeric_limits<double>::max());
    const __m256d zero = all(0.0);
    const auto load = [&](std::size_t g) __attribute__((target("fma"), always_inline)) {
        // (The hint in a local, which the loop can keep in a register; the state's takes it once
        // the group is taken.)
        std::size_t hint = state.hint;
        // The outer loop goes over the lanes so that the bars are visited in time order, as the
        // hint expects. With p = 5, row 3 of lane 2 is bar g + 13.
        for (std::size_t b = 0; b < kLanes; ++b) {
            for (std::size_t j = 0; j < p; ++j) {
                const Bar& bar = bars[g + b * p + j];
                prices.at(j, b) = price(bar);
                values.at(j, b) = benchmark_.value_at(bar.time, hint);
            }
        }
        // Starts with all bits set in each lane; a failed test clears its lane for the rest of the
        // group.
        __m256d taken = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
        for (std::size_t j = 0; j < p; ++j) {
            const __m256d v = values[j];
            const __m256d ratio = _mm256_div_pd(prices[j], v);
            taken = _mm256_and_pd(taken, _mm256_and_pd(at_most(prices[j], largest), at_most(ratio, largest)));
            taken =
                _mm256_and_pd(taken, _mm256_and_pd(at_most(v, largest), _mm256_cmp_pd(v, zero, _CMP_GT_OQ)));
            x.set(j, ratio);
        }
        // The mask has one bit for each of the four lanes. If any is cleared the whole group is
        // declined, and the state's hint still points to where the group began.
        if (_mm256_movemask_pd(taken) != 0xF) {
            return false;
        }
        state.hint = hint;
        return true;
    };
    const std::size_t done = run_loaded_groups(
        bars, from, p, load, [&](std::size_t g, const Bar* next) __attribute__((target("fma"))) {
            window_sums(
                x, p, s, before, [&](std::size_t j, __m256d sum) __attribute__((target("fma"))) {
                    ask_ahead(next, p, j);
                    // The aligned store needs a 32-byte boundary.
                    alignas(32) double ratio[kLanes], q[kLanes];
                    _mm256_store_pd(ratio, x[j]);
                    divide_fused(by_ma_period_, sum, q);
                    for (std::size_t b = 0; b < kLanes; ++b) {
                        emit(g + b * p + j, Outputs{ratio[b], q[b]});
                    }
                });
        });
    // The sums of the last lane become the window's older entries, entry k covering k + 1 values,
    // so the steps can go on from there. If no group was taken, the entries are still right as
    // they are.
    if (done != 0) {
        for (std::size_t k = 0; k < p; ++k) {
            older[k] = {k + 1, before.last(k)};
        }
    }
    return done;
}
#endif

static_assert(kRsKeys.size() == RsIndicator::kOutputs);

// Generates the indicator's code here, where the step's definition can be seen.
template class StepIndicator<RsIndicator>;

} // namespace kx_math
