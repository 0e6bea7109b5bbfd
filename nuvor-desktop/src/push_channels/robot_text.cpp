// DingTalk and WeCom group robots: the same text message, and a refused one still answers 200,
// with an "errcode" other than 0.

#include "channel_kinds.hpp"
#include "kx_model/json.hpp"

namespace nuvor_desktop::push_channels::detail {

ComposeResult compose_robot_text(const ChannelConfig& config, const OutgoingMessage& message,
                                 const ComposeContext&) {
    auto url = checked_url(config);
    if (!url) {
        return tl::unexpected(std::move(url.error()));
    }
    kx_model::json::Writer w;
    w.begin_object();
    w.key("msgtype");
    w.string("text");
    w.key("text");
    w.begin_object();
    w.key("content");
    w.string(message.text);
    w.end_object();
    w.end_object();
    return PushRequest{std::move(*url), w.take(), std::nullopt, ReplyRule::ErrcodeBody};
}

} // namespace nuvor_desktop::push_channels::detail
