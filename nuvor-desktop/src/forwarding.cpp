#include "nuvor_desktop/forwarding.hpp"

#include "kx_datahub/rt/runtime.hpp"

namespace nuvor_desktop {

namespace rt = kx_datahub::rt;

namespace {

// Waits, once for the subscription's life, for the registry's stop, then aborts the forwarder.
rt::Task<void> stop_forwarding(CancelReceiver cancel, rt::JoinHandle<void> forwarder) {
    auto stop = cancel.recv();
    (void)co_await std::move(stop);
    forwarder.abort();
}

} // namespace

void spawn_cancellable(const rt::Executor& executor, CancelReceiver cancel, rt::Task<void> forwarder) {
    auto running = rt::spawn(executor, std::move(forwarder));
    rt::spawn_detached(executor, stop_forwarding(std::move(cancel), std::move(running)));
}

} // namespace nuvor_desktop
