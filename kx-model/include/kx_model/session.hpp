#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kx_model/json.hpp"

namespace kx_model {

// The name of a trading session. The numeric values are the declared order.
enum class SessionKind : std::uint8_t {
    Overnight = 0,  // US overnight session, between post-market and the next pre-market
    Pre = 1,        // pre-market; for CN the opening call auction
    Regular = 2,    // regular session
    LunchBreak = 3, // every closed minute of a CN or US market: midday break, nights, weekends
    Post = 4,       // post-market
    Continuous = 5, // round-the-clock trading, and instants no calendar can place
};

inline constexpr std::pair<SessionKind, std::string_view> session_kind_names[] = {
    {SessionKind::Overnight, "OVERNIGHT"}, {SessionKind::Pre, "PRE"},
    {SessionKind::Regular, "REGULAR"},     {SessionKind::LunchBreak, "LUNCH_BREAK"},
    {SessionKind::Post, "POST"},           {SessionKind::Continuous, "CONTINUOUS"},
};

// The JSON name: "OVERNIGHT", "PRE", "REGULAR", "LUNCH_BREAK", "POST" or "CONTINUOUS".
std::string_view as_str(SessionKind kind) noexcept;
// The variant name, e.g. "LunchBreak".
std::string_view debug_name(SessionKind kind) noexcept;
// The kind whose JSON name is exactly `name` (case-sensitive); none otherwise.
std::optional<SessionKind> session_kind_from_name(std::string_view name) noexcept;

// OVERNIGHT, PRE and POST: the extended-hours kinds.
constexpr bool is_extended_hours(SessionKind kind) noexcept {
    return kind == SessionKind::Overnight || kind == SessionKind::Pre || kind == SessionKind::Post;
}

// One run of extended-hours bars in a bar list, by inclusive bar indices.
struct SessionBand {
    std::uint64_t start_index = 0;
    std::uint64_t end_index = 0;
    SessionKind kind = SessionKind::Pre;

    friend bool operator==(const SessionBand&, const SessionBand&) = default;
};

// One trading session of a market's day, in minutes from local midnight. The session covers
// start_minute up to but not including end_minute; a session lasting until midnight ends at 1440.
struct SessionRule {
    SessionKind kind = SessionKind::Regular;
    std::uint16_t start_minute = 0;
    std::uint16_t end_minute = 0;

    friend bool operator==(const SessionRule&, const SessionRule&) = default;
};

// JSON: a kind is its name (read also from {"NAME":null}); a band is written as
// {"startIndex":…,"endIndex":…,"kind":…} and never read; a rule is
// {"kind":…,"startMinute":…,"endMinute":…}, also read from its positional array of three.
template <>
struct json::Codec<SessionKind> : json::EnumCodec<SessionKind, session_kind_names> {};

template <>
struct json::Codec<SessionBand> {
    static void write(json::Writer& w, const SessionBand& band) {
        w.begin_object();
        w.key("startIndex");
        w.uinteger(band.start_index);
        w.key("endIndex");
        w.uinteger(band.end_index);
        w.key("kind");
        json::write(w, band.kind);
        w.end_object();
    }
};

template <>
struct json::Codec<SessionRule> : json::DeclaredCodec<SessionRule> {};
extern template struct json::DeclaredCodec<SessionRule>;

} // namespace kx_model

template <>
struct fmt::formatter<kx_model::SessionKind> : fmt::formatter<std::string_view> {
    auto format(kx_model::SessionKind k, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(kx_model::as_str(k), ctx);
    }
};
