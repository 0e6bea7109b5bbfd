/*
 * Resolves a channel's kind text to the function that composes its request, and writes JSON with
 * object members in a fixed order. Delivery calls the function found here with the parsed settings
 * and the message. The webhook kind uses the sorted writer for the stored signal. Neither function
 * keeps state between calls.
 */
#include "channel_kinds.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "kx_model/json.hpp"

namespace nuvor_desktop::push_channels::detail {

namespace json = kx_model::json;

namespace {
// A kind missing here is refused by deliver_channel as unsupported, even if its compose function
// exists.
constexpr std::array<std::pair<std::string_view, ComposeFn>, 7> kKinds{{
    {kTelegram, &compose_telegram},
    {kDingTalk, &compose_robot_text},
    {kWeCom, &compose_robot_text},
    {kFeishu, &compose_feishu},
    {kDiscord, &compose_discord},
    {kBark, &compose_bark},
    {kWebhook, &compose_webhook},
}};
} // namespace

std::optional<ComposeFn> find_channel_kind(std::string_view kind) {
    for (const auto& [name, compose] : kKinds) {
        if (name == kind) {
            return compose;
        }
    }
    return std::nullopt;
}

// Recurses through arrays, which keep their element order, and objects. Byte order puts "Z" (0x5A)
// before "a" (0x61).
void write_sorted(json::Writer& w, const json::Value& value) {
    if (value.is_array()) {
        w.begin_array();
        for (const auto& element : value.as_array()) {
            write_sorted(w, element);
        }
        w.end_array();
        return;
    }
    if (!value.is_object()) {
        w.value(value);
        return;
    }
    // Pointers spare copying whole subtrees; they stay valid because `value` is not changed here.
    std::vector<const json::ObjectMember*> members;
    members.reserve(value.as_object().size());
    for (const auto& member : value.as_object()) {
        members.push_back(&member);
    }
    // std::string compares its characters as unsigned bytes.
    std::stable_sort(
        members.begin(), members.end(),
        [](const json::ObjectMember* a, const json::ObjectMember* b) { return a->first < b->first; });
    w.begin_object();
    for (const auto* member : members) {
        w.key(member->first);
        write_sorted(w, member->second);
    }
    w.end_object();
}

} // namespace nuvor_desktop::push_channels::detail
