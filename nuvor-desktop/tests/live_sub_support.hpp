#pragma once

// A hub subscription for the registry tests whose end can be seen: dropping it (when a registry
// releases it) sends the stop.

#include <memory>

#include "kx_datahub/hub/live.hpp"
#include "kx_datahub/rt/notify.hpp"
#include "kx_datahub/rt/oneshot.hpp"
#include "kx_datahub/rt/watch.hpp"
#include "nuvor_desktop/app_state.hpp"
#include "nuvor_desktop/subscriptions.hpp"

namespace nuvor_desktop::test_support {

struct LiveSub {
    kx_datahub::HubSubscription sub;
    AppState::CancelReceiver stopped;
};

inline LiveSub live_sub() {
    auto [stop_tx, stop_rx] = kx_datahub::rt::oneshot<kx_datahub::rt::Unit>();
    auto [live_tx, live_rx] = kx_datahub::rt::watch(false);
    auto [gap_tx, gap_rx] = kx_datahub::rt::watch(kx_datahub::HubSubscription::Gap{});
    return LiveSub{kx_datahub::HubSubscription(std::make_shared<kx_datahub::FeedActivity>(),
                                               std::move(live_rx), std::move(gap_rx), std::move(stop_tx),
                                               std::make_shared<kx_datahub::rt::Notify>()),
                   std::move(stop_rx)};
}

inline bool ended(const AppState::CancelReceiver& stopped) {
    return stopped.try_recv().has_value();
}

} // namespace nuvor_desktop::test_support
