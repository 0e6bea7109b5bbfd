#pragma once

// What the hub keeps of a provider's watchlist ticker streams: the monotonic instant of the
// last ticker push per symbol, shared between the streams that stamp it and the hub that asks
// whether a symbol was pushed recently.

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "kx_datahub/clock.hpp"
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
    std::shared_ptr<PushTimes> push_times = std::make_shared<PushTimes>();
};

} // namespace kx_datahub
