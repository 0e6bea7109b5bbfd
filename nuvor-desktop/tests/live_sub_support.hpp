#pragma once

// A live-bar subscription for the registry tests whose end can be seen: dropping its hub handle
// (when a registry releases it) sends the stop.

#include "kx_datahub/rt/oneshot.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/subscriptions.hpp"

namespace nuvor_desktop::test_support {

struct LiveSub {
    ActiveSubscription sub;
    AppState::CancelReceiver stopped;
};

inline LiveSub live_sub() {
    auto [stop_tx, stop_rx] = kx_datahub::rt::oneshot<kx_datahub::rt::Unit>();
    auto [cancel_tx, cancel_rx] = kx_datahub::rt::oneshot<kx_datahub::rt::Unit>();
    return LiveSub{ActiveSubscription{kx_datahub::SubHandle(std::move(stop_tx)), std::move(cancel_tx)},
                   std::move(stop_rx)};
}

inline bool ended(const AppState::CancelReceiver& stopped) {
    return stopped.try_recv().has_value();
}

} // namespace nuvor_desktop::test_support
