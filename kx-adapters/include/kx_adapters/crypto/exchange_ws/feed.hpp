#pragma once
// The exchange stream families and everything about them that needs no connection: the
// endpoints, channel names and subscribe messages, the product test, the readers of pushed
// values, and the handlers that turn pushed candles and tickers into events and quotes.

#include "kx_adapters/crypto/endpoints.hpp"
#include "kx_adapters/ws.hpp"
#include "kx_adapters/ws/stream_loop.hpp"

#include "kx_datahub/clock.hpp"
#include "kx_datahub/error.hpp"
#include "kx_datahub/feed.hpp"
#include "kx_datahub/provider.hpp"
#include "kx_datahub/rt/executor.hpp"

#include "kx_model/bar.hpp"
#include "kx_model/json.hpp"
#include "kx_model/market_event.hpp"
#include "kx_model/quote.hpp"
#include "kx_model/symbol.hpp"
#include "kx_model/timeframe.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kx_adapters::exchange_ws {

namespace json = kx_model::json;

// Where the streams connect and at what pace. The timing defaults are the exchange values:
// 10 s to connect, a keep-alive every 20 s, a connection dropped after more than 54 s of
// silence, reconnects after 0.5 s doubling to 30 s.
struct StreamEnv {
    crypto::CryptoEndpoints endpoints;
    ws::StreamTiming timing;
    std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system();
    proxy::WsOptions options;
};

// The structured diagnostic events of the streams. Nothing is written by default; a hook
// installed here (tests) receives every event.
struct StreamEvent {
    enum class Level { Warning, Debug };
    std::string_view target = "kx_adapters::exchange_ws";
    Level level = Level::Debug;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
};
using StreamEventHook = std::function<void(const StreamEvent&)>;
// Replaces the process-wide hook; an empty hook removes it.
void set_stream_event_hook(StreamEventHook hook);

// Instrument code -> symbol; a later symbol with the same code wins.
using SymbolIndex = std::unordered_map<std::string, kx_model::SymbolId>;

class Feed {
public:
    enum class Kind { BinanceSpot, BinanceUsd, BinanceCoin, Okx, Bitget };

    Feed() : Feed(Kind::BinanceSpot) {}
    static Feed binance_spot() { return Feed(Kind::BinanceSpot); }
    static Feed binance_usd() { return Feed(Kind::BinanceUsd); }
    static Feed binance_coin() { return Feed(Kind::BinanceCoin); }
    static Feed okx() { return Feed(Kind::Okx); }
    // One of "SPOT", "USDT-FUTURES", "USDC-FUTURES", "COIN-FUTURES".
    static Feed bitget(std::string_view product_type) { return Feed(Kind::Bitget, product_type); }

    Kind kind() const noexcept { return kind_; }
    std::string_view product_type() const noexcept { return product_type_; }
    bool binance_family() const noexcept {
        return kind_ == Kind::BinanceSpot || kind_ == Kind::BinanceUsd || kind_ == Kind::BinanceCoin;
    }
    // "BinanceSpot", ..., or Bitget("USDT-FUTURES").
    std::string debug() const;

    std::string candle_endpoint(const crypto::CryptoEndpoints& e) const;
    std::string ticker_endpoint(const crypto::CryptoEndpoints& e) const;

    // The channel of the timeframe's candles, or the ticker channel without one.
    std::string channel(std::optional<kx_model::Timeframe> tf) const;
    json::Value subscription(const std::vector<kx_model::SymbolId>& symbols, std::string_view channel) const;
    bool matches_product(const json::Value& message) const;
    std::optional<kx_model::QuoteSnapshot> ticker(const json::Value& payload, const SymbolIndex& index) const;
    kx_model::Volume24h volume24h(const kx_model::SymbolId& symbol, std::optional<double> base,
                                  std::optional<double> quote) const;

    // Start a maintained stream on `ex` and return at once; dropping the handle ends it.
    kx_datahub::SubHandle candles(const kx_datahub::rt::Executor& ex, const StreamEnv& env,
                                  kx_model::SymbolId symbol, kx_model::Timeframe tf,
                                  kx_datahub::EventSender sender) const;
    kx_datahub::SubHandle tickers(const kx_datahub::rt::Executor& ex, const StreamEnv& env,
                                  std::vector<kx_model::SymbolId> symbols,
                                  kx_datahub::QuoteSender sender) const;
    // The time from a probe message to its reply on one endpoint of the feed.
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::Duration>> ping(std::string url,
                                                                           StreamEnv env) const;
    // The latency of the feed's endpoints (both of OKX's at once, the larger counts).
    kx_datahub::rt::Task<kx_datahub::HubResult<kx_datahub::Duration>> websocket_latency(StreamEnv env) const;

    friend bool operator==(const Feed&, const Feed&) = default;

private:
    explicit Feed(Kind kind, std::string_view product_type = {}) : kind_(kind), product_type_(product_type) {}
    Kind kind_;
    std::string_view product_type_; // a fixed text chosen by the caller
};

// A JSON number, or a decimal text; finite only.
std::optional<double> number(const json::Value* v);
// A JSON integer, or a text of decimal digits with an optional sign; greater than 0 only.
std::optional<std::int64_t> timestamp(const json::Value* v);
// The bar of (time, open, high, low, close, volume), when every value reads and the bar is
// sound.
std::optional<kx_model::Bar> bar(const json::Value* time, const json::Value* open, const json::Value* high,
                                 const json::Value* low, const json::Value* close, const json::Value* volume);

// The compact text of a subscribe message, its members in ascending name order.
std::string subscription_text(const json::Value& message);
// The subscribe message names more than one symbol.
bool names_several_symbols(const json::Value& message);

// The candles of one stream over one connection: remembers the last bar it emitted. A candle
// dated beyond a live one on `clock` is passed on for the hub to drop and count, but never
// remembered, so the candles after it still pass.
class CandleHandler {
public:
    CandleHandler(Feed feed, kx_model::SymbolId symbol, kx_model::Timeframe tf, std::string channel,
                  std::shared_ptr<const kx_datahub::Clock> clock = kx_datahub::Clock::system())
        : feed_(feed), symbol_(std::move(symbol)), tf_(tf), channel_(std::move(channel)),
          clock_(std::move(clock)) {}

    std::vector<kx_model::InternalMarketEvent> operator()(const json::Value& message);

private:
    struct Candle {
        kx_model::Bar bar;
        bool closed = false;
    };
    std::vector<Candle> read(const json::Value& message) const;
    void emit(std::vector<kx_model::InternalMarketEvent>& out, const kx_model::Bar& bar, bool closed) const;

    Feed feed_;
    kx_model::SymbolId symbol_;
    kx_model::Timeframe tf_;
    std::string channel_;
    std::shared_ptr<const kx_datahub::Clock> clock_;
    std::optional<Candle> memory_;
};

class TickerHandler {
public:
    TickerHandler(Feed feed, std::string channel, const SymbolIndex* index)
        : feed_(feed), channel_(std::move(channel)), index_(index) {}

    std::vector<kx_model::QuoteSnapshot> operator()(const json::Value& message) const;

private:
    Feed feed_;
    std::string channel_;
    const SymbolIndex* index_;
};

} // namespace kx_adapters::exchange_ws
