/*
 * Converts a plan's running state to and from JSON, compares two states and tests whether their
 * numbers are finite. Member tables describe the records, and small codecs cover what the tables
 * leave out: text sets, a nullable volume and the checkpoint pair. A NaN volume is a legal value
 * all the way through: it is read from null, passes the finiteness test and equals another NaN.
 */
#include "kx_rules/plan_state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kx_model/json_define.hpp"
#include "kx_rules/text_enum.hpp"

#include "finite.hpp"

namespace kx_rules {

using detail::finite_or_absent;

namespace json = kx_model::json;
using kx_model::Bar;

namespace {

// The texts are stored in saved states, so renaming one makes those states unreadable.
constexpr std::pair<Stage, std::string_view> stage_names[] = {
    {Stage::Waiting, "WAITING"}, {Stage::Managing, "MANAGING"}, {Stage::Completed, "COMPLETED"}};

// A set of texts as a JSON array, kept in byte order without repeats.
struct TextSetCodec {
    template <class Src>
    static void read(Src& s, std::set<std::string>& out) {
        // Cleared first, so entries already in the target do not mix with those read.
        out.clear();
        std::string item;
        json::for_each_element(s, "a sequence", [&] {
            s.read_string(item);
            // Repeats collapse without an error: ["b","a","b"] is read as two entries and written
            // back as ["a","b"].
            out.insert(item);
        });
    }
    static void write(json::Writer& w, const std::set<std::string>& v) {
        w.begin_array();
        for (const std::string& e : v)
            w.string(e);
        w.end_array();
    }
};

// The checkpoint bar's volume: null reads as NaN (a NaN volume is written as null).
struct VolumeCodec {
    template <class Src>
    static void read(Src& s, double& out) {
        // Null has to be tried before the number, as read_f64 is asked only for a numeric value.
        out = s.try_null() ? std::numeric_limits<double>::quiet_NaN() : s.read_f64("f64");
    }
    static void write(json::Writer& w, double v) { w.f64(v); }
};

// The bar has its own table here because its volume needs the null-aware codec; the prices use the
// ordinary one.
constexpr json::Member<Bar> checkpoint_bar_members[] = {
    json::field<&Bar::time>("time"),   json::field<&Bar::open>("open"),
    json::field<&Bar::high>("high"),   json::field<&Bar::low>("low"),
    json::field<&Bar::close>("close"), json::field_as<&Bar::volume, VolumeCodec>("volume"),
};

} // namespace

constexpr json::RecordDesc<Bar> checkpoint_bar_desc{"Bar", checkpoint_bar_members};

namespace {

using CheckpointBarCodec = json::RecordCodec<Bar, checkpoint_bar_desc>;

// The JSON is either null or an array of exactly two elements, the bar and then its flag. Their
// order is the only thing that identifies them.
struct CheckpointCodec {
    template <class Src>
    static void read(Src& s, std::optional<kx_model::BarCheckpoint>& out) {
        if (s.try_null()) {
            out.reset();
            return;
        }
        // Read into a local first, so the target changes only after both elements have been read.
        kx_model::BarCheckpoint c;
        json::read_tuple(
            s, "a tuple of size 2", [&] { CheckpointBarCodec::read(s, c.first); },
            [&] { c.second = s.read_bool(); });
        out = c;
    }
    static void write(json::Writer& w, const std::optional<kx_model::BarCheckpoint>& v) {
        if (!v) {
            w.null();
            return;
        }
        w.begin_array();
        CheckpointBarCodec::write(w, v->first);
        w.boolean(v->second);
        w.end_array();
    }
};

constexpr json::Member<PlanPositionFill> fill_members[] = {
    json::field<&PlanPositionFill::leg_id>("legId"), json::field<&PlanPositionFill::kind>("kind"),
    json::field<&PlanPositionFill::price>("price"),  json::field<&PlanPositionFill::qty>("qty"),
    json::field<&PlanPositionFill::at_ms>("atMs"),   json::field<&PlanPositionFill::bar_time>("barTime"),
};

// Only the stage lacks optional(), so a state text must carry it while the other members may be
// missing. A new member should be optional too if texts saved without it are to stay readable.
constexpr json::Member<PlanState> state_members[] = {
    json::field<&PlanState::stage>("stage"),
    json::field_as<&PlanState::triggered_scale_ins, TextSetCodec>("triggeredScaleIns").optional(),
    json::field_as<&PlanState::resolved_take_profits, TextSetCodec>("resolvedTakeProfits").optional(),
    json::field<&PlanState::open_qty>("openQty").optional(),
    json::field<&PlanState::total_entered_qty>("totalEnteredQty").optional(),
    json::field<&PlanState::avg_entry_price>("avgEntryPrice").optional(),
    json::field<&PlanState::realized_pnl>("realizedPnl").optional(),
    json::field<&PlanState::fills>("fills").optional(),
    json::field<&PlanState::holding_high>("holdingHigh").optional(),
    json::field<&PlanState::holding_low>("holdingLow").optional(),
    json::field<&PlanState::steps>("steps").optional(),
    json::field<&PlanState::last_entry_bar>("lastEntryBar").optional(),
    json::field<&PlanState::last_entry_ms>("lastEntryMs").optional(),
    json::field_as<&PlanState::checkpoint, CheckpointCodec>("checkpoint").optional(),
};

// Compares field by field because NaN never equals itself: with a plain comparison, a state whose
// checkpoint has no volume would differ from its own copy.
bool same_checkpoint(const std::optional<kx_model::BarCheckpoint>& a,
                     const std::optional<kx_model::BarCheckpoint>& b) {
    // With at least one side empty, they are equal only if both are.
    if (!a || !b)
        return a.has_value() == b.has_value();
    const Bar& x = a->first;
    const Bar& y = b->first;
    const bool volume = x.volume == y.volume || (std::isnan(x.volume) && std::isnan(y.volume));
    return x.time == y.time && x.open == y.open && x.high == y.high && x.low == y.low && x.close == y.close &&
           volume && a->second == b->second;
}

} // namespace

constexpr json::RecordDesc<PlanPositionFill> fill_desc{"PlanPositionFill", fill_members, false, false};
constexpr json::RecordDesc<PlanState> state_desc{"PlanState", state_members, true, false};

// Tells whether the state's floating-point numbers are finite, with absent optionals and a NaN
// volume allowed. An empty fill list passes, since all_of is true for no elements.
bool PlanState::numbers_finite() const {
    const bool fills_ok = std::all_of(fills.begin(), fills.end(), [](const PlanPositionFill& f) {
        return std::isfinite(f.price) && std::isfinite(f.qty);
    });
    bool checkpoint_ok = true;
    if (checkpoint) {
        const Bar& b = checkpoint->first;
        // Volume is tested with isinf and not isfinite, which lets NaN through but still stops
        // infinity.
        checkpoint_ok = std::isfinite(b.open) && std::isfinite(b.high) && std::isfinite(b.low) &&
                        std::isfinite(b.close) && !std::isinf(b.volume);
    }
    return std::isfinite(open_qty) && std::isfinite(total_entered_qty) && std::isfinite(realized_pnl) &&
           finite_or_absent(avg_entry_price) && finite_or_absent(holding_high) &&
           finite_or_absent(holding_low) && fills_ok && checkpoint_ok;
}

// Numbers are compared exactly, without a tolerance, so 0.1 + 0.2 and 0.3 count as different. A
// field added to PlanState must be added here too, or changes to it go unnoticed.
bool operator==(const PlanState& a, const PlanState& b) {
    return a.stage == b.stage && a.triggered_scale_ins == b.triggered_scale_ins &&
           a.resolved_take_profits == b.resolved_take_profits && a.open_qty == b.open_qty &&
           a.total_entered_qty == b.total_entered_qty && a.avg_entry_price == b.avg_entry_price &&
           a.realized_pnl == b.realized_pnl && a.fills == b.fills && a.holding_high == b.holding_high &&
           a.holding_low == b.holding_low && a.steps == b.steps && a.last_entry_bar == b.last_entry_bar &&
           a.last_entry_ms == b.last_entry_ms && same_checkpoint(a.checkpoint, b.checkpoint);
}

} // namespace kx_rules

namespace kx_model::json {
// The stage needs no codec of its own: the shared text codec and the name table are enough.
template <>
struct Definition<kx_rules::Stage> : kx_rules::TextEnumCodec<kx_rules::Stage, kx_rules::stage_names> {};
template <>
struct Definition<kx_rules::PlanPositionFill> : RecordCodec<kx_rules::PlanPositionFill, kx_rules::fill_desc> {
};
template <>
struct Definition<kx_rules::PlanState> : RecordCodec<kx_rules::PlanState, kx_rules::state_desc> {};
// Emits the codecs here, where the tables and descriptors are visible, for other translation units
// to link against.
template struct DeclaredCodec<kx_rules::Stage>;
template struct DeclaredCodec<kx_rules::PlanPositionFill>;
template struct DeclaredCodec<kx_rules::PlanState>;
} // namespace kx_model::json
