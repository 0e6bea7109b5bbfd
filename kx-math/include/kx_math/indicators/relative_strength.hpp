#pragma once

// Relative strength: a symbol's price divided by a benchmark's price at the same time, with
// a simple moving average of that ratio, and the benchmark series it reads.

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kx_math/indicators/builtins.hpp"

namespace kx_math {

// The benchmark's latest live price, written by the chart session that follows it and read
// by every relative-strength indicator over that benchmark.
struct BenchmarkLiveTail {
    std::mutex mu;
    std::optional<std::pair<std::int64_t, double>> value; // (bar time ms, price)
};

struct BenchmarkPoint {
    std::int64_t time = 0;
    double value = 0.0;
    friend bool operator==(const BenchmarkPoint&, const BenchmarkPoint&) = default;
};

// A benchmark's history as relative strength reads it: immutable points, strictly
// increasing in time, every value finite and above 0, and optionally the shared live tail.
// Copies share both.
class BenchmarkSeries {
public:
    // No points, no live tail.
    static BenchmarkSeries empty();
    // The bars' prices of `source`, keeping only finite prices above 0; bars of equal time
    // keep the last; input out of time order is sorted, keeping the first of equal times.
    static BenchmarkSeries from_bars(std::span<const kx_model::Bar> bars, PriceSource source);
    // The same points with `tail` as the live tail.
    static BenchmarkSeries with_live_tail(BenchmarkSeries series, std::shared_ptr<BenchmarkLiveTail> tail);

    std::span<const BenchmarkPoint> points() const noexcept { return *points_; }
    const std::shared_ptr<BenchmarkLiveTail>& live_tail() const noexcept { return tail_; }

    // The benchmark value at or before `time`: the last stored point at or before it, or the
    // live tail when that is not older than the bar and not older than the stored point. NaN
    // when there is none. Holds the tail's lock only to read it.
    double value_at(std::int64_t time) const noexcept;
    // The same, starting its search at `hint` (the count of points at or before the previous
    // time asked), which it updates: bars in time order find their point in constant time.
    // (Inline, for a loop over bars; the search and the live tail are calls.)
    [[gnu::always_inline]] double value_at(std::int64_t time, std::size_t& hint) const noexcept {
        const std::vector<BenchmarkPoint>& points = *points_;
        if (points.empty() && !tail_) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        // The count of points at or before `time`: the hint's, or the next one's, when it still
        // holds; a binary search otherwise.
        const auto holds = [&](std::size_t n) {
            return n <= points.size() && (n == 0 || points[n - 1].time <= time) &&
                   (n == points.size() || points[n].time > time);
        };
        if (!holds(hint)) {
            hint = holds(hint + 1) ? hint + 1 : count_at_or_before(time);
        }
        const double value = hint != 0 ? points[hint - 1].value : std::numeric_limits<double>::quiet_NaN();
        return tail_ ? with_live_tail(time, hint, value) : value;
    }

private:
    // The count of points at or before `time`, by a binary search.
    std::size_t count_at_or_before(std::int64_t time) const noexcept;
    // `value`, that of the last of the first `count` points (NaN when none), or the live tail's
    // where the tail is not older than the bar and not older than that point.
    double with_live_tail(std::int64_t time, std::size_t count, double value) const noexcept;

    BenchmarkSeries(std::shared_ptr<const std::vector<BenchmarkPoint>> points,
                    std::shared_ptr<BenchmarkLiveTail> tail)
        : points_(std::move(points)), tail_(std::move(tail)) {}
    std::shared_ptr<const std::vector<BenchmarkPoint>> points_;
    std::shared_ptr<BenchmarkLiveTail> tail_;
};

// Where the last committed bar found its benchmark point, so that the next one starts there.
struct RsState {
    std::size_t hint = 0;
};

class RsIndicator final : public WindowedIndicator<RsIndicator, SumMonoid, RsState> {
public:
    RsIndicator(const spec::Rs& s, BenchmarkSeries benchmark);
    static constexpr std::size_t kOutputs = 2;
    static constexpr bool kDivides = true; // by whole numbers, through `divide`
    using Outputs = std::array<double, kOutputs>;
    static std::span<const std::string_view> keys();
    const BenchmarkSeries& benchmark() const noexcept { return benchmark_; }

private:
    friend class StepIndicator<RsIndicator>;
    template <class W, class Src>
    Outputs step(const kx_model::Bar& bar, State& next, Pending& pending, const W& window,
                 const Src& price) const;
    // The column loop's whole blocks of the moving average (see TwoStackWindow::run_known):
    // four at a time, each in its own lane, while every bar of them has a ratio.
    template <class Src, class Emit>
    std::size_t column_blocks(std::span<const kx_model::Bar> bars, std::size_t from, Element* older,
                              State& state, const Src& price, Emit& emit) const;
    std::uint64_t ma_period_;
    WholeDivisor by_ma_period_;
    PriceSource source_;
    BenchmarkSeries benchmark_;
};

extern template class StepIndicator<RsIndicator>;

} // namespace kx_math
