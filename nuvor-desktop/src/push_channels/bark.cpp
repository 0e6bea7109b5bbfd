// Bark: title and body apart, in the group "Nuvor".

#include "channel_kinds.hpp"

namespace nuvor_desktop::push_channels::detail {

ComposeResult compose_bark(const ChannelConfig& config, const OutgoingMessage& message,
                           const ComposeContext&) {
    return url_request(config, ReplyRule::Status, [&](kx_model::json::Writer& w) {
        w.key("body");
        w.string(message.body);
        w.key("group");
        w.string("Nuvor");
        w.key("title");
        w.string(message.title);
    });
}

} // namespace nuvor_desktop::push_channels::detail
