// Discord webhook: the message as the post's content.

#include "channel_kinds.hpp"
#include "kx_model/json.hpp"

namespace nuvor_desktop::push_channels::detail {

ComposeResult compose_discord(const ChannelConfig& config, const OutgoingMessage& message,
                              const ComposeContext&) {
    auto url = checked_url(config);
    if (!url) {
        return tl::unexpected(std::move(url.error()));
    }
    kx_model::json::Writer w;
    w.begin_object();
    w.key("content");
    w.string(message.text);
    w.end_object();
    return PushRequest{std::move(*url), w.take(), std::nullopt, ReplyRule::Status};
}

} // namespace nuvor_desktop::push_channels::detail
