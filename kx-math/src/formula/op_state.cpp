// The fresh state of each op.

#include <algorithm>

#include "kx_math/formula/op_state.hpp"

namespace kx_math::formula {

namespace {

using K = IrOp::Kind;

OpState fresh_state(const IrOp& op) {
    const std::uint64_t n = op.period;
    // Windows hold the n - 1 earlier values, because the current value is joined in when the
    // result is computed. The zero test keeps the unsigned n - 1 from wrapping to a huge length.
    const auto window_len = [n] { return n == 0 ? 0 : static_cast<std::size_t>(n - 1); };
    switch (op.kind) {
    case K::TrueRange:
        return state::PrevClose{};
    case K::Obv:
        return state::Obv{};
    case K::Ref:
    case K::Diff:
    case K::Roc:
        // A full n slots here, not n - 1, since these ops look back to the value n bars ago.
        return state::History{state::Ring(static_cast<std::size_t>(n))};
    case K::AveDev:
        return state::History{state::Ring(window_len())};
    case K::Ma:
    case K::Sum:
        return state::SumWindow{n, TwoStackWindow<FiniteSumMonoid>(window_len()),
                                WholeDivisor(n == 0 ? 1 : n), 0.0, false};
    case K::Ema:
        // The weight of the newest value: period 9 gives 2 / 10 = 0.2.
        return state::Smooth{2.0 / (static_cast<double>(n) + 1.0)};
    case K::ExpSmooth:
        // Value 1 with period 3 gives a weight of 1/3; the clamp holds the weight between 0 and 1.
        return state::Smooth{std::clamp(op.value / static_cast<double>(n), 0.0, 1.0)};
    case K::Rma:
        return state::Wilder{n};
    case K::Wma:
    case K::Slope:
    case K::LinReg:
        return state::WeightedWindow{n, TwoStackWindow<FiniteWeightedSumMonoid>(window_len())};
    case K::Dma:
        return state::Dma{};
    case K::StdDev:
    case K::Variance:
        return state::StatsWindow{n, TwoStackWindow<WelfordMonoid>(window_len())};
    case K::Highest:
    case K::HighestBars:
        // The empty last member is the running best, which extreme_value and extreme_advance use
        // instead of the window when the period is 0.
        return state::MaxWindow{n, TwoStackWindow<ArgMaxMonoid>(window_len()), {}};
    case K::Lowest:
    case K::LowestBars:
        return state::MinWindow{n, TwoStackWindow<ArgMinMonoid>(window_len()), {}};
    case K::CrossOver:
    case K::CrossUnder:
        return state::Cross{};
    case K::Count:
    case K::Exist:
    case K::Every:
        return state::CountWindow{n, TwoStackWindow<BoolCountMonoid>(window_len()), 0};
    case K::BarsLast:
        return state::LastTrue{};
    case K::BarsSince:
        return state::FirstTrue{};
    case K::ValueWhen:
        return state::LastValue{};
    case K::Atr:
        return state::Atr{state::Wilder{n}, {}};
    case K::Rsi:
        return state::Rsi{n};
    default:
        return state::None{};
    }
}

} // namespace

// Gives one state per op in the same order, so states[i] belongs to ops[i]. Ops without memory get
// a None entry, which keeps the indexes aligned.
std::vector<OpState> build_states(std::span<const IrOp> ops) {
    std::vector<OpState> states;
    states.reserve(ops.size());
    for (const IrOp& op : ops) {
        states.push_back(fresh_state(op));
    }
    return states;
}

} // namespace kx_math::formula
