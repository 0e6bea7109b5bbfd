#include "kx_math/action_basis.hpp"

#include <cmath>

#include "kx_math/adjustment.hpp"

namespace kx_math {

namespace {

double norm(double x) {
    return std::isfinite(x) && x > 1e-12 ? x : 1.0;
}

} // namespace

ActionBasis action_drawing_basis(std::span<const kx_model::Bar> daily, std::span<const kx_model::Bar> window,
                                 std::span<const kx_model::CorporateAction> actions) {
    ActionBasis out;
    const double total = norm(compute_total_symbol_qfq_factor(daily.empty() ? window : daily, actions));
    out.qfq_factor = total;
    out.hfq_factor = total / norm(compute_window_qfq_factor(window, actions));

    kx_model::DrawingBasisHistory& h = out.history;
    h.forward = {out.qfq_factor, 0.0};
    h.precision = kActionBasisPrecision;
    if (window.empty()) {
        h.raw.push_back({0, {out.hfq_factor, 0.0}});
        return out;
    }
    h.through = window.back().time;
    // q[j] is bar j's QFQ factor: the product of the actions after it. The chart's HFQ price of
    // bar j is its raw price times q[j] / q[0], so its raw price is the stable price times
    // hfq_factor * q[0] / q[j].
    const auto q = compute_adjustment_factors(window, actions, kx_model::AdjustmentMode::Qfq).price;
    h.raw.push_back({window.front().time, {out.hfq_factor, 0.0}});
    for (std::size_t j = 1; j < q.size(); ++j)
        if (q[j] != q[j - 1])
            h.raw.push_back({window[j].time, {out.hfq_factor * (q.front() / q[j]), 0.0}});
    return out;
}

} // namespace kx_math
