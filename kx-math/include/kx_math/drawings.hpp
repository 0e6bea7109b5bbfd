#pragma once

// Named price levels of a saved drawing at one bar, and the placement of anchor times on a
// series' bar axis. Pure functions: no state, no I/O, no locks.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "kx_model/drawing_object.hpp"

namespace kx_math {

// The price at x of the line through (x1, y1) and (x2, y2), on a linear axis or, with `log`, on a
// logarithmic one (prices floored at 1e-12 before the logarithm). None when x1 and x2 are closer
// than 1e-12, when the value is not finite, or in log mode when the logarithm exceeds 700.
std::optional<double> interpolate_line_price(bool log, double x1, double y1, double x2, double y2, double x);

namespace drawings {

// Level name ("main", "upper", "lower", "mid", "entry", "tp", "sl", "start", "end" or a Fibonacci
// level key) to price. Only finite prices are present.
using DrawingLevels = std::map<std::string, double, std::less<>>;

// The drawing's levels at the fractional bar index `target_index`. `anchor_indices[k]` is the bar
// index of anchor k; every anchor price is multiplied by `adj_ratio` first (a ratio that is not
// finite or not above 1e-12 counts as 1). Kinds without levels, too few anchors or indices,
// non-finite inputs, degenerate lines and targets outside a kind's window give fewer levels or
// none; nothing fails. Allocates only the result and its keys.
DrawingLevels evaluate_drawing_prices(const kx_model::DrawingObject& drawing,
                                      std::span<const double> anchor_indices, double target_index,
                                      double adj_ratio);

// The fractional bar index of `time` on ascending bar open times: exact and interpolated inside a
// bar gap of up to 1.5 intervals, the nearer bar (the earlier on a tie) across a wider gap, and
// extrapolated by whole intervals before the first and after the last bar. `interval_ms` <= 0
// derives the interval from the smallest positive gap among the last 32 (60,000 without one).
// None only for an empty series.
std::optional<double> timestamp_to_logical_index(std::span<const std::int64_t> bar_times, std::int64_t time,
                                                 std::int64_t interval_ms);

} // namespace drawings
} // namespace kx_math
