#pragma once
// The quote snapshots of a public spark answer (the adapter's quote operation on the public
// endpoint reads each batch through this).

#include "kx_adapters/yahoo/records.hpp"

#include "kx_model/quote.hpp"
#include "kx_model/symbol.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kx_adapters::yahoo {

// One snapshot per series that can be priced, in answer order. `tickers` maps each ticker of
// the batch to its symbol; `wall_ms` is the clock's wall time, which decides whether the
// overnight price applies.
std::vector<kx_model::QuoteSnapshot>
spark_series_snapshots(const YahooSparkResponse& doc,
                       const std::map<std::string, kx_model::SymbolId>& tickers, std::int64_t received_at,
                       std::int64_t wall_ms);

} // namespace kx_adapters::yahoo
