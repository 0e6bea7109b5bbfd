// DingTalk and WeCom group robots: the same text message, and a refused one still answers 200,
// with an "errcode" other than 0.

#include "channel_kinds.hpp"

namespace nuvor_desktop::push_channels::detail {

ComposeResult compose_robot_text(const ChannelConfig& config, const OutgoingMessage& message,
                                 const ComposeContext&) {
    return url_request(config, ReplyRule::ErrcodeBody, [&](kx_model::json::Writer& w) {
        w.key("msgtype");
        w.string("text");
        w.key("text");
        w.begin_object();
        w.key("content");
        w.string(message.text);
        w.end_object();
    });
}

} // namespace nuvor_desktop::push_channels::detail
