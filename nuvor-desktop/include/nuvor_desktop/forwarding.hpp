#pragma once

// The forwarding task of a channel subscription kept in a registry (a window's sync-bus
// subscription, a watcher's quotes): it runs until it ends by itself or the registry's cancel
// signal fires (a newer subscription of the key, an unsubscribe, the window's close, or the
// registry dropping the sender), which aborts it at its wait. Each forwarded item then costs one
// wait, with no race set up per item.

#include "kx_datahub/rt/executor.hpp"
#include "nuvor_desktop/app_state_registries.hpp"

namespace nuvor_desktop {

void spawn_cancellable(const kx_datahub::rt::Executor& executor, CancelReceiver cancel,
                       kx_datahub::rt::Task<void> forwarder);

} // namespace nuvor_desktop
