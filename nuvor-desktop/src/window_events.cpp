/*
 * Ties window and tray events to the application: the tray can bring the main window back or quit,
 * and closing the main window hides it while plans are active. Once a window is destroyed its
 * state is cleaned up, and the end of the main window closes the others.
 */
#include "nuvor_desktop/window_events.hpp"

#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/app_state.hpp"

namespace nuvor_desktop {

TraySpec tray_spec() {
    return TraySpec{std::string(kTrayId),
                    std::string(kTrayTooltip),
                    {{std::string(kTrayShow), "\u663e\u793a Nuvor / Show Nuvor"},
                     {std::string(kTrayQuit), "\u9000\u51fa Nuvor / Quit"}}};
}

// Each result is ignored, so a step that fails does not keep the next from being tried.
void show_main_window(Platform& platform) {
    const std::string main(kMainWindow);
    (void)platform.show_window(main);
    (void)platform.unminimize_window(main);
    (void)platform.focus_window(main);
}

void install_system_tray(Platform& platform) {
    (void)platform.install_tray(
        tray_spec(),
        [&platform](const std::string& item) {
            if (item == kTrayShow)
                show_main_window(platform);
            else if (item == kTrayQuit)
                platform.exit(0);
        },
        [&platform] { show_main_window(platform); });
}

void notify_hidden_to_tray_once(Platform& platform, const kx_datahub::rt::Executor& executor) {
    // The platform is a parameter, not a capture: parameters are copied into the coroutine's
    // frame, while captures would die with this temporary lambda.
    kx_datahub::rt::spawn_detached(executor, [](Platform* p) -> kx_datahub::rt::Task<void> {
        // Asking the desktop blocks until it answers.
        auto done = co_await kx_datahub::rt::spawn_blocking([p] {
            const auto permission = p->notification_permission();
            if (permission && *permission == NotificationPermission::Granted)
                (void)p->notify(
                    {std::string(kHiddenNoticeTitle), std::string(kHiddenNoticeBody), "default", {}});
        });
        (void)done;
    }(&platform));
}

// Returns true when the window was put away instead of closed, and false when the close may go
// ahead, as with zero active plans.
bool WindowEvents::close_requested(Platform& platform, const std::string& label) {
    if (label != kMainWindow)
        return false;
    const auto plans = platform.states().try_get<ActivePlanCount>();
    if (!plans || plans->active_plan_count() == 0)
        return false;
    // Minimizing is the fallback for a platform that cannot hide the window.
    if (!platform.hide_window(label))
        (void)platform.minimize_window(label);
    // The notice is used up by the first hide, whether or not it can be shown.
    if (!hidden_to_tray_->exchange(true))
        notify_hidden_to_tray_once(platform, executor_);
    return true;
}

void WindowEvents::destroyed(Platform& platform, const std::string& label) {
    // Runs for whichever window was destroyed, before the main window is singled out.
    if (const auto state = platform.states().try_get<AppState>())
        state->cleanup_window(label);
    if (label != kMainWindow)
        return;
    for (const std::string& other : platform.window_labels()) {
        if (other != kMainWindow)
            (void)platform.close_window(other);
    }
}

} // namespace nuvor_desktop
