/*
 * Wires the plan monitor to the platform: its signals go to a SignalAnnouncement, and taps on
 * notifications go to a PendingPlanFocus. The monitor and the pending slot are registered in the
 * platform's states, where reconnect_plan_monitor_detached looks the monitor up again; before
 * installation it finds none and does nothing.
 */
#include "nuvor_desktop/plan_monitor/install.hpp"

#include <fmt/format.h>

#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "kx_storage/sqlite_store.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/diagnostics.hpp"
#include "nuvor_desktop/plan_monitor/announcement.hpp"
#include "nuvor_desktop/plan_monitor/signal_follow_ups.hpp"
#include "nuvor_desktop/platform.hpp"

namespace nuvor_desktop {

namespace rt = kx_datahub::rt;

std::shared_ptr<PlanMonitor> install_plan_monitor(Platform& platform, const AppState& state,
                                                  std::shared_ptr<kx_storage::SqliteStore> store,
                                                  PlanMonitorTiming timing,
                                                  push_channels::PushDelivery push) {
    // The tap handler and the platform's states share this one slot, so an item put by a tap can
    // be taken through the states.
    auto pending = std::make_shared<plan_commands::PendingPlanFocus>();
    platform.states().manage(pending);
    // The platform outlives every worker and every reported action.
    Platform* app = &platform;
    platform.set_notification_action_handler([app, pending](const NotificationAction& action) {
        plan_commands::focus_notification(*app, *pending, action);
    });
    auto announcement = std::make_shared<plan_commands::SignalAnnouncement>(
        platform, store, state.hub->executor(), std::move(push));
    // Runs before the monitor exists, so before it can report a new signal.
    announcement->finish_interrupted();
    // Both callbacks hold the announcement, keeping it alive as long as they exist.
    auto on_signal = [announcement](const kx_storage::HistoryItem& item) { announcement->announce(item); };
    auto on_recovered = [announcement](const std::vector<kx_storage::HistoryItem>& items) {
        announcement->recovered(items);
    };
    auto monitor = PlanMonitor::create(store, state.hub, state.sync_bus, std::move(on_signal),
                                       std::move(on_recovered), timing);
    auto plans = store->plans();
    // A failed load is only logged; the monitor is still registered and returned, without plans
    // applied.
    if (!plans)
        diag(fmt::format("plan reconciliation: {}", plans.error().message()));
    else
        (void)monitor->apply_reconcile_plans(std::move(*plans));
    platform.states().manage(monitor);
    platform.states().manage<ActivePlanCount>(monitor);
    return monitor;
}

namespace {

// Taken by value so the coroutine keeps the monitor alive; nobody awaits the detached task, so its
// failure is logged here.
rt::Task<void> reconnect_logged(std::shared_ptr<PlanMonitor> monitor) {
    auto reconnecting = monitor->reconnect();
    if (auto r = co_await std::move(reconnecting); !r)
        diag(fmt::format("plan reconciliation: {}", r.error()));
}

} // namespace

void reconnect_plan_monitor_detached(Platform& platform) {
    auto monitor = platform.states().try_get<PlanMonitor>();
    if (!monitor)
        return;
    // Read first, because the next statement moves the monitor away.
    const rt::Executor executor = monitor->hub()->executor();
    rt::spawn_detached(executor, reconnect_logged(std::move(monitor)));
}

} // namespace nuvor_desktop
