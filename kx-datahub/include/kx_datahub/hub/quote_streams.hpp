#pragma once

// What the hub keeps of a provider's watchlist ticker streams: the symbols it streams, the
// handles of the accepted batches, the adapter that opened them, and the monotonic instant of
// the last ticker push per symbol, shared between the streams that stamp it and the hub that
// asks whether a symbol was pushed recently.

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kx_datahub/clock.hpp"
#include "kx_datahub/feed.hpp"
#include "kx_datahub/provider.hpp"
#include "kx_model/symbol.hpp"

namespace kx_datahub {

class PushTimes {
public:
    void stamp(const kx_model::SymbolId& symbol, Clock::Instant at) {
        std::lock_guard lock(mu_);
        last_[symbol] = at;
    }
    std::optional<Clock::Instant> last_push(const kx_model::SymbolId& symbol) const {
        std::lock_guard lock(mu_);
        const auto found = last_.find(symbol);
        if (found == last_.end())
            return std::nullopt;
        return found->second;
    }

private:
    mutable std::mutex mu_;
    std::unordered_map<kx_model::SymbolId, Clock::Instant> last_;
};

// One provider's ticker streams as the hub holds them.
struct QuoteStreams {
    // Symbols per ticker subscription, and the queue from each to its stream task.
    static constexpr std::size_t batch_size = 40;
    static constexpr std::size_t queue_capacity = 256;

    // Every symbol wanted from the provider, in stream order, also those no stream took.
    std::vector<kx_model::SymbolId> symbols;
    // One per accepted batch; dropping one stops its stream.
    std::vector<SubHandle> handles;
    // The adapter object that opened the streams.
    AdapterPtr adapter;
    std::shared_ptr<PushTimes> push_times = std::make_shared<PushTimes>();
};

} // namespace kx_datahub
