// What the hub reads of its watchlist ticker streams: whether a symbol was pushed recently.

#include <chrono>

#include "kx_datahub/hub/quote_service.hpp"

namespace kx_datahub {

bool QuoteService::has_recent_pushed_quote(std::string_view provider_id,
                                           const kx_model::SymbolId& symbol) const {
    std::optional<Clock::Instant> pushed;
    {
        std::lock_guard lock(streams_mu_);
        const auto streams = quote_streams_.find(provider_id);
        if (streams == quote_streams_.end())
            return false;
        pushed = streams->second.push_times->last_push(symbol);
    }
    if (!pushed)
        return false;
    const auto elapsed = std::chrono::floor<std::chrono::seconds>(ctx_.clock()->now_steady() - *pushed);
    return elapsed < ctx_.timing().watchlist.recent_push;
}

} // namespace kx_datahub
