#pragma once

// The benchmark bars of a chart session's relative-strength indicators: one entry per
// benchmark symbol, loaded through the hub, reused while fresh and extended backwards when the
// chart reaches further back. Requests work on copies; the session's owner installs them.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kx_datahub/daily_reference.hpp"
#include "kx_datahub/rt/executor.hpp"
#include "kx_model/adjustment.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"

namespace kx_datahub {
class UnifiedDataHub;
}

namespace nuvor_desktop::chart {

struct BenchmarkCacheEntry {
    std::vector<kx_model::Bar> bars;     // in the entry's adjustment, oldest first
    std::vector<kx_model::Bar> raw_bars; // the same span unadjusted
    std::vector<kx_model::CorporateAction> corporate_actions;
    kx_model::Timeframe timeframe = kx_model::Timeframe::D1; // as loaded; may differ from the chart's
    std::shared_ptr<const kx_datahub::DailyReference> daily_reference;
    bool history_exhausted = false;
    kx_model::AdjustmentMode adjustment = kx_model::AdjustmentMode::None;
};

using BenchmarkMap = std::unordered_map<kx_model::SymbolId, BenchmarkCacheEntry>;

// The most older pages one extension fetches, and their size.
inline constexpr int kBenchmarkExtendPages = 4;
inline constexpr std::uint32_t kBenchmarkPageBars = 1000;

// The benchmark adjustment: NONE for a CRYPTO benchmark, QFQ for a CRYPTO chart or one without
// a symbol, else the chart's own.
kx_model::AdjustmentMode benchmark_adjustment(const kx_model::SymbolId& benchmark,
                                              std::optional<kx_model::Market> chart_market,
                                              kx_model::AdjustmentMode chart_adjustment) noexcept;

// Whether a cached entry can serve a chart: a compatible timeframe, the same adjustment, and
// fresh (its newest bar plus twice its timeframe is not before the chart's last bar).
bool benchmark_entry_reusable(const BenchmarkCacheEntry& entry, kx_model::Timeframe chart_timeframe,
                              kx_model::AdjustmentMode adjustment, std::int64_t chart_last) noexcept;

// The entry to use for a chart: a copy of `cached` when it can serve (extended back to the
// chart's first bar if needed), else a new load over the chart timeframe and its fallbacks.
// None when nothing could be loaded; any failure but a refused timeframe writes one
// "[kx-rs]" line.
kx_datahub::rt::Task<std::optional<BenchmarkCacheEntry>>
load_benchmark_entry(std::shared_ptr<kx_datahub::UnifiedDataHub> hub, kx_model::SymbolId benchmark,
                     kx_model::Timeframe chart_timeframe, kx_model::AdjustmentMode adjustment,
                     std::optional<BenchmarkCacheEntry> cached, std::int64_t chart_first,
                     std::int64_t chart_last, std::size_t chart_bar_count);

// Pages older bars into `entry` until it starts at or before `target`, at most
// kBenchmarkExtendPages pages; a failed, empty or unmoving page marks it exhausted.
kx_datahub::rt::Task<void> extend_benchmark_earlier(std::shared_ptr<kx_datahub::UnifiedDataHub> hub,
                                                    kx_model::SymbolId benchmark, BenchmarkCacheEntry& entry,
                                                    std::int64_t target);

} // namespace nuvor_desktop::chart
