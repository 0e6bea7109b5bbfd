// Feishu group robot: a text message; a refused one answers 200 with a "code" other than 0.

#include "channel_kinds.hpp"

namespace nuvor_desktop::push_channels::detail {

ComposeResult compose_feishu(const ChannelConfig& config, const OutgoingMessage& message,
                             const ComposeContext&) {
    return url_request(config, ReplyRule::CodeBody, [&](kx_model::json::Writer& w) {
        w.key("content");
        w.begin_object();
        w.key("text");
        w.string(message.text);
        w.end_object();
        w.key("msg_type");
        w.string("text");
    });
}

} // namespace nuvor_desktop::push_channels::detail
