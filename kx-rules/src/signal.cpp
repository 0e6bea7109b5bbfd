/*
 * Gives Signal and SignalKind their JSON form and supplies two helpers for the numbers a signal
 * carries. A member table binds each field to its key and feeds a record description; the
 * definitions at the end hand that description to the JSON layer and instantiate the codecs. Apart
 * from that, numbers_finite tests the numeric fields, and values_from_snapshot turns snapshot
 * entries into a map keyed by text.
 */
#include "kx_rules/signal.hpp"

#include <algorithm>
#include <cmath>

#include "kx_model/json_define.hpp"
#include "kx_rules/text_enum.hpp"

#include "finite.hpp"

namespace kx_rules {

using detail::finite_or_absent;

namespace json = kx_model::json;

namespace {

constexpr std::pair<SignalKind, std::string_view> signal_kind_names[] = {
    {SignalKind::Entry, "ENTRY"},
    {SignalKind::ScaleIn, "SCALE_IN"},
    {SignalKind::StopLoss, "STOP_LOSS"},
    {SignalKind::TakeProfit, "TAKE_PROFIT"},
    {SignalKind::ExitIndeterminate, "EXIT_INDETERMINATE"}};

// A member the array form may leave off at its end.
template <auto Ptr>
constexpr json::Member<Signal> trailing(std::string_view key) {
    return json::field<Ptr>(key).optional().omit_if_absent();
}

// Starts as an ordinary trailing member, then replaces the absence test with one on the value
// itself, so a signal that was not recovered leaves the key out.
constexpr json::Member<Signal> recovered_member() {
    json::Member<Signal> m = trailing<&Signal::recovered>("recovered");
    m.absent = [](const Signal& s) { return !s.recovered; };
    return m;
}

constexpr json::Member<Signal> signal_members[] = {
    json::field<&Signal::plan_id>("planId"),
    json::field<&Signal::name>("name"),
    json::field<&Signal::scope>("scope"),
    json::field<&Signal::side>("side"),
    json::field<&Signal::kind>("kind"),
    json::field<&Signal::leg_id>("legId"),
    json::field<&Signal::price>("price"),
    json::field<&Signal::bar_time>("barTime"),
    recovered_member(),
    trailing<&Signal::condition>("condition"),
    trailing<&Signal::exit_threshold>("exitThreshold"),
    trailing<&Signal::exit_mode>("exitMode"),
    trailing<&Signal::values>("values"),
    trailing<&Signal::qty>("qty"),
    trailing<&Signal::position_qty_after>("positionQtyAfter"),
    trailing<&Signal::avg_entry_after>("avgEntryAfter"),
    trailing<&Signal::realized_pnl_delta>("realizedPnlDelta"),
    trailing<&Signal::holding_high>("holdingHigh"),
    trailing<&Signal::holding_low>("holdingLow"),
    json::field<&Signal::at_ms>("atMs"),
    json::field<&Signal::references>("references"),
    json::field<&Signal::sound>("sound"),
};

} // namespace

constexpr json::RecordDesc<Signal> signal_desc{"Signal", signal_members, true, false};

// The price has to be finite, while the optional numbers and the condition may be missing. An
// empty values map passes. The test for a condition comes before the call into it, so a missing
// one is not dereferenced.
bool Signal::numbers_finite() const {
    return std::isfinite(price) && finite_or_absent(exit_threshold) && finite_or_absent(qty) &&
           finite_or_absent(position_qty_after) && finite_or_absent(avg_entry_after) &&
           finite_or_absent(realized_pnl_delta) && finite_or_absent(holding_high) &&
           finite_or_absent(holding_low) &&
           std::all_of(values.begin(), values.end(),
                       [](const auto& kv) { return std::isfinite(kv.second); }) &&
           (!condition || condition->numbers_finite());
}

// References with no entry in the snapshot, or with a NaN or infinite one, are skipped, so the
// result can be smaller than refs or empty. Two references with the same text share one entry, and
// the later one wins.
std::map<std::string, double> values_from_snapshot(const std::vector<ValueRef>& refs,
                                                   const ValueSnapshot& snapshot) {
    std::map<std::string, double> out;
    for (const ValueRef& r : refs) {
        const auto it = snapshot.find(r);
        if (it != snapshot.end() && std::isfinite(it->second))
            out.insert_or_assign(r.to_string(), it->second);
    }
    return out;
}

} // namespace kx_rules

namespace kx_model::json {
template <>
struct Definition<kx_rules::SignalKind>
    : kx_rules::TextEnumCodec<kx_rules::SignalKind, kx_rules::signal_kind_names> {};
template <>
struct Definition<kx_rules::Signal> : RecordCodec<kx_rules::Signal, kx_rules::signal_desc> {};
// Has to stay below the Definition specializations, since a specialization must be declared before
// anything instantiates it.
template struct DeclaredCodec<kx_rules::SignalKind>;
template struct DeclaredCodec<kx_rules::Signal>;
} // namespace kx_model::json
