#pragma once

// Desktop notifications over libnotify (org.freedesktop.Notifications on the session bus).
//
// libnotify runs on a GLib main loop of its own, on one thread for the whole process: every call
// into it is made there, and the service's signals (an action, a closed notification) arrive
// there. A caller waits for that loop's answer at most `answer_wait`; a service that stays silent
// longer fails the call with kNoAnswerText while the loop goes on waiting for it. No header of the
// toolkit is included here.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "nuvor_desktop/platform.hpp"

namespace nuvor_desktop::notifications {

inline constexpr std::chrono::milliseconds kNotificationAnswerWait{5000};
inline constexpr std::string_view kNoAnswerText = "通知服务无应答 / The notification service did not answer";
// The action a click on the notification itself is reported as.
inline constexpr std::string_view kTapAction = "tap";

class DesktopNotifier {
public:
    explicit DesktopNotifier(std::string app_name,
                             std::chrono::milliseconds answer_wait = kNotificationAnswerWait);
    // Lets go of the notifications still shown; their actions are no longer reported.
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    // The service has no permission of its own to ask: a service that answers counts as granted,
    // none as not determined. Never "denied".
    tl::expected<NotificationPermission, std::string> permission();
    // Shows the notification: the sound name goes into the hint "sound-name", a silent one sets
    // "suppress-sound". A notification with extra data offers the service's "default" action
    // (a click on it), which is reported as kTapAction with the extra data. Each notification is
    // kept until the service reports it closed, so that its action can still arrive.
    tl::expected<void, std::string> notify(const NotificationRequest& request);
    // Runs on the notification loop's thread for every reported action.
    void set_action_handler(std::function<void(const NotificationAction&)> handler);

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace nuvor_desktop::notifications
