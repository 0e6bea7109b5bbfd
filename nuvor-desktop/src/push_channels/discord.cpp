// Discord webhook: the message as the post's content.

#include "channel_kinds.hpp"

namespace nuvor_desktop::push_channels::detail {

ComposeResult compose_discord(const ChannelConfig& config, const OutgoingMessage& message,
                              const ComposeContext&) {
    return url_request(config, ReplyRule::Status, [&](kx_model::json::Writer& w) {
        w.key("content");
        w.string(message.text);
    });
}

} // namespace nuvor_desktop::push_channels::detail
