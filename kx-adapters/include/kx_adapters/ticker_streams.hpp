#pragma once
// Where an adapter starts its ticker streams. The provider contract's subscribe_tickers is
// synchronous and is handed no executor, so an adapter that streams tickers is given one when
// it is built; without one it offers no ticker stream.

#include "kx_datahub/feed.hpp"
#include "kx_datahub/provider.hpp"
#include "kx_datahub/rt/executor.hpp"

#include <optional>
#include <utility>

namespace kx_adapters {

using TickerExecutor = std::optional<kx_datahub::rt::Executor>;

// Starts a ticker stream by `start(executor, sender)` when the adapter may stream now and has
// an executor; otherwise the sender is dropped, so its receiver sees the channel closed, and
// the answer is none.
template <class Start>
std::optional<kx_datahub::SubHandle> start_ticker_stream(const TickerExecutor& executor, bool streams,
                                                         kx_datahub::QuoteSender sender, Start&& start) {
    if (!streams || !executor) {
        kx_datahub::QuoteSender dropped = std::move(sender);
        return std::nullopt;
    }
    return std::forward<Start>(start)(*executor, std::move(sender));
}

} // namespace kx_adapters
