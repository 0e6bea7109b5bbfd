#pragma once

// Push delivery: one message to one channel, and the task that pushes a stored trade-plan signal
// to every enabled channel in turn.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "kx_datahub/rt/executor.hpp"
#include "kx_storage/channel_store.hpp"
#include "kx_storage/plan_store.hpp"

namespace nuvor_desktop::push_channels {

// Success, or the text that says why the message did not go out.
using DeliveryResult = tl::expected<void, std::string>;

inline constexpr std::string_view kTelegramApiBase = "https://api.telegram.org";
inline constexpr std::chrono::milliseconds kPushTimeout{8000};
inline constexpr std::string_view kPushUserAgent = "Nuvor-Alerts/0.1";

class PushDelivery {
public:
    // `telegram_api_base` is the scheme and host the Telegram requests go to (no trailing "/");
    // `timeout` bounds each request from connecting until its reply has arrived.
    explicit PushDelivery(std::string telegram_api_base = std::string(kTelegramApiBase),
                          std::chrono::milliseconds timeout = kPushTimeout);

    // Sends one message to `channel`: a POST of a JSON object (members in byte order of their
    // names at every level), with a client of its own that follows no redirects and goes through
    // the network proxy in force when it is built. Most kinds send "[Nuvor] {title}\n{body}";
    // BARK and WEBHOOK send title and body apart, WEBHOOK with `signal` (null when there is none).
    // A channel whose stored settings could not be unsealed fails with "channel configuration
    // cannot be unsealed". Fails, without a request where the settings already tell, with the channel's
    // settings fault, the transport failure (never with the URL), "HTTP {status}" for a status outside 200 to
    // 299, and for DINGTALK, WECOM and FEISHU with the error code and message their reply body carries.
    // Completes when the reply has arrived or the request failed.
    kx_datahub::rt::Task<DeliveryResult> deliver_channel(const kx_storage::NotificationChannelRecord& channel,
                                                         std::string_view title, std::string_view body,
                                                         const kx_storage::HistoryItem* signal) const;

    // Lists the channels once on the blocking pool and delivers to each enabled one in list
    // order, one after another. A failed channel writes one diagnostic line, "[Nuvor] push
    // channel {name} ({kind}) failed: {error}", and the next one follows; a failed listing ends
    // the run without a trace. Nothing is retried or recorded.
    kx_datahub::rt::Task<void> dispatch(std::shared_ptr<kx_storage::ChannelStore> store, std::string title,
                                        std::string body, kx_storage::HistoryItem item) const;

    // Starts `dispatch` as a detached task on `ex` and returns at once; the task keeps its own
    // copy of this delivery and of the texts and the item.
    void dispatch_all_enabled(const kx_datahub::rt::Executor& ex,
                              std::shared_ptr<kx_storage::ChannelStore> store, std::string title,
                              std::string body, kx_storage::HistoryItem item) const;

private:
    std::string telegram_api_base_;
    std::chrono::milliseconds timeout_;
};

} // namespace nuvor_desktop::push_channels
