#pragma once
// Bars from Yahoo chart documents: decoding on the trading-period grid, completion of
// today's daily row from the live quote fields, and the share basis of past intraday days.

#include "kx_adapters/yahoo/records.hpp"

#include "kx_datahub/daily_reference.hpp"
#include "kx_datahub/error.hpp"
#include "kx_model/bar.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx_adapters::yahoo {

// Percent-encodes every byte but ASCII letters, digits and "-._~" (upper-case hex).
std::string pct_encode(std::string_view text);

// Bar minutes of an interval text: "5m" -> 5, "1h" -> 60; none for "1d", "1wk", "1mo" and
// anything unreadable.
std::optional<std::int64_t> interval_minutes(std::string_view interval);

// Validated, time-ordered bars of the document's first result for the requested interval.
kx_datahub::HubResult<std::vector<kx_model::Bar>> parse_yahoo_bars(const YahooChartResponse& doc,
                                                                   std::string_view interval);

// Puts each past day of intraday bars (sorted by time) on the share basis of that day: a day
// before a split whose bars fit the day's daily range only once multiplied by the split
// factor is rescaled. Days already settled stay rewritten when a later (older) day fails.
kx_datahub::HubResult<void> intraday_share_units(std::vector<kx_model::Bar>& bars,
                                                 const kx_datahub::DailyReference& reference,
                                                 const PeriodMap& periods);

} // namespace kx_adapters::yahoo
