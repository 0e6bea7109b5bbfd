#pragma once

// The VWAP sums of the part of a market day that lies before a chart's first bar, read from
// older history, so that a chart that begins mid-day starts its VWAP from the day's start.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kx_datahub/rt/executor.hpp"
#include "kx_math/indicators/streaming.hpp"
#include "kx_model/adjustment.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"

namespace kx_datahub {

class HistoryService;

namespace history {

// Removes from one page's bars, in place and keeping order, those the chart's session filter
// does not show. An empty function keeps every bar.
using SeedBarFilter = std::function<void(std::vector<kx_model::Bar>&)>;

// The largest page a crypto seed asks for; equity seeds ask for pages of this many bars.
inline constexpr std::uint32_t kMaxCryptoSeedPage = 5000;
inline constexpr std::uint32_t kEquitySeedPage = 1000;

// The local midnight (UTC ms) of the market day holding `time`: New York for US, Shanghai for
// CN, UTC for CRYPTO. None when that midnight does not exist in the zone.
std::optional<std::int64_t> market_day_start(kx_model::Market market, std::int64_t time) noexcept;

// The sums of the day's bars before `first_adjusted` (the chart's first bar in its adjustment;
// `first_raw` is the same bar unadjusted), scaled into the chart's adjustment. None for daily
// and longer timeframes and for a history that begins at the day's start. Never fails: when
// older bars cannot be had back to the day's start, the price-volume sum is NaN. Pages are read
// at background priority and end as soon as one fails, is empty or does not reach further back.
rt::Task<std::optional<kx_math::VwapSeed>> vwap_seed(std::shared_ptr<HistoryService> hub,
                                                     kx_model::SymbolId symbol, kx_model::Timeframe timeframe,
                                                     kx_model::Bar first_adjusted, kx_model::Bar first_raw,
                                                     kx_model::AdjustmentMode adjustment,
                                                     SeedBarFilter filter);

} // namespace history
} // namespace kx_datahub
