// Telegram: the Bot API's sendMessage, with the bot token in the path.

#include "channel_kinds.hpp"
#include "kx_model/json.hpp"
#include "kx_model/text.hpp"

namespace nuvor_desktop::push_channels::detail {

// Unlike the kinds built on url_request, the address comes from the context's API base, so no
// configured URL is needed. The token is checked before the chat, so with both missing only the
// token is reported.
ComposeResult compose_telegram(const ChannelConfig& config, const OutgoingMessage& message,
                               const ComposeContext& context) {
    const std::string_view token =
        config.bot_token ? kx_model::trim_unicode_space(*config.bot_token) : std::string_view();
    // Absent and blank tokens end up the same here, after trimming.
    if (token.empty()) {
        return tl::unexpected(std::string("Telegram botToken is required"));
    }
    const std::string_view chat =
        config.chat_id ? kx_model::trim_unicode_space(*config.chat_id) : std::string_view();
    if (chat.empty()) {
        return tl::unexpected(std::string("Telegram chatId is required"));
    }
    kx_model::json::Writer w;
    w.begin_object();
    w.key("chat_id");
    w.string(chat);
    w.key("text");
    w.string(message.text);
    w.end_object();
    PushRequest request;
    // With base B and token T this gives "B/botT/sendMessage".
    request.url = std::string(context.telegram_api_base) + "/bot" + std::string(token) + "/sendMessage";
    request.body = w.take();
    // `reply` keeps its default, so the status alone decides.
    return request;
}

} // namespace nuvor_desktop::push_channels::detail
