/*
 * Two commands around plan notifications. One takes the plan focus waiting for the calling window
 * and replies at once; the other submits a fixed test notification on the blocking pool and
 * reports whether that worked.
 */
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/command_args.hpp"
#include "nuvor_desktop/plan_monitor/announcement.hpp"
#include "nuvor_desktop/plan_notification_commands.hpp"
#include "nuvor_desktop/platform.hpp"

namespace nuvor_desktop {

namespace {

namespace rt = kx_datahub::rt;

struct TakeFocusArgs {
    std::shared_ptr<plan_commands::PendingPlanFocus> pending;
};

struct TestNotificationArgs {
    std::shared_ptr<Platform> app;
};

} // namespace

template <>
inline constexpr auto args_table<TakeFocusArgs> =
    std::tuple{needs("pendingPlanFocus", &TakeFocusArgs::pending)};

template <>
inline constexpr auto args_table<TestNotificationArgs> = std::tuple{needs("app", &TestNotificationArgs::app)};

namespace {

// The window comes from the invocation and not from an argument, so a caller is served for its own
// window. With no item waiting the reply is null.
Outcome<IpcReply> take_plan_focus(Invocation& inv, TakeFocusArgs a) {
    const auto item = plan_commands::take_plan_focus(inv.window(), *a.pending);
    if (!item)
        return IpcReply::json("null");
    return json_reply(*item);
}

rt::Task<Outcome<IpcReply>> test_plan_notification(std::shared_ptr<Invocation>, TestNotificationArgs a) {
    // The closure takes over the platform pointer, which keeps the platform alive while the pool
    // thread uses it.
    auto shown = rt::spawn_blocking([app = std::move(a.app)] {
        return plan_commands::submit_notification(*app, std::string(kTestNotificationTitle),
                                                  std::string(kTestNotificationBody), std::nullopt, nullptr);
    });
    auto done = co_await std::move(shown);
    // The outer result fails when the pool task did, the inner one when submitting the
    // notification did. The outer has to be tested before it is dereferenced for the second test.
    if (!done)
        co_return rejection(std::move(done.error()));
    if (!*done)
        co_return rejection(std::move(done->error()));
    co_return IpcReply::json("null");
}

} // namespace

void register_plan_notification_commands(Dispatcher& dispatcher) {
    dispatcher.add_sync<TakeFocusArgs>("take_plan_focus", take_plan_focus);
    dispatcher.add_async<TestNotificationArgs>("test_plan_notification", test_plan_notification);
}

} // namespace nuvor_desktop
