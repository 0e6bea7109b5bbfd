// Generic JSON webhook: title, body and the whole stored signal, with the secret, when there is
// one, as a bearer credential.

#include "channel_kinds.hpp"
#include "kx_model/text.hpp"

namespace nuvor_desktop::push_channels::detail {

ComposeResult compose_webhook(const ChannelConfig& config, const OutgoingMessage& message,
                              const ComposeContext&) {
    auto request = url_request(config, ReplyRule::Status, [&](kx_model::json::Writer& w) {
        w.key("body");
        w.string(message.body);
        w.key("signal");
        if (message.signal) {
            write_sorted(w, kx_model::json::to_value(*message.signal));
        } else {
            w.null();
        }
        w.key("source");
        w.string("Nuvor");
        w.key("title");
        w.string(message.title);
    });
    if (request && config.secret) {
        const std::string_view secret = kx_model::trim_unicode_space(*config.secret);
        if (!secret.empty()) {
            request->bearer = std::string(secret);
        }
    }
    return request;
}

} // namespace nuvor_desktop::push_channels::detail
