#pragma once

// The vocabulary of push channels: the kinds a channel can have, the settings document kept in a
// channel's `configJson`, and the rule every configured push URL must pass.

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "kx_model/json.hpp"

namespace nuvor_desktop::push_channels {

// The kinds, compared as exact, case-sensitive texts. Any other kind is refused when a message
// is sent, not when the channel is saved.
inline constexpr std::string_view kTelegram = "TELEGRAM";
inline constexpr std::string_view kDingTalk = "DINGTALK";
inline constexpr std::string_view kWeCom = "WECOM";
inline constexpr std::string_view kFeishu = "FEISHU";
inline constexpr std::string_view kDiscord = "DISCORD";
inline constexpr std::string_view kBark = "BARK";
inline constexpr std::string_view kWebhook = "WEBHOOK";

// A channel's settings. Every member is optional text: absent or JSON null means not set, and
// members of other names are skipped. Which kind uses which:
//   TELEGRAM  `botToken` and `chatId`, both required (not blank once trimmed);
//   WEBHOOK   `url` and, optionally, `secret`, sent as a bearer credential;
//   the rest  `url`.
// Members a kind does not use are carried but never sent. `botToken`, `secret` and `chatId` are
// the user's credentials and chat: they never appear in a message, error text or event.
struct ChannelConfig {
    std::optional<std::string> url;
    std::optional<std::string> chat_id;
    std::optional<std::string> secret;
    std::optional<std::string> bot_token;

    friend bool operator==(const ChannelConfig&, const ChannelConfig&) = default;
};

// Reads a channel's `configJson`. A document that does not read as a ChannelConfig (empty, not
// an object, a member given twice, text after the closing brace) fails with "Invalid channel
// config: " and the JSON reader's message.
tl::expected<ChannelConfig, std::string> parse_channel_config(std::string_view config_json);

// Checks a push URL and gives the request URL: the text trimmed of white space (not the parser's
// normalised form, so path and query go out exactly as typed). It must parse as an absolute URL
// ("Invalid push URL: " and the parser's description), with the scheme https or http in any
// case ("Push URL must use https:// or http://") and a host ("Push URL missing host"). An
// absent URL is checked as the empty text.
tl::expected<std::string, std::string> validate_push_url(std::string_view text);

} // namespace nuvor_desktop::push_channels

template <>
struct kx_model::json::Codec<nuvor_desktop::push_channels::ChannelConfig>
    : kx_model::json::DeclaredCodec<nuvor_desktop::push_channels::ChannelConfig> {};
extern template struct kx_model::json::DeclaredCodec<nuvor_desktop::push_channels::ChannelConfig>;
