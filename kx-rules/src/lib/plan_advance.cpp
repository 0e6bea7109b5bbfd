// The plan state machine: entry, exits, scale-ins and stage changes over one market sample.

#include <algorithm>
#include <cmath>
#include <compare>
#include <string>

#include "kx_rules/market_series.hpp"
#include "kx_rules/plan_state.hpp"
#include "kx_rules/trade_plan.hpp"

namespace kx_rules {

namespace {

// Quantities are rounded to four decimals, so anything at or below this is zero with rounding
// noise, far under the smallest step of 0.0001.
constexpr double kQtyEpsilon = 1e-9;
// Widens the range a little in fill_price, so a fixed price equal to the high or low is not lost
// to floating-point error.
constexpr double kRangeMargin = 1e-9;

// Halves go away from zero. The scale is a power of ten: 1.23456 at 10000 gives 1.2346.
double round_to(double x, double scale) {
    return std::round(x * scale) / scale;
}
double round_money(double x) {
    return round_to(x, 100.0);
}
double round_qty(double x) {
    return round_to(x, 10000.0);
}

// A null snapshot reads as one without values. The empty one is static because Step keeps the
// returned reference.
const ValueSnapshot& snapshot(const SharedSnapshot& s) {
    static const ValueSnapshot empty;
    return s ? *s : empty;
}

// Overflow clamps to the end it ran past: taking away a negative number can only overflow upwards,
// a positive one only downwards.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? INT64_MAX : INT64_MIN;
    return r;
}

// One exit level that the sample reached.
struct Hit {
    double level = 0.0;
    // True for a fixed number, false for a level read from a reference. Under TOUCH only literal
    // levels are tested against the range.
    bool literal = false;
    std::vector<ValueRef> refs;
    // Points into the plan's list; null for the stop-loss.
    const TakeProfitLeg* leg = nullptr;
};

// One call of advance: the plan, the sample and what is derived from them.
class Step {
public:
    // Keeps references to the state, the plan and the sample, which must outlive the object. The
    // evaluation mode picks what "previous" means: the last close or the last tick.
    Step(PlanState& st, const TradePlan& plan, const series::Samples& s, std::int64_t now)
        : st_(st), plan_(plan), s_(s), now_(now), sign_(plan.side == Side::Long ? 1.0 : -1.0),
          long_(plan.side == Side::Long), sampled_(s.bar.close), current_(snapshot(s.current)),
          previous_(snapshot(plan.evaluation_mode == EvaluationMode::OnBarClose ? s.previous_close
                                                                                : s.previous_tick)) {
        const bool on_close = plan.evaluation_mode == EvaluationMode::OnBarClose;
        // Conditions see the whole bar on close, else the sample's own range. `counts_` tells
        // whether the sample may fire entries and scale-ins at all; exits do not ask it.
        range_low_ = on_close ? s.bar.low : s.range_low;
        range_high_ = on_close ? s.bar.high : s.range_high;
        counts_ = on_close ? s.closed : s.changed;
    }

    // One call either tries the entry or manages the position, so a plan never enters and exits on
    // the same sample. Exits run before scale-ins, and a cycle they ended takes no more scale-ins.
    std::vector<Signal> run() {
        if (st_.stage == Stage::Waiting) {
            if (!counts_ || !enter())
                return std::move(out_);
        } else if (!exits()) {
            scale_ins();
            // Also ends a cycle with nothing left to wait for: without a stop-loss, a single
            // take-profit of 50% on 10 leaves 5 open, and the cycle is over once the scale-ins are
            // used up.
            if (st_.open_qty <= kQtyEpsilon ||
                (st_.triggered_scale_ins.size() >= plan_.scale_ins.size() && !plan_.stop_loss &&
                 st_.resolved_take_profits.size() >= plan_.take_profits.size()))
                end_cycle();
        }
        // Any signal sets the checkpoint, by which refused turns away the same sample if it comes
        // again.
        if (!out_.empty())
            mark();
        return std::move(out_);
    }

private:
    void mark() { st_.checkpoint.emplace(s_.bar, s_.closed); }
    // Completed is final, since refused stops there. Fills, profit and quantity stay in the state
    // until the next entry resets them.
    void end_cycle() {
        st_.stage =
            plan_.trigger_policy.repeat == TriggerPolicy::Repeat::Once ? Stage::Completed : Stage::Waiting;
    }

    // With a range of 99 to 101, a condition on the fixed price 100 fills at 100 whatever the
    // close. If the range is 103 to 104, the price was jumped over and the fill is the close.
    double fill_price(const Condition& c) const {
        const auto fixed = extract_condition_fixed_price(c);
        if (fixed && range_low_ - kRangeMargin <= *fixed && *fixed <= range_high_ + kRangeMargin)
            return *fixed;
        return sampled_;
    }

    // The cooldown runs from the last entry, not the last exit: with 30 seconds and an entry at
    // 10000 ms, the gate opens at 40000 ms.
    bool gate_open() const {
        switch (plan_.trigger_policy.repeat) {
        case TriggerPolicy::Repeat::Once:
            return !st_.last_entry_ms;
        case TriggerPolicy::Repeat::OncePerBar:
            return !st_.last_entry_bar || *st_.last_entry_bar != s_.bar.time;
        case TriggerPolicy::Repeat::CooldownSeconds:
            return !st_.last_entry_ms ||
                   saturating_sub(now_, *st_.last_entry_ms) >=
                       static_cast<std::int64_t>(plan_.trigger_policy.cooldown_sec) * 1000;
        }
        return false;
    }

    // The returned reference points into `out_` and holds only until the next emit, so callers
    // fill in the rest at once.
    Signal& emit(SignalKind kind, std::string leg_id, std::vector<ValueRef> refs) {
        Signal& g = out_.emplace_back();
        g.plan_id = plan_.id;
        g.name = plan_.name;
        g.scope = plan_.scope;
        g.side = plan_.side;
        g.sound = plan_.sound;
        g.kind = kind;
        g.leg_id = std::move(leg_id);
        g.price = sampled_;
        g.bar_time = s_.bar.time;
        g.at_ms = now_;
        g.holding_high = st_.holding_high;
        g.holding_low = st_.holding_low;
        // Has to come before the move on the next line, which empties `refs`.
        g.values = values_from_snapshot(refs, current_);
        g.references = std::move(refs);
        return g;
    }

    void add_fill(const std::string& leg, SignalKind kind, double price, double qty) {
        st_.fills.push_back({leg, kind, price, qty, now_, s_.bar.time});
    }

    // Steps of the stage WAITING; false when the entry did not fire.
    bool enter() {
        // evaluate changes the steps in place, so a copy is needed to see whether a SEQUENCE
        // moved.
        const SequenceSteps before = st_.steps;
        auto met = plan_.logic.evaluate(current_, previous_, st_.steps, "0", range_low_, range_high_);
        // The condition is evaluated before the gate is asked, so sequences progress, and can
        // complete, while the gate is shut. Progress sets the checkpoint too, or a repeated sample
        // could advance a step twice.
        if (!met || !gate_open()) {
            if (st_.steps != before)
                mark();
            return false;
        }
        const double price = fill_price(plan_.logic);
        st_.last_entry_bar = s_.bar.time;
        st_.last_entry_ms = now_;
        // Drops the progress of the scale-in conditions along with that of the entry, as both live
        // in this map.
        st_.steps.clear();
        st_.triggered_scale_ins.clear();
        st_.resolved_take_profits.clear();
        st_.fills.clear();
        st_.realized_pnl = 0.0;
        // The position holds the rounded quantity while the fill and the signal carry the plan's
        // own: 0.33333 opens 0.3333.
        st_.open_qty = st_.total_entered_qty = round_qty(plan_.initial_qty);
        st_.avg_entry_price = price;
        // Starts from the fill and the close only; the full high and low of a bar come in with the
        // next call, in exits.
        st_.holding_high = std::max(price, sampled_);
        st_.holding_low = std::min(price, sampled_);
        add_fill("E1", SignalKind::Entry, price, plan_.initial_qty);
        // Emitted after the state is set, because emit copies the holding high and low from it.
        Signal& g = emit(SignalKind::Entry, "E1", std::move(*met));
        g.condition = plan_.logic;
        g.exit_threshold = price;
        g.qty = plan_.initial_qty;
        g.position_qty_after = st_.open_qty;
        g.avg_entry_after = st_.avg_entry_price;
        // A plan without legs or stop-loss has nothing to manage, so its cycle ends with the
        // entry.
        if (!plan_.scale_ins.empty() || plan_.stop_loss || !plan_.take_profits.empty())
            st_.stage = Stage::Managing;
        else
            end_cycle();
        return true;
    }

    // An exit of `qty` at `price`; `leg` is null for the stop-loss.
    void exit(const TakeProfitLeg* leg, double qty, double price, double level, std::vector<ValueRef> refs) {
        // The sign turns a falling price into profit for a short: average 50, exit 48 and quantity
        // 10 give 20.00. Without an average the profit is 0.
        const double pnl =
            st_.avg_entry_price ? round_money(sign_ * (price - *st_.avg_entry_price) * qty) : 0.0;
        st_.realized_pnl = round_money(st_.realized_pnl + pnl);
        // A stop-loss closes the position outright; a take-profit subtracts and never goes below
        // zero.
        st_.open_qty = leg ? round_qty(std::max(0.0, st_.open_qty - qty)) : 0.0;
        const SignalKind kind = leg ? SignalKind::TakeProfit : SignalKind::StopLoss;
        const std::string id = leg ? leg->id : "SL";
        add_fill(id, kind, price, qty);
        Signal& g = emit(kind, id, std::move(refs));
        g.exit_threshold = level;
        g.exit_mode = plan_.exit_mode;
        g.qty = qty;
        g.position_qty_after = st_.open_qty;
        g.avg_entry_after = st_.avg_entry_price;
        g.realized_pnl_delta = pnl;
    }
    void stop_exit(double price, const Hit& sl) { exit(nullptr, st_.open_qty, price, sl.level, sl.refs); }

    // A percentage is taken of everything entered, not of what is still open: two legs of 50% on
    // 100 sell 50 each. The open quantity caps the result, so 50% of 100 with 30 left is 30. A
    // mode that is neither Percent nor Shares takes all that is open.
    double take_profit_size(const TakeProfitLeg& leg) const {
        const double open = st_.open_qty;
        const double total = st_.total_entered_qty;
        if (total <= kQtyEpsilon)
            return 0.0;
        double size = open;
        if (leg.size_mode == TakeProfitSizeMode::Percent)
            size = total * std::clamp(leg.size_value, 0.0, 100.0) / 100.0;
        else if (leg.size_mode == TakeProfitSizeMode::Shares)
            size = std::max(leg.size_value, 0.0);
        return round_qty(std::min(size, open));
    }

    // A reference level's value in `current`, when present and finite.
    std::optional<double> read_ref(const ValueRef& r) const {
        auto it = current_.find(r);
        if (it == current_.end() || !std::isfinite(it->second))
            return std::nullopt;
        return it->second;
    }

    std::optional<Hit> stop_loss_hit() const {
        if (!plan_.stop_loss)
            return std::nullopt;
        if (const double* lit = plan_.stop_loss->num()) {
            if (!std::isfinite(*lit))
                return std::nullopt;
            const bool touch = plan_.exit_mode == ExitMode::Touch;
            // Uses the sample's own range even in bar-close mode, unlike the conditions, because
            // exits are tested on every accepted sample and not only at the close.
            const double seen = touch ? (long_ ? s_.range_low : s_.range_high) : sampled_;
            if (long_ ? seen <= *lit : seen >= *lit)
                return Hit{*lit, true, {}, nullptr};
            return std::nullopt;
        }
        const ValueRef& r = *plan_.stop_loss->ref();
        auto v = read_ref(r);
        // A level read from a reference is compared with the close in both exit modes.
        if (v && (long_ ? sampled_ <= *v : sampled_ >= *v))
            return Hit{*v, false, {r}, nullptr};
        return std::nullopt;
    }

    // A leg that was resolved earlier in the cycle is left out, so each one acts once.
    std::vector<Hit> take_profit_hits() const {
        std::vector<Hit> hits;
        for (const TakeProfitLeg& leg : plan_.take_profits) {
            if (st_.resolved_take_profits.contains(leg.id))
                continue;
            if (const double* lit = leg.level.num()) {
                if (!std::isfinite(*lit))
                    continue;
                const bool touch = plan_.exit_mode == ExitMode::Touch;
                const double seen = touch ? (long_ ? s_.range_high : s_.range_low) : sampled_;
                if (long_ ? *lit <= seen : *lit >= seen)
                    hits.push_back({*lit, true, {}, &leg});
                continue;
            }
            const ValueRef& r = *leg.level.ref();
            auto v = read_ref(r);
            if (v && (long_ ? *v <= sampled_ : *v >= sampled_))
                hits.push_back({*v, false, {r}, &leg});
        }
        // Nearest level first, ascending for a long and descending for a short, so the leg the
        // price met first takes its share first. Legs at one level keep the plan's order.
        std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
            return long_ ? std::strong_order(a.level, b.level) < 0 : std::strong_order(b.level, a.level) < 0;
        });
        return hits;
    }

    // Closes the position without a fill or any profit, as the price at which it ended cannot be
    // told.
    void indeterminate() {
        const double qty = st_.open_qty;
        Signal& g = emit(SignalKind::ExitIndeterminate, "EXIT", {});
        g.exit_mode = plan_.exit_mode;
        g.qty = qty;
        g.position_qty_after = 0.0;
        g.avg_entry_after = st_.avg_entry_price;
        st_.open_qty = 0.0;
    }

    // The gap rule of TOUCH when the stop-loss and take-profits were both reached.
    void gap(const Hit& sl, const std::vector<Hit>& tps) {
        // The order can be read from the open only when the sample starts a new bar and the levels
        // looked at are fixed numbers.
        if (!sl.literal || !tps.front().literal || !s_.new_bar)
            return indeterminate();
        const double open = s_.bar.open;
        const auto beyond_tp = [&](const Hit& h) { return long_ ? open >= h.level : open <= h.level; };
        const bool past_sl = long_ ? open <= sl.level : open >= sl.level;
        const bool past_tp = beyond_tp(tps.front());
        // For a long with stop 95 and target 110, an open of 94 is past the stop, 112 is past the
        // target, and 100 is past neither, which leaves the order unknown.
        if (past_sl == past_tp)
            return indeterminate();
        // The fill is the worse of open and level: an open of 94 against a stop at 95 fills at 94.
        if (past_sl)
            return stop_exit(long_ ? std::min(open, sl.level) : std::max(open, sl.level), sl);
        for (const Hit& h : tps) {
            // Legs the open did not pass are skipped; whatever they would have taken goes to the
            // stop at its level after the loop.
            if (!beyond_tp(h) || st_.open_qty <= kQtyEpsilon || st_.total_entered_qty <= kQtyEpsilon)
                continue;
            const double size = take_profit_size(*h.leg);
            if (!(size > kQtyEpsilon))
                continue;
            st_.resolved_take_profits.insert(h.leg->id);
            exit(h.leg, size, h.level, h.level, h.refs);
        }
        if (st_.open_qty > kQtyEpsilon)
            stop_exit(sl.level, sl);
    }

    // The exits of the stage MANAGING; true when the cycle ended.
    bool exits() {
        const kx_model::Bar& b = s_.bar;
        // An absent extreme starts from this bar. Both are updated before any exit, so the signals
        // below carry them.
        st_.holding_high = std::max(st_.holding_high.value_or(b.high), b.high);
        st_.holding_low = std::min(st_.holding_low.value_or(b.low), b.low);
        const auto sl = stop_loss_hit();
        const auto tps = take_profit_hits();
        const bool touch = plan_.exit_mode == ExitMode::Touch;
        if (!sl && tps.empty())
            return false;
        // The stop-loss outranks take-profits. Alone, it fills at its level only for a literal
        // under TOUCH, else at the close; with both reached, sampled mode fills at the stop level
        // and TOUCH goes by the gap rule. Nothing stays open in any of these cases.
        if (sl) {
            if (tps.empty())
                stop_exit(touch && sl->literal ? sl->level : sampled_, *sl);
            else if (!touch)
                stop_exit(sl->level, *sl);
            else
                gap(*sl, tps);
            end_cycle();
            return true;
        }
        for (const Hit& h : tps) {
            if (st_.open_qty <= kQtyEpsilon)
                break;
            const double size = take_profit_size(*h.leg);
            // Marked before the size is tested, so a leg that rounds to zero is settled too: it is
            // not tried again, and it counts towards the end of the cycle in run.
            st_.resolved_take_profits.insert(h.leg->id);
            if (!(size > kQtyEpsilon))
                continue;
            exit(h.leg, size, touch && h.literal ? h.level : sampled_, h.level, h.refs);
        }
        if (st_.open_qty > kQtyEpsilon)
            return false;
        end_cycle();
        return true;
    }

    // Several legs may fire on one sample; each then works on the quantity and average left by the
    // one before.
    void scale_ins() {
        if (!counts_)
            return;
        const SequenceSteps before = st_.steps;
        for (std::size_t i = 0; i < plan_.scale_ins.size(); ++i) {
            const ScaleInLeg& leg = plan_.scale_ins[i];
            if (st_.triggered_scale_ins.contains(leg.id))
                continue;
            // Keeps these sequences apart from the entry's, which start at "0". Progress belongs
            // to the leg's place in the list, whereas firing is recorded by its id.
            const std::string path = "add." + std::to_string(i);
            auto met = leg.condition.evaluate(current_, previous_, st_.steps, path, range_low_, range_high_);
            if (!met)
                continue;
            const double price = fill_price(leg.condition);
            const double q = leg.qty;
            const double open = st_.open_qty;
            const double new_open = round_qty(open + q);
            // The average is weighted by quantity: 10 at 100 plus 10 at 110 gives 105. The old
            // open quantity is needed for it, so `open_qty` changes afterwards.
            const double avg = st_.avg_entry_price.value_or(price);
            // An open quantity that rounds to nothing has no average to weigh: the fill price is it.
            st_.avg_entry_price =
                new_open <= kQtyEpsilon ? price : round_qty((avg * open + q * price) / new_open);
            st_.open_qty = new_open;
            // A later percentage take-profit is sized from this larger total: after 10 and 10, a
            // leg of 50% asks for 10.
            st_.total_entered_qty = round_qty(st_.total_entered_qty + q);
            st_.triggered_scale_ins.insert(leg.id);
            add_fill(leg.id, SignalKind::ScaleIn, price, q);
            Signal& g = emit(SignalKind::ScaleIn, leg.id, std::move(*met));
            g.condition = leg.condition;
            g.exit_threshold = price;
            g.qty = q;
            g.position_qty_after = st_.open_qty;
            g.avg_entry_after = st_.avg_entry_price;
        }
        // With signals present, run sets the checkpoint itself; this covers a sample that only
        // moved a sequence on.
        if (out_.empty() && st_.steps != before)
            mark();
    }

    PlanState& st_;
    const TradePlan& plan_;
    const series::Samples& s_;
    std::int64_t now_;
    double sign_;
    bool long_;
    double sampled_;
    const ValueSnapshot& current_;
    const ValueSnapshot& previous_;
    double range_low_ = 0.0;
    double range_high_ = 0.0;
    bool counts_ = false;
    std::vector<Signal> out_;
};

// Older bars than the checkpoint's are refused, and so is the same bar once it was closed there.
// While it is still open, a sample gets through if the bar differs, or if it is marked as changed
// and is not the first after a build.
bool refused(const PlanState& st, const TradePlan& plan, const series::Samples& s) {
    if (st.stage == Stage::Completed || !plan.enabled || !series::bar_sane(s.bar))
        return true;
    if (st.checkpoint) {
        const auto& [bar, was_closed] = *st.checkpoint;
        if (s.bar.time < bar.time)
            return true;
        if (s.bar.time == bar.time && (was_closed || (s.bar == bar && (s.first_after_build || !s.changed))))
            return true;
    }
    return false;
}

} // namespace

// An empty result does not mean an untouched state: sequence steps, the checkpoint and the holding
// extremes can change without a signal.
std::vector<Signal> PlanState::advance(const TradePlan& plan, const series::Samples& sample,
                                       std::int64_t now_ms) {
    if (refused(*this, plan, sample))
        return {};
    return Step(*this, plan, sample, now_ms).run();
}

// Exit levels need only be present, even as NaN, while open scale-ins need finite inputs through
// has_inputs. Legs already resolved or triggered are not waited for.
bool PlanState::managing_inputs_ready(const TradePlan& plan, const series::Samples& sample) const {
    const ValueSnapshot& current = snapshot(sample.current);
    // Must pick the same previous snapshot as the constructor of Step, or readiness would be
    // judged on other values than advance uses.
    const ValueSnapshot& previous = snapshot(
        plan.evaluation_mode == EvaluationMode::OnBarClose ? sample.previous_close : sample.previous_tick);
    if (plan.stop_loss && !plan.stop_loss->present(current))
        return false;
    for (const TakeProfitLeg& leg : plan.take_profits)
        if (!resolved_take_profits.contains(leg.id) && !leg.level.present(current))
            return false;
    for (const ScaleInLeg& leg : plan.scale_ins)
        if (!triggered_scale_ins.contains(leg.id) && !leg.condition.has_inputs(current, previous))
            return false;
    return true;
}

} // namespace kx_rules
