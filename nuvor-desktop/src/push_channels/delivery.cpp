/*
 * Sends a message through notification channels as HTTP POST requests. A dispatch gathers the
 * store handle, the texts and the item into one shared job, whose task lists the channels and
 * awaits the delivery to each enabled one in turn. A delivery parses the channel's settings,
 * builds a client, has the kind's function compose the request, sends it and judges the reply. A
 * step that fails ends that delivery with an error text, which the dispatch task writes as a
 * diagnostic line.
 */
#include "nuvor_desktop/push_channels/delivery.hpp"

#include <utility>

#include <fmt/format.h>

#include "channel_kinds.hpp"
#include "kx_adapters/http.hpp"
#include "kx_adapters/proxy.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/diagnostics.hpp"
#include "reply_check.hpp"

namespace nuvor_desktop::push_channels {

namespace http = kx_adapters::http;
namespace rt = kx_datahub::rt;
using kx_storage::ChannelStore;
using kx_storage::HistoryItem;
using kx_storage::NotificationChannelRecord;

namespace {

// The same client reading at most `limit` bytes of a reply body.
std::shared_ptr<const http::Client> with_body_limit(const std::shared_ptr<const http::Client>& client,
                                                    std::size_t limit) {
    // The shared client is const, so the limit goes into a copy of its configuration and a second
    // client is built from that, with the first one's proxy error carried over.
    http::ClientConfig config = client->config();
    config.max_body_bytes = limit;
    return std::make_shared<const http::Client>(std::move(config), client->proxy_error());
}

// A user's text for a diagnostic line: control characters as blanks, so that it stays one line.
std::string line_safe(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Without the cast, a platform with signed char would see the bytes of non-ASCII UTF-8 as
        // negative, thus below 0x20, and blank them.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            c = ' ';
        }
    }
    return out;
}

// What one dispatch task owns: a copy of the delivery, the store handle, the texts and the item.
struct DispatchJob {
    PushDelivery delivery;
    std::shared_ptr<ChannelStore> store;
    std::string title;
    std::string body;
    HistoryItem item;
};

rt::Task<void> run_dispatch(std::shared_ptr<const DispatchJob> job) {
    const auto store = job->store;
    // The listing runs on the blocking pool so that the store call does not hold up an executor
    // thread; the lambda's own handle keeps the store alive meanwhile.
    auto listing = rt::spawn_blocking([store] { return store->list_notification_channels(); });
    auto listed = co_await std::move(listing);
    // Both the outer result of the spawned call and the inner one of the store must hold a value
    // before the list is read.
    if (!listed || !*listed) {
        co_return;
    }
    for (const NotificationChannelRecord& channel : **listed) {
        if (!channel.enabled) {
            continue;
        }
        // Awaited one by one, so a slow channel delays those after it, while a failed one is only
        // logged and the loop goes on.
        const DeliveryResult sent =
            co_await job->delivery.deliver_channel(channel, job->title, job->body, &job->item);
        if (!sent) {
            diag(fmt::format("push channel {} ({}) failed: {}", line_safe(channel.name),
                             line_safe(channel.kind), sent.error()));
        }
    }
}

} // namespace

PushDelivery::PushDelivery(std::string telegram_api_base, std::chrono::milliseconds timeout)
    : telegram_api_base_(std::move(telegram_api_base)), timeout_(timeout) {}

// The task borrows `channel`, the two texts, `signal` and this object across its suspensions, so
// the caller must keep them all alive until it finishes.
rt::Task<DeliveryResult> PushDelivery::deliver_channel(const NotificationChannelRecord& channel,
                                                       std::string_view title, std::string_view body,
                                                       const HistoryItem* signal) const {
    // The store could not open this channel's sealed settings: there is nothing to send with.
    if (channel.unsealable) {
        co_return tl::unexpected(std::string("channel configuration cannot be unsealed"));
    }
    auto config = parse_channel_config(channel.config_json);
    if (!config) {
        co_return tl::unexpected(std::move(config.error()));
    }
    auto client = kx_adapters::proxy::build_http_client_with_ua(timeout_, std::string(kPushUserAgent));
    if (!client) {
        co_return tl::unexpected(std::move(client.error()));
    }
    detail::OutgoingMessage message{title, body, fmt::format("[Nuvor] {}\n{}", title, body), signal};
    const auto compose = detail::find_channel_kind(channel.kind);
    if (!compose) {
        co_return tl::unexpected("Unsupported notification channel kind: " + channel.kind);
    }
    auto composed = (*compose)(*config, message, detail::ComposeContext{telegram_api_base_});
    if (!composed) {
        co_return tl::unexpected(std::move(composed.error()));
    }
    const detail::ReplyRule rule = composed->reply;
    http::Request request;
    // Under ReplyRule::Status the body is not examined, so only the other rules need the client
    // with the body limit.
    request.client =
        rule == detail::ReplyRule::Status ? *client : with_body_limit(*client, detail::kReplyBodyLimit);
    request.method = "POST";
    request.url = std::move(composed->url);
    request.header("Content-Type", "application/json");
    if (composed->bearer) {
        request.header("Authorization", "Bearer " + *composed->bearer, true);
    }
    request.body = std::move(composed->body);
    // Copied because the request is moved into the send, and the refusal check still needs the URL
    // to strip it from the service's message.
    const std::string url = request.url;
    http::Result reply = co_await http::async_send(std::move(request), rt::use_task);
    if (!reply) {
        co_return tl::unexpected(std::move(reply.error().message));
    }
    // Checked before the status: a refusal sent with status 200 must still fail, and one sent with
    // status 400 gives the service's own message instead of a bare "HTTP 400".
    if (auto refusal = detail::service_refusal(rule, reply->body, url)) {
        co_return tl::unexpected(std::move(*refusal));
    }
    if (reply->status < 200 || reply->status > 299) {
        co_return tl::unexpected(fmt::format("HTTP {}", reply->status));
    }
    co_return DeliveryResult{};
}

// The task owns one job with everything it needs, so that nothing of the caller's must outlive it.
rt::Task<void> PushDelivery::dispatch(std::shared_ptr<ChannelStore> store, std::string title,
                                      std::string body, HistoryItem item) const {
    // This function is not a coroutine, so the arguments are in the job before the returned task
    // first runs. The coroutine holds the job by shared pointer, which keeps the borrowed texts
    // and item valid at each await.
    const auto job = std::make_shared<const DispatchJob>(
        DispatchJob{*this, std::move(store), std::move(title), std::move(body), std::move(item)});
    return run_dispatch(job);
}

// Returns without waiting for the sends; their failures show up only as diagnostic lines.
void PushDelivery::dispatch_all_enabled(const rt::Executor& ex, std::shared_ptr<ChannelStore> store,
                                        std::string title, std::string body, HistoryItem item) const {
    rt::spawn_detached(ex, dispatch(std::move(store), std::move(title), std::move(body), std::move(item)));
}

} // namespace nuvor_desktop::push_channels
