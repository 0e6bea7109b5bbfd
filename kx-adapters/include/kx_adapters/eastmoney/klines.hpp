#pragma once
// The vocabulary of the Eastmoney kline service: request values, reply rows turned into bars
// in Asia/Shanghai time, and the Shanghai calendar texts the history requests use.

#include "kx_datahub/error.hpp"
#include "kx_model/bar.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx_adapters::eastmoney_cn {

inline constexpr std::int64_t kDayMs = 86'400'000;
// The end date that asks for the newest bars.
inline constexpr std::string_view kNewestEnd = "20500101";
inline constexpr std::uint32_t kMaxKlines = 5000;
// The provider's period codes of daily, weekly and monthly bars.
inline constexpr std::uint32_t kKltDay = 101;
inline constexpr std::uint32_t kKltWeek = 102;
inline constexpr std::uint32_t kKltMonth = 103;

inline constexpr std::string_view kDrawingHistoryMessage =
    "Cannot verify the native A-share drawing price history";

// One kline series: bars oldest first and the decimal count of its prices (0 to 8).
struct KlineSeries {
    std::vector<kx_model::Bar> bars;
    std::uint32_t decimals = 2;
};

// Reply rows "date,open,close,high,low,volume[,...]" as bars, oldest first; of several rows
// with one time the first stays. A bad row fails the whole parse with
// "invalid EastMoney OHLCV row: {row}".
kx_datahub::HubResult<std::vector<kx_model::Bar>> parse_em_klines(std::span<const std::string> rows,
                                                                  std::uint32_t klt);

// (klt, resample) of a timeframe: the provider's period code and whether its bars are merged into
// the timeframe; UnsupportedTimeframe (naming the provider) for seconds.
kx_datahub::HubResult<std::pair<std::uint32_t, bool>> map_kline_timeframe(kx_model::Timeframe tf,
                                                                          std::string_view provider_id);

// The length of one bar of a period code in milliseconds (a month counts 30 days).
std::int64_t kline_length_ms(std::uint32_t klt) noexcept;

// The path and query of one kline request, every value percent-encoded.
std::string kline_path(std::string_view secid, std::uint32_t klt, std::uint32_t fqt, std::string_view end,
                       std::uint32_t lmt);

// The end date (YYYYMMDD) of a history request whose end bound is `to`: a daily chart asks up to
// a week later, a weekly, monthly or longer chart up to the close of the bar holding `to` (not
// after `now`), any other chart up to the date of `to`. Dates are the market's own, except that
// minute bars are asked for by Shanghai dates in both markets.
std::string history_end_date(kx_model::Timeframe tf, std::uint32_t klt, std::int64_t to, std::int64_t now,
                             kx_model::Market market);

// How many bars a history request asks for: the limit, or enough bars of the period code for
// `limit` + 1 merged ones; 16 more for a daily chart, and one trading day more of minute bars
// (`day_minutes` long) when an end bound is given. Between 1 and kMaxKlines.
std::uint32_t history_request_size(kx_model::Timeframe tf, std::uint32_t klt, bool resample,
                                   std::uint32_t limit, bool bounded, std::uint32_t day_minutes);

// What a history request wants of the fetched bars of one period code.
struct HistoryShape {
    kx_model::Timeframe timeframe;
    std::uint32_t klt = 0;
    bool resample = false;
    kx_model::Market market = kx_model::Market::Cn;
    std::optional<std::int64_t> observed_through;
    std::optional<std::int64_t> from;
    std::optional<std::int64_t> to;
    std::uint32_t limit = 0;
};

// The fetched bars (oldest first) merged into the timeframe when asked (minute bars of an intraday
// timeframe in trading time, up to the observed-through time; others by equity buckets), then
// those within [from, to], then the newest `limit`.
std::vector<kx_model::Bar> shape_history(std::vector<kx_model::Bar> bars, const HistoryShape& shape);

// The Shanghai calendar date of an instant as YYYYMMDD (the current date when the instant is
// outside the calendar).
std::string utc_ms_to_shanghai_yyyymmdd(std::int64_t utc_ms);

// 00:00 Shanghai of the Shanghai date of an instant, in UTC milliseconds.
kx_datahub::HubResult<std::int64_t> session_midnight(std::int64_t utc_ms);

// Days since 1970-01-01 of the Shanghai calendar date of an instant.
std::int64_t shanghai_day(std::int64_t utc_ms) noexcept;

} // namespace kx_adapters::eastmoney_cn
