/*
 * Turns plan signals into trade-journal entries: an entry signal starts one, a scale-in or exit
 * signal adds a fill to the open one, and an exit with nothing open becomes a trade closed at
 * once. The recording function looks up the plan and gives the store a callback, which picks a
 * handler by signal kind and returns the resulting entry or nothing. After a fill is added to an
 * open entry, its totals are replayed from all executions instead of being adjusted in place.
 * Outcome and closing time come after that replay because they depend on its profit.
 */
#include "nuvor_desktop/plan_monitor/journal_bookkeeping.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kx_storage/sqlite_store.hpp"

namespace nuvor_desktop::plan_commands {

namespace {

using kx_rules::SignalKind;
using kx_storage::HistoryItem;
using kx_storage::JournalEntryRecord;
using kx_storage::JournalExecutionLeg;

// Amounts at or below this count as zero, which keeps rounding dust from opening a position or
// ending up as a divisor.
constexpr double kQuantityFloor = 1e-9;
// A take-profit that leaves more than this quantity is partial and keeps the entry open.
constexpr double kOpenAfterPartialExit = 1e-6;
// Inside this band around zero the kind of the exit signal decides the outcome, not the amount.
constexpr double kBreakevenBand = 0.01;

// Halves away from zero.
double round_to(double value, int decimals) {
    // With 12.34567 and 4 decimals the scaled value 123456.7 rounds to 123457, giving 12.3457.
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

// The replay of the totals treats any role not listed here as an exit, so a new role that adds
// quantity has to be named here.
bool adds_to_position(std::string_view role) {
    return role == "ENTRY" || role == "SCALE_IN" || role == "MANUAL_ADD";
}

// An operand that holds a finite number rather than a reference.
std::optional<double> fixed_value(const kx_rules::Operand& operand) {
    const double* number = operand.num();
    if (number == nullptr || !std::isfinite(*number))
        return std::nullopt;
    return *number;
}

// A stop given as a reference yields nothing; the entry then has no planned_sl and gets no R
// multiple from the stop-distance fallback.
std::optional<double> planned_stop(const kx_rules::TradePlan* plan) {
    if (plan == nullptr || !plan->stop_loss)
        return std::nullopt;
    return fixed_value(*plan->stop_loss);
}

// The farthest fixed take-profit level in the plan's direction.
std::optional<double> planned_target(const kx_rules::TradePlan* plan) {
    if (plan == nullptr)
        return std::nullopt;
    // Levels that are not fixed are skipped. Targets of 110, 125 and 118 give 125 for a long; 90,
    // 80 and 85 give 80 for a short.
    std::optional<double> target;
    for (const kx_rules::TakeProfitLeg& leg : plan->take_profits) {
        const auto level = fixed_value(leg.level);
        if (!level)
            continue;
        if (!target)
            target = level;
        else
            target =
                plan->side == kx_rules::Side::Short ? std::min(*target, *level) : std::max(*target, *level);
    }
    return target;
}

// The fixed price of a condition, else its estimate.
std::optional<double> leg_price(const kx_rules::Condition& condition, std::optional<double> estimate) {
    if (auto fixed = kx_rules::extract_condition_fixed_price(condition))
        return fixed;
    return estimate;
}

// The planned risk of the whole plan, as a loss (negative), when the snapshot fixes a stop and an
// entry price: the smaller of the risk of every leg and the risk of the legs that add against the
// entry.
std::optional<double> plan_risk(const kx_rules::TradePlan& plan) {
    if (!plan.stop_loss)
        return std::nullopt;
    const auto stop = fixed_value(*plan.stop_loss);
    if (!stop || *stop <= 0)
        return std::nullopt;
    const auto entry = leg_price(plan.logic, plan.entry_estimated_price);
    if (!entry)
        return std::nullopt;
    // The sign makes a stop on the losing side come out negative for both sides: below the average
    // for a long, above it for a short.
    const double direction = plan.side == kx_rules::Side::Short ? -1.0 : 1.0;
    double qty = plan.initial_qty;
    double notional = *entry * qty;
    double adverse_qty = qty;
    double adverse_notional = notional;
    // A leg without a fixed or estimated price is left out of both quantity and notional, so it
    // cannot distort the average.
    for (const kx_rules::ScaleInLeg& leg : plan.scale_ins) {
        const auto price = leg_price(leg.condition, leg.estimated_price);
        if (!price)
            continue;
        qty += leg.qty;
        notional += *price * leg.qty;
        if (direction > 0 ? *price < *entry : *price > *entry) {
            adverse_qty += leg.qty;
            adverse_notional += *price * leg.qty;
        }
    }
    // Long 10 at 100 with a stop at 95 and a scale-in of 10 at 110: the whole plan averages 105
    // and risks (95 - 105) * 20 = -200. The added leg is not adverse, so the second figure is (95
    // - 100) * 10 = -50, and -200 is returned.
    const double whole = (*stop - notional / qty) * direction * qty;
    const double adverse = (*stop - adverse_notional / adverse_qty) * direction * adverse_qty;
    // A zero quantity makes 0 / 0, for instance when the initial quantity is zero and no leg is
    // adverse; the other figure is then used. If both are NaN the result is NaN, which the
    // caller's comparison rejects.
    if (std::isnan(whole))
        return adverse;
    if (std::isnan(adverse))
        return whole;
    return std::min(whole, adverse);
}

// Keeps the more extreme of the held value and the signal's; a NaN on either side is ignored.
void merge_extreme(std::optional<double>& held, const std::optional<double>& seen, bool highest) {
    if (!seen || std::isnan(*seen))
        return;
    if (!held || std::isnan(*held))
        held = seen;
    else
        held = highest ? std::max(*held, *seen) : std::min(*held, *seen);
}

// The id of the fill a signal books: one per signal, so a signal already in an entry is known.
std::string signal_fill_id(const HistoryItem& item) {
    return fmt::format("ex-{}", item.id);
}

// Builds the execution for a signal. The leg_id argument is only a fallback for a signal that
// names no leg, and price and quantity go in twice, so planned and actual values are equal.
JournalExecutionLeg signal_fill(const HistoryItem& item, std::string role, double qty,
                                std::string_view leg_id) {
    const kx_rules::Signal& s = item.signal;
    // An exit threshold takes precedence over the signal's own price, so such an exit is booked at
    // the level that was set.
    const double price = s.exit_threshold.value_or(s.price);
    return {signal_fill_id(item),
            s.leg_id.value_or(std::string(leg_id)),
            std::move(role),
            "AUTO_FILLED",
            price,
            qty,
            price,
            qty,
            s.at_ms,
            std::nullopt};
}

// An entry of the signal's own: the plan's account, thesis, snapshot and planned levels.
JournalEntryRecord new_entry(const HistoryItem& item, const kx_rules::TradePlan* plan) {
    const kx_rules::Signal& s = item.signal;
    JournalEntryRecord e;
    e.id = fmt::format("jrn-{}-{}", s.plan_id, item.id);
    e.plan_id = s.plan_id;
    e.plan_name = s.name;
    e.symbol = s.scope.symbol.canonical();
    e.timeframe = s.scope.timeframe.as_str();
    e.side = s.side == kx_rules::Side::Short ? "SHORT" : "LONG";
    // Without an account there is no equity to divide by, and the account return stays unset when
    // totals are computed.
    if (plan != nullptr && plan->account) {
        e.account_size = plan->account->equity;
        e.currency = plan->account->currency;
    }
    if (plan != nullptr) {
        e.thesis = plan->thesis.value_or("");
        // The plan is copied as it stands at this signal, so later recalculations take the planned
        // risk from this copy and not from an edited plan.
        e.plan_snapshot = *plan;
    }
    e.planned_sl = planned_stop(plan);
    e.planned_tp = planned_target(plan);
    e.holding_high = s.holding_high;
    e.holding_low = s.holding_low;
    e.opened_at_ms = s.at_ms;
    e.updated_at_ms = s.at_ms;
    return e;
}

// Among the kinds that reach exit_signal, only ExitIndeterminate takes the default branch.
const char* outcome_of_exit(SignalKind kind) {
    switch (kind) {
    case SignalKind::TakeProfit:
        return "WIN";
    case SignalKind::StopLoss:
        return "LOSS";
    default:
        return "BREAKEVEN";
    }
}

std::optional<JournalEntryRecord> entry_signal(const HistoryItem& item, const kx_rules::TradePlan* plan) {
    const kx_rules::Signal& s = item.signal;
    // The signal's quantity comes first, then the plan's initial quantity, then 1 when no plan was
    // found.
    const double qty = s.qty.value_or(plan != nullptr ? plan->initial_qty : 1.0);
    JournalEntryRecord e = new_entry(item, plan);
    e.executions.push_back(signal_fill(item, "ENTRY", qty, "E1"));
    // With a single fill its price is the average entry price, so no replay is needed here.
    e.entry_price = e.executions.back().actual_price;
    e.outcome = "OPEN";
    if (plan != nullptr)
        e.tags = plan->tags;
    return e;
}

std::optional<JournalEntryRecord> scale_in_signal(const HistoryItem& item,
                                                  std::optional<JournalEntryRecord> open) {
    // A scale-in has nothing to add to without an open entry and books nothing.
    if (!open)
        return std::nullopt;
    const kx_rules::Signal& s = item.signal;
    open->executions.push_back(signal_fill(item, "SCALE_IN", s.qty.value_or(1.0), "ADD"));
    merge_extreme(open->holding_high, s.holding_high, true);
    merge_extreme(open->holding_low, s.holding_low, false);
    // Has to follow the added fill, since the average entry price is computed from the execution
    // list.
    recompute_journal_totals(*open);
    return open;
}

std::optional<JournalEntryRecord> exit_signal(const HistoryItem& item, const kx_rules::TradePlan* plan,
                                              std::optional<JournalEntryRecord> open) {
    const kx_rules::Signal& s = item.signal;
    // ExitIndeterminate is filed under STOP_LOSS as well. The totals are unaffected, because they
    // only separate adding roles from the rest.
    const std::string role = s.kind == SignalKind::TakeProfit ? "TAKE_PROFIT" : "STOP_LOSS";
    JournalExecutionLeg fill = signal_fill(item, role, s.qty.value_or(1.0), role);
    if (!open) {
        // An exit without an open entry is a trade of its own, closed at once.
        JournalEntryRecord e = new_entry(item, plan);
        e.exit_price = fill.actual_price;
        e.executions.push_back(std::move(fill));
        // There is no entry fill to measure against, so the profit is the one the signal carries,
        // if any.
        e.realized_pnl = s.realized_pnl_delta;
        e.outcome = outcome_of_exit(s.kind);
        e.closed_at_ms = s.at_ms;
        return e;
    }
    open->executions.push_back(std::move(fill));
    merge_extreme(open->holding_high, s.holding_high, true);
    merge_extreme(open->holding_low, s.holding_low, false);
    recompute_journal_totals(*open);
    // Only a take-profit that reports a remaining quantity can be partial: 40 left keeps the entry
    // open, 0 left closes it. A stop-loss, an indeterminate exit or a take-profit without that
    // figure closes it.
    const bool partial = s.kind == SignalKind::TakeProfit && s.position_qty_after &&
                         *s.position_qty_after > kOpenAfterPartialExit;
    if (partial)
        return open;
    open->closed_at_ms = s.at_ms;
    // The money decides before the signal kind does: a stop-loss that ends at +35 is a WIN, while
    // one at 0.00 lies in the band and becomes a LOSS through its kind.
    if (open->realized_pnl && *open->realized_pnl > kBreakevenBand)
        open->outcome = "WIN";
    else if (open->realized_pnl && *open->realized_pnl < -kBreakevenBand)
        open->outcome = "LOSS";
    else
        open->outcome = outcome_of_exit(s.kind);
    return open;
}

} // namespace

// Replays the executions in list order at average cost, so that order matters. Buying 10 at 100
// and 10 at 110 averages 105; selling 5 at 115 then realizes (115 - 105) * 5 = 50 and leaves 15
// open. For a short the direction flips the sign.
void recompute_journal_totals(JournalEntryRecord& entry) {
    const double direction = entry.side == "SHORT" ? -1.0 : 1.0;
    // Kept before entry_price is overwritten below, for exits that come with no open quantity.
    const std::optional<double> prior_entry_price = entry.entry_price;
    double open_qty = 0;
    double average = 0;
    double realized = 0;
    double entry_notional = 0;
    double entry_qty = 0;
    double exit_notional = 0;
    double exit_qty = 0;
    for (const JournalExecutionLeg& leg : entry.executions) {
        if (leg.status == "SKIPPED")
            continue;
        // A leg without an actual price counts at its planned one; with no finite price it is left
        // out altogether.
        const std::optional<double> price = leg.actual_price ? leg.actual_price : leg.planned_price;
        if (!price || !std::isfinite(*price))
            continue;
        const double p = *price;
        const double q = leg.actual_qty;
        if (q <= kQuantityFloor)
            continue;
        if (adds_to_position(leg.role)) {
            // Uses open_qty as it was before this fill, so the average must be updated before the
            // quantity. Exits leave the average unchanged.
            average = (average * open_qty + p * q) / (open_qty + q);
            open_qty += q;
            entry_notional += p * q;
            entry_qty += q;
        } else if (open_qty > kQuantityFloor) {
            // An exit cannot close more than is open: 30 against 20 open counts as 20. A NaN
            // quantity gets past the floor test above and closes everything that is open.
            const double closed = std::isnan(q) ? open_qty : std::min(q, open_qty);
            realized += (p - average) * direction * closed;
            open_qty = std::max(open_qty - closed, 0.0);
            exit_notional += p * closed;
            exit_qty += closed;
        } else {
            // Nothing open: an exit measured against the entry price the entry already had.
            if (prior_entry_price)
                realized += (p - *prior_entry_price) * direction * q;
            exit_notional += p * q;
            exit_qty += q;
        }
    }
    // Without an adding fill the entry keeps the price it had.
    if (entry_qty > kQuantityFloor)
        entry.entry_price = round_to(entry_notional / entry_qty, 4);
    // With no exit so far the exit price, profit and R multiple stay untouched. The negated
    // comparison also stops on NaN.
    if (!(exit_qty > kQuantityFloor))
        return;
    entry.exit_price = round_to(exit_notional / exit_qty, 4);
    entry.realized_pnl = round_to(realized, 2);
    if (entry.account_size && *entry.account_size > 0)
        entry.account_return_pct = std::round(realized / *entry.account_size * 10000) / 100;

    if (entry.plan_snapshot) {
        // The risk planned in the snapshot is preferred, provided it is a real loss: a profit of
        // 150 against -100 is 1.5 R. Otherwise the distance to the stop is used below.
        if (const auto risk = plan_risk(*entry.plan_snapshot); risk && *risk < -kQuantityFloor) {
            entry.r_multiple = round_to(realized / std::fabs(*risk), 2);
            return;
        }
    }
    if (entry.entry_price && entry.planned_sl) {
        // A total quantity below 1 counts as 1 here. Ten units entered at 100 with a stop at 95
        // risk 50, so a profit of 75 gives 1.5.
        const double risk = std::max(entry_qty, 1.0) * std::fabs(*entry.entry_price - *entry.planned_sl);
        if (risk > kQuantityFloor)
            entry.r_multiple = round_to(realized / risk, 2);
    }
}

std::optional<JournalEntryRecord> journal_entry_for_signal(const HistoryItem& item,
                                                           const kx_rules::TradePlan* plan,
                                                           std::optional<JournalEntryRecord> open) {
    // A signal the open entry already holds (its follow-up ran before the program ended, its
    // outcome was not recorded) is booked once.
    const std::string fill = signal_fill_id(item);
    if (open && std::any_of(open->executions.begin(), open->executions.end(),
                            [&](const JournalExecutionLeg& leg) { return leg.id == fill; }))
        return std::nullopt;
    switch (item.signal.kind) {
    case SignalKind::Entry:
        return entry_signal(item, plan);
    case SignalKind::ScaleIn:
        return scale_in_signal(item, std::move(open));
    case SignalKind::StopLoss:
    case SignalKind::TakeProfit:
    case SignalKind::ExitIndeterminate:
        return exit_signal(item, plan, std::move(open));
    }
    return std::nullopt;
}

void record_journal_from_signal(kx_storage::SqliteStore& store, const HistoryItem& item) {
    // Stays empty when the plans cannot be read or the plan no longer exists; the signal is still
    // booked, only without account, thesis, snapshot and planned levels.
    std::optional<kx_rules::TradePlan> plan;
    if (auto records = store.plans()) {
        const auto found =
            std::find_if(records->begin(), records->end(),
                         [&](const kx_storage::PlanRecord& r) { return r.plan.id == item.signal.plan_id; });
        if (found != records->end())
            plan = std::move(found->plan);
    }
    // A failed write leaves the journal as it was; the signal's announcement goes on.
    (void)store.change_open_journal_entry(item.signal.plan_id, [&](std::optional<JournalEntryRecord> open) {
        return journal_entry_for_signal(item, plan ? &*plan : nullptr, std::move(open));
    });
}

} // namespace nuvor_desktop::plan_commands
