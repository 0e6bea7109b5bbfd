#pragma once

// The request of each channel kind: one source file per kind (DingTalk and WeCom share theirs) composes the
// URL, the JSON body and what the reply must show, and the sending is shared (delivery.cpp).

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "kx_model/json.hpp"
#include "kx_storage/plan_store.hpp"
#include "nuvor_desktop/push_channels/channel_config.hpp"

namespace nuvor_desktop::push_channels::detail {

struct OutgoingMessage {
    std::string_view title;
    std::string_view body;
    // "[Nuvor] {title}\n{body}"
    std::string text;
    const kx_storage::HistoryItem* signal = nullptr;
};

// What a reply must show to count as delivered.
enum class ReplyRule {
    Status,      // a status from 200 to 299
    ErrcodeBody, // also no "errcode" other than 0 in the body (the message in "errmsg")
    CodeBody,    // also no "code" other than 0 in the body (the message in "msg")
};

struct PushRequest {
    std::string url;
    std::string body;
    // Sent as "Authorization: Bearer {}".
    std::optional<std::string> bearer;
    ReplyRule reply = ReplyRule::Status;
};

using ComposeResult = tl::expected<PushRequest, std::string>;

struct ComposeContext {
    std::string_view telegram_api_base;
};

using ComposeFn = ComposeResult (*)(const ChannelConfig&, const OutgoingMessage&, const ComposeContext&);

// The kind of that exact text, none for a kind that is not sent to.
std::optional<ComposeFn> find_channel_kind(std::string_view kind);

ComposeResult compose_telegram(const ChannelConfig& config, const OutgoingMessage& message,
                               const ComposeContext& context);
// DINGTALK and WECOM.
ComposeResult compose_robot_text(const ChannelConfig& config, const OutgoingMessage& message,
                                 const ComposeContext& context);
ComposeResult compose_feishu(const ChannelConfig& config, const OutgoingMessage& message,
                             const ComposeContext& context);
ComposeResult compose_discord(const ChannelConfig& config, const OutgoingMessage& message,
                              const ComposeContext& context);
ComposeResult compose_bark(const ChannelConfig& config, const OutgoingMessage& message,
                           const ComposeContext& context);
ComposeResult compose_webhook(const ChannelConfig& config, const OutgoingMessage& message,
                              const ComposeContext& context);

// Shared by the kinds.

// The request to the configured `url`, once it has passed validate_push_url (an absent one is
// checked as the empty text), with the JSON object whose members `write_members` writes.
template <class WriteMembers>
ComposeResult url_request(const ChannelConfig& config, ReplyRule reply, WriteMembers&& write_members) {
    auto url = validate_push_url(config.url ? std::string_view(*config.url) : std::string_view());
    if (!url) {
        return tl::unexpected(std::move(url.error()));
    }
    kx_model::json::Writer w;
    w.begin_object();
    write_members(w);
    w.end_object();
    return PushRequest{std::move(*url), w.take(), std::nullopt, reply};
}
// Writes `value` with the members of every object in ascending byte order of their names.
void write_sorted(kx_model::json::Writer& w, const kx_model::json::Value& value);

} // namespace nuvor_desktop::push_channels::detail
