#pragma once

// The live tails of a chart's relative-strength benchmarks while the chart streams: each bar
// event sets every benchmark's tail cell to the hub's cached quote of that benchmark, and the
// stream asks the hub to poll those quotes again at most once per interval, detached, so that
// the following events find fresher ones. The chart's own symbol is left to the session, which
// feeds its tails from its own bars.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "kx_datahub/clock.hpp"
#include "kx_datahub/rt/executor.hpp"
#include "kx_model/quote.hpp"
#include "kx_model/symbol.hpp"

namespace kx_datahub {
class UnifiedDataHub;
}

namespace nuvor_desktop::chart {
class ChartSession;
}

namespace nuvor_desktop::live {

struct BenchmarkRefreshTiming {
    // The least monotonic time between two quote refreshes of one stream's benchmarks.
    std::chrono::milliseconds interval{5'000};
};

// The hub's cached quote of each benchmark symbol, when it holds or can build one.
using BenchmarkQuotes = std::vector<std::pair<kx_model::SymbolId, std::optional<kx_model::QuoteSnapshot>>>;

// The benchmark symbols of the session's tail cells other than `chart_symbol`, each once, in
// the order of the cells.
std::vector<kx_model::SymbolId> foreign_benchmarks(const chart::ChartSession& session,
                                                   const kx_model::SymbolId& chart_symbol);

// The first quote the hub's cache gives for each symbol alone. The cache may build a quote from
// stored bars: a store read, made on the blocking pool.
BenchmarkQuotes read_benchmark_quotes(kx_datahub::UnifiedDataHub& hub,
                                      const std::vector<kx_model::SymbolId>& symbols);

// Sets each tail cell of a benchmark other than `chart_symbol` to (bar_time, the quote's last
// price) when the benchmark's quote has a finite price above 0 and no time, or a time not before
// the benchmark's newest stored bar. Every cell of one symbol takes the same price. Returns the
// benchmarks to refresh: every such symbol once, whether its quote was usable or not.
std::vector<kx_model::SymbolId> feed_benchmark_tails(chart::ChartSession& session,
                                                     const kx_model::SymbolId& chart_symbol,
                                                     std::int64_t bar_time, const BenchmarkQuotes& quotes);

// Polls the symbols' quotes at the hub and drops the answer: the hub's quote cache keeps them.
kx_datahub::rt::Task<void> refresh_benchmark_quotes(std::shared_ptr<kx_datahub::UnifiedDataHub> hub,
                                                    std::vector<kx_model::SymbolId> symbols);

// When none ran yet or at least the interval has passed since `last` on the hub's monotonic
// clock: records the time and starts refresh_benchmark_quotes detached. Whether it started one.
bool refresh_benchmarks_when_due(const std::shared_ptr<kx_datahub::UnifiedDataHub>& hub,
                                 const BenchmarkRefreshTiming& timing,
                                 std::optional<kx_datahub::Clock::Instant>& last,
                                 std::vector<kx_model::SymbolId> symbols);

} // namespace nuvor_desktop::live
