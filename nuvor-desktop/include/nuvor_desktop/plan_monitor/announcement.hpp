#pragma once

// What the plan layer says about a stored signal: the desktop notification's title, body and
// sound, its submission with the signal as extra data, and the way back from a click on it (the
// window "main" is brought forward and told "plan-focus"; it then takes the signal with
// take_plan_focus).

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "kx_rules/signal.hpp"
#include "kx_storage/plan_store.hpp"
#include "nuvor_desktop/platform.hpp"

namespace nuvor_desktop::plan_commands {

inline constexpr std::string_view kPlanSignalEvent = "plan-signal";
inline constexpr std::string_view kPlanHistoryRecoveredEvent = "plan-history-recovered";
inline constexpr std::string_view kPlanFocusEvent = "plan-focus";
inline constexpr std::string_view kSignalExtraKey = "tradePlanSignal";
inline constexpr std::string_view kTapActionId = "tap";
inline constexpr std::string_view kFocusWindow = "main";
inline constexpr std::string_view kNotAuthorisedText =
    "系统未授权通知 / System did not authorize notifications";
inline constexpr std::string_view kPermissionDeniedText =
    "系统通知权限被拒绝 / Notification permission denied";

// "{kind label} · {plan name}", e.g. "做多首仓 · Long entry · Breakout".
std::string signal_title(const kx_rules::Signal& signal);
// "{code} · {exchange} · {timeframe} @ {price}{quantity part}": the threshold where the signal
// fills at one (with the sampled price beside it for a touch exit), the position change where the
// signal carries it. Numbers are written in their shortest form without an exponent; the realized
// profit with its sign and two decimals.
std::string signal_body(const kx_rules::Signal& signal);
// The notification's sound name: none for silent, "default", "Ping" for bell, "Glass", or the
// custom name unchanged.
std::optional<std::string> signal_sound(const kx_rules::Sound& sound);

// Asks for permission and shows the notification, waiting for the desktop; with an item, its JSON
// goes along as the extra data "tradePlanSignal". Success, or the failure's text: the request's
// own, kPermissionDeniedText or kNotAuthorisedText.
tl::expected<void, std::string> submit_notification(Platform& app, const std::string& title,
                                                    const std::string& body,
                                                    const std::optional<std::string>& sound,
                                                    const kx_storage::HistoryItem* item);

// The signal of the last clicked notification, until the window "main" takes it.
class PendingPlanFocus {
public:
    // Replaces whatever was pending.
    void put(kx_storage::HistoryItem item);
    // Takes the pending item out, leaving none.
    std::optional<kx_storage::HistoryItem> take();

private:
    std::mutex mu_;
    std::optional<kx_storage::HistoryItem> item_;
};

// The handler of notification actions: a "tap" on a notification that carries a readable signal,
// while the window "main" exists, makes the signal pending, brings "main" forward (show,
// unminimize, focus) and sends it alone "plan-focus". Anything else is ignored.
void focus_notification(Platform& app, PendingPlanFocus& pending, const NotificationAction& action);

// The pending signal for the window "main" (taken out), none for any other window (the signal
// stays pending).
std::optional<kx_storage::HistoryItem> take_plan_focus(std::string_view window, PendingPlanFocus& pending);

} // namespace nuvor_desktop::plan_commands
