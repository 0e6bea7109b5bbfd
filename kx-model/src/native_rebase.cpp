#include "kx_model/native_rebase.hpp"

#include <algorithm>
#include <cmath>

#include "kx_model/drawing_object.hpp"
#include "price_grid.hpp"

namespace kx_model {
namespace {

constexpr std::int64_t last_ms_of_day = 86399999;

bool same_basis(const DrawingPriceBasis& a, const DrawingPriceBasis& b) {
    return a.scale == b.scale && a.offset == b.offset; // NaN is never the same
}

// The raw basis in force at `t`: the last one from at or before it, else the first.
const DrawingPriceBasis& raw_basis_at(const std::vector<DatedDrawingBasis>& raw, std::int64_t t) {
    auto it = std::upper_bound(raw.begin(), raw.end(), t,
                               [](std::int64_t time, const DatedDrawingBasis& b) { return time < b.from; });
    return it == raw.begin() ? raw.front().basis : std::prev(it)->basis;
}

// The quotes of the day holding `t`: the latest day starting at or before it, when `t` falls
// within that day.
const ForwardQuoteDay* quotes_at(const std::vector<ForwardQuoteDay>& days, std::int64_t t) {
    auto it = std::upper_bound(days.begin(), days.end(), t, [](std::int64_t time, const ForwardQuoteDay& d) {
        return time < d.day_start;
    });
    if (it == days.begin())
        return nullptr;
    const ForwardQuoteDay& day = *std::prev(it);
    return static_cast<double>(t) - static_cast<double>(day.day_start) <= last_ms_of_day ? &day : nullptr;
}

// The stable price of `p` given in `basis`, snapped when `p` is on the grid; `p` itself when the
// basis cannot be inverted.
double stable_from(double p, const DrawingPriceBasis& basis, double grid) {
    const double j = price_grid::invertible(basis.scale, basis.offset) ? (p - basis.offset) / basis.scale : p;
    return price_grid::on_grid(p, grid) ? price_grid::snap(j, grid) : j;
}

} // namespace

void DrawingObject::rebase_native(const NativeDrawingAdjustment& adjustment) {
    if (adjustment.raw.empty())
        return;
    const double grid = std::pow(10.0, adjustment.precision);
    const double eps = 1e-7 / grid;
    const double half = 0.5 / grid;
    const DrawingPriceBasis identity{1.0, 0.0};
    const bool plain = !native_basis || *native_basis == identity;
    const bool exact = adjustment.target && same_basis(*adjustment.target, adjustment.reference);

    for (LogicalAnchor& anchor : anchors) {
        const double p = anchor.price;
        const DrawingPriceBasis& raw = raw_basis_at(adjustment.raw, anchor.utc_ms);
        const DrawingPriceBasis& source = native_basis ? *native_basis : raw;
        const DrawingPriceBasis& target = adjustment.target ? *adjustment.target : raw;
        const ForwardQuoteDay* day = quotes_at(adjustment.forward_quotes, anchor.utc_ms);

        double stable = 0.0;
        if (anchor.hfq_price) {
            stable = *anchor.hfq_price;
        } else if (plain) {
            stable = native_basis ? p : stable_from(p, raw, grid);
        } else {
            // A price the provider quoted that day keeps the quote's exact stable value.
            const double tol = (native_basis->scale + 1.0) * 0.5 / grid + 1e-8;
            const ForwardQuotePair* match = nullptr;
            if (day)
                for (const auto& pair : day->pairs)
                    if (std::abs(pair.forward - p) < eps &&
                        std::abs(source.scale * pair.hfq + source.offset - pair.forward) <= tol) {
                        match = &pair;
                        break;
                    }
            stable = match ? match->hfq : stable_from(p, source, grid);
        }

        double price = stable;
        if (std::isfinite(target.offset) && std::isfinite(target.scale)) {
            price = target.offset + target.scale * stable;
            if (price_grid::on_grid(stable, grid))
                price = price_grid::snap(price, grid);
        }
        if (exact && day)
            for (const auto& pair : day->pairs)
                if (std::abs(pair.hfq - stable) < eps) {
                    price = pair.forward;
                    break;
                }

        const bool drifted = !native_basis && anchor.hfq_price && std::abs(price - p) > half;
        if (!same_basis(source, target) || drifted)
            anchor.price = price;
        anchor.hfq_price = stable;
    }
    native_basis = adjustment.target;
    adj_baseline.reset();
}

} // namespace kx_model
