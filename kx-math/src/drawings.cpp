/*
 * Turns a chart drawing and a target bar index into named price levels, and maps a timestamp to a
 * fractional bar index. evaluate_drawing_prices collects scaled anchor prices and their indices
 * through take, then hands them to the helper for that shape. The helpers test the index against
 * the drawing's window, calculate on the plain or logarithmic axis and store results through put,
 * which lets only finite values in. Missing anchors, unusable numbers or an index outside the
 * window show up as absent names, not as errors.
 */
#include "kx_math/drawings.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace kx_math {
namespace {

using drawings::DrawingLevels;
using kx_model::DrawingKind;
using kx_model::DrawingObject;

constexpr double slack = 1e-9;        // index windows are widened by this on each side
constexpr double degenerate = 1e-12;  // indices closer than this count as equal
constexpr double price_floor = 1e-12; // prices below it enter the log axis as this
constexpr double exp_limit = 700.0;   // log-axis values above it are dropped

bool finite(double v) {
    return std::isfinite(v);
}

// A price on the evaluation axis: its logarithm in log mode, itself otherwise.
double to_axis(bool log, double p) {
    // The floor keeps zero and negative prices away from an infinite or NaN logarithm: a price of
    // 0 enters as about -27.6. A NaN price stays NaN, so callers test prices first.
    return log ? std::log(std::max(p, price_floor)) : p;
}

// A computed axis value back as a price; none when it is not finite or overflows in log mode.
std::optional<double> from_axis(bool log, double v) {
    if (!finite(v))
        return std::nullopt;
    if (!log)
        return v;
    if (v > exp_limit)
        return std::nullopt;
    const double e = std::exp(v);
    if (!finite(e))
        return std::nullopt;
    return e;
}

void put(DrawingLevels& out, std::string_view name, std::optional<double> value) {
    // A level that could not be computed leaves no entry. A name stored twice keeps the later
    // value, as when a drawing lists one level key twice.
    if (value && finite(*value))
        out.insert_or_assign(std::string(name), *value);
}

bool within(double x, double lo, double hi) {
    return x >= lo - slack && x <= hi + slack;
}

// Window of the two-anchor kinds between their indices; `open_left` / `open_right` drop a side.
bool in_span(double x, double a, double b, bool open_left = false, bool open_right = false) {
    return (open_left || x >= std::min(a, b) - slack) && (open_right || x <= std::max(a, b) + slack);
}

// Which sides an "extend" value opens: exactly "left", "right" or "both"; anything else none.
std::pair<bool, bool> open_sides(const std::optional<std::string>& extend) {
    if (!extend)
        return {false, false};
    const std::string_view e = *extend;
    return {e == "left" || e == "both", e == "right" || e == "both"};
}

// Anchor prices (already scaled) and indices of the first `n` anchors.
struct Points {
    // Entries from n onwards stay 0 and are skipped by both finite checks; n must not exceed 3.
    std::array<double, 3> p{};
    std::array<double, 3> i{};
    std::size_t n = 0;

    bool prices_finite() const { return std::all_of(p.begin(), p.begin() + n, finite); }
    bool indices_finite() const { return std::all_of(i.begin(), i.begin() + n, finite); }
};

// Gives none when anchors or indices run short. n_indices may be below n, as for a horizontal line
// that needs a price but no index. Prices are scaled before any logarithm is taken. Finiteness is
// left to the callers, because position_levels accepts partly missing values.
std::optional<Points> take(const DrawingObject& d, std::span<const double> indices, std::size_t n,
                           std::size_t n_indices, double adj) {
    if (d.anchors.size() < n || indices.size() < n_indices)
        return std::nullopt;
    Points pts;
    pts.n = n;
    for (std::size_t k = 0; k < n; ++k) {
        pts.p[k] = adj * d.anchors[k].price;
        pts.i[k] = k < n_indices ? indices[k] : 0.0;
    }
    return pts;
}

bool is_log(const DrawingObject& d) {
    return d.scale_mode == kx_model::PriceScaleMode::Log;
}

// Position of x along the line from anchor 0 (t = 0) to anchor 1 (t = 1), when it lies inside the
// sides that clip; none for non-finite anchors or a degenerate line.
std::optional<double> along_base(const Points& a, double x, bool clip_left, bool clip_right) {
    if (!a.prices_finite() || !a.indices_finite())
        return std::nullopt;
    // The sign is kept, so t runs from 0 to 1 between the anchors in either order. Anchors at 20
    // and 10 with x = 5 give -15 / -10 = 1.5, beyond anchor 1; clip_left and clip_right therefore
    // mean the anchor 0 and anchor 1 ends.
    const double di = a.i[1] - a.i[0];
    if (std::abs(di) < degenerate)
        return std::nullopt;
    const double t = (x - a.i[0]) / di;
    if ((clip_left && t < -slack) || (clip_right && t > 1.0 + slack))
        return std::nullopt;
    return t;
}

// TrendLine, InfoLine, ArrowLine (closed segment), Ray (open to the right) and ExtendedLine.
void line_levels(const Points& a, double x, bool log, bool clip_left, bool clip_right, DrawingLevels& out) {
    if (along_base(a, x, clip_left, clip_right))
        put(out, "main", interpolate_line_price(log, a.i[0], a.p[0], a.i[1], a.p[1], x));
}

void channel_levels(const Points& a, double x, bool log, DrawingLevels& out) {
    const auto along = along_base(a, x, true, true);
    if (!along)
        return;
    const double t = *along;
    const double di = a.i[1] - a.i[0];
    const double p0 = to_axis(log, a.p[0]), p1 = to_axis(log, a.p[1]), p2 = to_axis(log, a.p[2]);
    const double base = p0 + t * (p1 - p0);
    // Distance of anchor 2 from the base line at its own index, carried unchanged to x. With
    // anchors (0, 100), (10, 110) and (5, 115) the base is 105 at index 5, so the offset is 10 and
    // x = 10 gives 110, 115 and 120.
    const double offset = p2 - (p0 + (a.i[2] - a.i[0]) / di * (p1 - p0));
    const auto b = from_axis(log, base);
    const auto q = from_axis(log, base + offset);
    const auto m = from_axis(log, base + offset / 2);
    // A channel is reported whole or not at all: one overflowing line removes the other two.
    if (!b || !q || !m)
        return;
    put(out, "upper", std::max(*b, *q));
    put(out, "lower", std::min(*b, *q));
    put(out, "mid", *m);
}

// Median from anchor 0 towards the middle of anchors 1 and 2, tines through 1 and 2 parallel to it.
void pitchfork_levels(const Points& a, double x, bool log, DrawingLevels& out) {
    if (!a.prices_finite() || !a.indices_finite())
        return;
    const double d = (a.i[1] + a.i[2]) / 2 - a.i[0];
    if (std::abs(d) < degenerate)
        return;
    const double p0 = to_axis(log, a.p[0]), p1 = to_axis(log, a.p[1]), p2 = to_axis(log, a.p[2]);
    const double s = (p1 + p2) / 2 - p0;
    // Both tines are compared at anchor 1's index; being parallel, they keep that order
    // everywhere. For (0, 100), (10, 120), (20, 90), d is 15 and s is 5, so the second tine is at
    // 86.67 there and anchor 1 carries the upper one.
    const bool first_is_lower = p1 < p2 + s * (a.i[1] - a.i[2]) / d;
    const auto along = [&](double origin_index, double origin) -> std::optional<double> {
        const double u = (x - origin_index) / d;
        // Each line starts at its own anchor and runs in the direction of d. In the same example x
        // = 15 yields mid 105 and upper 121.67, while lower is absent because its anchor is at 20.
        if (u < -slack)
            return std::nullopt;
        return from_axis(log, origin + u * s);
    };
    put(out, "mid", along(a.i[0], p0));
    put(out, first_is_lower ? "lower" : "upper", along(a.i[1], p1));
    put(out, first_is_lower ? "upper" : "lower", along(a.i[2], p2));
}

struct DefaultLevel {
    std::string_view key;
    double ratio;
};
constexpr DefaultLevel fib_defaults[] = {{"fib_0", 0.0},   {"fib_0.236", 0.236}, {"fib_0.382", 0.382},
                                         {"fib_0.5", 0.5}, {"fib_0.618", 0.618}, {"fib_0.786", 0.786},
                                         {"fib_1", 1.0}};
constexpr DefaultLevel extension_defaults[] = {{"ext_0", 0.0},   {"ext_0.236", 0.236}, {"ext_0.382", 0.382},
                                               {"ext_0.5", 0.5}, {"ext_0.618", 0.618}, {"ext_0.786", 0.786},
                                               {"ext_1", 1.0},   {"ext_1.618", 1.618}, {"ext_2.618", 2.618}};

// Calls `emit(key, ratio)` for the drawing's enabled levels when it lists any (an empty list means
// none), else for the defaults.
template <std::size_t N, typename Emit>
void for_each_level(const DrawingObject& d, const DefaultLevel (&defaults)[N], Emit&& emit) {
    // A list in the style replaces the defaults completely, even if every entry in it is disabled.
    const auto& fib = d.style.fib;
    if (fib && fib->levels) {
        for (const auto& level : *fib->levels)
            if (level.enabled)
                emit(std::string_view(level.key), level.ratio);
        return;
    }
    for (const auto& level : defaults)
        emit(level.key, level.ratio);
}

void fib_levels(const DrawingObject& d, const Points& a, double x, DrawingLevels& out) {
    if (!a.prices_finite() || !a.indices_finite())
        return;
    const auto& fib = d.style.fib;
    const bool log = fib && fib->log ? *fib->log : is_log(d);
    if (log && !(a.p[0] > 0 && a.p[1] > 0))
        return;
    const auto [open_left, open_right] = open_sides(fib ? fib->extend : std::nullopt);
    if (!in_span(x, a.i[0], a.i[1], open_left, open_right))
        return;
    const bool reverse = fib && fib->reverse == true;
    const double p0 = to_axis(log, a.p[0]), p1 = to_axis(log, a.p[1]);
    for_each_level(d, fib_defaults, [&](std::string_view key, double r) {
        // Ratio 0 is at anchor 1 and ratio 1 at anchor 0. From 100 to 200, ratio 0.382 gives 200 -
        // 38.2 = 161.8; reversed, it becomes 0.618 and gives 138.2.
        const double rr = reverse ? 1.0 - r : r;
        put(out, key, from_axis(log, p1 + (p0 - p1) * rr));
    });
}

void extension_levels(const DrawingObject& d, const Points& a, double x, DrawingLevels& out) {
    // Only anchor 2's index matters: the levels begin there and continue to the right without end.
    if (!a.prices_finite() || !finite(a.i[2]) || x < a.i[2] - slack)
        return;
    const bool log = is_log(d);
    const double p0 = to_axis(log, a.p[0]), p1 = to_axis(log, a.p[1]), p2 = to_axis(log, a.p[2]);
    for_each_level(d, extension_defaults, [&](std::string_view key, double r) {
        // The move from anchor 0 to anchor 1 is projected from anchor 2: prices 100, 150 and 130
        // put ratio 1.618 at 130 + 80.9 = 210.9.
        put(out, key, from_axis(log, p2 + r * (p1 - p0)));
    });
}

void box_levels(const DrawingObject& d, const Points& a, double x, DrawingLevels& out) {
    if (!a.prices_finite() || !a.indices_finite())
        return;
    const auto [open_left, open_right] = d.kind == DrawingKind::Rect && d.style.rectangle
                                             ? open_sides(d.style.rectangle->extend)
                                             : std::pair{false, false};
    if (!in_span(x, a.i[0], a.i[1], open_left, open_right))
        return;
    const bool log = is_log(d);
    put(out, "upper", std::max(a.p[0], a.p[1]));
    put(out, "lower", std::min(a.p[0], a.p[1]));
    // The middle is taken on the axis: for 100 and 400 it is 250 on a plain scale and 200 on a log
    // scale.
    put(out, "mid", from_axis(log, (to_axis(log, a.p[0]) + to_axis(log, a.p[1])) / 2));
}

// Entry, target and stop; indices that are NaN do not bound the window, prices are checked one
// by one.
void position_levels(const Points& a, double x, double side, DrawingLevels& out) {
    // fmin and fmax ignore a NaN operand, so indices 10, NaN and 30 give a window of 10 to 30, and
    // lo stays NaN only when all three are NaN.
    double lo = NAN, hi = NAN;
    for (double i : a.i) {
        lo = std::fmin(lo, i);
        hi = std::fmax(hi, i);
    }
    if (std::isnan(lo) || !within(x, lo, hi))
        return;
    const double entry = a.p[0], target = a.p[1], stop = a.p[2];
    if (finite(entry))
        put(out, "entry", entry);
    // side is 1 for long and -1 for short, so one test serves both: a short from 100 with target
    // 90 gives -10 * -1 > 0. A target equal to the entry or on its losing side is left out, and a
    // NaN entry fails this test and the next.
    if (finite(target) && (target - entry) * side > 0)
        put(out, "tp", target);
    if (finite(stop) && (entry - stop) * side > 0)
        put(out, "sl", stop);
}

void range_levels(const Points& a, double x, DrawingLevels& out) {
    if (!a.prices_finite() || !a.indices_finite() || !in_span(x, a.i[0], a.i[1]))
        return;
    put(out, "start", a.p[0]);
    put(out, "end", a.p[1]);
}

} // namespace

std::optional<double> interpolate_line_price(bool log, double x1, double y1, double x2, double y2, double x) {
    // Written as a negation so that NaN indices are refused too.
    if (!(std::abs(x2 - x1) >= degenerate))
        return std::nullopt;
    // t is not limited to 0..1, so the line is extrapolated; a caller that wants a segment clips x
    // beforehand.
    const double t = (x - x1) / (x2 - x1);
    if (!log) {
        const double v = y1 + (y2 - y1) * t;
        return finite(v) ? std::optional(v) : std::nullopt;
    }
    const double l1 = std::log(std::max(y1, price_floor));
    const double l2 = std::log(std::max(y2, price_floor));
    return from_axis(true, l1 + (l2 - l1) * t);
}

namespace drawings {

DrawingLevels evaluate_drawing_prices(const DrawingObject& drawing, std::span<const double> anchor_indices,
                                      double target_index, double adj_ratio) {
    DrawingLevels out;
    if (!finite(target_index))
        return out;
    const double adj = finite(adj_ratio) && adj_ratio > degenerate ? adj_ratio : 1.0;
    const double x = target_index;
    const bool log = is_log(drawing);
    const auto need = [&](std::size_t n, std::size_t n_indices) {
        return take(drawing, anchor_indices, n, n_indices, adj);
    };

    switch (drawing.kind) {
    case DrawingKind::TrendLine:
    case DrawingKind::InfoLine:
    case DrawingKind::ArrowLine:
        if (auto a = need(2, 2))
            line_levels(*a, x, log, true, true, out);
        break;
    case DrawingKind::Ray:
        if (auto a = need(2, 2))
            line_levels(*a, x, log, true, false, out);
        break;
    case DrawingKind::ExtendedLine:
        if (auto a = need(2, 2))
            line_levels(*a, x, log, false, false, out);
        break;
    case DrawingKind::HLine:
    case DrawingKind::CrossLine:
        // No index is requested, so the level holds at every finite target index.
        if (auto a = need(1, 0); a && a->prices_finite())
            put(out, "main", a->p[0]);
        break;
    case DrawingKind::HRay:
        if (auto a = need(1, 1); a && a->prices_finite() && a->indices_finite() && x >= a->i[0] - slack)
            put(out, "main", a->p[0]);
        break;
    case DrawingKind::Channel:
        if (auto a = need(3, 3))
            channel_levels(*a, x, log, out);
        break;
    case DrawingKind::Pitchfork:
        if (auto a = need(3, 3))
            pitchfork_levels(*a, x, log, out);
        break;
    case DrawingKind::Fib:
        if (auto a = need(2, 2))
            fib_levels(drawing, *a, x, out);
        break;
    case DrawingKind::FibExtension:
        if (auto a = need(3, 3))
            extension_levels(drawing, *a, x, out);
        break;
    case DrawingKind::Rect:
    case DrawingKind::Ellipse:
        if (auto a = need(2, 2))
            box_levels(drawing, *a, x, out);
        break;
    case DrawingKind::LongPosition:
    case DrawingKind::ShortPosition:
        if (auto a = need(3, 3))
            position_levels(*a, x, drawing.kind == DrawingKind::LongPosition ? 1.0 : -1.0, out);
        break;
    case DrawingKind::PriceRange:
    case DrawingKind::DateRange:
    case DrawingKind::Measure:
        if (auto a = need(2, 2))
            range_levels(*a, x, out);
        break;
    default:
        break;
    }
    return out;
}

// The result may be fractional, negative or past the last bar. bar_times must be ascending for the
// binary search to work.
std::optional<double> timestamp_to_logical_index(std::span<const std::int64_t> bar_times, std::int64_t time,
                                                 std::int64_t interval_ms) {
    if (bar_times.empty())
        return std::nullopt;
    const std::size_t n = bar_times.size();
    double interval = static_cast<double>(interval_ms);
    if (interval_ms <= 0) {
        double smallest = 0;
        // The smallest positive gap among at most the last 32 stands in for a missing interval, so
        // long breaks and duplicate times do not distort it.
        for (std::size_t k = n > 32 ? n - 32 : 1; k < n; ++k) {
            const double gap = static_cast<double>(bar_times[k]) - static_cast<double>(bar_times[k - 1]);
            if (gap > 0 && (smallest == 0 || gap < smallest))
                smallest = gap;
        }
        interval = smallest > 0 ? smallest : 60000.0;
    }
    const std::int64_t first = bar_times.front(), last = bar_times.back();
    // Differences in double: far-off times must not overflow 64-bit arithmetic.
    const auto diff = [](std::int64_t a, std::int64_t b) {
        return static_cast<double>(a) - static_cast<double>(b);
    };
    // Times outside the bars are extrapolated by the interval: with 60000, a time 90000 before the
    // first bar gives -1.5.
    if (time < first)
        return diff(time, first) / interval;
    if (time > last)
        return static_cast<double>(n - 1) + diff(time, last) / interval;

    // The two range checks above guarantee a bar at or after `time`, so `it` can be dereferenced.
    // Among equal bar times the first is found.
    const auto it = std::lower_bound(bar_times.begin(), bar_times.end(), time);
    const auto i = static_cast<std::size_t>(it - bar_times.begin());
    if (*it == time || i == 0)
        return static_cast<double>(i);
    const std::int64_t prev = bar_times[i - 1], next = bar_times[i];
    const std::int64_t gap = next - prev;
    if (gap <= 0)
        return static_cast<double>(i - 1);
    // A gap of up to 1.5 intervals counts as ordinary spacing and is interpolated: 15000 into
    // 60000 adds 0.25. In a wider gap the time snaps to the nearer bar, and a tie goes to the
    // earlier one.
    if (static_cast<double>(gap) <= 1.5 * interval)
        return static_cast<double>(i - 1) + static_cast<double>(time - prev) / static_cast<double>(gap);
    return next - time >= time - prev ? static_cast<double>(i - 1) : static_cast<double>(i);
}

} // namespace drawings
} // namespace kx_math
