/*
 * Converts the parts of a trade plan between JSON and their structs. Plain records are described
 * by member tables, while the trigger policy and the sound have hand-written codecs because their
 * JSON shape depends on the chosen variant. Readers report bad input through the source's fail
 * calls, and the specialisations at the end bind each type to its codec. Reading settles shape and
 * type; limits such as a positive quantity are left to TradePlan::validate.
 */
#include "kx_rules/plan_members.hpp"

#include <algorithm>
#include <limits>

#include "kx_model/json_define.hpp"
#include "kx_rules/text_enum.hpp"

namespace kx_rules {

namespace json = kx_model::json;

namespace {

// These texts are the JSON form itself, so changing one stops text written earlier from being
// read.
constexpr std::pair<TakeProfitSizeMode, std::string_view> size_mode_names[] = {
    {TakeProfitSizeMode::Percent, "PERCENT"},
    {TakeProfitSizeMode::Shares, "SHARES"},
    {TakeProfitSizeMode::Remaining, "REMAINING"}};
constexpr std::pair<TriggerPolicy::Repeat, std::string_view> repeat_names[] = {
    {TriggerPolicy::Repeat::Once, "ONCE"},
    {TriggerPolicy::Repeat::OncePerBar, "ONCE_PER_BAR"},
    {TriggerPolicy::Repeat::CooldownSeconds, "COOLDOWN_SECONDS"}};
// "custom" is listed although it is never written as a bare string: the reader must recognise it
// to give the right error.
constexpr std::pair<Sound::Kind, std::string_view> sound_names[] = {{Sound::Kind::Silent, "silent"},
                                                                    {Sound::Kind::Default, "default"},
                                                                    {Sound::Kind::Bell, "bell"},
                                                                    {Sound::Kind::Glass, "glass"},
                                                                    {Sound::Kind::Custom, "custom"}};

using SizeModeCodec = TextEnumCodec<TakeProfitSizeMode, size_mode_names>;
using RepeatCodec = TextEnumCodec<TriggerPolicy::Repeat, repeat_names>;

constexpr json::Member<ScaleInLeg> scale_in_members[] = {
    json::field<&ScaleInLeg::id>("id"),
    json::field<&ScaleInLeg::condition>("condition"),
    json::field<&ScaleInLeg::qty>("qty"),
    json::field<&ScaleInLeg::estimated_price>("estimatedPrice").omit_if_absent(),
    json::field<&ScaleInLeg::label>("label").omit_if_absent(),
};
constexpr json::Member<TakeProfitLeg> take_profit_members[] = {
    json::field<&TakeProfitLeg::id>("id"),
    json::field<&TakeProfitLeg::level>("level"),
    json::field<&TakeProfitLeg::size_mode>("sizeMode"),
    json::field<&TakeProfitLeg::size_value>("sizeValue"),
    json::field<&TakeProfitLeg::label>("label").omit_if_absent(),
};
constexpr json::Member<PlanAccount> account_members[] = {
    json::field<&PlanAccount::equity>("equity"),
    json::field<&PlanAccount::currency>("currency"),
    json::field<&PlanAccount::max_risk_pct>("maxRiskPct").omit_if_absent(),
};

// The cooldown from its literal: a JSON integer from 0 to the largest u32.
template <class Src>
std::uint32_t cooldown_from(Src& s, const json::Value& v) {
    // The range is tested before the cast, which would otherwise wrap: 4294967295 is kept,
    // 4294967296 is refused instead of becoming 0.
    if (v.type() == json::Value::Type::UInt) {
        if (v.as_uint() <= std::numeric_limits<std::uint32_t>::max())
            return static_cast<std::uint32_t>(v.as_uint());
        s.fail(json::invalid_value_message(json::unexpected_unsigned(v.as_uint()), "u32"));
    }
    if (v.type() == json::Value::Type::Int)
        s.fail(json::invalid_value_message(json::unexpected_integer(v.as_int()), "u32"));
    // No return follows, so every fail call here must leave the function by itself.
    s.fail(json::invalid_type_message(v.unexpected(), "u32"));
}

// The cooldown is required in one mode and ignored in the others.
// {"repeat":"ONCE","cooldownSec":"x"} reads as Once with a cooldown of 0, because the stray value
// is never converted.
struct TriggerPolicyCodec {
    template <class Src>
    static void read(Src& s, TriggerPolicy& out) {
        std::optional<TriggerPolicy::Repeat> repeat;
        std::optional<json::Value> cooldown;
        // All members first: "repeat" may come anywhere, and the cooldown matters only for it.
        json::for_each_member(s, "struct TriggerPolicy", [&](std::string_view key) {
            if (key == "repeat") {
                // A filled optional marks the key as seen, so a repeat is an error and not a
                // silent overwrite.
                if (repeat)
                    s.fail("duplicate field `repeat`");
                TriggerPolicy::Repeat r{};
                RepeatCodec::read(s, r);
                repeat = r;
            } else if (key == "cooldownSec") {
                if (cooldown)
                    s.fail("duplicate field `cooldownSec`");
                // Kept as a raw value, since its type can be judged only once the repeat mode is
                // known.
                cooldown = s.read_value();
            } else {
                // An unknown key is tolerated, but its value must still be consumed to reach the
                // next key.
                s.skip_value();
            }
        });
        if (!repeat)
            s.fail("missing field `repeat`");
        out = TriggerPolicy{*repeat, 0};
        if (*repeat != TriggerPolicy::Repeat::CooldownSeconds)
            return;
        if (!cooldown)
            s.fail("missing field `cooldownSec`");
        // Zero gets through here and is turned down later by TradePlan::validate.
        out.cooldown_sec = cooldown_from(s, *cooldown);
    }
    static void write(json::Writer& w, const TriggerPolicy& p) {
        w.begin_object();
        w.key("repeat");
        RepeatCodec::write(w, p.repeat);
        // Mirrors the reader, which insists on this key in this mode and has no use for it in the
        // others.
        if (p.repeat == TriggerPolicy::Repeat::CooldownSeconds) {
            w.key("cooldownSec");
            w.uinteger(p.cooldown_sec);
        }
        w.end_object();
    }
};

// A fixed sound is a bare string such as "bell"; a custom one is an object with a single key, such
// as {"custom":"chime"}.
struct SoundCodec {
    using Names = TextEnumCodec<Sound::Kind, sound_names>;
    template <class Src>
    static void read(Src& s, Sound& out) {
        if (s.peek_kind() == json::Kind::String) {
            Sound::Kind k{};
            Names::read(s, k);
            // The name table accepts "custom", but as a bare string it carries no name to play, so
            // it is refused.
            if (k == Sound::Kind::Custom)
                s.fail_here("invalid type: unit variant, expected newtype variant");
            out = Sound::fixed(k);
            return;
        }
        bool seen = false;
        json::for_each_member(s, "enum Sound", [&](std::string_view key) {
            // Any second key fails, even another "custom", because the object stands for exactly
            // one variant.
            if (seen)
                s.fail("invalid type: map, expected enum Sound");
            seen = true;
            if (key != "custom") {
                // Separates two mistakes: {"bell":1} names a known sound in the wrong shape, while
                // an unknown key gets the message built from the list of names.
                const bool fixed =
                    std::find(Names::names.begin(), Names::names.end(), key) != Names::names.end();
                s.fail(fixed ? std::string("invalid type: map, expected a string")
                             : json::detail::unknown_variant_message(key, Names::names));
            }
            // The kind is set first and the text is then read straight into the new value. An
            // empty name is not refused here.
            out = Sound::custom({});
            s.read_string(out.custom_name);
        });
        // An empty object never runs the callback, so it has to be caught afterwards.
        if (!seen)
            s.fail("invalid type: map, expected enum Sound");
    }
    static void write(json::Writer& w, const Sound& v) {
        if (v.kind != Sound::Kind::Custom) {
            Names::write(w, v.kind);
            return;
        }
        w.begin_object();
        w.key("custom");
        w.string(v.custom_name);
        w.end_object();
    }
};

} // namespace

// The descriptors are template arguments of the specialisations below and tie each member table to
// the record name.
constexpr json::RecordDesc<ScaleInLeg> scale_in_desc{"ScaleInLeg", scale_in_members, false, true};
constexpr json::RecordDesc<TakeProfitLeg> take_profit_desc{"TakeProfitLeg", take_profit_members, false, true};
constexpr json::RecordDesc<PlanAccount> account_desc{"PlanAccount", account_members, false, true};

// A value that does not fit comes back as an error in the result. The member table sets no range,
// so the equity still needs TradePlan::validate.
json::Result<PlanAccount> PlanAccount::from_command(const json::Value& arg) {
    return json::from_value<PlanAccount>(arg);
}

std::string PlanAccount::body() const {
    return json::to_text(*this);
}

} // namespace kx_rules

namespace kx_model::json {
template <>
struct Definition<kx_rules::ScaleInLeg> : RecordCodec<kx_rules::ScaleInLeg, kx_rules::scale_in_desc> {};
template <>
struct Definition<kx_rules::TakeProfitLeg>
    : RecordCodec<kx_rules::TakeProfitLeg, kx_rules::take_profit_desc> {};
template <>
struct Definition<kx_rules::PlanAccount> : RecordCodec<kx_rules::PlanAccount, kx_rules::account_desc> {};
template <>
struct Definition<kx_rules::TakeProfitSizeMode> : kx_rules::SizeModeCodec {};
template <>
struct Definition<kx_rules::TriggerPolicy> : kx_rules::TriggerPolicyCodec {};
template <>
struct Definition<kx_rules::Sound> : kx_rules::SoundCodec {};
// Explicit instantiation emits the codec code in this translation unit, so users can link to it
// without seeing the tables above. A new type needs both a specialisation and a line here.
template struct DeclaredCodec<kx_rules::ScaleInLeg>;
template struct DeclaredCodec<kx_rules::TakeProfitSizeMode>;
template struct DeclaredCodec<kx_rules::TakeProfitLeg>;
template struct DeclaredCodec<kx_rules::TriggerPolicy>;
template struct DeclaredCodec<kx_rules::Sound>;
template struct DeclaredCodec<kx_rules::PlanAccount>;
} // namespace kx_model::json
