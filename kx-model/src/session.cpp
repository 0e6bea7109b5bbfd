#include "kx_model/session.hpp"

#include <array>
#include <cstddef>

namespace kx_model {
namespace {

constexpr std::array<std::string_view, 6> kNames{"OVERNIGHT",   "PRE",  "REGULAR",
                                                 "LUNCH_BREAK", "POST", "CONTINUOUS"};
constexpr std::array<std::string_view, 6> kDebugNames{"Overnight",  "Pre",  "Regular",
                                                      "LunchBreak", "Post", "Continuous"};

} // namespace

std::string_view as_str(SessionKind kind) noexcept {
    return kNames[static_cast<std::size_t>(kind)];
}

std::string_view debug_name(SessionKind kind) noexcept {
    return kDebugNames[static_cast<std::size_t>(kind)];
}

std::optional<SessionKind> session_kind_from_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == name) {
            return static_cast<SessionKind>(i);
        }
    }
    return std::nullopt;
}

} // namespace kx_model
