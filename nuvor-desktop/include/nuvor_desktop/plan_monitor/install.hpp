#pragma once

// Start-up of the plan layer's monitor.

#include <memory>

#include "nuvor_desktop/plan_monitor/monitor.hpp"
#include "nuvor_desktop/push_channels/delivery.hpp"

namespace nuvor_desktop {

class AppState;
class Platform;

// Registers an empty PendingPlanFocus and the handler of notification actions (a click on a plan
// notification brings the window "main" forward), then builds the plan monitor over the store and
// the state's hub and sync bus, with the signal announcement of signal_follow_ups.hpp as its
// callbacks (pushing through `push`), applies the stored plans
// (which starts the workers) and registers the monitor, also as the ActivePlanCount. A plan list
// that cannot be read does not stop start-up: the line "[Nuvor] plan reconciliation: {}" goes to
// standard error and the monitor starts without workers and with no active plan; the next
// successful reconciliation starts them.
std::shared_ptr<PlanMonitor>
install_plan_monitor(Platform& platform, const AppState& state,
                     std::shared_ptr<kx_storage::SqliteStore> store, PlanMonitorTiming timing = {},
                     push_channels::PushDelivery push = push_channels::PushDelivery());

// The monitor's reconnection after a change of the market sources, started from the event loop:
// it runs detached and a failure is logged as "[Nuvor] plan reconciliation: {}".
void reconnect_plan_monitor_detached(Platform& platform);

} // namespace nuvor_desktop
