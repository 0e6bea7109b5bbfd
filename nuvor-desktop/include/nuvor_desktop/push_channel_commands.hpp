#pragma once

// The push channels as the interface manages them: list_notification_channels,
// save_notification_channel and delete_notification_channel reach the store that the plan
// monitor shares (registered as the program's store, and only when storage opened), each with
// its one store call on the runtime's blocking pool; test_notification_channel sends a fixed
// message to the record exactly as sent, enabled or not, and touches no store.

#include "nuvor_desktop/dispatcher.hpp"
#include "nuvor_desktop/push_channels/delivery.hpp"

namespace nuvor_desktop {

// The title and body of the test message.
inline constexpr std::string_view kPushTestTitle = "Nuvor 推送测试 · Push Test";
inline constexpr std::string_view kPushTestBody =
    "你的交易计划推送通道已连接成功 / Your trade plan alert channel is connected.";

// Registers the four commands; the test sends through `delivery`.
void register_push_channel_commands(Dispatcher& dispatcher,
                                    push_channels::PushDelivery delivery = push_channels::PushDelivery());

} // namespace nuvor_desktop
