#pragma once
// The Alpaca IEX trade stream: its authentication and subscription frames, the trades of its
// messages, and the reconnecting stream task that turns each trade into a tick for the hybrid
// bars or a quote for the watchlist.

#include "kx_adapters/alpaca/adapter.hpp"

#include "kx_datahub/feed.hpp"
#include "kx_datahub/rt/channel.hpp"
#include "kx_datahub/rt/executor.hpp"

#include "kx_model/json_value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kx_adapters::alpaca_us {

struct AlpacaTradeEvent {
    std::string symbol; // "S" trimmed and ASCII upper-cased
    double price = 0.0; // finite, above 0
    double size = 0.0;  // 0 when absent or invalid
    std::int64_t time_ms = 0;
    friend bool operator==(const AlpacaTradeEvent&, const AlpacaTradeEvent&) = default;
};

// The trades ("T": "t") of one parsed stream message, in message order; anything else yields
// none.
std::vector<AlpacaTradeEvent> parse_alpaca_ws_trades(const kx_model::json::Value& message);

// {"action":"auth","key":...,"secret":...} and {"action":"subscribe","trades":[...]}.
std::string auth_frame(const AlpacaCredentials& credentials);
std::string subscribe_frame(const std::vector<std::string>& tickers);

// Where and how one trade stream runs.
struct TradeStreamTarget {
    std::string url;
    AlpacaCredentials credentials;
    std::optional<std::string> ca_file;
    yahoo::YahooLiveTimings timings;
    std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system();
    proxy::WsStreamWrap wrap;
};

// Starts the stream of `symbols` on `ex` and returns its handle at once; an empty list starts
// nothing. Trades of the symbols become ticks on `ticks` and quotes on `quotes` (each when
// given); a gone receiver ends the stream with a Close frame, as does dropping the handle.
kx_datahub::SubHandle spawn_ws_trades(const kx_datahub::rt::Executor& ex, TradeStreamTarget target,
                                      const std::vector<kx_model::SymbolId>& symbols, UsPriceMaps maps,
                                      std::optional<kx_datahub::QuoteSender> quotes,
                                      std::optional<kx_datahub::rt::Sender<yahoo::LivePriceTick>> ticks);

} // namespace kx_adapters::alpaca_us
