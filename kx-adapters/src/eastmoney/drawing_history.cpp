/*
 * Turns daily reference bars, each quoted unadjusted, back-adjusted and forward-adjusted, into
 * linear price bases. build_drawing_history splits the days into runs, gives each run a line from
 * back-adjusted to unadjusted prices, then finds one line from back-adjusted to forward prices for
 * the whole history. The searches rest on fit_rounded_prices, which looks for a slope and offset
 * that explain prices rounded to a tick. Days must come oldest first. A day that no line explains
 * fails the whole result, while a day that misses only by rounding keeps its own quotes.
 */
#include "kx_adapters/eastmoney/drawing_history.hpp"

#include "kx_adapters/eastmoney/klines.hpp"

#include "kx_model/anchor_projection.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace kx_adapters::eastmoney_cn {

using kx_datahub::DataHubError;
using kx_datahub::HubResult;
using kx_model::Bar;
using kx_model::DrawingPriceBasis;

namespace {

constexpr int kFitSteps = 48;

tl::unexpected<DataHubError> unverifiable() {
    return kx_datahub::hub_error(DataHubError::parse(std::string(kDrawingHistoryMessage)));
}

// (x open, y open), then high, low and close when the two volumes agree exactly.
void append_pairs(const Bar& x, const Bar& y, std::vector<PricePair>& out) {
    // The open pair is added whatever the volumes are, so a day never yields an empty slice. A
    // not-a-number volume equals nothing, so such a day gives the open alone.
    out.emplace_back(x.open, y.open);
    if (x.volume == y.volume) {
        out.emplace_back(x.high, y.high);
        out.emplace_back(x.low, y.low);
        out.emplace_back(x.close, y.close);
    }
}

std::vector<PricePair> forward_pairs(const ReferenceDay& d) {
    std::vector<PricePair> out;
    append_pairs(d.hfq, d.qfq, out);
    return out;
}

// The unadjusted pairs of every day, with where each day's pairs begin, so that a run of days
// is fitted over one slice.
class RunFitter {
public:
    RunFitter(std::span<const ReferenceDay> days, double tick) : tick_(tick) {
        pairs_.reserve(days.size() * 4);
        first_.reserve(days.size() + 1);
        for (const auto& d : days) {
            first_.push_back(pairs_.size());
            append_pairs(d.raw, d.hfq, pairs_);
        }
        // The extra entry closes the last day, so n days have n + 1 marks and end may equal n. If
        // day 0 gives four pairs and day 1 only one, first_ is 0, 4, 5 and fit(1, 2) sees one
        // pair.
        first_.push_back(pairs_.size());
    }
    // Days [start, end).
    std::optional<std::pair<double, double>> fit(std::size_t start, std::size_t end) const {
        // A back-adjusted price rounded to the tick sits at most half a tick above or below its
        // true line, so the residuals of one run may spread over one tick.
        return fit_rounded_prices(std::span(pairs_).subspan(first_[start], first_[end] - first_[start]),
                                  tick_);
    }

private:
    std::vector<PricePair> pairs_;
    std::vector<std::size_t> first_;
    double tick_;
};

} // namespace

std::optional<std::pair<double, double>> fit_rounded_prices(std::span<const PricePair> pairs,
                                                            double tolerance) {
    if (pairs.empty())
        return std::nullopt;
    const PricePair* lo = &pairs.front();
    const PricePair* hi = &pairs.front();
    for (const auto& p : pairs) {
        if (p.first > hi->first)
            hi = &p;
        if (p.first < lo->first)
            lo = &p;
    }
    double lower = 1.0;
    double upper = 1.0;
    if (hi->first > lo->first) {
        const double dx = hi->first - lo->first;
        const double dy = hi->second - lo->second;
        lower = std::max((dy - tolerance) / dx, 0.0);
        upper = (dy + tolerance) / dx;
    }
    // A slope of exactly 1 is tried first when the bracket allows it, so prices that differ by a
    // constant alone do not get a slope slightly off 1.
    double s = (lower <= 1.0 && 1.0 <= upper) ? 1.0 : (lower + upper) / 2.0;
    const double eps = tolerance - 1e-7 * tolerance;
    for (int step = 0; step < kFitSteps; ++step) {
        double min_r = 0.0;
        double max_r = 0.0;
        double x_min = 0.0;
        double x_max = 0.0;
        bool first = true;
        for (const auto& [x, y] : pairs) {
            const double r = y - s * x;
            if (first || r < min_r) {
                min_r = r;
                x_min = x;
            }
            if (first || r > max_r) {
                max_r = r;
                x_max = x;
            }
            first = false;
        }
        if (max_r - min_r < eps && s > 0.0)
            return std::pair{s, (max_r + min_r) / 2.0};
        // The extreme residuals lie at the same x, so two y values there differ too much for any
        // slope to join them.
        if (x_min == x_max)
            return std::nullopt;
        // Residuals that grow with x mean the slope is too low, so it becomes the lower bound;
        // otherwise it becomes the upper one.
        if (x_min < x_max)
            lower = s;
        else
            upper = s;
        const double next = (lower + upper) / 2.0;
        if (next == s)
            return std::nullopt;
        s = next;
    }
    return std::nullopt;
}

HubResult<kx_model::DrawingBasisHistory> build_drawing_history(std::span<const ReferenceDay> days,
                                                               std::uint32_t precision) {
    const std::size_t n = days.size();
    if (n == 0)
        return unverifiable();
    double g = 1.0;
    for (std::uint32_t i = 0; i < precision; ++i)
        g *= 10.0;
    const double tick = 1.0 / g;

    kx_model::DrawingBasisHistory out;
    out.precision = precision;
    out.through = days.back().raw.time;

    // Runs of days whose unadjusted prices follow the back-adjusted ones by one line.
    const RunFitter fitter(days, tick);
    std::size_t start = 0;
    while (start < n) {
        auto fit = fitter.fit(start, start + 1);
        if (!fit)
            return unverifiable();
        std::size_t good = start + 1;
        if (good < n) {
            // The run is widened by doubling its length, then its end is bisected between the last
            // length that fitted and the first that did not. For a run of five days with at least
            // eight left, lengths 2 and 4 fit, 8 fails, 6 fails and 5 fits. fit must change
            // together with the accepted length, since the basis below is made from it.
            std::size_t probe = start + 2;
            for (;;) {
                auto wider = fitter.fit(start, probe);
                if (!wider) {
                    if (probe > good + 1) {
                        std::size_t lo = good;
                        std::size_t hi = probe;
                        while (hi > lo + 1) {
                            const std::size_t mid = lo + (hi - lo) / 2;
                            if (auto f = fitter.fit(start, mid)) {
                                fit = f;
                                lo = mid;
                            } else {
                                hi = mid;
                            }
                        }
                        good = lo;
                    }
                    break;
                }
                fit = wider;
                good = probe;
                const std::size_t next = std::min(start + 2 * (probe - start), n);
                if (next <= probe)
                    break;
                probe = next;
            }
        }
        auto from = session_midnight(days[start].raw.time);
        if (!from)
            return unverifiable();
        const auto [s, c] = *fit;
        // The fit reads back-adjusted = s * raw + c, while the basis goes the other way, so it is
        // inverted; the fit guarantees s above zero. With s = 2 and c = 1, raw 10 becomes 21, and
        // 21 * 0.5 - 0.5 gives 10 again.
        out.raw.push_back(kx_model::DatedDrawingBasis{*from, DrawingPriceBasis{1.0 / s, -c / s}});
        start = good;
    }

    // The forward basis: the newest raw basis when it also gives the forward prices, else a fit
    // of its own.
    kx_model::DatedDrawingBasis& last = out.raw.back();
    // Both prices are rounded by up to half a tick, and the error of the first is multiplied by
    // the scale. Scale 0.5 on a 0.01 tick allows 1.5 * 0.005 = 0.0075, plus a little for floating
    // point.
    double tol = (1.0 + last.basis.scale) / g * 0.5 + 1e-8;
    std::vector<PricePair> all_forward;
    all_forward.reserve(n * 4);
    for (const auto& d : days)
        append_pairs(d.hfq, d.qfq, all_forward);
    const auto maps = [](const DrawingPriceBasis& b, const PricePair& p, double t) {
        return std::fabs(b.scale * p.first + b.offset - p.second) <= t;
    };
    const bool raw_serves = std::all_of(all_forward.begin(), all_forward.end(),
                                        [&](const PricePair& p) { return maps(last.basis, p, tol); });
    if (raw_serves) {
        out.forward = last.basis;
    } else {
        const PricePair* lo = &all_forward.front();
        const PricePair* hi = &all_forward.front();
        for (const auto& p : all_forward) {
            if (p.first < lo->first)
                lo = &p;
            if (p.first >= hi->first)
                hi = &p;
        }
        // One distinct back-adjusted price gives no slope to measure.
        if (!(hi->first > lo->first))
            return unverifiable();
        // fit_rounded_prices limits the full spread from lowest to highest residual, so this
        // tolerance takes whole ticks where tol takes halves.
        const double t = ((hi->second - lo->second) / (hi->first - lo->first) + 1.0) / g + 1e-8;
        const auto fit = fit_rounded_prices(all_forward, t);
        if (!fit)
            return unverifiable();
        const auto [s, c] = *fit;
        out.forward = DrawingPriceBasis{s, c};
        // A last run of suspended days (high = low = the last close) says nothing of its own
        // slope: it takes the forward one.
        const ReferenceDay& newest = days.back();
        bool suspended = true;
        for (std::size_t i = n; i-- > 0 && days[i].raw.time >= last.from;) {
            if (days[i].raw.high != newest.raw.close || days[i].raw.low != newest.raw.close) {
                suspended = false;
                break;
            }
        }
        // The offset makes the line pass through the newest close: with s = 0.5, raw close 10 and
        // back-adjusted close 24 it is -2, and 24 * 0.5 - 2 = 10.
        if (suspended)
            last.basis = DrawingPriceBasis{s, newest.raw.close - s * newest.hfq.close};
        tol = (1.0 + s) / g * 0.5 + 1e-8;
    }

    // The days whose quotes the forward basis does not give back exactly.
    const DrawingPriceBasis identity{1.0, 0.0};
    for (const auto& d : days) {
        auto pairs = forward_pairs(d);
        std::reverse(pairs.begin(), pairs.end());
        bool exact = true;
        for (const auto& p : pairs) {
            if (!maps(out.forward, p, tol))
                return unverifiable();
            const auto [x, y] = p;
            // Lying within the tolerance is not enough to be exact: the projection has to give the
            // partner price in both directions.
            if (exact && (kx_model::project_anchor_price(y, out.forward, identity, g) != x ||
                          kx_model::project_anchor_price(x, identity, out.forward, g) != y))
                exact = false;
        }
        if (exact)
            continue;
        auto day = session_midnight(d.raw.time);
        if (!day)
            return unverifiable();
        kx_model::ForwardQuoteDay quotes{*day, {}};
        for (const auto& [x, y] : pairs) {
            const kx_model::ForwardQuotePair q{y, x};
            if (std::find(quotes.pairs.begin(), quotes.pairs.end(), q) == quotes.pairs.end())
                quotes.pairs.push_back(q);
        }
        out.forward_quotes.push_back(std::move(quotes));
    }
    return out;
}

} // namespace kx_adapters::eastmoney_cn
