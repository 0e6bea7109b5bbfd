#pragma once

// Live bars: events of a smaller base timeframe folded into the chart's timeframe, and
// repeated polls of the newest bars turned into events. Each belongs to one live task.

#include "kx_datahub/aggregator.hpp"

#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace kx_datahub {

using kx_model::InternalMarketEvent;

class BarAggregator {
public:
    BarAggregator(kx_model::SymbolId symbol, Timeframe base, Timeframe target)
        : symbol_(std::move(symbol)), base_(base), target_(target) {}

    std::vector<InternalMarketEvent> on_base_event(const InternalMarketEvent& event);
    // (bucket start, first missing time): base bars in [from, time) must come first.
    std::optional<std::pair<std::int64_t, std::int64_t>> missing_prefix(std::int64_t time) const;
    void seed_closed_sub_bars(std::int64_t bucket_start, const std::vector<Bar>& bars);
    bool is_current(const Bar& bar) const;

private:
    struct Forming {
        std::int64_t start = 0;
        double open = 0.0;
        double high = -std::numeric_limits<double>::infinity();
        double low = std::numeric_limits<double>::infinity();
        double volume = 0.0;
    };
    InternalMarketEvent make(const Bar& bar, bool closed) const;

    kx_model::SymbolId symbol_;
    Timeframe base_;
    Timeframe target_;
    std::optional<Forming> forming_;
    std::optional<std::pair<Bar, bool>> last_emitted_;
    std::int64_t last_folded_ = std::numeric_limits<std::int64_t>::min();
};

class CandleTail {
public:
    CandleTail() = default;
    // Starts from a candle already shown (still forming).
    explicit CandleTail(const std::optional<Bar>& shown) {
        if (shown) {
            tail_ = std::make_pair(*shown, false);
        }
    }

    std::vector<InternalMarketEvent> observe(const kx_model::SymbolId& symbol, Timeframe tf,
                                             const std::vector<Bar>& bars, bool last_closed);

private:
    std::optional<std::pair<Bar, bool>> tail_;
};

} // namespace kx_datahub
