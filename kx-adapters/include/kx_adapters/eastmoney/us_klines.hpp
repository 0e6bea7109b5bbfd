#pragma once
// Kline rows of US instruments: daily, weekly and monthly rows in New York time, minute rows
// stamped in Shanghai time as the provider sends them, and the New York calendar texts of the
// history requests.

#include "kx_datahub/error.hpp"
#include "kx_model/bar.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kx_adapters::eastmoney_us {

// Reply rows "date,open,close,high,low,volume[,...]" as bars, oldest first; of several rows with
// one time the first stays; a negative volume is 0. A bad row fails the whole parse with
// "invalid EastMoney US OHLCV row: {row}".
kx_datahub::HubResult<std::vector<kx_model::Bar>> parse_em_us_klines(std::span<const std::string> rows,
                                                                     std::uint32_t klt);

// The New York calendar date of an instant as YYYYMMDD (the current date when the instant is
// outside the calendar).
std::string utc_ms_to_ny_yyyymmdd(std::int64_t utc_ms);

} // namespace kx_adapters::eastmoney_us
