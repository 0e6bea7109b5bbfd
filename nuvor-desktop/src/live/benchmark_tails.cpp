#include "nuvor_desktop/live/benchmark_tails.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "kx_datahub/hub.hpp"
#include "kx_datahub/rt/runtime.hpp"
#include "nuvor_desktop/chart/session.hpp"

namespace nuvor_desktop::live {

namespace rt = kx_datahub::rt;
using kx_model::QuoteSnapshot;
using kx_model::SymbolId;

namespace {

const std::optional<QuoteSnapshot>* quote_of(const BenchmarkQuotes& quotes, const SymbolId& symbol) {
    const auto it =
        std::find_if(quotes.begin(), quotes.end(), [&](const auto& q) { return q.first == symbol; });
    return it == quotes.end() ? nullptr : &it->second;
}

// The time of the newest stored bar of the benchmark; the smallest time when there is none.
std::int64_t newest_stored(const chart::ChartSession& session, const SymbolId& benchmark) {
    const auto entry = session.benchmarks.find(benchmark);
    if (entry == session.benchmarks.end() || entry->second.bars.empty())
        return std::numeric_limits<std::int64_t>::min();
    return entry->second.bars.back().time;
}

} // namespace

std::vector<SymbolId> foreign_benchmarks(const chart::ChartSession& session, const SymbolId& chart_symbol) {
    std::vector<SymbolId> out;
    for (const auto& [key, cell] : session.benchmark_tails) {
        if (key.symbol != chart_symbol && std::find(out.begin(), out.end(), key.symbol) == out.end())
            out.push_back(key.symbol);
    }
    return out;
}

BenchmarkQuotes read_benchmark_quotes(kx_datahub::UnifiedDataHub& hub, const std::vector<SymbolId>& symbols) {
    BenchmarkQuotes out;
    out.reserve(symbols.size());
    for (const SymbolId& symbol : symbols) {
        std::vector<QuoteSnapshot> cached = hub.cached_quotes({symbol});
        std::optional<QuoteSnapshot> first;
        if (!cached.empty())
            first = std::move(cached.front());
        out.emplace_back(symbol, std::move(first));
    }
    return out;
}

std::vector<SymbolId> feed_benchmark_tails(chart::ChartSession& session, const SymbolId& chart_symbol,
                                           std::int64_t bar_time, const BenchmarkQuotes& quotes) {
    std::vector<SymbolId> refresh;
    for (const auto& [key, cell] : session.benchmark_tails) {
        if (key.symbol == chart_symbol)
            continue;
        if (std::find(refresh.begin(), refresh.end(), key.symbol) == refresh.end())
            refresh.push_back(key.symbol);
        const std::optional<QuoteSnapshot>* quote = quote_of(quotes, key.symbol);
        if (quote == nullptr || !*quote)
            continue;
        const double price = (*quote)->last;
        if (!std::isfinite(price) || price <= 0.0)
            continue;
        if ((*quote)->ts && *(*quote)->ts < newest_stored(session, key.symbol))
            continue;
        std::lock_guard lock(cell->mu);
        cell->value = std::pair{bar_time, price};
    }
    return refresh;
}

rt::Task<void> refresh_benchmark_quotes(std::shared_ptr<kx_datahub::UnifiedDataHub> hub,
                                        std::vector<SymbolId> symbols) {
    auto polling = hub->poll_quotes(std::move(symbols));
    (void)co_await std::move(polling);
}

bool refresh_benchmarks_when_due(const std::shared_ptr<kx_datahub::UnifiedDataHub>& hub,
                                 const BenchmarkRefreshTiming& timing,
                                 std::optional<kx_datahub::Clock::Instant>& last,
                                 std::vector<SymbolId> symbols) {
    if (symbols.empty())
        return false;
    const kx_datahub::Clock::Instant now = hub->clock()->now_steady();
    if (last && now - *last < timing.interval)
        return false;
    last = now;
    rt::spawn_detached(hub->executor(), refresh_benchmark_quotes(hub, std::move(symbols)));
    return true;
}

} // namespace nuvor_desktop::live
