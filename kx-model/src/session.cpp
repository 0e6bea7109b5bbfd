#include "kx_model/session.hpp"

#include "kx_model/json_define.hpp"

#include <array>
#include <cstddef>

#include "session_enum_names.hpp"

namespace kx_model {

constexpr json::Member<SessionRule> session_rule_members[] = {
    json::field<&SessionRule::kind>("kind"),
    json::field<&SessionRule::start_minute>("startMinute"),
    json::field<&SessionRule::end_minute>("endMinute"),
};

constexpr json::RecordDesc<SessionRule> session_rule_desc{"SessionRule", session_rule_members};

template <>
struct json::Definition<SessionRule> : json::RecordCodec<SessionRule, session_rule_desc> {};
template struct json::DeclaredCodec<SessionRule>;

namespace {

constexpr std::array<std::string_view, 6> kDebugNames{"Overnight",  "Pre",  "Regular",
                                                      "LunchBreak", "Post", "Continuous"};

} // namespace

std::string_view as_str(SessionKind kind) noexcept {
    return detail::name_in(session_kind_names, kind);
}

std::string_view debug_name(SessionKind kind) noexcept {
    return kDebugNames[static_cast<std::size_t>(kind)];
}

std::optional<SessionKind> session_kind_from_name(std::string_view name) noexcept {
    return detail::value_named(session_kind_names, name);
}

} // namespace kx_model
