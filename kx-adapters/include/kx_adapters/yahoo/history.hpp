#pragma once
// Pure pieces of the Yahoo history paths: the daily reference read from a daily chart and the
// merging of intraday bars into longer buckets inside their trading periods.

#include "kx_adapters/yahoo/records.hpp"

#include "kx_datahub/daily_reference.hpp"
#include "kx_datahub/error.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"

#include <cstdint>
#include <vector>

namespace kx_adapters::yahoo {

// Daily bars stamped at 09:30 New York of their day with dividends and splits, prices, volumes
// and dividends on the share basis of their own day.
kx_datahub::HubResult<kx_datahub::DailyReference> parse_daily_reference(const YahooChartResponse& doc,
                                                                        const kx_model::SymbolId& symbol);

// Merges bars (sorted, `base_step` ms apart) into `tf` buckets cut at their period's end.
// Buckets before `lower_bound` give nothing; a regular-session bucket needs every base bar,
// and once ended by `completed_at` its last one.
std::vector<kx_model::Bar> resample_sessions(const std::vector<kx_model::Bar>& bars, const PeriodMap& periods,
                                             std::int64_t base_step, kx_model::Timeframe tf,
                                             std::int64_t lower_bound, std::int64_t completed_at);

} // namespace kx_adapters::yahoo
