/*
 * Maps a trade plan, its scope and its enums to and from JSON. Name tables back the enum codecs,
 * member tables back the two record descriptions, and the Definition specializations at the end
 * tie both to the JSON layer. A plan nests a scope, so reading a plan runs the scope table as
 * well. from_command sends a JSON value through that same path.
 */
#include "kx_rules/trade_plan.hpp"

#include "kx_model/json_define.hpp"
#include "kx_rules/text_enum.hpp"

namespace kx_rules {

namespace json = kx_model::json;

namespace {

constexpr std::pair<Side, std::string_view> side_names[] = {{Side::Long, "LONG"}, {Side::Short, "SHORT"}};
constexpr std::pair<EvaluationMode, std::string_view> evaluation_mode_names[] = {
    {EvaluationMode::OnTick, "ON_TICK"}, {EvaluationMode::OnBarClose, "ON_BAR_CLOSE"}};
constexpr std::pair<ExitMode, std::string_view> exit_mode_names[] = {
    {ExitMode::SampledPrice, "SAMPLED_PRICE"}, {ExitMode::Touch, "TOUCH"}};

using AdjustmentCodec = TextEnumCodec<kx_model::AdjustmentMode, kx_model::adjustment_mode_names>;

// A session filter from its text only.
struct SessionFilterCodec {
    using Names = TextEnumCodec<kx_model::SessionKind, kx_model::session_kind_names>;
    // Null means no filter and clears whatever out held before. Other input is read into a plain
    // kind first, because the name codec fills a SessionKind and not an optional, and out is
    // assigned only after that read returns.
    template <class Src>
    static void read(Src& s, std::optional<kx_model::SessionKind>& out) {
        if (s.try_null()) {
            out.reset();
            return;
        }
        kx_model::SessionKind k{};
        Names::read(s, k);
        out = k;
    }
    // An empty filter becomes null, the form that read turns back into an empty filter, so the two
    // agree in both directions.
    static void write(json::Writer& w, const std::optional<kx_model::SessionKind>& v) {
        if (v)
            Names::write(w, *v);
        else
            w.null();
    }
};

// Adjustment and session name their codec here instead of relying on a Definition of their type.
// Session needs its own because it wraps the name codec with null handling.
constexpr json::Member<Scope> scope_members[] = {
    json::field<&Scope::symbol>("symbol"),
    json::field<&Scope::timeframe>("timeframe"),
    json::field_as<&Scope::adjustment, AdjustmentCodec>("adjustment"),
    json::field_as<&Scope::session, SessionFilterCodec>("session").omit_if_absent(),
};

// The two markers are independent: exitMode has only optional(), thesis only omit_if_absent(),
// tags has both and id neither. A new field needs a decision on each. The keys are the external
// form, so renaming one changes what existing JSON has to contain.
constexpr json::Member<TradePlan> plan_members[] = {
    json::field<&TradePlan::id>("id"),
    json::field<&TradePlan::name>("name"),
    json::field<&TradePlan::enabled>("enabled"),
    json::field<&TradePlan::scope>("scope"),
    json::field<&TradePlan::side>("side"),
    json::field<&TradePlan::evaluation_mode>("evaluationMode"),
    json::field<&TradePlan::exit_mode>("exitMode").optional(),
    json::field<&TradePlan::trigger_policy>("triggerPolicy"),
    json::field<&TradePlan::logic>("logic"),
    json::field<&TradePlan::initial_qty>("initialQty").optional(),
    json::field<&TradePlan::entry_estimated_price>("entryEstimatedPrice").omit_if_absent(),
    json::field<&TradePlan::account>("account").omit_if_absent(),
    json::field<&TradePlan::scale_ins>("scaleIns").optional(),
    json::field<&TradePlan::stop_loss>("stopLoss"),
    json::field<&TradePlan::take_profits>("takeProfits").optional(),
    json::field<&TradePlan::thesis>("thesis").omit_if_absent(),
    json::field<&TradePlan::tags>("tags").optional().omit_if_absent(),
    json::field<&TradePlan::sound>("sound").optional(),
};

} // namespace

constexpr json::RecordDesc<Scope> scope_desc{"Scope", scope_members, false, false};
constexpr json::RecordDesc<TradePlan> plan_desc{"TradePlan", plan_members, false, true};

// Uses the codec declared for TradePlan, so a command has the same keys as any other JSON plan.
// The outcome comes back as a Result, which the caller has to check before using the plan.
json::Result<TradePlan> TradePlan::from_command(const json::Value& arg) {
    return json::from_value<TradePlan>(arg);
}

} // namespace kx_rules

namespace kx_model::json {
template <>
struct Definition<kx_rules::Scope> : RecordCodec<kx_rules::Scope, kx_rules::scope_desc> {};
template <>
struct Definition<kx_rules::Side> : kx_rules::TextEnumCodec<kx_rules::Side, kx_rules::side_names> {};
template <>
struct Definition<kx_rules::EvaluationMode>
    : kx_rules::TextEnumCodec<kx_rules::EvaluationMode, kx_rules::evaluation_mode_names> {};
template <>
struct Definition<kx_rules::ExitMode>
    : kx_rules::TextEnumCodec<kx_rules::ExitMode, kx_rules::exit_mode_names> {};
template <>
struct Definition<kx_rules::TradePlan> : RecordCodec<kx_rules::TradePlan, kx_rules::plan_desc> {};
// These instantiations follow the specializations they depend on; a new type needs its Definition
// above this point.
template struct DeclaredCodec<kx_rules::Scope>;
template struct DeclaredCodec<kx_rules::Side>;
template struct DeclaredCodec<kx_rules::EvaluationMode>;
template struct DeclaredCodec<kx_rules::ExitMode>;
template struct DeclaredCodec<kx_rules::TradePlan>;
} // namespace kx_model::json
