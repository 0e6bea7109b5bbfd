// Feishu group robot: a text message; a refused one answers 200 with a "code" other than 0.

#include "channel_kinds.hpp"
#include "kx_model/json.hpp"

namespace nuvor_desktop::push_channels::detail {

ComposeResult compose_feishu(const ChannelConfig& config, const OutgoingMessage& message,
                             const ComposeContext&) {
    auto url = checked_url(config);
    if (!url) {
        return tl::unexpected(std::move(url.error()));
    }
    kx_model::json::Writer w;
    w.begin_object();
    w.key("content");
    w.begin_object();
    w.key("text");
    w.string(message.text);
    w.end_object();
    w.key("msg_type");
    w.string("text");
    w.end_object();
    return PushRequest{std::move(*url), w.take(), std::nullopt, ReplyRule::CodeBody};
}

} // namespace nuvor_desktop::push_channels::detail
