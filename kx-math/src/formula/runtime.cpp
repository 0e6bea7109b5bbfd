// The formula runtime: per-op evaluation (shared by live and commit), the advance of each
// op's state, and the streaming indicator around them.

#include "kx_math/formula/runtime.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "op_eval.hpp"
#include "op_values.hpp"

namespace kx_math::formula {

namespace {

using namespace detail;

// Expands X(kind) for every op kind.
// clang-format off
#define KX_FORMULA_KINDS(X) \
    X(Const) X(Series) X(TrueRange) X(Obv) X(Unary) X(Math) X(Binary) X(Max) X(Min) X(Nz) X(If) \
    X(Between) X(Clamp) X(Marker) X(Ref) X(Diff) X(Roc) X(Ma) X(Sum) X(Ema) X(ExpSmooth) X(Rma) \
    X(Wma) X(Dma) X(StdDev) X(Variance) X(AveDev) X(Highest) X(Lowest) X(HighestBars) X(LowestBars) \
    X(Slope) X(LinReg) X(CrossOver) X(CrossUnder) X(Count) X(Exist) X(Every) X(BarsLast) \
    X(BarsSince) X(ValueWhen) X(Atr) X(Rsi)
// clang-format on

// The value of an op of kind Kind (op.kind == Kind) for the current bar. Every evaluation,
// live or committed, goes through it.
template <K Kind, bool Fused = false>
[[gnu::always_inline]] inline double eval_kind(const IrOp& op, const OpState& st, const double* v,
                                               const Bar& bar, std::uint64_t t) {
    // This slot is read for every kind, including those with no operand such as Const, so op.a
    // must always be a valid index.
    const double a = v[op.a];
    switch (Kind) {
    case K::Const:
        return op.value;
    case K::Series:
        return series_value(static_cast<SeriesField>(op.code), bar, t);
    case K::TrueRange:
        return true_range(as<state::PrevClose>(st), bar);
    case K::Obv: {
        const auto& s = as<state::Obv>(st);
        // The first bar only sets the baseline and reads 0. After that, with s.obv at 500 and a
        // volume of 200, a higher close gives 700, a lower one 300 and an equal one 500.
        if (!s.present) {
            return 0.0;
        }
        if (bar.close > s.close) {
            return s.obv + bar.volume;
        }
        if (bar.close < s.close) {
            return s.obv - bar.volume;
        }
        return s.obv;
    }
    case K::Unary:
        return detail::eval_unary(static_cast<UnaryOp>(op.code), a);
    case K::Math:
        return detail::eval_math(static_cast<MathFn>(op.code), a);
    case K::Binary:
        return detail::eval_binary(static_cast<BinOp>(op.code), a, v[op.b]);
    case K::Max:
    case K::Min: {
        const double b = v[op.b];
        // std::max and std::min answer according to argument order when one side is NaN (max(5,
        // NaN) is 5, max(NaN, 5) is NaN), so such input is settled here first.
        if (!finite(a) || !finite(b)) {
            return kNaN;
        }
        return Kind == K::Max ? std::max(a, b) : std::min(a, b);
    }
    case K::Nz:
        // The fallback is handed on unchecked: if it is NaN too, the result is NaN.
        return finite(a) ? a : v[op.b];
    case K::If:
        // Both branches already hold their values for this bar, since ops run in slot order; the
        // condition only picks one and skips no work.
        return truthy(a) ? v[op.b] : v[op.c];
    case K::Between:
    case K::Clamp: {
        const double lo = v[op.b];
        const double hi = v[op.c];
        if (!finite(a) || !finite(lo) || !finite(hi)) {
            return kNaN;
        }
        // Sorting the bounds lets a formula give them in either order, and std::clamp is undefined
        // when its low bound exceeds the high one. Clamping 12 to bounds 10 and 5 gives low 5,
        // high 10 and the result 10.
        const double low = std::min(lo, hi);
        const double high = std::max(lo, hi);
        if (Kind == K::Between) {
            return low <= a && a <= high ? 1.0 : 0.0;
        }
        return std::clamp(a, low, high);
    }
    case K::Marker: {
        const double src = v[op.b];
        return truthy(a) && finite(src) ? src : kNaN;
    }
    case K::Ref: {
        const auto& r = as<state::History>(st).ring;
        // The current value is pushed only after evaluation, so the ring holds earlier bars alone.
        // Until it has filled there is no bar far enough back, and the result is NaN.
        return r.full() ? r.front() : kNaN;
    }
    case K::Diff:
    case K::Roc: {
        const auto& r = as<state::History>(st).ring;
        if (!finite(a) || !r.full() || !finite(r.front())) {
            return kNaN;
        }
        const double old = r.front();
        if (Kind == K::Diff) {
            return a - old;
        }
        // A change from 80 to 100 gives 25. The divisor keeps its sign, so -50 to -25 gives -50;
        // an old value at or near zero gives NaN instead of a huge ratio.
        return std::abs(old) > 1e-18 ? (a - old) / old * 100.0 : kNaN;
    }
    case K::Ma:
    case K::Sum: {
        const auto& s = as<state::SumWindow>(st);
        // Period 0 accumulates from the first bar on. A non-finite input is skipped and the total
        // so far is repeated; before the first finite input the result is NaN.
        if (s.period == 0) {
            if (finite(a)) {
                return s.running + a;
            }
            return s.seeded ? s.running : kNaN;
        }
        const auto agg = s.window.aggregate();
        const bool fin = finite(a);
        // The window holds the earlier bars and the current one is added here. With period 5, four
        // finite entries plus a finite input are needed, so one gap yields NaN until it has left
        // the window.
        if (agg.finite_count + (fin ? 1 : 0) != s.period) {
            return kNaN;
        }
        const double total = agg.sum + a;
        if constexpr (Kind != K::Ma) {
            // The constexpr branch keeps divide_fused out of code instantiated without Fused.
            return total;
        } else if constexpr (Fused) {
            return s.divisor.divide_fused(total); // bit for bit the division
        } else {
            return s.divisor.divide(total);
        }
    }
    case K::Ema:
    case K::ExpSmooth: {
        const auto& s = as<state::Smooth>(st);
        if (!finite(a)) {
            return kNaN;
        }
        // The first finite input is returned as it is and becomes the seed. Later, with prev 10,
        // alpha 0.5 and input 14, the result is 12.
        return s.seeded ? s.prev + (a - s.prev) * s.alpha : a;
    }
    case K::Rma:
        return wilder_value(as<state::Wilder>(st), a);
    case K::Wma:
    case K::Slope:
    case K::LinReg:
        return weighted_value(Kind, as<state::WeightedWindow>(st), a);
    case K::Dma: {
        const auto& s = as<state::Dma>(st);
        const double alpha = v[op.b];
        if (!finite(a) || !finite(alpha)) {
            return kNaN;
        }
        if (!s.seeded) {
            return a;
        }
        // The weight comes from another op and can change from bar to bar. Clamping keeps the
        // result between prev and the input: a weight of 1.5 acts as 1 and returns the input
        // itself.
        const double w = std::clamp(alpha, 0.0, 1.0);
        return (1.0 - w) * s.prev + w * a;
    }
    case K::StdDev:
    case K::Variance:
        return stats_value(op, as<state::StatsWindow>(st), a);
    case K::AveDev:
        return avedev_value(as<state::History>(st), op.period, a);
    case K::Highest:
    case K::HighestBars:
        return extreme_value(as<state::MaxWindow>(st), a, t, Kind == K::HighestBars,
                             [](double x, double best) { return x >= best; });
    case K::Lowest:
    case K::LowestBars:
        return extreme_value(as<state::MinWindow>(st), a, t, Kind == K::LowestBars,
                             [](double x, double best) { return x <= best; });
    case K::CrossOver:
    case K::CrossUnder: {
        const auto& s = as<state::Cross>(st);
        const double b = v[op.b];
        // A cross needs two complete pairs, so the first bar, and a bar next to a gap on either
        // side, report 0 and not NaN.
        if (!s.seeded || !finite(a) || !finite(b) || !finite(s.prev_a) || !finite(s.prev_b)) {
            return 0.0;
        }
        if (Kind == K::CrossOver) {
            // Touching on the previous bar counts as not yet crossed: pairs (10, 10) then (11, 10)
            // give 1, while staying above, (11, 10) then (12, 10), gives 0.
            return b < a && s.prev_b >= s.prev_a ? 1.0 : 0.0;
        }
        return a < b && s.prev_b <= s.prev_a ? 1.0 : 0.0;
    }
    case K::Count:
    case K::Exist:
    case K::Every: {
        const auto& s = as<state::CountWindow>(st);
        const bool now = truthy(a);
        if (Kind == K::Count && s.period == 0) {
            return static_cast<double>(s.running + (now ? 1 : 0));
        }
        const auto agg = s.window.aggregate();
        if (Kind == K::Count) {
            // A window that is not yet full still gives a count, of the bars seen so far.
            return static_cast<double>(agg.true_count + (now ? 1 : 0));
        }
        if (Kind == K::Exist) {
            return now || agg.true_count > 0 ? 1.0 : 0.0;
        }
        // Unlike Count and Exist, this needs a full window: with period 3, two earlier bars must
        // be present and both true, and the current one true as well. Early bars therefore read 0.
        return agg.count == s.period - 1 && agg.true_count == s.period - 1 && now ? 1.0 : 0.0;
    }
    case K::BarsLast: {
        const auto& s = as<state::LastTrue>(st);
        if (truthy(a)) {
            return 0.0;
        }
        // Last true on bar 7 and now on bar 10 gives 3; NaN until the condition has held once.
        return s.present ? static_cast<double>(t - s.index) : kNaN;
    }
    case K::BarsSince: {
        const auto& s = as<state::FirstTrue>(st);
        // Measured from the first true bar, which never moves: first true on bar 2 and now on bar
        // 10 gives 8, whatever the condition did in between.
        if (s.present) {
            return static_cast<double>(t - s.index);
        }
        return truthy(a) ? 0.0 : kNaN;
    }
    case K::ValueWhen: {
        const auto& s = as<state::LastValue>(st);
        if (truthy(a)) {
            return v[op.b];
        }
        return s.seeded ? s.value : kNaN;
    }
    case K::Atr: {
        const auto& s = as<state::Atr>(st);
        // s.prev still holds the previous bar's close here, because advance_kind replaces it only
        // after the value has been taken.
        return wilder_value(s.wilder, true_range(s.prev, bar));
    }
    case K::Rsi:
        return rsi_value(as<state::Rsi>(st), a);
    }
    return kNaN;
}

// Advances the state of an op of kind Kind past the current bar, given the op's value.
template <K Kind>
[[gnu::always_inline]] inline void advance_kind(const IrOp& op, OpState& st, double value, const double* v,
                                                const Bar& bar, std::uint64_t t) {
    // Operand slots must already hold this bar's values, and the state must still be the one that
    // `value` was computed from.
    const double a = v[op.a];
    switch (Kind) {
    case K::TrueRange: {
        auto& s = as<state::PrevClose>(st);
        s.present = true;
        s.close = bar.close;
        break;
    }
    case K::Obv: {
        auto& s = as<state::Obv>(st);
        // A non-finite result, as from a NaN volume, leaves the total alone so that later bars can
        // go on from it; the close moves on regardless.
        if (finite(value)) {
            s.obv = value;
        }
        s.present = true;
        s.close = bar.close;
        break;
    }
    case K::Ref:
    case K::Diff:
    case K::Roc:
    case K::AveDev:
        // Non-finite values are pushed too. Skipping them would shift the ring against the bars,
        // and front() would no longer be a fixed distance back.
        as<state::History>(st).ring.push(a);
        break;
    case K::Ma:
    case K::Sum: {
        auto& s = as<state::SumWindow>(st);
        const bool fin = finite(a);
        if (s.period == 0) {
            if (fin) {
                s.running += a;
                s.seeded = true;
            }
        } else if (s.period > 1) {
            // A non-finite input takes up a place but adds 0 to the sum and nothing to the finite
            // count. eval_kind sees the shortfall and returns NaN, and the stored sum stays usable
            // once the gap has passed. Period 1 needs no earlier bars, so nothing is pushed for
            // it.
            s.window.push({1, fin ? 1u : 0u, fin ? a : 0.0});
        }
        break;
    }
    case K::Ema:
    case K::ExpSmooth:
    case K::Dma: {
        // Smooth and Dma share the shape: the last finite result.
        if (finite(value)) {
            // A NaN result does not get this far, so after a gap the smoothing resumes from the
            // last finite result and does not seed anew.
            if (Kind == K::Dma) {
                auto& s = as<state::Dma>(st);
                s.prev = value;
                s.seeded = true;
            } else {
                auto& s = as<state::Smooth>(st);
                s.prev = value;
                s.seeded = true;
            }
        }
        break;
    }
    case K::Rma:
        wilder_advance(as<state::Wilder>(st), a, value);
        break;
    case K::Wma:
    case K::Slope:
    case K::LinReg: {
        auto& s = as<state::WeightedWindow>(st);
        if (s.period > 1) {
            const bool fin = finite(a);
            s.window.push({1, fin ? 1u : 0u, fin ? a : 0.0, fin ? a : 0.0});
        }
        break;
    }
    case K::StdDev:
    case K::Variance: {
        auto& s = as<state::StatsWindow>(st);
        if (s.period > 1) {
            // The default entry stands in for a non-finite input, so that the window still moves
            // by one place per bar. A finite input is a sample of one: its mean is the value and
            // its spread 0.
            WelfordMonoid::Value entry;
            if (finite(a)) {
                entry = {1, a, 0.0};
            }
            s.window.push(entry);
        }
        break;
    }
    case K::Highest:
    case K::HighestBars:
        extreme_advance(as<state::MaxWindow>(st), a, t, ArgMaxMonoid::Value{}, true);
        break;
    case K::Lowest:
    case K::LowestBars:
        extreme_advance(as<state::MinWindow>(st), a, t, ArgMinMonoid::Value{}, false);
        break;
    case K::CrossOver:
    case K::CrossUnder: {
        auto& s = as<state::Cross>(st);
        // Stored even when NaN. A gap then blocks a signal on the following bar, where keeping the
        // older pair would compare values that are not adjacent in time.
        s.prev_a = a;
        s.prev_b = v[op.b];
        s.seeded = true;
        break;
    }
    case K::Count:
    case K::Exist:
    case K::Every: {
        auto& s = as<state::CountWindow>(st);
        const bool now = truthy(a);
        if (s.period == 0) {
            s.running += now ? 1 : 0;
        } else if (s.period > 1) {
            s.window.push({1, now ? 1u : 0u});
        }
        break;
    }
    case K::BarsLast:
        // Overwritten on every true bar, so the index is that of the latest; BarsSince below
        // writes its index once.
        if (truthy(a)) {
            auto& s = as<state::LastTrue>(st);
            s.present = true;
            s.index = t;
        }
        break;
    case K::BarsSince: {
        auto& s = as<state::FirstTrue>(st);
        if (!s.present && truthy(a)) {
            s.present = true;
            s.index = t;
        }
        break;
    }
    case K::ValueWhen:
        if (truthy(a)) {
            auto& s = as<state::LastValue>(st);
            s.value = v[op.b];
            s.seeded = true;
        }
        break;
    case K::Atr: {
        auto& s = as<state::Atr>(st);
        // `value` is the smoothed result, so the raw range has to be worked out again, and before
        // s.prev is replaced; afterwards it would be measured against this bar's own close.
        const double tr = true_range(s.prev, bar);
        s.prev.present = true;
        s.prev.close = bar.close;
        wilder_advance(s.wilder, tr, value);
        break;
    }
    case K::Rsi:
        rsi_advance(as<state::Rsi>(st), a);
        break;
    // The remaining kinds depend only on the current bar and their operands, so they have no state
    // to move.
    default:
        break;
    }
}

// Turns the runtime kind into a template argument, so that the switch inside eval_kind is decided
// at compile time. The state is const here, which is what lets live evaluation repeat.
[[gnu::always_inline]] inline double eval_op(const IrOp& op, const OpState& st, const double* v,
                                             const Bar& bar, std::uint64_t t) {
    switch (op.kind) {
#define KX_EVAL_CASE(k)                                                                                      \
    case K::k:                                                                                               \
        return eval_kind<K::k>(op, st, v, bar, t);
        KX_FORMULA_KINDS(KX_EVAL_CASE)
#undef KX_EVAL_CASE
    }
    return kNaN;
}

// One committed bar of one op: its value into v[i], then its state advanced, in one dispatch.
// `Fused`: compiled for fused multiply-adds (see WholeDivisor), which give the same bits.
template <bool Fused>
[[gnu::always_inline]] inline void commit_op(const IrOp& op, OpState& st, double* v, std::size_t i,
                                             const Bar& bar, std::uint64_t t) {
    // The order is fixed: the value is taken from the state before this bar, stored for later ops,
    // and only then is the state advanced. Advancing first would make Ref or CrossOver see the
    // current bar as the previous one.
    switch (op.kind) {
#define KX_COMMIT_CASE(k)                                                                                    \
    case K::k: {                                                                                             \
        const double value = eval_kind<K::k, Fused>(op, st, v, bar, t);                                      \
        v[i] = value;                                                                                        \
        advance_kind<K::k>(op, st, value, v, bar, t);                                                        \
        return;                                                                                              \
    }
        KX_FORMULA_KINDS(KX_COMMIT_CASE)
#undef KX_COMMIT_CASE
    }
}

} // namespace

// Evaluates one op without advancing it. The caller must have filled the operand slots in `values`
// for the same bar.
double eval_op_immutable(const IrOp& op, const OpState& state, const double* values, const Bar& bar,
                         std::uint64_t bar_index) {
    return eval_op(op, state, values, bar, bar_index);
}

// keys_, states_ and values_ are built by reading through the `compiled` argument, so compiled_,
// which moves from it, must be initialised after them. Member declaration order decides that, not
// the order written here.
FormulaStreamingIndicator::FormulaStreamingIndicator(IndicatorSpec spec,
                                                     std::shared_ptr<const CompiledFormula> compiled)
    : keys_(compiled->output_keys()), states_(build_states(compiled->ops)),
      values_(compiled->ops.size(), kNaN), spec_(std::move(spec)), compiled_(std::move(compiled)) {
    const auto& ops = compiled_->ops;
    // Constant slots are filled once and left out of evaluated_, which saves work on each
    // committed bar. The other slots are listed in ascending order, the order in which run_step
    // evaluates them.
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (ops[i].kind == K::Const) {
            values_[i] = ops[i].value;
        } else {
            evaluated_.push_back(static_cast<Slot>(i));
        }
    }
}

// The copy points to the same const compiled formula through the shared_ptr, so the formula itself
// is not duplicated.
std::unique_ptr<StreamingIndicator> FormulaStreamingIndicator::checkpoint() const {
    return std::make_unique<FormulaStreamingIndicator>(*this);
}

// values_ is left as it is on purpose: constant slots are written only by the constructor, and
// clearing them would lose them. The other slots are overwritten by the next step.
void FormulaStreamingIndicator::reset() {
    states_ = build_states(compiled_->ops);
    bar_counter_ = 0;
}

IndicatorPoint FormulaStreamingIndicator::point(std::int64_t time, const double* values) const {
    const auto& slots = compiled_->output_slots;
    // Outputs beyond the fixed capacity of a point are dropped, not reported.
    const std::size_t count = std::min(slots.size(), kIndicatorPointSlots);
    IndicatorPoint p(time, static_cast<std::uint8_t>(count));
    for (std::size_t j = 0; j < count; ++j) {
        p.values[j] = values[slots[j]];
    }
    return p;
}

// Evaluates a bar that is still forming against the committed state. Nothing is stored, so it can
// be called repeatedly as the bar changes, and with the same bar it gives the values that
// commit_bar would then produce.
IndicatorPoint FormulaStreamingIndicator::update_live(const Bar& bar) const {
    const auto& ops = compiled_->ops;
    const std::size_t n = ops.size();
    std::array<double, 64> fixed;
    std::vector<double> heap;
    double* scratch = fixed.data();
    // Formulas of up to 64 ops use the stack array, so a live update allocates no scratch memory;
    // the vector serves only larger ones.
    if (n > fixed.size()) {
        heap.assign(n, kNaN);
        scratch = heap.data();
    } else {
        fixed.fill(kNaN);
    }
    // Constants are evaluated too, unlike in run_step, because scratch starts as NaN and has no
    // copy of their slots. Ascending order means that an op must only refer to lower slots.
    for (std::size_t i = 0; i < n; ++i) {
        scratch[i] = eval_op(ops[i], states_[i], scratch, bar, bar_counter_);
    }
    return point(bar.time, scratch);
}

namespace {

// Evaluates and advances every op but the constants (whose slots keep their value).
template <bool Fused>
[[gnu::always_inline]] inline void run_step(const IrOp* ops, OpState* states, double* values,
                                            std::span<const Slot> evaluated, const Bar& bar,
                                            std::uint64_t t) {
    for (const Slot i : evaluated) {
        commit_op<Fused>(ops[i], states[i], values, i, bar, t);
    }
}

// The loop of init_columns; `Fused`: compiled for fused multiply-adds.
template <bool Fused>
[[gnu::always_inline]] inline void
run_columns(const CompiledFormula& f, OpState* states, double* values, std::span<const Slot> evaluated,
            std::span<const Bar> bars, std::span<const std::span<double>> columns, std::size_t count) {
    const IrOp* ops = f.ops.data();
    const Slot* slots = f.output_slots.data();
    for (std::size_t i = 0; i < bars.size(); ++i) {
        // The loop index doubles as the bar index, so the states must be freshly built; with used
        // ones, indexes stored by ops such as BarsLast would not match.
        run_step<Fused>(ops, states, values, evaluated, bars[i], i);
        for (std::size_t k = 0; k < count; ++k) {
            columns[k][i] = values[slots[k]];
        }
    }
}

#if defined(__x86_64__)
// The target attribute permits fused instructions in this function alone, and flatten pulls the
// whole loop into it so that the ops are compiled that way too. Calling it on a processor without
// FMA would fault, hence the check in init_columns.
[[gnu::target("fma"), gnu::flatten]] void
run_columns_fused(const CompiledFormula& f, OpState* states, double* values, std::span<const Slot> evaluated,
                  std::span<const Bar> bars, std::span<const std::span<double>> columns, std::size_t count) {
    run_columns<true>(f, states, values, evaluated, bars, columns, count);
}
#endif

[[gnu::flatten]] void run_columns_plain(const CompiledFormula& f, OpState* states, double* values,
                                        std::span<const Slot> evaluated, std::span<const Bar> bars,
                                        std::span<const std::span<double>> columns, std::size_t count) {
    run_columns<false>(f, states, values, evaluated, bars, columns, count);
}

} // namespace

// bar_counter_ is the index of the bar being committed, so it goes up only after the ops have used
// it; update_live then evaluates the next bar under the next index.
void FormulaStreamingIndicator::step(const Bar& bar) {
    run_step<false>(compiled_->ops.data(), states_.data(), values_.data(), evaluated_, bar, bar_counter_);
    ++bar_counter_;
}

IndicatorPoint FormulaStreamingIndicator::commit_bar(const Bar& bar) {
    step(bar);
    return point(bar.time, values_.data());
}

// Replays a whole history from a clean state, dropping earlier commits. The state ends where
// committing the bars one by one would leave it, so commit_bar and update_live can carry on from
// there. The columns must each have room for bars.size() values.
void FormulaStreamingIndicator::init_columns(std::span<const Bar> bars,
                                             std::span<const std::span<double>> columns) {
    reset();
    const std::size_t count =
        std::min({compiled_->output_slots.size(), kIndicatorPointSlots, columns.size()});
#if defined(__x86_64__)
    if (fuses_multiply_add()) {
        run_columns_fused(*compiled_, states_.data(), values_.data(), evaluated_, bars, columns, count);
    } else {
        run_columns_plain(*compiled_, states_.data(), values_.data(), evaluated_, bars, columns, count);
    }
#else
    run_columns_plain(*compiled_, states_.data(), values_.data(), evaluated_, bars, columns, count);
#endif
    // run_columns counts bars by itself, so the counter is set here; the next committed bar then
    // gets the index after the last one replayed.
    bar_counter_ = bars.size();
    // Columns without an output are filled with NaN so that they hold no stale data: with 2
    // outputs and 4 columns, columns 2 and 3 are filled.
    for (std::size_t k = count; k < columns.size(); ++k) {
        std::fill(columns[k].begin(), columns[k].begin() + static_cast<std::ptrdiff_t>(bars.size()), kNaN);
    }
}

} // namespace kx_math::formula
