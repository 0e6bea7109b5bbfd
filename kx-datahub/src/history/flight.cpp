/*
 * Hashes the keys of the history maps, lets callers share one provider request, and cleans and
 * judges lists of bars. A flight collects the largest limit and priority through join until start
 * freezes them. The bar helpers are free functions without shared state; consecutive_bars and
 * confirmed_before take the order of bars as given, so sort_dedupe has to run first on raw
 * provider data.
 */
#include "kx_datahub/history/flight.hpp"

#include "kx_datahub/aggregator.hpp"

#include <algorithm>
#include <limits>

namespace kx_datahub::history {
namespace {

std::size_t mix(std::size_t h, std::size_t v) noexcept {
    return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::size_t hash_of(std::optional<std::int64_t> v) noexcept {
    return v ? std::hash<std::int64_t>{}(*v) : 0x51ed27ULL;
}

} // namespace

// False tells the caller to open another flight: a request already sent for 300 bars can't serve
// 500, though it can serve 200. Before start, a larger limit simply widens the request.
bool HistoryFlight::join(std::uint32_t limit, RequestPriority priority) {
    std::lock_guard lock(mu_);
    if (state_.started && state_.limit < limit) {
        return false;
    }
    state_.limit = std::max(state_.limit, limit);
    state_.priority = std::max(state_.priority, priority);
    return true;
}

HistoryFlight::State HistoryFlight::start() {
    std::lock_guard lock(mu_);
    // Marking and copying under one lock means a join either gets into the returned copy or sees
    // started.
    state_.started = true;
    return state_;
}

std::size_t KeyHash::operator()(const ProviderSymbol& k) const noexcept {
    return mix(std::hash<std::string_view>{}(k.cache_id), std::hash<kx_model::SymbolId>{}(k.symbol));
}

std::size_t KeyHash::operator()(const FlightKey& k) const noexcept {
    std::size_t h = mix(std::hash<std::string_view>{}(k.cache_id), std::hash<kx_model::SymbolId>{}(k.symbol));
    h = mix(h, std::hash<kx_model::Timeframe>{}(k.timeframe));
    return mix(mix(h, hash_of(k.start)), hash_of(k.end));
}

std::size_t KeyHash::operator()(const DeltaKey& k) const noexcept {
    std::size_t h = mix(std::hash<std::string_view>{}(k.cache_id), std::hash<kx_model::SymbolId>{}(k.symbol));
    h = mix(h, std::hash<kx_model::Timeframe>{}(k.timeframe));
    return mix(h, std::hash<std::int64_t>{}(k.from));
}

void sort_dedupe(std::vector<kx_model::Bar>& bars) {
    if (bars.size() < 2) {
        return;
    }
    auto by_time = [](const kx_model::Bar& a, const kx_model::Bar& b) { return a.time < b.time; };
    if (!std::is_sorted(bars.begin(), bars.end(), by_time)) {
        // Stability matters: unique keeps the first of equal times, so the bar that came first in
        // the input wins.
        std::stable_sort(bars.begin(), bars.end(), by_time);
    }
    auto same_time = [](const kx_model::Bar& a, const kx_model::Bar& b) { return a.time == b.time; };
    bars.erase(std::unique(bars.begin(), bars.end(), same_time), bars.end());
}

void closed_before_live(std::vector<kx_model::Bar>& bars, std::int64_t start, std::int64_t end,
                        const std::map<std::int64_t, bool>& flags) {
    // Keeps bars in the half-open range from start to end, except those flagged false; a bar
    // without a flag stays.
    std::erase_if(bars, [&](const kx_model::Bar& b) {
        if (b.time < start || b.time >= end) {
            return true;
        }
        auto it = flags.find(b.time);
        return it != flags.end() && !it->second;
    });
}

// Returns an exclusive cutoff: bars with an earlier time count as closed. With a newest bar at
// 60000 closing at 120000, a crypto clock of 119999 gives 60000, while 120000 gives the maximum,
// so all are closed.
std::int64_t confirmed_before(const ProviderAdapter& adapter, const kx_model::SymbolId& symbol,
                              kx_model::Timeframe tf, const std::optional<kx_model::Bar>& newest,
                              std::optional<std::int64_t> latest, std::int64_t now) {
    if (!newest) {
        return std::numeric_limits<std::int64_t>::min();
    }
    const std::int64_t t = newest->time;
    const std::int64_t close = adapter.candle_close_time(symbol, tf, t).value_or(next_bar_time(t, tf));
    // Other markets go by the latest observed time instead of the clock, and count as open without
    // one.
    const bool open = symbol.market() == kx_model::Market::Crypto ? now < close : !latest || *latest < close;
    return open ? t : std::numeric_limits<std::int64_t>::max();
}

bool consecutive_bars(const std::vector<kx_model::Bar>& bars, kx_model::Timeframe tf) {
    for (std::size_t i = 1; i < bars.size(); ++i) {
        if (bars[i].time != next_bar_time(bars[i - 1].time, tf)) {
            return false;
        }
    }
    return true;
}

} // namespace kx_datahub::history
