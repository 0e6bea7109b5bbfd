// Bark: title and body apart, in the group "Nuvor".

#include "channel_kinds.hpp"
#include "kx_model/json.hpp"

namespace nuvor_desktop::push_channels::detail {

ComposeResult compose_bark(const ChannelConfig& config, const OutgoingMessage& message,
                           const ComposeContext&) {
    auto url = checked_url(config);
    if (!url) {
        return tl::unexpected(std::move(url.error()));
    }
    kx_model::json::Writer w;
    w.begin_object();
    w.key("body");
    w.string(message.body);
    w.key("group");
    w.string("Nuvor");
    w.key("title");
    w.string(message.title);
    w.end_object();
    return PushRequest{std::move(*url), w.take(), std::nullopt, ReplyRule::Status};
}

} // namespace nuvor_desktop::push_channels::detail
