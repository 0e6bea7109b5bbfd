#pragma once
// A live bar feed for providers without a usable stream: the newest three bars polled at
// a fixed interval and turned into bar events.

#include "kx_datahub/clock.hpp"
#include "kx_datahub/error.hpp"
#include "kx_datahub/feed.hpp"
#include "kx_datahub/provider.hpp"
#include "kx_datahub/rt/executor.hpp"

#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"

#include <chrono>
#include <memory>

namespace kx_adapters {

struct SeriesKey {
    kx_model::SymbolId symbol;
    kx_model::Timeframe timeframe;
};

// Checks the timeframe with the adapter and starts the polling task on `ex`; returns at
// once. The first request goes out one interval after the start and each later one an
// interval after the previous poll ended. A failed poll (an error or no bars) sends one
// StreamInterrupted. Dropping the handle stops the task, also in the middle of a request
// or of a send; nothing is sent after that. A closed queue or a stale price basis ends
// the task without a final event.
kx_datahub::HubResult<kx_datahub::SubHandle>
subscribe_polled_bars(const kx_datahub::rt::Executor& ex,
                      std::shared_ptr<kx_datahub::ProviderAdapter> adapter, SeriesKey key,
                      kx_datahub::EventSender sender, std::chrono::nanoseconds interval,
                      std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system());

} // namespace kx_adapters
