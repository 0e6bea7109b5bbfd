/*
 * Turns the stored JSON of a push channel into a ChannelConfig and checks the address a push is
 * sent to. The member table drives the JSON codec that parse_channel_config uses;
 * validate_push_url works apart from it, so parsing a config does not check its URL.
 */
#include "nuvor_desktop/push_channels/channel_config.hpp"

#include "kx_adapters/url.hpp"
#include "kx_model/json_define.hpp"
#include "kx_model/text.hpp"

namespace kx_model::json {

using nuvor_desktop::push_channels::ChannelConfig;

namespace {
// Ties each field to its key in the stored JSON; a changed key would no longer match configs
// already saved.
constexpr Member<ChannelConfig> channel_config_members[] = {
    field<&ChannelConfig::url>("url"),
    field<&ChannelConfig::chat_id>("chatId"),
    field<&ChannelConfig::secret>("secret"),
    field<&ChannelConfig::bot_token>("botToken"),
};
} // namespace

constexpr RecordDesc<ChannelConfig> channel_config_desc{"ChannelConfig", channel_config_members};

template <>
struct Definition<ChannelConfig> : RecordCodec<ChannelConfig, channel_config_desc> {};
// Instantiates the codec here, where its definition is visible.
template struct DeclaredCodec<ChannelConfig>;

} // namespace kx_model::json

namespace nuvor_desktop::push_channels {

tl::expected<ChannelConfig, std::string> parse_channel_config(std::string_view config_json) {
    auto parsed = kx_model::json::from_text<ChannelConfig>(config_json);
    if (!parsed) {
        return tl::unexpected("Invalid channel config: " + parsed.error().to_string());
    }
    return std::move(*parsed);
}

// Returns the text as given, without the surrounding space, rather than one put together from the
// parsed parts.
tl::expected<std::string, std::string> validate_push_url(std::string_view text) {
    const std::string_view trimmed = kx_model::trim_unicode_space(text);
    const std::string wrong_scheme = "Push URL must use https:// or http://";
    auto parsed = kx_adapters::url::parse(trimmed);
    if (!parsed) {
        // The parser turns away the file scheme as a whole, which is no push scheme either.
        if (parsed.error() == "unsupported scheme") {
            return tl::unexpected(wrong_scheme);
        }
        return tl::unexpected("Invalid push URL: " + parsed.error());
    }
    if (parsed->scheme != "https" && parsed->scheme != "http") {
        return tl::unexpected(wrong_scheme);
    }
    // The host may be absent or present but empty; both are refused.
    if (!parsed->host || parsed->host->empty()) {
        return tl::unexpected(std::string("Push URL missing host"));
    }
    return std::string(trimmed);
}

} // namespace nuvor_desktop::push_channels
