#pragma once

// The commands around plan notifications.
//
// take_plan_focus gives the window "main" the signal of the last clicked plan notification (its
// history item, taken out of the PendingPlanFocus state) or null; any other window gets null and
// the signal stays pending. test_plan_notification shows the notification "Nuvor" / "测试通知 ·
// Test notification" without sound and without a signal, on the blocking pool: null once shown,
// else the rejection with the failure's text. Nothing is stored.

#include <string_view>

#include "nuvor_desktop/dispatcher.hpp"

namespace nuvor_desktop {

inline constexpr std::string_view kTestNotificationTitle = "Nuvor";
inline constexpr std::string_view kTestNotificationBody = "测试通知 · Test notification";

void register_plan_notification_commands(Dispatcher& dispatcher);

} // namespace nuvor_desktop
